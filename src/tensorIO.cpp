// File input and output: the ASCII and binary tensor file formats on Tcl channels, whole tensors
// and cross-sections; the first byte of a stream picks its reader (portable anymaps and NumPy
// files have modules of their own).
// Headers come from outside: no header makes a reader take more memory than the data that
// actually arrives, and every size is checked before it is used.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

using namespace nalvex;

namespace {

// The codes of the refusals that several readers share.
constexpr ErrorCode kTensorShort{"FORMAT", "TENSOR", "SHORT"};
constexpr ErrorCode kTensorMagic{"FORMAT", "TENSOR", "MAGIC"};

// ---- ASCII tensor files -----------------------------------------------------------------------

// Text taken from a channel and not yet used, in a block of the package's allocator.
class TextWindow {
public:
    TextWindow() noexcept = default;
    TextWindow(const TextWindow &) = delete;
    TextWindow &operator=(const TextWindow &) = delete;
    ~TextWindow() { FreeBlock(data_); }

    const char *begin() const noexcept { return data_ ? data_ + used_ : ""; }
    std::int64_t size() const noexcept { return length_ - used_; }
    void Consume(std::int64_t n) noexcept { used_ += n; }
    // Room for n more bytes behind the text, which first moves to the front; nullptr when memory
    // is short. Grow(k) then adds the first k of them to the text.
    char *Room(std::int64_t n) noexcept {
        if (used_ > 0) {
            std::memmove(data_, data_ + used_, static_cast<std::size_t>(length_ - used_));
            length_ -= used_;
            used_ = 0;
        }
        if (length_ + n > capacity_) {
            const std::int64_t want = std::max(length_ + n, 2 * capacity_);
            void *grown = data_ ? ReallocBlock(data_, static_cast<std::size_t>(want))
                                : AllocBlock(static_cast<std::size_t>(want));
            if (!grown) return nullptr;
            data_ = static_cast<char *>(grown);
            capacity_ = want;
        }
        return data_ + length_;
    }
    void Grow(std::int64_t n) noexcept { length_ += n; }
    void Shrink(std::int64_t n) noexcept { length_ -= n; }
    // Room for n bytes of text in all, in a block of its own (large blocks get huge pages).
    bool Reserve(std::int64_t n) noexcept {
        if (n <= capacity_) return true;
        char *block = static_cast<char *>(AllocBlock(static_cast<std::size_t>(n)));
        if (!block) return false;
        if (length_ > used_) std::memcpy(block, data_ + used_, static_cast<std::size_t>(length_ - used_));
        FreeBlock(data_);
        data_ = block;
        capacity_ = n;
        length_ -= used_;
        used_ = 0;
        return true;
    }

private:
    char *data_ = nullptr;
    std::int64_t capacity_ = 0, length_ = 0, used_ = 0;
};

// A byte that every input translation and every encoding that ReadsByteForByte names turn into
// the same character: ASCII but for the carriage return (which the translations treat apart) and
// the zero byte (which Tcl's strings hold as two bytes).
inline bool IsPlainByte(unsigned char c) noexcept { return c >= 1 && c < 0x80 && c != '\r'; }

// Whether text[0, n) holds plain bytes only, looked at eight at a time.
bool IsPlainText(const char *text, std::int64_t n) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    std::uint64_t bad = 0;
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text + i, 8);
        const std::uint64_t cr = w ^ (kOnes * '\r');
        // A high bit, a zero byte or a carriage return (the zero tests may flag a byte after a
        // real hit too, which only moves where the exact search below begins).
        bad |= (w & kHighs) | ((w - kOnes) & ~w & kHighs) | ((cr - kOnes) & ~cr & kHighs);
    }
    for (; i < n; ++i) bad |= !IsPlainByte(static_cast<unsigned char>(text[i]));
    return bad == 0;
}

