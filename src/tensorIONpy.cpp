// NumPy .npy files: reading versions 1.0, 2.0 and 3.0 and writing version 1.0.
//
// A file is the magic "\x93NUMPY", two version bytes, the length of the header (2 bytes little-
// endian in version 1.0, 4 bytes in 2.0 and 3.0), the header, then the raw elements. The header
// is the text of a Python dictionary such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }
// padded with spaces and a final newline. It is parsed here as exactly that small literal and
// nothing more: the three keys in any order, strings in either quote, True or False, and a tuple
// of non-negative integers. Only the six element types of a tensor are read, each from the dtype
// that holds the same values (int8 and int16 have none and are refused), in C order.

#include "nalvex.h"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nalvex {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr int kMagicLength = 6;
// Far beyond the header of any array NumPy writes with these dtypes (a few hundred bytes), and
// small enough that a hostile length costs little; version 1.0 cannot exceed 65535 anyway.
constexpr std::int64_t kMaxHeaderBytes = 1 << 20;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The dtypes read and written, by element type code: kind and size as NumPy names them.
const char *const kDtypeCodes[] = {"f8", "f4", "i4", "u1", "u2", "u4"};

// The codes of the refusals: a file that ends early, a header that is no header of NumPy's, and
// a valid file that holds what a tensor cannot (a dtype, a layout, a version).
constexpr ErrorCode kShort{"FORMAT", "NPY", "SHORT"};
constexpr ErrorCode kBadHeader{"FORMAT", "NPY", "HEADER"};
constexpr ErrorCode kUnsupported{"FORMAT", "NPY", "UNSUPPORTED"};

// ---- The header -------------------------------------------------------------------------------

// What a header says, once parsed.
struct NpyHeader {
    char descr[41] = {};             // the dtype string without its quotes, cut at 40 characters
    int descrLength = 0;             // its whole length
    bool structured = false;         // 'descr' is a list of fields
    bool fortran = false;
    int order = 0;                   // the number of extents given (may exceed 16)
    bool extentTooLarge = false;     // some extent exceeds 2147483647
    int dims[MAX_TENSOR_ORDER] = {};
};

// A recursive-descent parser of the header text; each failure says what is wrong.
class HeaderParser {
public:
    HeaderParser(const char *text, std::int64_t length, bool longSuffix) noexcept
        : p_(text), end_(text + length), longSuffix_(longSuffix) {}

