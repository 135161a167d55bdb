// NumPy .npy files: reading versions 1.0, 2.0 and 3.0 and writing version 1.0.
//
// A file is the magic "\x93NUMPY", two version bytes, the length of the header (2 bytes little-
// endian in version 1.0, 4 bytes in 2.0 and 3.0), the header, then the raw elements. The header
// is the text of a Python dictionary such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }
// padded with spaces and a final newline. It is parsed here as exactly that small literal and
// nothing more: the three keys in any order, strings in either quote, True or False, and a tuple
// of non-negative integers. The dtypes of the six element types are read as they are; the other
// plain numeric kinds NumPy users have (booleans, int8, int16, int64, uint64, half floats) are
// converted to the element type that holds them, each value checked to arrive exactly, and every
// kind can be read into another element type the same way. Fortran order is read into the
// row-major layout of a tensor. Files are written in C order only.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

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

// What a dtype string names: its kind ('f' floating, 'i' signed, 'u' unsigned, 'b' boolean), its
// size in bytes and whether its bytes must be swapped, and the element type it reads into by
// default. `direct` when the elements are exactly those of that type, so that the block can be
// read as it stands.
struct Dtype {
    char kind = 0;
    int size = 0;
    bool swap = false;
    int type = ELEM_DOUBLE;
    bool direct = false;
};

struct DtypeForm {
    const char *code;
    int type;
    bool direct;
};
const DtypeForm kDtypeForms[] = {
    {"f8", ELEM_DOUBLE, true}, {"f4", ELEM_FLOAT, true},     {"i4", ELEM_INT, true},
    {"u1", ELEM_BYTE, true},   {"u2", ELEM_SHORT, true},     {"u4", ELEM_UNSIGNED, true},
    {"f2", ELEM_FLOAT, false}, {"b1", ELEM_BYTE, false},     {"i1", ELEM_INT, false},
    {"i2", ELEM_INT, false},   {"i8", ELEM_INT, false},      {"u8", ELEM_UNSIGNED, false},
};

// False when the dtype is none of these.
bool ParseDtype(const char *descr, int length, Dtype *dtype) noexcept {
    bool little = kLittleEndian;
    if (length > 0 && (descr[0] == '<' || descr[0] == '>' || descr[0] == '=' || descr[0] == '|')) {
        if (descr[0] == '<') little = true;
        if (descr[0] == '>') little = false;
        ++descr;
        --length;
    }
    for (const DtypeForm &form : kDtypeForms) {
        if (length != 2 || std::memcmp(descr, form.code, 2) != 0) continue;
        dtype->kind = form.code[0];
        dtype->size = form.code[1] - '0';
        dtype->swap = little != kLittleEndian && dtype->size > 1;
        dtype->type = form.type;
        dtype->direct = form.direct;
        return true;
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

// ---- Converting -------------------------------------------------------------------------------

// The element of each dtype that is no tensor type, as it is stored: a half float by its bits, a
// boolean by its byte (any byte but 0 is true).
struct Half {
    std::uint16_t bits;
};
struct Bool {
    std::uint8_t byte;
};

// Every half float is a float exactly: the exponent is rebased, the fraction shifted, and a
// subnormal half normalised.
float HalfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    const int exponent = (h >> 10) & 0x1f;
    std::uint32_t fraction = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | fraction << 13;                 // infinities and NaNs
    } else if (exponent != 0) {
        bits = sign | static_cast<std::uint32_t>(exponent + 112) << 23 | fraction << 13;
    } else if (fraction == 0) {
        bits = sign;                                                // signed zeros
    } else {
        int e = 113;
        while (!(fraction & 0x400)) {
            fraction <<= 1;
            --e;
        }
        bits = sign | static_cast<std::uint32_t>(e) << 23 | (fraction & 0x3ff) << 13;
    }
    return std::bit_cast<float>(bits);
}