// The length of the run of plain bytes at the start of text[0, n), found by blocks on the pool's
// threads.
std::int64_t PlainRun(const char *text, std::int64_t n) noexcept {
    constexpr std::int64_t kBlock = 1 << 16;
    constexpr std::int64_t kMaxBlocks = 64;
    bool plain[kMaxBlocks];
    const std::int64_t blocks = std::min(kMaxBlocks, (n + kBlock - 1) / kBlock);
    const std::int64_t blockSize = blocks > 0 ? (n + blocks - 1) / blocks : 0;
    // A block takes a few microseconds: a part takes four at least.
    ParallelFor(blocks, 4, [&](std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t b = begin; b < end; ++b) {
            const std::int64_t at = b * blockSize;
            plain[b] = IsPlainText(text + at, std::min(blockSize, n - at));
        }
    });
    std::int64_t at = 0;
    for (std::int64_t b = 0; b < blocks && plain[b]; ++b) at = std::min(n, at + blockSize);
    while (at < n && IsPlainByte(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

bool ReadsByteForByte(const char *encoding) noexcept {
    return std::strcmp(encoding, "utf-8") == 0 || std::strcmp(encoding, "iso8859-1") == 0 ||
           std::strcmp(encoding, "ascii") == 0;
}

// A plain decimal number, such as the writer prints ("-0.8414709848078965", "1e+16", "3"), is
// converted here, correctly rounded like Tcl's own conversion; any other form (hexadecimal, a
// leading zero that Tcl reads as octal, a plus sign, words, values out of range) is left to Tcl,
// so that what is accepted and every message stay Tcl's.
// The characters of the two classes that the plain forms need, in one table.
enum : unsigned char { kNumberChar = 1, kLineBlank = 2 };
constexpr auto kCharClasses = [] {
    std::array<unsigned char, 256> classes{};
    for (const char c : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', 'e', 'E', '+', '-'})
        classes[static_cast<unsigned char>(c)] = kNumberChar;
    for (const char c : {' ', '\t', '\v', '\f', '\r'}) classes[static_cast<unsigned char>(c)] = kLineBlank;
    return classes;
}();
inline bool IsNumberChar(char c) noexcept { return kCharClasses[static_cast<unsigned char>(c)] == kNumberChar; }
inline bool IsLineBlank(char c) noexcept { return kCharClasses[static_cast<unsigned char>(c)] == kLineBlank; }

// The conversion of such a number whose characters are all digits, points, exponent letters and
// signs.
bool ConvertPlainDecimal(const char *begin, const char *end, double *value) noexcept {
    const char *p = begin;
    if (p < end && *p == '-') ++p;
    if (p == end || !IsDigit(*p) || (p[0] == '0' && p + 1 < end && IsDigit(p[1]))) return false;
    double parsed;
    const std::from_chars_result r = std::from_chars(begin, end, parsed);
    if (r.ec != std::errc() || r.ptr != end) return false;
    *value = parsed;
    return true;
}

bool ParsePlainDecimal(const char *begin, const char *end, double *value) noexcept {
    for (const char *p = begin; p < end; ++p)
        if (!IsNumberChar(*p)) return false;
    return ConvertPlainDecimal(begin, end, value);
}

// The same for an integer element: a plain decimal that fits an int, without a leading zero
// (which Tcl 8 reads as octal and Tcl 9 as decimal); everything else is Tcl's.
bool ParsePlainInt(const char *begin, const char *end, int *value) noexcept {
    const bool negative = begin < end && *begin == '-';
    const char *p = begin + negative;
    if (p == end || end - p > 10 || (*p == '0' && end - p > 1)) return false;
    std::int64_t v = 0;
    for (; p < end; ++p) {
        if (!IsDigit(*p)) return false;
        v = 10 * v + (*p - '0');
    }
    if (v > INT_MAX) return false;
    *value = static_cast<int>(negative ? -v : v);
    return true;
}

// Converts the line that starts at p and ends at the next newline or at `end`, if it is blanks
// around one number of the forms above; returns where the next line starts, or nullptr for a line
// that needs Tcl (or that is refused). This is the line rules' outcome for such a line: the item
// is the line without the blanks around it.
template <class T> const char *ParsePlainLine(const char *p, const char *end, T *elem) noexcept {
    // The writer pads its numbers with spaces on the left: eight at a time.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (w != 0x2020202020202020u) break;
        p += 8;
    }
    while (p < end && IsLineBlank(*p)) ++p;
    const char *begin = p;
    while (p < end && IsNumberChar(*p)) ++p;
    const char *itemEnd = p;
    while (p < end && IsLineBlank(*p)) ++p;
    if (p < end && *p != '\n') return nullptr;
    if constexpr (std::is_floating_point_v<T>) {
        double value;
        if (!ConvertPlainDecimal(begin, itemEnd, &value)) return nullptr;
        *elem = ElemTraits<T>::Store(value);
    } else {
        int value;
        if (!ParsePlainInt(begin, itemEnd, &value)) return nullptr;
        *elem = static_cast<T>(static_cast<unsigned int>(value));   // the integer's low bits
    }
    return p < end ? p + 1 : end;
}

// Reads the lines of an ASCII tensor file, each holding one number. A reader that owns the rest
// of the channel (the caller closes it afterwards) takes the text in large pieces and splits the
// lines itself; otherwise each line comes from Tcl_Gets, so that nothing after the tensor is
// consumed. The channel does the translation and the encoding either way, but for a file of plain
// ASCII, which the owning reader takes in binary mode: it reads the same, without the channel's
// conversion of every character, and the channel takes over again from the first byte that might
// read otherwise. A number that Tcl refuses keeps Tcl's message and error code; the reader's own
// refusals tell, in their code, whether the file ended early or which part of it (`part`, HEADER
// or DATA) is malformed.
class LineReader {
public:
    LineReader(Tcl_Channel channel, bool ownsRest) noexcept
        : channel_(channel), ownsRest_(ownsRest), binary_(channel) {
        if (!ownsRest_) return;
        // The channel closes after the read: its buffer need not be put back.
        Tcl_SetChannelBufferSize(channel_, 1 << 20);
        if (Tcl_Tell(channel_) < 0 || binary_.Enter(nullptr) != TCL_OK) return;
        const char *eofChar = binary_.EofChar();
        raw_ = ReadsByteForByte(binary_.Encoding()) &&
               (!*eofChar || std::strcmp(eofChar, "{}") == 0 || std::strcmp(eofChar, "{} {}") == 0);
        if (!raw_) binary_.Leave();
    }

    bool OwnsRest() const noexcept { return ownsRest_; }

    int ReadInt(Tcl_Interp *interp, const char *part, int *value) noexcept {
        const char *item = nullptr;
        if (NextItem(interp, "Error reading integer", part, &item) != TCL_OK) return TCL_ERROR;
        return Tcl_GetInt(interp, item, value);
    }
    int ReadDouble(Tcl_Interp *interp, double *value) noexcept {
        const char *item = nullptr;
        if (NextItem(interp, "Error reading double", "DATA", &item) != TCL_OK) return TCL_ERROR;
        if (ParsePlainDecimal(item, item + std::strlen(item), value) ||
            Tcl_GetDouble(nullptr, item, value) == TCL_OK)
            return TCL_OK;
        // The writer prints a NaN as "nan" or "-nan", which Tcl refuses to convert.
        ObjRef wordObj(Tcl_NewStringObj(item, -1));
        if (GetNonFiniteWord(wordObj.get(), value)) return TCL_OK;
        return Tcl_GetDouble(interp, item, value);
    }

    // The text not yet used of a reader that owns the rest: at least `want` bytes of it, or all
    // that the channel has left; false when memory is short.
    bool Fill(std::int64_t want) noexcept {
        while (window_.size() < want && !atEnd_) {
            if (raw_) {
                // The bytes are looked at once all have arrived, in one pass over them.
                std::int64_t fresh = 0;
                while (window_.size() < want) {
                    char *room = window_.Room(kPiece);
                    if (!room) return false;
                    const std::int64_t got = ReadPiece(room);
                    if (got <= 0) {
                        atEnd_ = true;
                        break;
                    }
                    window_.Grow(got);
                    fresh += got;
                }
                const std::int64_t plain = PlainRun(window_.begin() + window_.size() - fresh, fresh);
                if (plain < fresh) {
                    window_.Shrink(fresh - plain);
                    LeaveRaw(fresh - plain);
                }
            } else {
                if (Tcl_ReadChars(channel_, chunk_.get(), kPiece, 0) <= 0) {
                    atEnd_ = true;
                    break;
                }
                Tcl_Size length;
                const char *text = Tcl_GetStringFromObj(chunk_.get(), &length);
                char *room = window_.Room(length);
                if (!room) return false;
                std::memcpy(room, text, static_cast<std::size_t>(length));
                window_.Grow(length);
            }
        }
        return true;
    }
    // At least the number of characters left, or -1 when the channel cannot tell.
    std::int64_t SizeBound() const noexcept {
        const std::int64_t rest = BytesLeft(channel_);
        return rest < 0 ? -1 : rest + window_.size();
    }
    bool Reserve(std::int64_t bytes) noexcept { return window_.Reserve(bytes); }
    const char *Text() const noexcept { return window_.begin(); }
    std::int64_t Available() const noexcept { return window_.size(); }
    bool AtEnd() const noexcept { return atEnd_; }
    void Consume(std::int64_t n) noexcept { window_.Consume(n); }

    static constexpr std::int64_t kPiece = 1 << 20;       // bytes or characters read at once

private:

    // Up to kPiece bytes in binary mode: what the channel holds first, then, from a channel that
    // nothing is stacked on, straight from the file without a copy through the channel's buffers.
    std::int64_t ReadPiece(char *room) noexcept {
        const Tcl_Size buffered = Tcl_InputBuffered(channel_);
        if (buffered > 0 || Tcl_GetStackedChannel(channel_) || Tcl_GetTopChannel(channel_) != channel_)
            return ReadBytes(channel_, room, buffered > 0 ? std::min<std::int64_t>(buffered, kPiece) : kPiece);
        std::int64_t got = 0;
        while (got < kPiece) {
            const Tcl_Size read = Tcl_ReadRaw(channel_, room + got, static_cast<Tcl_Size>(kPiece - got));
            if (read <= 0) break;
            got += read;
        }
        return got;
    }

    // Gives the last `unread` bytes read back to the channel, which converts from there on.
    void LeaveRaw(std::int64_t unread) noexcept {
        raw_ = false;
        const Tcl_WideInt here = Tcl_Tell(channel_);
        atEnd_ = here < 0 || Tcl_Seek(channel_, here - unread, SEEK_SET) < 0;   // a failure as a read error
        binary_.Leave();
    }

    enum class Line { kText, kEmpty, kEnd, kNoMemory };

    // The one list item of the next line, valid until the next call.
    int NextItem(Tcl_Interp *interp, const char *what, const char *part, const char **item) noexcept {
        Tcl_DStringSetLength(line_.get(), 0);
        switch (NextLine()) {
        case Line::kText: break;
        case Line::kEmpty: return Fail(interp, what, {"FORMAT", "ASCII", part});
        case Line::kEnd: return Fail(interp, what, {"FORMAT", "ASCII", "SHORT"});
        case Line::kNoMemory: return NoMemory(interp);
        }
        // A line without list syntax is the item itself, blanks around it aside.
        const char *begin = line_.value();
        const char *end = begin + line_.length();
        while (begin < end && IsBlank(*begin)) ++begin;
        while (end > begin && IsBlank(end[-1])) --end;
        bool plain = begin < end;
        for (const char *p = begin; p < end && plain; ++p)
            plain = !IsBlank(*p) && *p != '{' && *p != '}' && *p != '"' && *p != '\\';
        if (plain) {
            Tcl_DStringSetLength(line_.get(), static_cast<Tcl_Size>(end - line_.value()));
            *item = begin;
            return TCL_OK;
        }
        Tcl_Size count;
        const char **items;
        if (Tcl_SplitList(interp, line_.value(), &count, &items) != TCL_OK) return TCL_ERROR;
        TclPtr<const char *> itemsOwner(items);
        if (count != 1) {
            Message msg(interp);
            msg << what << ": should have 1 item per line";
            return msg.Fail({"FORMAT", "ASCII", part});
        }
        Tcl_DStringSetLength(item_.get(), 0);
        Tcl_DStringAppend(item_.get(), items[0], -1);
        *item = item_.value();
        return TCL_OK;
    }

    // Puts the next line, without its end, into line_. A read error counts as the end of the data,
    // as Tcl_Gets has it.
    Line NextLine() noexcept {
        if (!ownsRest_) {
            const Tcl_Size length = Tcl_Gets(channel_, line_.get());
            return length > 0 ? Line::kText : length == 0 ? Line::kEmpty : Line::kEnd;
        }
        for (;;) {
            const char *rest = window_.begin();
            const std::int64_t size = window_.size();
            const char *newline = static_cast<const char *>(std::memchr(rest, '\n', static_cast<std::size_t>(size)));
            if (newline || atEnd_) {
                const std::int64_t piece = newline ? newline - rest : size;
                Tcl_DStringAppend(line_.get(), rest, static_cast<Tcl_Size>(piece));
                window_.Consume(newline ? piece + 1 : piece);
                return line_.length() > 0 ? Line::kText : newline ? Line::kEmpty : Line::kEnd;
            }
            if (!Fill(size + 1)) return Line::kNoMemory;
        }
    }

    Tcl_Channel channel_;
    bool ownsRest_;
    bool raw_ = false;                   // taking bytes in binary mode
    bool atEnd_ = false;
    BinaryMode binary_;
    DString line_, item_;
    ObjRef chunk_{Tcl_NewObj()};        // the piece of text read last, of a reader that owns the rest
    TextWindow window_;                 // the text not yet used, of a reader that owns the rest
};

// The next element, through the reader's line rules.
template <class T> int ReadAsciiElement(Tcl_Interp *interp, LineReader *lines, GrowingBlock *block,
                                        std::int64_t i) noexcept {
    if (!block->Reserve((i + 1) * static_cast<std::int64_t>(sizeof(T)))) return NoMemory(interp);
    T *elem = reinterpret_cast<T *>(block->data()) + i;
    if constexpr (std::is_floating_point_v<T>) {
        double value;
        if (lines->ReadDouble(interp, &value) != TCL_OK) return TCL_ERROR;
        *elem = ElemTraits<T>::Store(value);
    } else {
        int value;
        if (lines->ReadInt(interp, "DATA", &value) != TCL_OK) return TCL_ERROR;
        *elem = static_cast<T>(static_cast<unsigned int>(value));   // the integer's low bits
    }
    return TCL_OK;
}

// The element lines of a reader that owns the rest, taken a window of text at a time: the window
// is cut at line ends into slots, the slots count their lines and then convert them, on the
// pool's threads. A slot stops at the first line that is not of the plain forms; from there the
// rest of that slot goes through the reader's own rules, in order, so that a refusal is that of
// the first bad line, with the message and the code that reading line by line gives.
constexpr std::int64_t kParseWindow = std::int64_t{1} << 23;   // bytes of text
constexpr std::int64_t kParseSlot = std::int64_t{1} << 16;
constexpr int kMaxParseSlots = 256;

struct ParseSlot {
    std::int64_t begin, end;            // the slot's bytes in the window
    std::int64_t lines;                 // lines that begin in it
    std::int64_t first, limit;          // the element of its first line; the lines it converts
    std::int64_t converted, stop;       // lines converted; the byte after them
};

// The newlines in text[0, n), counted eight bytes at a time.
inline std::int64_t CountLines(const char *text, std::int64_t n) noexcept {
    constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7fu;
    std::int64_t lines = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text + i, 8);
        w ^= 0x0a0a0a0a0a0a0a0au;
        // The high bit of each byte that is now zero, exactly.
        const std::uint64_t zeros = ~(((w & kLows) + kLows) | w | kLows);
        lines += static_cast<std::int64_t>(((zeros >> 7) * 0x0101010101010101u) >> 56);   // their sum
    }
    for (; i < n; ++i) lines += text[i] == '\n';
    return lines;
}

