// What the fuzz targets share: one interpreter per process with the package initialised, a
// reference holder for Tcl values, script evaluation, and a read-only channel over a byte buffer.

#ifndef NALVEX_FUZZSUPPORT_HPP
#define NALVEX_FUZZSUPPORT_HPP

#include "nalvex.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Tcl's sizes, as src/tclSupport.hpp names them: int under 8.6, whose headers lack the type.
#ifndef TCL_SIZE_MAX
using Tcl_Size = int;
#endif

namespace fuzz {

// The interpreter of the process, created on first use and kept to the end.
inline Tcl_Interp *Interp() {
    static Tcl_Interp *const interp = [] {
        Tcl_FindExecutable(nullptr);
        Tcl_Interp *created = Tcl_CreateInterp();
        if (Nalvex_Init(created) != TCL_OK) {
            std::fprintf(stderr, "Nalvex_Init failed: %s\n", Tcl_GetStringResult(created));
            std::abort();
        }
        return created;
    }();
    return interp;
}

// One reference to a Tcl value.
class Obj {
public:
    explicit Obj(Tcl_Obj *obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
    explicit Obj(const char *text, int length = -1) : Obj(Tcl_NewStringObj(text, length)) {}
    Obj(Obj &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Obj(const Obj &) = delete;
    Obj &operator=(const Obj &) = delete;
    ~Obj() { if (obj_) Tcl_DecrRefCount(obj_); }
    Tcl_Obj *get() const { return obj_; }
private:
    Tcl_Obj *obj_;
};

// The bytes as a Tcl string. A NUL byte becomes Tcl's own form of the NUL character (C0 80), the
// form every string that comes from a script has: the package compares words as C strings.
inline Tcl_Obj *NewText(const std::uint8_t *data, std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i]) text += static_cast<char>(data[i]);
        else text += "\xC0\x80";
    }
    return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

// Evaluates a script at global level; the result code is returned, the result left in place.
// With FUZZ_VERBOSE set in the environment each script and its result are printed.
inline int Eval(Tcl_Obj *script) {
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    const int code = Tcl_EvalObjEx(Interp(), script, TCL_EVAL_GLOBAL);
    if (verbose)
        std::fprintf(stderr, "%s\n  -> %d %.200s\n", Tcl_GetString(script), code, Tcl_GetStringResult(Interp()));
    return code;
}

// Evaluates a script of the harness itself, which must succeed.
inline void MustEval(Tcl_Obj *script) {
    if (Eval(script) != TCL_OK) {
        std::fprintf(stderr, "harness script failed: %s\n%s\n", Tcl_GetStringResult(Interp()),
                     Tcl_GetString(script));
        std::abort();
    }
}

// ---- A read-only channel over a buffer ------------------------------------------------------

struct MemoryInput {
    std::vector<char> bytes;
    std::size_t pos = 0;
};

// Both halves close at once: the channel is never half-closed.
inline int MemoryClose(ClientData data, Tcl_Interp *, int flags) {
    if (flags) return EINVAL;
    delete static_cast<MemoryInput *>(data);
    return 0;
}

inline int MemoryRead(ClientData data, char *buffer, int toRead, int *errorCode) {
    auto *in = static_cast<MemoryInput *>(data);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(toRead), in->bytes.size() - in->pos);
    if (n) std::memcpy(buffer, in->bytes.data() + in->pos, n);
    in->pos += n;
    *errorCode = 0;
    return static_cast<int>(n);
}

inline int MemoryWrite(ClientData, const char *, int, int *errorCode) {
    *errorCode = EINVAL;
    return -1;
}

inline Tcl_WideInt MemoryWideSeek(ClientData data, Tcl_WideInt offset, int mode, int *errorCode) {
    auto *in = static_cast<MemoryInput *>(data);
    Tcl_WideInt base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? static_cast<Tcl_WideInt>(in->pos)
                                                               : static_cast<Tcl_WideInt>(in->bytes.size());
    Tcl_WideInt target = base + offset;
    if (target < 0) {
        *errorCode = EINVAL;
        return -1;
    }
    in->pos = std::min<std::size_t>(static_cast<std::size_t>(target), in->bytes.size());
    *errorCode = 0;
    return target;
}

#if TCL_MAJOR_VERSION < 9
// Tcl 8.6 seeks only channels that have the old seek function too, though it calls the wide one.
inline int MemorySeek(ClientData data, long offset, int mode, int *errorCode) {
    return static_cast<int>(MemoryWideSeek(data, offset, mode, errorCode));
}
#define FUZZ_MEMORY_SEEK MemorySeek
#else
#define FUZZ_MEMORY_SEEK nullptr
#endif

inline void MemoryWatch(ClientData, int) {}
inline int MemoryHandle(ClientData, int, ClientData *) { return TCL_ERROR; }
inline int MemoryBlockMode(ClientData, int) { return 0; }

// A channel type without seeking (like a pipe) and one with it (like a file): readers take
// different paths when they can tell how much data is left.
inline const Tcl_ChannelType *MemoryChannelType(bool seekable) {
    static const Tcl_ChannelType stream = {
        "fuzzstream", TCL_CHANNEL_VERSION_5, TCL_CLOSE2PROC, MemoryRead, MemoryWrite, nullptr,
        nullptr, nullptr, MemoryWatch, MemoryHandle, MemoryClose, MemoryBlockMode, nullptr, nullptr,
        nullptr, nullptr, nullptr};
    static const Tcl_ChannelType file = {
        "fuzzfile", TCL_CHANNEL_VERSION_5, TCL_CLOSE2PROC, MemoryRead, MemoryWrite, FUZZ_MEMORY_SEEK,
        nullptr, nullptr, MemoryWatch, MemoryHandle, MemoryClose, MemoryBlockMode, nullptr, nullptr,
        MemoryWideSeek, nullptr, nullptr};
    return seekable ? &file : &stream;
}

// A readable channel holding a copy of the bytes; close it with Tcl_Close.
inline Tcl_Channel OpenMemoryChannel(const std::uint8_t *data, std::size_t size, bool seekable) {
    static unsigned serial = 0;
    char name[32];
    std::snprintf(name, sizeof name, "fuzzmem%u", serial++);
    auto *in = new MemoryInput;
    in->bytes.assign(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    return Tcl_CreateChannel(MemoryChannelType(seekable), name, in, TCL_READABLE);
}

}  // namespace fuzz

#endif