// The value of stored element s, in the C++ type that holds every value of its dtype.
template <class S> auto LoadValue(const char *raw, std::int64_t s) noexcept {
    S stored;
    std::memcpy(&stored, raw + s * static_cast<std::int64_t>(sizeof(S)), sizeof(S));
    if constexpr (std::is_same_v<S, Half>) return HalfToFloat(stored.bits);
    else if constexpr (std::is_same_v<S, Bool>) return static_cast<std::uint8_t>(stored.byte != 0);
    else return stored;
}

// Stores v as a D when D holds it exactly (a NaN counts as held by either floating type); false
// when it does not, leaving *out undefined.
template <class D, class V> bool StoreExact(V v, D *out) noexcept {
    if constexpr (std::is_same_v<V, D>) {
        *out = v;
        return true;
    } else if constexpr (std::is_integral_v<V> && std::is_integral_v<D>) {
        // Stored whether it fits or not (the conversion is defined for every value), so that a
        // loop of these runs without jumps.
        const D d = static_cast<D>(v);
        *out = d;
        return (static_cast<V>(d) == v) & ((v < V(0)) == (d < D(0)));
    } else if constexpr (std::is_integral_v<V>) {
        // A long double holds every 64-bit integer, so the round trip is compared exactly.
        const D d = static_cast<D>(v);
        if (static_cast<long double>(d) != static_cast<long double>(v)) return false;
        *out = d;
        return true;
    } else if constexpr (std::is_integral_v<D>) {
        if (!(v >= static_cast<V>(std::numeric_limits<D>::min()) &&
              v <= static_cast<V>(std::numeric_limits<D>::max())))
            return false;                                           // NaN too
        const D d = static_cast<D>(v);
        if (static_cast<V>(d) != v) return false;
        *out = d;
        return true;
    } else {
        // Floating to floating: only double to float can lose, by range or by digits.
        if (v != v) {
            *out = std::numeric_limits<D>::quiet_NaN();
            return true;
        }
        if (v > std::numeric_limits<D>::max() && v != std::numeric_limits<V>::infinity()) return false;
        if (v < -std::numeric_limits<D>::max() && v != -std::numeric_limits<V>::infinity()) return false;
        const D d = static_cast<D>(v);
        if (static_cast<V>(d) != v) return false;
        *out = d;
        return true;
    }
}

// Stores elements start..end-1 of raw as D; true when some value was not held exactly. Between
// integer types the test is made on the bits, which the compiler turns into vector code.
template <class S, class D>
bool AnyInexact(const char *raw, D *out, std::int64_t start, std::int64_t end) noexcept {
    using V = decltype(LoadValue<S>(raw, 0));
    if constexpr (std::is_integral_v<V> && std::is_integral_v<D>) {
        using U = std::make_unsigned_t<V>;
        constexpr int kTop = 8 * sizeof(V) - 1;
        U inexact = 0;
        for (std::int64_t i = start; i < end; ++i) {
            const V v = LoadValue<S>(raw, i);
            const D d = static_cast<D>(v);
            out[i] = d;
            U bits = static_cast<U>(static_cast<V>(d) ^ v);                  // lost by the round trip
            if constexpr (std::is_signed_v<V> && !std::is_signed_v<D>) bits |= static_cast<U>(v) >> kTop;
            if constexpr (!std::is_signed_v<V> && std::is_signed_v<D> && sizeof(D) <= sizeof(V))
                bits |= static_cast<U>(static_cast<V>(d)) >> kTop;              // d came out negative
            inexact |= bits;
        }
        return inexact != 0;
    } else {
        bool exact = true;
        for (std::int64_t i = start; i < end; ++i) exact &= StoreExact(LoadValue<S>(raw, i), out + i);
        return !exact;
    }
}

// The position, in the file's block, of the element at a row-major index of the array.
std::int64_t StoredPosition(const int *idx, int order, const int *dims, bool fortran) noexcept {
    std::int64_t s = 0;
    if (fortran) {
        for (int k = order - 1; k >= 0; --k) s = s * dims[k] + idx[k];
    } else {
        for (int k = 0; k < order; ++k) s = s * dims[k] + idx[k];
    }
    return s;
}