template <class T> int ReadAsciiWindows(Tcl_Interp *interp, LineReader *lines, GrowingBlock *block,
                                        std::int64_t count) noexcept {
    // Every line takes at least two characters but the last: a file that can tell its size and
    // holds enough of them has its block taken whole at once, at most twice the file's size.
    const std::int64_t bound = lines->SizeBound();
    const std::int64_t bytes = count * static_cast<std::int64_t>(sizeof(T));
    if (bound >= 0 && count <= (bound + 1) / 2 && bytes <= 2 * bound && !block->Reserve(bytes))
        return NoMemory(interp);
    // The window at its full size at once, or the size of the file when that is less.
    const std::int64_t windowBytes = kParseWindow + 2 * LineReader::kPiece;
    if (!lines->Reserve(bound >= 0 ? std::min(bound + 1, windowBytes) : windowBytes)) return NoMemory(interp);
    ParseSlot slots[kMaxParseSlots];
    std::int64_t done = 0;
    while (done < count) {
        if (!lines->Fill(kParseWindow)) return NoMemory(interp);
        const char *text = lines->Text();
        std::int64_t usable = lines->Available();
        if (!lines->AtEnd()) {
            while (usable > 0 && text[usable - 1] != '\n') --usable;
        }
        if (usable == 0) {
            // No line end in a full window (one very long line), or no text left: the line rules.
            if (ReadAsciiElement<T>(interp, lines, block, done) != TCL_OK) return TCL_ERROR;
            ++done;
            continue;
        }
        int slotCount = 0;
        for (std::int64_t at = 0; at < usable && slotCount < kMaxParseSlots; ++slotCount) {
            std::int64_t end = at + kParseSlot;
            if (end >= usable || slotCount == kMaxParseSlots - 1) {
                end = usable;
            } else {
                const void *newline = std::memchr(text + end - 1, '\n', static_cast<std::size_t>(usable - end + 1));
                end = newline ? static_cast<const char *>(newline) - text + 1 : usable;
            }
            slots[slotCount].begin = at;
            slots[slotCount].end = end;
            at = end;
        }
        // Counting a slot's lines is quick, converting them is not: parts of four slots, then of one.
        ParallelFor(slotCount, 4, [&](std::int64_t begin, std::int64_t end) noexcept {
            for (std::int64_t s = begin; s < end; ++s) {
                ParseSlot &slot = slots[s];
                slot.lines = CountLines(text + slot.begin, slot.end - slot.begin);
                if (text[slot.end - 1] != '\n') ++slot.lines;           // the last line, at the end of the data
            }
        });
        int used = 0;
        for (std::int64_t first = done; used < slotCount && first < count; ++used) {
            slots[used].first = first;
            slots[used].limit = std::min(slots[used].lines, count - first);
            first += slots[used].limit;
        }
        const std::int64_t reach = slots[used - 1].first + slots[used - 1].limit;
        if (!block->Reserve(reach * static_cast<std::int64_t>(sizeof(T)))) return NoMemory(interp);
        T *elems = reinterpret_cast<T *>(block->data());
        ParallelFor(used, 1, [&](std::int64_t begin, std::int64_t end) noexcept {
            for (std::int64_t s = begin; s < end; ++s) {
                ParseSlot &slot = slots[s];
                const char *p = text + slot.begin;
                const char *slotEnd = text + slot.end;
                std::int64_t j = 0;
                for (; j < slot.limit; ++j) {
                    const char *next = ParsePlainLine(p, slotEnd, elems + slot.first + j);
                    if (!next) break;
                    p = next;
                }
                slot.converted = j;
                slot.stop = p - text;
            }
        });
        int s = 0;
        while (s < used && slots[s].converted == slots[s].limit) ++s;
        if (s == used) {
            lines->Consume(slots[used - 1].stop);
            done = reach;
            continue;
        }
        // The slot's remaining lines by the line rules; the window is cut afresh after them.
        lines->Consume(slots[s].stop);
        done = slots[s].first + slots[s].converted;
        for (const std::int64_t stop = slots[s].first + slots[s].limit; done < stop; ++done)
            if (ReadAsciiElement<T>(interp, lines, block, done) != TCL_OK) return TCL_ERROR;
    }
    return TCL_OK;
}