    // Parses the whole header into *h; on failure *what tells why (a structured dtype stops the
    // parse early with h->structured set and no message).
    bool Parse(NpyHeader *h, const char **what) noexcept {
        SkipBlanks();
        if (!Take('{')) return Fail(what, "it does not begin with '{'");
        bool seenDescr = false, seenFortran = false, seenShape = false;
        SkipBlanks();
        while (!Take('}')) {
            if (p_ >= end_) return Fail(what, "it ends before the closing '}'");
            const char *key;
            int keyLength;
            if (!String(&key, &keyLength)) return Fail(what, "a key is not a quoted string");
            SkipBlanks();
            if (!Take(':')) return Fail(what, "a key is not followed by ':'");
            SkipBlanks();
            if (IsKey(key, keyLength, "descr")) {
                if (seenDescr) return Fail(what, "the key 'descr' appears twice");
                seenDescr = true;
                if (p_ < end_ && *p_ == '[') {
                    h->structured = true;
                    return false;
                }
                const char *descr;
                if (!String(&descr, &h->descrLength)) return Fail(what, "'descr' is not a string");
                std::memcpy(h->descr, descr, static_cast<std::size_t>(std::min(h->descrLength, 40)));
            } else if (IsKey(key, keyLength, "fortran_order")) {
                if (seenFortran) return Fail(what, "the key 'fortran_order' appears twice");
                seenFortran = true;
                if (Word("True")) h->fortran = true;
                else if (Word("False")) h->fortran = false;
                else return Fail(what, "'fortran_order' is neither True nor False");
            } else if (IsKey(key, keyLength, "shape")) {
                if (seenShape) return Fail(what, "the key 'shape' appears twice");
                seenShape = true;
                if (!Shape(h)) return Fail(what, "'shape' is not a tuple of non-negative integers");
            } else {
                return Fail(what, "it has a key other than 'descr', 'fortran_order' and 'shape'");
            }
            SkipBlanks();
            if (Take(',')) {
                SkipBlanks();
            } else if (p_ < end_ && *p_ != '}') {
                return Fail(what, "an item is followed by neither ',' nor '}'");
            }
        }
        if (!seenDescr) return Fail(what, "the key 'descr' is missing");
        if (!seenFortran) return Fail(what, "the key 'fortran_order' is missing");
        if (!seenShape) return Fail(what, "the key 'shape' is missing");
        SkipBlanks();
        if (p_ != end_) return Fail(what, "it has more than blanks after the dictionary");
        return true;
    }

private:
    static bool Fail(const char **what, const char *message) noexcept {
        *what = message;
        return false;
    }
    static bool IsKey(const char *key, int length, const char *name) noexcept {
        return static_cast<std::size_t>(length) == std::strlen(name) && std::memcmp(key, name, length) == 0;
    }
    void SkipBlanks() noexcept {
        while (p_ < end_ && IsBlank(static_cast<unsigned char>(*p_))) ++p_;
    }
    bool Take(char c) noexcept {
        if (p_ >= end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // A Python name such as True, not followed by more of a name.
    bool Word(const char *word) noexcept {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        const char *after = p_ + n;
        if (after < end_ && (IsDigit(*after) || *after == '_' || ((*after | 0x20) >= 'a' && (*after | 0x20) <= 'z')))
            return false;
        p_ = after;
        return true;
    }
    // A string in single or double quotes of printable ASCII characters without escapes: all that
    // a key or a dtype of NumPy's needs, and safe to show in a message.
    bool String(const char **text, int *length) noexcept {
        if (p_ >= end_ || (*p_ != '\'' && *p_ != '"')) return false;
        const char quote = *p_;
        const char *begin = p_ + 1;
        const char *q = begin;
        while (q < end_ && *q != quote) {
            if (*q < ' ' || *q > '~' || *q == '\\') return false;
            ++q;
        }
        if (q >= end_) return false;
        *text = begin;
        *length = static_cast<int>(q - begin);
        p_ = q + 1;
        return true;
    }
    // A non-negative integer as Python writes it (no sign, no leading zeros, and in a header of
    // version 1.0 or 2.0 possibly the suffix L of Python 2's long integers).
    bool Extent(std::int64_t *value) noexcept {
        if (p_ >= end_ || !IsDigit(*p_)) return false;
        if (*p_ == '0' && p_ + 1 < end_ && IsDigit(p_[1])) return false;
        std::int64_t v = 0;
        for (; p_ < end_ && IsDigit(*p_); ++p_)
            if (v <= INT_MAX) v = v * 10 + (*p_ - '0');        // stays above INT_MAX once past it
        if (longSuffix_ && p_ < end_ && (*p_ == 'L' || *p_ == 'l')) ++p_;
        *value = v;
        return true;
    }
    // A tuple: "()", "(n,)", "(n, m)" or "(n, m,)" and so on; (n) is no tuple in Python.
    bool Shape(NpyHeader *h) noexcept {
        if (!Take('(')) return false;
        SkipBlanks();
        if (Take(')')) return true;
        for (;;) {
            std::int64_t extent;
            if (!Extent(&extent)) return false;
            if (extent > INT_MAX) h->extentTooLarge = true;
            else if (h->order < MAX_TENSOR_ORDER) h->dims[h->order] = static_cast<int>(extent);
            if (h->order <= MAX_TENSOR_ORDER) ++h->order;     // counts on to 17, never further
            SkipBlanks();
            const bool comma = Take(',');
            SkipBlanks();
            if (Take(')')) return comma || h->order > 1;
            if (!comma) return false;
        }
    }

    const char *p_;
    const char *end_;
    bool longSuffix_;
};

// The element type of a dtype string and whether its bytes must be swapped; false when the
// dtype is none of the six.
bool DtypeType(const char *descr, int length, int *type, bool *swap) noexcept {
    bool little = kLittleEndian;
    if (length > 0 && (descr[0] == '<' || descr[0] == '>' || descr[0] == '=' || descr[0] == '|')) {
        if (descr[0] == '<') little = true;
        if (descr[0] == '>') little = false;
        ++descr;
        --length;
    }
    for (int code = ELEM_DOUBLE; code <= ELEM_UNSIGNED; ++code) {
        if (length == 2 && std::memcmp(descr, kDtypeCodes[code], 2) == 0) {
            *type = code;
            *swap = little != kLittleEndian && Nalvex_ElemSize(code) > 1;
            return true;
        }
    }
    return false;
}

// Reverses the bytes of each of the count elements of the given size.
void SwapBytes(char *data, std::int64_t count, int size) noexcept {
    switch (size) {
    case 2: {
        auto *e = reinterpret_cast<std::uint16_t *>(data);
        for (std::int64_t i = 0; i < count; ++i) e[i] = __builtin_bswap16(e[i]);
        break;
    }
    case 4: {
        auto *e = reinterpret_cast<std::uint32_t *>(data);
        for (std::int64_t i = 0; i < count; ++i) e[i] = __builtin_bswap32(e[i]);
        break;
    }
    case 8: {
        auto *e = reinterpret_cast<std::uint64_t *>(data);
        for (std::int64_t i = 0; i < count; ++i) e[i] = __builtin_bswap64(e[i]);
        break;
    }
    default: break;
    }
}

std::uint32_t LittleEndianValue(const unsigned char *bytes, int n) noexcept {
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// Reads the header into a block that grows with the bytes that arrive and parses it.
int ReadHeader(Tcl_Interp *interp, Tcl_Channel channel, NpyHeader *h) noexcept {
    unsigned char version[2];
    if (ReadBytes(channel, reinterpret_cast<char *>(version), 2) != 2)
        return Fail(interp, "Error reading version of NumPy file", kShort);
    if (version[1] != 0 || version[0] < 1 || version[0] > 3) {
        Message msg(interp);
        msg << "NumPy file has unsupported version " << static_cast<int>(version[0]) << "."
            << static_cast<int>(version[1]) << " (versions 1.0, 2.0 and 3.0 are read)";
        return msg.Fail(kUnsupported);
    }
    const int lengthBytes = version[0] == 1 ? 2 : 4;
    unsigned char lengthField[4];
    if (ReadBytes(channel, reinterpret_cast<char *>(lengthField), lengthBytes) != lengthBytes)
        return Fail(interp, "Error reading header length of NumPy file", kShort);
    const std::int64_t length = LittleEndianValue(lengthField, lengthBytes);
    if (length > kMaxHeaderBytes) {
        Message msg(interp);
        msg << "NumPy file header of " << static_cast<long long>(length)
            << " bytes is too large (the limit is " << static_cast<long long>(kMaxHeaderBytes) << " bytes)";
        return msg.Fail(kBadHeader);
    }
    GrowingBlock text(length);
    std::int64_t got;
    switch (ReadRawBlock(channel, &text, length, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort: return Fail(interp, "Error reading header of NumPy file", kShort);
    case RawRead::kComplete: break;
    }
    const char *what = nullptr;
    HeaderParser parser(text.data(), length, version[0] < 3);
    if (parser.Parse(h, &what)) return TCL_OK;
    if (h->structured)
        return Fail(interp, "NumPy file has a structured dtype: only plain numeric dtypes are read", kUnsupported);
    Message msg(interp);
    msg << "NumPy file has a malformed header: " << what;
    return msg.Fail(kBadHeader);
}

// ---- Writing ----------------------------------------------------------------------------------

int WriteNpyData(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel) noexcept {
    // The header exactly as NumPy's own writer makes it: the keys sorted, a space after the last
    // item, room for the first extent to grow to 21 digits, then spaces and a newline up to a
    // multiple of 64 bytes from the start of the file.
    char header[1024];
    std::memcpy(header, kMagic, kMagicLength);
    header[kMagicLength] = 1;                   // version 1.0
    header[kMagicLength + 1] = 0;
    int n = kMagicLength + 4;                   // after the header length, filled in below
    n += std::snprintf(header + n, sizeof header - n, "{'descr': '%c%s', 'fortran_order': False, 'shape': (",
                       Nalvex_ElemSize(t->type) == 1 ? '|' : kLittleEndian ? '<' : '>', kDtypeCodes[t->type]);
    for (int k = 0; k < t->order; ++k)
        n += std::snprintf(header + n, sizeof header - n, k ? ", %d" : "%d", t->dims[k]);
    n += std::snprintf(header + n, sizeof header - n, "%s), }", t->order == 1 ? "," : "");
    if (t->order > 0) {
        const int digits = std::snprintf(nullptr, 0, "%d", t->dims[0]);
        std::memset(header + n, ' ', static_cast<std::size_t>(21 - digits));
        n += 21 - digits;
    }
    const int pad = 64 - (n + 1) % 64;
    std::memset(header + n, ' ', static_cast<std::size_t>(pad));
    n += pad;
    header[n++] = '\n';
    const int length = n - kMagicLength - 4;
    header[kMagicLength + 2] = static_cast<char>(length & 0xff);
    header[kMagicLength + 3] = static_cast<char>(length >> 8);

    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    if (!WriteBytes(channel, header, n)) return Fail(interp, "Error writing header to NumPy file", kWriteFailed);
    const std::int64_t bytes = t->data ? std::int64_t{Nalvex_NElements(t)} * Nalvex_ElemSize(t->type) : 0;
    LargeBuffer buffer(channel);
    if (!WriteBytes(channel, t->data, bytes)) return Fail(interp, "Error writing data to NumPy file", kWriteFailed);
    return TCL_OK;
}

int WriteNpyTensor(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel) noexcept {
    ChannelHold hold(interp, channel);
    return hold.Result(WriteNpyData(interp, t, channel), "written to");
}

}  // namespace

int ReadNpyTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel) noexcept {
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    char magic[kMagicLength - 1];
    const std::int64_t gotMagic = ReadBytes(channel, magic, kMagicLength - 1);
    // The messages, and so the codes, of the first bytes are those of every tensor file.
    if (std::memcmp(magic, kMagic + 1, static_cast<std::size_t>(gotMagic)) != 0)
        return Fail(interp, "Bad magic number in tensor file", {"FORMAT", "TENSOR", "MAGIC"});
    if (gotMagic != kMagicLength - 1)
        return Fail(interp, "Could not read magic number of tensor file", {"FORMAT", "TENSOR", "SHORT"});

    NpyHeader h;
    if (ReadHeader(interp, channel, &h) != TCL_OK) return TCL_ERROR;
    int type;
    bool swap;
    if (!DtypeType(h.descr, h.descrLength, &type, &swap)) {
        // The dtype is printable ASCII; a long one is cut short.
        Message msg(interp);
        msg << "NumPy file has unsupported dtype '" << h.descr << (h.descrLength > 40 ? "...'" : "'");
        return msg.Fail(kUnsupported);
    }
    if (h.fortran) return Fail(interp, "NumPy file has Fortran order: only C order is read", kUnsupported);
    if (h.order > MAX_TENSOR_ORDER) {
        Message msg(interp);
        msg << "NumPy file has too many dimensions (the limit is " << MAX_TENSOR_ORDER << ")";
        return msg.Fail({"LIMIT", "ORDER"});
    }
    // An extent past the element limit, even beside an extent of 0: no tensor index reaches it.
    if (h.extentTooLarge)
        return Fail(interp, "NumPy file has an extent larger than 2147483647", {"LIMIT", "ELEMENTS"});
    std::int64_t bytes;
    if (BlockSize(interp, type, h.order, h.dims, &bytes) != TCL_OK) return TCL_ERROR;

    GrowingBlock block(bytes);
    LargeBuffer buffer(channel);
    // As for binary tensor files: a file that can tell its size is refused at once when it is too
    // short and otherwise read into a block taken whole; any other channel fills a growing block.
    const std::int64_t left = bytes > (1 << 16) ? BytesLeft(channel) : -1;
    if (left >= 0 && left < bytes) return Fail(interp, "Error reading data from NumPy file", kShort);
    if (left >= 0 && !block.Reserve(bytes)) return NoMemory(interp);
    std::int64_t got;
    switch (ReadRawBlock(channel, &block, bytes, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort: return Fail(interp, "Error reading data from NumPy file", kShort);
    case RawRead::kComplete: break;
    }
    const int size = Nalvex_ElemSize(type);
    if (swap) SwapBytes(block.data(), bytes / size, size);
    t->type = type;
    t->order = h.order;
    for (int k = 0; k < h.order; ++k) t->dims[k] = h.dims[k];
    Adopt(t, &block);
    return TCL_OK;
}

int WriteNpySection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                    Tcl_Channel channel) noexcept {
    // The whole tensor is written in place; any other section through a copy of its own order
    // whose extents are those of the section.
    if (IsWholeSection(t, lo, hi)) return WriteNpyTensor(interp, t, channel);
    TempTensor section;
    if (CopySectionOut(interp, t, lo, hi, &section) != TCL_OK) return TCL_ERROR;
    return WriteNpyTensor(interp, &section, channel);
}

}  // namespace nalvex