// Fills the row-major elements begin..end-1 of out from a block in Fortran order; -1 when every
// value arrived exactly, else the row-major position of the first that did not.
template <class S, class D>
std::int64_t ConvertFortranRange(const char *raw, D *out, int order, const int *dims, std::int64_t begin,
                                 std::int64_t end) noexcept {
    // Row-major order walks the last index fastest; in Fortran order its stride is largest.
    std::int64_t strides[MAX_TENSOR_ORDER];
    std::int64_t stride = 1;
    for (int k = 0; k < order; ++k) {
        strides[k] = stride;
        stride *= dims[k];
    }
    int idx[MAX_TENSOR_ORDER] = {};
    std::int64_t rest = begin;
    for (int k = order - 1; k >= 0; --k) {
        idx[k] = static_cast<int>(rest % dims[k]);
        rest /= dims[k];
    }
    std::int64_t s = 0;
    for (int k = 0; k < order; ++k) s += idx[k] * strides[k];
    for (std::int64_t i = begin; i < end; ++i) {
        if (!StoreExact(LoadValue<S>(raw, s), out + i)) return i;
        for (int k = order - 1; k >= 0; --k) {
            s += strides[k];
            if (++idx[k] < dims[k]) break;
            s -= strides[k] * dims[k];
            idx[k] = 0;
        }
    }
    return -1;
}

// The least a part converts of a block in Fortran order.
constexpr std::int64_t kFortranGrain = 1 << 16;

// Fills out (count elements, row-major) from the file's block; -1 when every value arrived
// exactly, else the row-major position of the first that did not.
template <class S, class D>
std::int64_t ConvertElements(const char *raw, D *out, int order, const int *dims, bool fortran,
                             std::int64_t count) noexcept {
    if (!fortran || order < 2) {
        // A chunk at a time without a jump per element; a chunk that holds a value that does not
        // fit is walked again for its first such value.
        constexpr std::int64_t kChunk = 4096;
        for (std::int64_t start = 0; start < count; start += kChunk) {
            const std::int64_t end = std::min(count, start + kChunk);
            if (!AnyInexact<S>(raw, out, start, end)) continue;
            for (std::int64_t i = start; i < end; ++i)
                if (!StoreExact(LoadValue<S>(raw, i), out + i)) return i;
        }
        return -1;
    }
    // Parts of whole output elements, each taken from its own stored position: the first value
    // that does not fit is the lowest that any part meets.
    std::atomic<std::int64_t> lowest{std::numeric_limits<std::int64_t>::max()};
    ParallelFor(count, kFortranGrain, [&](std::int64_t begin, std::int64_t end) noexcept {
        const std::int64_t bad = ConvertFortranRange<S>(raw, out, order, dims, begin, end);
        std::int64_t seen = lowest.load(std::memory_order_relaxed);
        while (bad >= 0 && bad < seen && !lowest.compare_exchange_weak(seen, bad, std::memory_order_relaxed)) {
        }
    });
    const std::int64_t bad = lowest.load();
    return bad == std::numeric_limits<std::int64_t>::max() ? -1 : bad;
}

// Calls f with a tag of the stored C++ type of the dtype.
template <class T> struct StoredTag {
    using type = T;
};
template <class F> auto VisitStored(const Dtype &dtype, F &&f) noexcept {
    switch (dtype.kind) {
    case 'b': return f(StoredTag<Bool>{});
    case 'f':
        if (dtype.size == 2) return f(StoredTag<Half>{});
        if (dtype.size == 4) return f(StoredTag<float>{});
        return f(StoredTag<double>{});
    case 'i':
        if (dtype.size == 1) return f(StoredTag<std::int8_t>{});
        if (dtype.size == 2) return f(StoredTag<std::int16_t>{});
        if (dtype.size == 4) return f(StoredTag<std::int32_t>{});
        return f(StoredTag<std::int64_t>{});
    default:
        if (dtype.size == 1) return f(StoredTag<std::uint8_t>{});
        if (dtype.size == 2) return f(StoredTag<std::uint16_t>{});
        if (dtype.size == 4) return f(StoredTag<std::uint32_t>{});
        return f(StoredTag<std::uint64_t>{});
    }
}

