// Channel helpers shared by the file readers and writers: scoped binary mode and buffer size,
// byte reads and writes, and element blocks that grow with the data that actually arrives.

#ifndef NALVEX_TENSORIOCHANNEL_HPP
#define NALVEX_TENSORIOCHANNEL_HPP

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nalvex {
namespace {

// ---- Channels ---------------------------------------------------------------------------------

// Keeps a channel alive for the length of a read or write: the handler of a channel made by a
// script (chan create, chan push) runs inside every read and write, and may close the channel.
// Such a close then only takes the channel's name away; the channel itself closes when the hold
// ends, after the options have been put back. Construct it before BinaryMode and LargeBuffer, so
// that it ends after them.
//
// A script closes a channel through its name, so the channel named in the caller's interpreter is
// held. One that it does not name is held only while something else (another interpreter, C code)
// holds it too: a channel that nothing holds is the caller's own, such as the file that a command
// opened itself, and letting go of it must not close it. A standard channel always has the
// reference of its slot; letting go of one of ours could close it, so it is held only when named.
class ChannelHold {
public:
    ChannelHold(Tcl_Interp *interp, Tcl_Channel channel) noexcept
        : interp_(interp), channel_(channel), named_(interp && Tcl_IsChannelRegistered(interp, channel)) {
        held_ = named_;
        if (!named_ && !Tcl_IsStandardChannel(channel_)) {
            Tcl_RegisterChannel(nullptr, channel_);
            held_ = Tcl_IsChannelShared(channel_);
            if (!held_) Tcl_DetachChannel(nullptr, channel_);    // back to none, without a close
        } else if (held_) {
            Tcl_RegisterChannel(nullptr, channel_);
        }
    }
    ChannelHold(const ChannelHold &) = delete;
    ChannelHold &operator=(const ChannelHold &) = delete;
    ~ChannelHold() {
        if (held_) Tcl_UnregisterChannel(nullptr, channel_);
    }

    // The code of the read or write; but whatever got through, a failure when a script closed the
    // channel meanwhile (`doing` is "read from" or "written to").
    int Result(int code, const char *doing) noexcept {
        if (!named_ || Tcl_IsChannelRegistered(interp_, channel_)) return code;
        Message msg(interp_);
        msg << "channel \"" << Tcl_GetChannelName(channel_) << "\" was closed while a tensor was being "
            << doing << " it";
        return msg.Fail({"IO", "CLOSED", Tcl_GetChannelName(channel_)});
    }

private:
    Tcl_Interp *interp_;
    Tcl_Channel channel_;
    bool named_;
    bool held_;
};

// Puts a channel into binary mode for a scope and then back as it was found: the translation,
// and with it the encoding and end-of-file character that setting the translation changes too.
class BinaryMode {
public:
    explicit BinaryMode(Tcl_Channel channel) noexcept : channel_(channel) {}
    BinaryMode(const BinaryMode &) = delete;
    BinaryMode &operator=(const BinaryMode &) = delete;
    ~BinaryMode() { Leave(); }
    // Puts the options back now.
    void Leave() noexcept {
        if (!active_) return;
        active_ = false;
        Tcl_SetChannelOption(nullptr, channel_, "-translation", translation_.value());
        Tcl_SetChannelOption(nullptr, channel_, "-encoding", encoding_.value());
        Tcl_SetChannelOption(nullptr, channel_, "-eofchar", eofChar_.value());
    }
    // The options as they were found, once entered.
    const char *Encoding() const noexcept { return encoding_.value(); }
    const char *EofChar() const noexcept { return eofChar_.value(); }
    int Enter(Tcl_Interp *interp) noexcept {
        if (Tcl_GetChannelOption(interp, channel_, "-translation", translation_.get()) != TCL_OK ||
            Tcl_GetChannelOption(interp, channel_, "-encoding", encoding_.get()) != TCL_OK ||
            Tcl_GetChannelOption(interp, channel_, "-eofchar", eofChar_.get()) != TCL_OK ||
            Tcl_SetChannelOption(interp, channel_, "-translation", "binary") != TCL_OK)
            return TCL_ERROR;
        active_ = true;
        return TCL_OK;
    }
private:
    Tcl_Channel channel_;
    bool active_ = false;
    DString translation_, encoding_, eofChar_;
};

// A channel buffer of the largest size Tcl allows for a scope, so that a block moves in few
// system calls; the size is put back afterwards.
class LargeBuffer {
public:
    explicit LargeBuffer(Tcl_Channel channel) noexcept
        : channel_(channel), saved_(Tcl_GetChannelBufferSize(channel)) {
        Tcl_SetChannelBufferSize(channel_, 1 << 20);
    }
    LargeBuffer(const LargeBuffer &) = delete;
    LargeBuffer &operator=(const LargeBuffer &) = delete;
    ~LargeBuffer() { Tcl_SetChannelBufferSize(channel_, saved_); }
private:
    Tcl_Channel channel_;
    Tcl_Size saved_;
};

// The next byte of the channel, 0 to 255, or -1 at the end of the data or on a read failure.
inline int ChanGetc(Tcl_Channel channel) noexcept {
    if (Tcl_Eof(channel)) return -1;
    char c;
    return Tcl_Read(channel, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

// Reads up to n bytes; returns how many arrived.
inline std::int64_t ReadBytes(Tcl_Channel channel, char *buffer, std::int64_t n) noexcept {
    std::int64_t got = 0;
    while (got < n) {
        const Tcl_Size chunk = static_cast<Tcl_Size>(std::min<std::int64_t>(n - got, 1 << 30));
        const Tcl_Size read = Tcl_Read(channel, buffer + got, chunk);
        if (read <= 0) break;
        got += read;
    }
    return got;
}

inline bool WriteBytes(Tcl_Channel channel, const char *buffer, std::int64_t n) noexcept {
    while (n > 0) {
        const Tcl_Size chunk = static_cast<Tcl_Size>(std::min<std::int64_t>(n, 1 << 30));
        if (Tcl_Write(channel, buffer, chunk) != chunk) return false;
        buffer += chunk;
        n -= chunk;
    }
    return true;
}

// Whether a large block may bypass the channel's buffers and go to the file itself: a plain file
// that no transformation is stacked on, blocking (a non-blocking channel queues what the system
// does not take), with no input waiting that would put the system's position ahead of the
// channel's, and whose output translation keeps every byte (Tcl_Write converts no encoding).
// Anything else goes through Tcl_Write, which is exact for every channel.
inline bool MayWriteRaw(Tcl_Channel channel) noexcept {
    if (Tcl_GetStackedChannel(channel) || Tcl_GetTopChannel(channel) != channel) return false;
    const Tcl_ChannelType *type = Tcl_GetChannelType(channel);
    if (!type || !type->typeName || std::strcmp(type->typeName, "file") != 0) return false;
    if (Tcl_InputBuffered(channel) != 0) return false;
    DString blocking, translation;
    if (Tcl_GetChannelOption(nullptr, channel, "-blocking", blocking.get()) != TCL_OK ||
        std::strcmp(blocking.value(), "1") != 0 ||
        Tcl_GetChannelOption(nullptr, channel, "-translation", translation.get()) != TCL_OK)
        return false;
    // The output's translation is the last word: "lf" leaves every byte as it is.
    const char *output = std::strrchr(translation.value(), ' ');
    return std::strcmp(output ? output + 1 : translation.value(), "lf") == 0;
}

// Below this a block is copied through the channel's buffers like any other write.
constexpr std::int64_t kRawWriteMinimum = 1 << 18;

// The descriptor of a plain file channel in the given direction (TCL_READABLE or TCL_WRITABLE)
// when it is a regular file, else -1.
inline int RegularFileDescriptor(Tcl_Channel channel, int direction) noexcept {
    const Tcl_ChannelType *type = Tcl_GetChannelType(channel);
    if (!type || !type->typeName || std::strcmp(type->typeName, "file") != 0) return -1;
    if (Tcl_GetStackedChannel(channel) || Tcl_GetTopChannel(channel) != channel) return -1;
    ClientData handle;
    if (Tcl_GetChannelHandle(channel, direction, &handle) != TCL_OK) return -1;
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return fd;
}

// Tells the file system the extent of a write about to come, as NumPy's tofile does. Without it a
// file emptied by its open and written again has its blocks allocated late: ext4 then starts the
// writeback of the whole file when it is closed, and the next open that empties it waits for that
// writeback to end, which takes longer than the write itself. The blocks are reserved beyond the
// end without changing the file's size; where that cannot be done nothing changes, and the write
// reports what goes wrong as before.
inline void ReserveForWrite(Tcl_Channel channel, std::int64_t n) noexcept {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    const int fd = RegularFileDescriptor(channel, TCL_WRITABLE);
    if (fd < 0) return;
    const int flags = fcntl(fd, F_GETFL);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (flags < 0 || at < 0) return;
    if (flags & O_APPEND) {
        struct stat info;
        if (fstat(fd, &info) != 0) return;
        at = info.st_size;
    }
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(n));
#else
    (void)channel;
    (void)n;
#endif
}

// Writes a large block as Tcl_Write would: what the channel holds first, then the block in few
// system calls straight from its memory, without a copy through the channel's buffers.
inline bool WriteLargeBlock(Tcl_Channel channel, const char *buffer, std::int64_t n) noexcept {
    if (n < kRawWriteMinimum || !MayWriteRaw(channel)) return WriteBytes(channel, buffer, n);
    if (Tcl_Flush(channel) != TCL_OK) return false;
    ReserveForWrite(channel, n);
    while (n > 0) {
        const Tcl_Size chunk = static_cast<Tcl_Size>(std::min<std::int64_t>(n, 1 << 30));
        const Tcl_Size written = Tcl_WriteRaw(channel, buffer, chunk);
        if (written <= 0) return false;
        buffer += written;
        n -= written;
    }
    return true;
}

inline bool IsBlank(int c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool IsDigit(int c) noexcept { return c >= '0' && c <= '9'; }

// A byte of a file shown in a message, taken as a character of Latin-1.
struct ByteText {
    explicit ByteText(int byte) noexcept { text[Tcl_UniCharToUtf(byte, text)] = '\0'; }
    char text[TCL_UTF_MAX + 1];
};

// ---- Blocks that grow with the data -----------------------------------------------------------

// The element block of a tensor being read, `size` bytes once complete. It grows geometrically as
// the data arrives, so a header that claims more than the channel holds costs at most twice what
// did arrive.
class GrowingBlock {
public:
    explicit GrowingBlock(std::int64_t size) noexcept : size_(size) {}
    GrowingBlock(const GrowingBlock &) = delete;
    GrowingBlock &operator=(const GrowingBlock &) = delete;
    ~GrowingBlock() { FreeBlock(data_); }

    // Makes room for the first `bytes` bytes (at most the full size); false when memory is short.
    bool Reserve(std::int64_t bytes) noexcept {
        if (bytes <= capacity_) return true;
        std::int64_t want = std::min(size_, std::max({bytes, 2 * capacity_, kFirstCapacity}));
        void *grown = data_ ? ReallocBlock(data_, static_cast<std::size_t>(want))
                            : AllocBlock(static_cast<std::size_t>(want));
        if (!grown) return false;
        data_ = static_cast<char *>(grown);
        capacity_ = want;
        return true;
    }
    char *data() const noexcept { return data_; }
    char *Release() noexcept { return std::exchange(data_, nullptr); }

private:
    static constexpr std::int64_t kFirstCapacity = 1 << 16;
    std::int64_t size_;
    std::int64_t capacity_ = 0;
    char *data_ = nullptr;
};

// The bytes left on a seekable channel from its current position, or -1 when it cannot tell.
inline std::int64_t BytesLeft(Tcl_Channel channel) noexcept {
    const Tcl_WideInt here = Tcl_Tell(channel);
    if (here < 0) return -1;
    const Tcl_WideInt end = Tcl_Seek(channel, 0, SEEK_END);
    if (Tcl_Seek(channel, here, SEEK_SET) != here) return -1;
    return end < here ? -1 : end - here;
}

enum class RawRead { kComplete, kShort, kNoMemory };

// Reads the whole block from the channel; *got tells how many bytes arrived.
inline RawRead ReadRawBlock(Tcl_Channel channel, GrowingBlock *block, std::int64_t size,
                     std::int64_t *got) noexcept {
    *got = 0;
    while (*got < size) {
        std::int64_t target = std::min(size, std::max<std::int64_t>(2 * *got, 1 << 16));
        if (!block->Reserve(target)) return RawRead::kNoMemory;
        std::int64_t read = ReadBytes(channel, block->data() + *got, target - *got);
        *got += read;
        if (*got < target) return RawRead::kShort;
    }
    return RawRead::kComplete;
}

// ---- Plain files read by position ------------------------------------------------------------

// The rest of a plain file that a reader opened itself by path, from where its channel stands:
// read by position (pread), on several threads at once and without Tcl, into memory of the
// reader's own. Any other channel (fd -1) is read through Tcl as before. No mapping of the file:
// one truncated under the reader would stop the process with a bus error.
struct FileSpan {
    int fd = -1;
    std::int64_t offset = 0;        // the file position of the channel's next byte
    std::int64_t left = 0;          // the bytes from there to the end, as the file's size says
};

inline FileSpan PlainFileSpan(Tcl_Channel channel) noexcept {
    FileSpan span;
    const int fd = RegularFileDescriptor(channel, TCL_READABLE);
    if (fd < 0) return span;
    const Tcl_WideInt here = Tcl_Tell(channel);
    struct stat info;
    if (here < 0 || fstat(fd, &info) != 0) return span;
    span.fd = fd;
    span.offset = here;
    span.left = std::max<std::int64_t>(0, info.st_size - here);
    return span;
}

// Reads n bytes at the file position; false when the file ends first or a read fails.
inline bool ReadAt(int fd, char *buffer, std::int64_t n, std::int64_t position) noexcept {
    while (n > 0) {
        const ssize_t got = pread(fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 30)),
                                  static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        position += got;
        n -= got;
    }
    return true;
}

// A chunk is read into a buffer in the core's second-level cache and moved from there to its
// place: the kernel's copy into memory that is not in the cache is much slower than the copy to
// the buffer and the reader's move together. A part reads at least kReadPartBytes.
constexpr std::int64_t kReadChunkBytes = 1 << 18;
constexpr std::int64_t kReadPartBytes = 1 << 21;

enum class SpanRead { kComplete, kShort, kNoMemory };

// Reads count elements of `size` bytes (1, 2, 4 or 8) from the span, in parts on the pool's
// threads, a chunk at a time into a buffer of each part's own. use(chunk, first, n) then takes
// the chunk's n elements, the first of them element `first`, as the file stores them, and returns
// -1, or the position of an element it refuses (the part stops there). *bad is the lowest
// refused position over all parts, -1 when none; a file that ended early in any part makes the
// read kShort. Each element is read and used by itself, so the outcome is the same for every
// thread count.
template <class Use>
SpanRead ReadSpan(const FileSpan &span, std::int64_t count, int size, Use &&use, std::int64_t *bad) noexcept {
    *bad = -1;
    const std::int64_t chunk = kReadChunkBytes / size;
    const int parts = PartsFor(count, kReadPartBytes / size);
    const std::size_t bufferBytes = static_cast<std::size_t>(std::min(count, chunk) * size);
    BlockPtr<char> buffers(static_cast<char *>(AllocBlock(bufferBytes * static_cast<std::size_t>(parts))));
    if (!buffers) return SpanRead::kNoMemory;
    std::atomic<int> nextSlot{0};
    std::atomic<bool> shortRead{false};
    std::int64_t refused[kMaxThreads];
    auto body = [&](std::int64_t begin, std::int64_t end) noexcept {
        const int slot = nextSlot.fetch_add(1, std::memory_order_relaxed);
        char *buffer = buffers.get() + bufferBytes * static_cast<std::size_t>(slot);
        refused[slot] = -1;
        for (std::int64_t first = begin; first < end; first += chunk) {
            const std::int64_t n = std::min(chunk, end - first);
            if (!ReadAt(span.fd, buffer, n * size, span.offset + first * size)) {
                shortRead.store(true, std::memory_order_relaxed);
                return;
            }
            const std::int64_t at = use(buffer, first, n);
            if (at >= 0) {
                refused[slot] = at;
                return;
            }
        }
    };
    if (parts <= 1) {
        if (count > 0) body(0, count);
    } else {
        RunParts(count, parts,
                 [](void *context, std::int64_t begin, std::int64_t end) noexcept {
                     (*static_cast<decltype(body) *>(context))(begin, end);
                 },
                 &body);
    }
    if (shortRead.load()) return SpanRead::kShort;
    const int ran = std::min(nextSlot.load(), parts);
    for (int p = 0; p < ran; ++p)
        if (refused[p] >= 0 && (*bad < 0 || refused[p] < *bad)) *bad = refused[p];
    return SpanRead::kComplete;
}

// Reverses the bytes of n elements of type U from `from` to `to`, in place when they are the
// same; neither need be aligned.
template <class U> void ReverseBytes(const char *from, char *to, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        U e;
        std::memcpy(&e, from + i * static_cast<std::int64_t>(sizeof e), sizeof e);
        if constexpr (sizeof e == 2) e = __builtin_bswap16(e);
        else if constexpr (sizeof e == 4) e = __builtin_bswap32(e);
        else e = __builtin_bswap64(e);
        std::memcpy(to + i * static_cast<std::int64_t>(sizeof e), &e, sizeof e);
    }
}
// Apart, the loop over two blocks vectorises without a check for their overlap.
template <class U> void ReverseBytesApart(const char *__restrict from, char *__restrict to, std::int64_t n) noexcept {
    ReverseBytes<U>(from, to, n);
}

// Moves n elements of `size` bytes from a chunk to their place, reversing the bytes of each when
// `swap`; the chunk may be that place itself.
inline void PlaceElements(const char *chunk, char *place, std::int64_t n, int size, bool swap) noexcept {
    if (!swap || size == 1) {
        if (chunk != place) std::memcpy(place, chunk, static_cast<std::size_t>(n * size));
        return;
    }
    auto reverse = [&](auto tag) noexcept {
        using U = decltype(tag);
        if (chunk != place) ReverseBytesApart<U>(chunk, place, n);
        else ReverseBytes<U>(chunk, place, n);
    };
    if (size == 2) reverse(std::uint16_t{});
    else if (size == 4) reverse(std::uint32_t{});
    else reverse(std::uint64_t{});
}

// The code of every failed write to a channel.
constexpr ErrorCode kWriteFailed{"IO", "WRITE"};

inline int NoMemory(Tcl_Interp *interp) noexcept {
    return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
}

// Hands a complete block to the record.
inline void Adopt(TensorRec *t, GrowingBlock *block) noexcept {
    t->data = block->Release();
}

}  // namespace
}  // namespace nalvex

#endif