template <class T> int ReadAsciiElements(Tcl_Interp *interp, LineReader *lines, GrowingBlock *block,
                                         std::int64_t count) noexcept {
    if (lines->OwnsRest()) return ReadAsciiWindows<T>(interp, lines, block, count);
    for (std::int64_t i = 0; i < count; ++i)
        if (ReadAsciiElement<T>(interp, lines, block, i) != TCL_OK) return TCL_ERROR;
    return TCL_OK;
}

int ReadAsciiTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, bool ownsRest) noexcept {
    LineReader lines(channel, ownsRest);
    int order;
    if (lines.ReadInt(interp, "HEADER", &order) != TCL_OK) return TCL_ERROR;
    if (order < 0 || order > MAX_TENSOR_ORDER)
        return Fail(interp, "Tensor order from ASCII tensor file is too large", {"FORMAT", "ASCII", "HEADER"});
    t->order = order;
    for (int k = 0; k < order; ++k)
        if (lines.ReadInt(interp, "HEADER", &t->dims[k]) != TCL_OK) return TCL_ERROR;
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return TCL_ERROR;
    t->data = nullptr;
    GrowingBlock block(bytes);
    const std::int64_t count = bytes / Nalvex_ElemSize(t->type);
    int code = VisitElemType(t->type, [&](auto tag) {
        return ReadAsciiElements<typename decltype(tag)::type>(interp, &lines, &block, count);
    });
    if (code == TCL_OK) Adopt(t, &block);
    return code;
}