// The value of stored element s as the message shows it: integers in decimal, floating values
// with the fewest digits that give them back.
void ValueText(const Dtype &dtype, const char *raw, std::int64_t s, char *text, std::size_t size) noexcept {
    VisitStored(dtype, [&](auto tag) {
        const auto v = LoadValue<typename decltype(tag)::type>(raw, s);
        std::to_chars_result r;
        if constexpr (std::is_same_v<decltype(v), std::uint8_t>) r = std::to_chars(text, text + size - 1, unsigned{v});
        else r = std::to_chars(text, text + size - 1, v);
        *r.ptr = '\0';
        return 0;
    });
}

// Converts n stored elements at raw, C order, into the tensor's elements from row-major position
// first on; -1 when every value arrived exactly, else the position (from first) of the first that
// did not.
std::int64_t ConvertRun(const Dtype &dtype, const char *raw, TensorRec *t, std::int64_t first,
                        std::int64_t n) noexcept {
    return VisitElemType(t->type, [&](auto target) {
        using D = typename decltype(target)::type;
        return VisitStored(dtype, [&](auto stored) {
            return ConvertElements<typename decltype(stored)::type, D>(
                raw, reinterpret_cast<D *>(t->data) + first, 1, t->dims, false, n);
        });
    });
}

// Refuses the value at row-major position `position` of the tensor, stored element s of raw,
// naming it and its index.
int InexactValue(Tcl_Interp *interp, const Dtype &dtype, const char *raw, std::int64_t s, const TensorRec *t,
                 std::int64_t position) noexcept {
    int idx[MAX_TENSOR_ORDER];
    for (int k = t->order - 1; k >= 0; --k) {
        idx[k] = static_cast<int>(position % t->dims[k]);
        position /= t->dims[k];
    }
    char value[48];
    ValueText(dtype, raw, s, value, sizeof value);
    Message msg(interp);
    msg << "NumPy file value " << value << " at index {";
    for (int k = 0; k < t->order; ++k) msg << (k ? " " : "") << idx[k];
    msg << "} does not fit type " << kTypeNames[t->type] << " exactly";
    return msg.Fail(kUnsupported);
}

// Converts the file's block into the tensor's; refuses, naming it and its index, the first value
// that the element type does not hold exactly.
// With `first` and `count` (C order only) the raw bytes are those of the count elements from
// row-major position first on.
int ConvertBlock(Tcl_Interp *interp, const Dtype &dtype, const char *raw, TensorRec *t, bool fortran,
                 std::int64_t first = 0, std::int64_t count = -1) noexcept {
    if (count < 0) count = Nalvex_NElements(t);
    const std::int64_t bad = fortran ? VisitElemType(t->type, [&](auto target) {
        using D = typename decltype(target)::type;
        return VisitStored(dtype, [&](auto stored) {
            return ConvertElements<typename decltype(stored)::type, D>(
                raw, reinterpret_cast<D *>(t->data), t->order, t->dims, true, count);
        });
    }) : ConvertRun(dtype, raw, t, first, count);
    if (bad < 0) return TCL_OK;
    std::int64_t s = bad;
    if (fortran) {
        int idx[MAX_TENSOR_ORDER];
        std::int64_t rest = bad;
        for (int k = t->order - 1; k >= 0; --k) {
            idx[k] = static_cast<int>(rest % t->dims[k]);
            rest /= t->dims[k];
        }
        s = StoredPosition(idx, t->order, t->dims, true);
    }
    return InexactValue(interp, dtype, raw, s, t, first + bad);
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
    if (!WriteLargeBlock(channel, t->data, bytes)) return Fail(interp, "Error writing data to NumPy file", kWriteFailed);
    return TCL_OK;
}

int WriteNpyTensor(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel) noexcept {
    ChannelHold hold(interp, channel);
    return hold.Result(WriteNpyData(interp, t, channel), "written to");
}

}  // namespace

// Moves a tensor read in full into the caller's record.
void HandOver(TempTensor *read, TensorRec *t) noexcept {
    t->type = read->type;
    t->order = read->order;
    for (int k = 0; k < read->order; ++k) t->dims[k] = read->dims[k];
    t->data = std::exchange(read->data, nullptr);
}