// One element line: "%25.17g" for double, "%15.8g" of the widened value for float, "%1u" for
// unsigned and "%1d" for the other integer types. std::to_chars gives printf's digits (as if by
// printf in the C locale), much faster; the width is padded here.
template <class T> int FormatElement(T value, char *line) noexcept {
    char digits[40];
    std::to_chars_result r;
    int width = 0;
    if constexpr (std::is_same_v<T, double>) {
        r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17);
        width = 25;
    } else if constexpr (std::is_same_v<T, float>) {
        r = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value), std::chars_format::general, 8);
        width = 15;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        r = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(value));
    } else {
        r = std::to_chars(digits, digits + sizeof digits, static_cast<int>(value));
    }
    const int length = static_cast<int>(r.ptr - digits);
    const int pad = length < width ? width - length : 0;
    std::memset(line, ' ', static_cast<std::size_t>(pad));
    std::memcpy(line + pad, digits, static_cast<std::size_t>(length));
    line[pad + length] = '\n';
    return pad + length + 1;
}

// The element lines are formatted by slots of kFormatSlot elements, the slots of a batch claimed
// by the pool's threads, each slot in its own stretch of the buffer; the slots' texts are then
// closed up and written in one block, while the threads format the next batch into a second
// buffer. The text is the same for every thread count, and a batch bounds the memory it takes.
constexpr std::int64_t kFormatSlot = 4096;
constexpr std::int64_t kFormatBatch = 32;               // slots
constexpr std::int64_t kMaxLine = 32;                   // longer than any line printed here
constexpr std::size_t kSlotBytes = static_cast<std::size_t>(kFormatSlot * kMaxLine);

template <class T> std::int64_t FormatLines(const T *data, std::int64_t count, char *text) noexcept {
    char *line = text;
    for (std::int64_t i = 0; i < count; ++i) line += FormatElement(data[i], line);
    return line - text;
}

template <class T> bool WriteAsciiElements(Tcl_Channel channel, const T *data, std::int64_t count) noexcept {
    const std::int64_t slots = (count + kFormatSlot - 1) / kFormatSlot;
    const std::int64_t batch = std::min(slots, kFormatBatch);
    const std::size_t bytes = static_cast<std::size_t>(std::min(count, batch * kFormatSlot) * kMaxLine);
    const int buffers = slots > batch ? 2 : 1;
    BlockPtr<char> text(static_cast<char *>(AllocBlock(bytes * static_cast<std::size_t>(buffers))));
    if (!text) {
        // Too little memory for a batch: a few lines at a time, on this thread.
        constexpr std::int64_t kRun = 256;
        char lines[kRun * kMaxLine];
        for (std::int64_t i = 0; i < count; i += kRun)
            if (!WriteBytes(channel, lines, FormatLines(data + i, std::min(count - i, kRun), lines))) return false;
        return true;
    }
    std::int64_t slotBytes[2][kFormatBatch];
    bool written = true;
    // Writes the first `inBatch` slots formatted into buffer `which`, closed up into one block.
    auto writeOut = [&](int which, std::int64_t inBatch) noexcept {
        if (inBatch == 0) return;
        char *const base = text.get() + static_cast<std::size_t>(which) * bytes;
        std::int64_t length = slotBytes[which][0];
        for (std::int64_t s = 1; s < inBatch; ++s) {
            std::memmove(base + length, base + static_cast<std::size_t>(s) * kSlotBytes,
                         static_cast<std::size_t>(slotBytes[which][s]));
            length += slotBytes[which][s];
        }
        written = written && WriteLargeBlock(channel, base, length);
    };
    int which = 0, pendingIn = 0;
    std::int64_t pending = 0;   // slots formatted into buffer pendingIn and not yet written
    for (std::int64_t first = 0; first < slots && written; first += batch) {
        const std::int64_t inBatch = std::min(batch, slots - first);
        char *const base = text.get() + static_cast<std::size_t>(which) * bytes;
        std::int64_t *const lengths = slotBytes[which];
        ParallelChunksBeside(inBatch, 1, PartsFor(inBatch, 1), [&]() noexcept { writeOut(pendingIn, pending); },
                             [&](int, std::int64_t begin, std::int64_t end) noexcept {
                                 for (std::int64_t s = begin; s < end; ++s) {
                                     const std::int64_t from = (first + s) * kFormatSlot;
                                     const std::int64_t to = std::min(count, from + kFormatSlot);
                                     lengths[s] = FormatLines(data + from, to - from,
                                                              base + static_cast<std::size_t>(s) * kSlotBytes);
                                 }
                             });
        pending = inBatch;
        pendingIn = which;
        which = buffers - 1 - which;
    }
    writeOut(pendingIn, pending);
    return written;
}