// A C-order block that must be converted, from a channel known to hold all of it: read a slice at
// a time into a small buffer and converted from there into the tensor's block, so that the file's
// block is never held whole.
int ReadConverted(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, const Dtype &dtype, int type,
                  const NpyHeader &h, std::int64_t bytes) noexcept {
    constexpr std::int64_t kSliceBytes = 1 << 20;
    const std::int64_t sliceBytes = std::min(bytes, kSliceBytes - kSliceBytes % dtype.size);
    BlockPtr<char> slice(static_cast<char *>(AllocBlock(static_cast<std::size_t>(sliceBytes))));
    TempTensor read(type);
    read.order = h.order;
    for (int k = 0; k < h.order; ++k) read.dims[k] = h.dims[k];
    if (!slice) return NoMemory(interp);
    if (AllocDataUnfilled(interp, &read) != TCL_OK) return TCL_ERROR;
    for (std::int64_t done = 0; done < bytes; done += sliceBytes) {
        const std::int64_t n = std::min(sliceBytes, bytes - done);
        if (ReadBytes(channel, slice.get(), n) != n) return Fail(interp, "Error reading data from NumPy file", kShort);
        if (dtype.swap) SwapBytes(slice.get(), n / dtype.size, dtype.size);
        if (ConvertBlock(interp, dtype, slice.get(), &read, false, done / dtype.size, n / dtype.size) != TCL_OK)
            return TCL_ERROR;
    }
    HandOver(&read, t);
    return TCL_OK;
}

// The data of a plain file opened by path, read by position in parts on the pool's threads, a
// chunk at a time through a small buffer of each part's own: a block that needs no conversion,
// or one in Fortran order, moved to its place (and the latter then converted); any other
// converted from the buffer.
int ReadNpySpan(Tcl_Interp *interp, TensorRec *t, const FileSpan &span, const Dtype &dtype, int type,
                const NpyHeader &h, std::int64_t bytes, bool fortran) noexcept {
    if (span.left < bytes) return Fail(interp, "Error reading data from NumPy file", kShort);
    TempTensor read(type);
    read.order = h.order;
    for (int k = 0; k < h.order; ++k) read.dims[k] = h.dims[k];
    const std::int64_t count = bytes / dtype.size;
    std::int64_t bad = -1;
    SpanRead outcome;
    const bool asStored = dtype.direct && type == dtype.type && !fortran;
    if (asStored || fortran) {
        GrowingBlock block(bytes);
        if (!block.Reserve(bytes)) return NoMemory(interp);
        outcome = ReadSpan(span, count, dtype.size,
                           [&](char *chunk, std::int64_t first, std::int64_t n) noexcept {
                               PlaceElements(chunk, block.data() + first * dtype.size, n, dtype.size, dtype.swap);
                               return std::int64_t{-1};
                           }, &bad);
        if (outcome == SpanRead::kNoMemory) return NoMemory(interp);
        if (outcome == SpanRead::kShort) return Fail(interp, "Error reading data from NumPy file", kShort);
        if (asStored) {
            Adopt(&read, &block);
        } else if (AllocDataUnfilled(interp, &read) != TCL_OK ||
                   ConvertBlock(interp, dtype, block.data(), &read, true) != TCL_OK) {
            return TCL_ERROR;
        }
    } else {
        if (AllocDataUnfilled(interp, &read) != TCL_OK) return TCL_ERROR;
        outcome = ReadSpan(span, count, dtype.size,
                           [&](char *chunk, std::int64_t first, std::int64_t n) noexcept {
                               if (dtype.swap) PlaceElements(chunk, chunk, n, dtype.size, true);
                               const std::int64_t at = ConvertRun(dtype, chunk, &read, first, n);
                               return at < 0 ? at : first + at;
                           }, &bad);
        if (outcome == SpanRead::kNoMemory) return NoMemory(interp);
        if (outcome == SpanRead::kShort) return Fail(interp, "Error reading data from NumPy file", kShort);
        if (bad >= 0) {
            // The chunk that held it is gone: the value is read again for the message.
            char value[8];
            if (!ReadAt(span.fd, value, dtype.size, span.offset + bad * dtype.size))
                return Fail(interp, "Error reading data from NumPy file", kShort);
            if (dtype.swap) PlaceElements(value, value, 1, dtype.size, true);
            return InexactValue(interp, dtype, value, 0, &read, bad);
        }
    }
    HandOver(&read, t);
    return TCL_OK;
}

int ReadNpyTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, int asType, bool byPath) noexcept {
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
    Dtype dtype;
    if (!ParseDtype(h.descr, h.descrLength, &dtype)) {
        // The dtype is printable ASCII; a long one is cut short.
        Message msg(interp);
        msg << "NumPy file has unsupported dtype '" << h.descr << (h.descrLength > 40 ? "...'" : "'");
        return msg.Fail(kUnsupported);
    }
    if (h.order > MAX_TENSOR_ORDER) {
        Message msg(interp);
        msg << "NumPy file has too many dimensions (the limit is " << MAX_TENSOR_ORDER << ")";
        return msg.Fail({"LIMIT", "ORDER"});
    }
    // An extent past the element limit, even beside an extent of 0: no tensor index reaches it.
    if (h.extentTooLarge)
        return Fail(interp, "NumPy file has an extent larger than 2147483647", {"LIMIT", "ELEMENTS"});
    const int type = asType >= 0 ? asType : dtype.type;
    // The block as the file stores it, sized as a tensor of a type of the same element size would
    // be, so that it meets the same limits; and the tensor's own block.
    static const int kTypeOfSize[] = {-1, ELEM_BYTE, ELEM_SHORT, -1, ELEM_INT, -1, -1, -1, ELEM_DOUBLE};
    std::int64_t bytes, tensorBytes;
    if (BlockSize(interp, kTypeOfSize[dtype.size], h.order, h.dims, &bytes) != TCL_OK ||
        BlockSize(interp, type, h.order, h.dims, &tensorBytes) != TCL_OK)
        return TCL_ERROR;
    const bool fortran = h.fortran && h.order > 1;

    // A block in Fortran order is transposed once it is whole; read by position it arrives no
    // faster on a single thread, only in parts.
    if (byPath && bytes > (1 << 16) &&
        (!fortran || PartsFor(bytes / dtype.size, kReadPartBytes / dtype.size) > 1)) {
        const FileSpan span = PlainFileSpan(channel);
        if (span.fd >= 0) return ReadNpySpan(interp, t, span, dtype, type, h, bytes, fortran);
    }
    LargeBuffer buffer(channel);
    const std::int64_t left = bytes > (1 << 16) ? BytesLeft(channel) : -1;
    if (left >= 0 && left < bytes) return Fail(interp, "Error reading data from NumPy file", kShort);
    const bool converted = !(dtype.direct && type == dtype.type) && tensorBytes > 0;
    if (left >= 0 && converted && !fortran) return ReadConverted(interp, t, channel, dtype, type, h, bytes);

    GrowingBlock block(bytes);
    // As for binary tensor files: a file that can tell its size is refused at once when it is too
    // short and otherwise read into a block taken whole; any other channel fills a growing block.
    if (left >= 0 && !block.Reserve(bytes)) return NoMemory(interp);
    std::int64_t got;
    switch (ReadRawBlock(channel, &block, bytes, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort: return Fail(interp, "Error reading data from NumPy file", kShort);
    case RawRead::kComplete: break;
    }
    if (dtype.swap) SwapBytes(block.data(), bytes / dtype.size, dtype.size);
    TempTensor read(type);
    read.order = h.order;
    for (int k = 0; k < h.order; ++k) read.dims[k] = h.dims[k];
    if (dtype.direct && type == dtype.type && !fortran) {
        Adopt(&read, &block);
    } else if (tensorBytes > 0) {
        // Converted only now that the whole block has arrived: the tensor's block is at most
        // four times the size of what did.
        if (AllocDataUnfilled(interp, &read) != TCL_OK ||
            ConvertBlock(interp, dtype, block.data(), &read, fortran) != TCL_OK)
            return TCL_ERROR;
    }
    HandOver(&read, t);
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