int WriteAsciiTensor(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel) noexcept {
    char line[32];
    std::snprintf(line, sizeof line, "T%02d", 2 * t->type);
    if (!WriteBytes(channel, line, 3))
        return Fail(interp, "Error writing magic number to ASCII tensor file", kWriteFailed);
    int n = std::snprintf(line, sizeof line, "%1d\n", t->order);
    if (!WriteBytes(channel, line, n))
        return Fail(interp, "Error writing tensor order to ASCII tensor file", kWriteFailed);
    for (int k = 0; k < t->order; ++k) {
        n = std::snprintf(line, sizeof line, "%1d\n", t->dims[k]);
        if (!WriteBytes(channel, line, n)) {
            Message msg(interp);
            msg << "Error writing tensor dimension " << k << " to ASCII tensor file";
            return msg.Fail(kWriteFailed);
        }
    }
    if (!t->data) return TCL_OK;
    const std::int64_t count = Nalvex_NElements(t);
    bool ok = VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return WriteAsciiElements(channel, reinterpret_cast<const T *>(t->data), count);
    });
    return ok ? TCL_OK : Fail(interp, "Error writing to tensor file", kWriteFailed);
}

// ---- Binary tensor files ----------------------------------------------------------------------

int ReadBinaryTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, bool byPath) noexcept {
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    std::int32_t order;
    if (ReadBytes(channel, reinterpret_cast<char *>(&order), 4) != 4)
        return Fail(interp, "Error reading tensor order from binary tensor file", kTensorShort);
    if (order < 0 || order > MAX_TENSOR_ORDER)
        return Fail(interp, "Tensor order from binary tensor file is too large", {"FORMAT", "TENSOR", "HEADER"});
    t->order = order;
    if (ReadBytes(channel, reinterpret_cast<char *>(t->dims), 4 * order) != 4 * order)
        return Fail(interp, "Error reading tensor dimensions from binary tensor file", kTensorShort);
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return TCL_ERROR;
    t->data = nullptr;
    GrowingBlock block(bytes);
    // A plain file opened by path is read by position, in parts on the pool's threads.
    if (byPath && bytes > (1 << 16)) {
        const FileSpan span = PlainFileSpan(channel);
        if (span.fd >= 0) {
            if (span.left < bytes)
                return Fail(interp, "Error reading tensor data from binary tensor file", kTensorShort);
            if (!block.Reserve(bytes)) return NoMemory(interp);
            const int size = Nalvex_ElemSize(t->type);
            std::int64_t bad;
            const SpanRead outcome = ReadSpan(span, bytes / size, size,
                                              [&](char *chunk, std::int64_t first, std::int64_t n) noexcept {
                                                  PlaceElements(chunk, block.data() + first * size, n, size, false);
                                                  return std::int64_t{-1};
                                              }, &bad);
            if (outcome == SpanRead::kNoMemory) return NoMemory(interp);
            if (outcome != SpanRead::kComplete)
                return Fail(interp, "Error reading tensor data from binary tensor file", kTensorShort);
            Adopt(t, &block);
            return TCL_OK;
        }
    }
    std::int64_t got;
    LargeBuffer buffer(channel);
    // A file that can tell its size is read into a block taken whole, or refused at once when it
    // is too short; any other channel fills a block that grows with the data.
    const std::int64_t left = bytes > (1 << 16) ? BytesLeft(channel) : -1;
    if (left >= 0 && left < bytes)
        return Fail(interp, "Error reading tensor data from binary tensor file", kTensorShort);
    if (left >= 0 && !block.Reserve(bytes)) return NoMemory(interp);
    switch (ReadRawBlock(channel, &block, bytes, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort: return Fail(interp, "Error reading tensor data from binary tensor file", kTensorShort);
    case RawRead::kComplete: break;
    }
    Adopt(t, &block);
    return TCL_OK;
}

int WriteBinaryTensor(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel) noexcept {
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    char magic[16];
    std::snprintf(magic, sizeof magic, "T%02d", 2 * t->type + 1);
    if (!WriteBytes(channel, magic, 3))
        return Fail(interp, "Error writing binary tensor file magic number", kWriteFailed);
    const std::int32_t order = t->order;
    if (!WriteBytes(channel, reinterpret_cast<const char *>(&order), 4))
        return Fail(interp, "Error writing tensor order to binary tensor file", kWriteFailed);
    if (!WriteBytes(channel, reinterpret_cast<const char *>(t->dims), 4 * order))
        return Fail(interp, "Error writing tensor dimensions to binary tensor file", kWriteFailed);
    const std::int64_t bytes = t->data ? std::int64_t{Nalvex_NElements(t)} * Nalvex_ElemSize(t->type) : 0;
    LargeBuffer buffer(channel);
    if (!WriteLargeBlock(channel, t->data, bytes))
        return Fail(interp, "Error writing tensor data to binary tensor file", kWriteFailed);
    return TCL_OK;
}

// The tensor or image at the channel's position; a reader that owns the rest of the channel may
// read past the end of the tensor.
int ReadTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, bool ownsRest, int asType) noexcept {
    int c = ChanGetc(channel);
    if (c < 0) return Fail(interp, "Could not read magic number of tensor file", kTensorShort);
    if (c == 0x93) return ReadNpyTensor(interp, t, channel, asType, ownsRest);
    if (asType >= 0) return Fail(interp, "-astype reads NumPy files only", {"ARGUMENT", "USAGE"});
    if (c == 'P') return ReadPnmTensor(interp, t, channel, ownsRest);
    if (c != 'T') return Fail(interp, "Bad magic number in tensor file", kTensorMagic);
    unsigned char digits[2];
    if (ReadBytes(channel, reinterpret_cast<char *>(digits), 2) != 2)
        return Fail(interp, "Could not read magic number of tensor file", kTensorShort);
    const int magic = (digits[0] - '0') * 10 + (digits[1] - '0');
    if (!IsDigit(digits[0]) || !IsDigit(digits[1]) || magic / 2 > ELEM_UNSIGNED) {
        Message msg(interp);
        msg << "Bad magic number \"T" << ByteText(digits[0]).text << ByteText(digits[1]).text
            << "\" in tensor file";
        return msg.Fail(kTensorMagic);
    }
    t->type = magic / 2;
    return magic % 2 ? ReadBinaryTensor(interp, t, channel, ownsRest) : ReadAsciiTensor(interp, t, channel, ownsRest);
}

}  // namespace

int nalvex::ReadTensorChannel(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, int asType) noexcept {
    ChannelHold hold(interp, channel);
    const int read = ReadTensor(interp, t, channel, false, asType);
    const int code = hold.Result(read, "read from");
    // A tensor that did arrive whole is dropped all the same when its channel went away.
    if (read == TCL_OK && code != TCL_OK) Nalvex_FreeData(t);
    return code;
}

namespace {

// What each use of a named channel needs, and the words of its two messages around the name.
struct ChannelUseWords {
    int mode;
    const char *notOpen[2];
    const char *wrongMode[2];
};
const ChannelUseWords kChannelUses[] = {
    {TCL_READABLE, {"\"", "\" is not an open I/O channel"}, {"channel \"", "\" is not open for reading"}},
    {TCL_READABLE, {"Channel \"", "\" is not open"}, {"Channel \"", "\" is not readable"}},
    {TCL_WRITABLE, {"Channel \"", "\" is not open"}, {"Channel \"", "\" is not writable"}},
};

}  // namespace

Tcl_Channel nalvex::GetChannelFor(Tcl_Interp *interp, Tcl_Obj *nameObj, ChannelUse use) noexcept {
    const ChannelUseWords &words = kChannelUses[static_cast<int>(use)];
    int mode;
    Tcl_Channel channel = Tcl_GetChannel(interp, Tcl_GetString(nameObj), &mode);
    const char *const *message = !channel ? words.notOpen : !(mode & words.mode) ? words.wrongMode : nullptr;
    if (!message) return channel;
    Message msg(interp);
    msg << message[0] << nameObj << message[1];
    msg.Fail({"LOOKUP", "CHANNEL", Tcl_GetString(nameObj)});
    return nullptr;
}

int nalvex::ReadTensorFile(Tcl_Interp *interp, TensorRec *t, Tcl_Obj *pathObj, int asType) noexcept {
    Tcl_Channel channel = Tcl_FSOpenFileChannel(interp, pathObj, "r", 0666);
    if (!channel) {
        Message msg(interp);
        msg << "Could not read file \"" << pathObj << "\"";
        return msg.Fail({"IO", "OPEN", Tcl_GetString(pathObj)});
    }
    int code = ReadTensor(interp, t, channel, true, asType);
    Tcl_Close(nullptr, channel);
    return code;
}

extern "C" {

int TensorRead(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel) {
    return ReadTensorChannel(interp, t, channel, -1);
}

int TensorWrite(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel, int binary) {
    ChannelHold hold(interp, channel);
    return hold.Result(binary ? WriteBinaryTensor(interp, t, channel) : WriteAsciiTensor(interp, t, channel),
                       "written to");
}

int TensorWriteSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                       Tcl_Channel channel, int binary) {
    // The whole tensor is written as it stands; any other section goes through a copy of its own
    // order whose extents are those of the section.
    if (IsWholeSection(t, lo, hi)) return TensorWrite(interp, t, channel, binary);
    TempTensor section;
    if (CopySectionOut(interp, t, lo, hi, &section) != TCL_OK) return TCL_ERROR;
    return TensorWrite(interp, &section, channel, binary);
}

int TensorReadSection(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                      Tcl_Channel channel) {
    TempTensor file;
    if (TensorRead(interp, &file, channel) != TCL_OK) return TCL_ERROR;
    int secOrder, secDims[MAX_TENSOR_ORDER], map[MAX_TENSOR_ORDER];
    TensorSectionDims(t->order, lo, hi, &secOrder, secDims, map);
    if (file.order != secOrder)
        return Fail(interp, "Order of tensor section doesn't match order of tensor from file",
                    {"SHAPE", "MISMATCH"});
    int fileLo[MAX_TENSOR_ORDER] = {0}, fileHi[MAX_TENSOR_ORDER];
    WholeSection(&file, fileLo, fileHi);
    return TensorCopySection(interp, t, lo, hi, &file, fileLo, fileHi);
}

}  // extern "C"
