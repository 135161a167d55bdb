// Thin owners over the Tcl C API: each holds one thing, releases it in its destructor and hands out
// the raw pointer, so that every Tcl call stays visible and "released on every exit" is automatic.

#ifndef NALVEX_TCLSUPPORT_HPP
#define NALVEX_TCLSUPPORT_HPP

#include "nalvex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// Tcl 9 passes sizes (list lengths, string lengths, counts read and written) as Tcl_Size, a
// ptrdiff_t; Tcl 8.6 passes them as int, and its headers need not name that type. Every header
// that names Tcl_Size defines TCL_SIZE_MAX with it. Holding Tcl's sizes in Tcl_Size keeps the
// package off Tcl 9's compatibility forms of those calls for int pointers, which fail on a list or
// string that an int cannot count.
#ifndef TCL_SIZE_MAX
using Tcl_Size = int;
#endif

namespace nalvex {

// True when a size from Tcl fits the int in which the package keeps counts and extents; under
// Tcl 8.6 every one does.
constexpr bool FitsInt(Tcl_Size n) noexcept {
    if constexpr (sizeof(Tcl_Size) > sizeof(int)) return n <= 2147483647;
    else return true;
}

// The size type of Tcl's allocator, and so the most bytes it can be asked for at once: Tcl 8.6
// takes an unsigned int, Tcl 9 a size_t.
#if TCL_MAJOR_VERSION >= 9
using AllocSize = std::size_t;
#else
using AllocSize = unsigned int;
#endif
constexpr std::uint64_t kMaxAllocBytes = static_cast<AllocSize>(-1);

// Element blocks and records. The sanitizer build takes them from malloc so that LeakSanitizer
// sees each one; everywhere else they come from Tcl's allocator, as the C interface promises.
// AllocBlock returns nullptr when the memory cannot be had (it never panics).
void *AllocBlock(std::size_t bytes) noexcept;
void FreeBlock(void *block) noexcept;
// Resizes a block from AllocBlock; nullptr (the old block still held) when it cannot.
void *ReallocBlock(void *block, std::size_t bytes) noexcept;

// The switch of the failure tests, compiled into the sanitizer build alone (NALVEX_ALLOC_FAULTS):
// every allocation of the package that can fail without panicking asks RefuseAllocation first
// and fails when it says so. It counts the calls and refuses the one that was armed (and, if so
// armed, every later one); the test shell arms it (tests/shell/allocFaults.hpp). Everywhere else
// it is a constant false.
#ifdef NALVEX_ALLOC_FAULTS
bool RefuseAllocation() noexcept;
// Restarts the count and arms the switch to refuse the nth call from now (0: none), and with
// andLater every call after it too.
void ArmAllocationFault(std::int64_t nth, bool andLater = false) noexcept;
// The calls counted since the switch was last armed.
std::int64_t CountedAllocations() noexcept;
#else
constexpr bool RefuseAllocation() noexcept { return false; }
#endif

struct BlockFree {
    void operator()(void *p) const noexcept { FreeBlock(p); }
};
template <class T> using BlockPtr = std::unique_ptr<T, BlockFree>;  // a block from AllocBlock

// A block from Tcl's own allocator (Tcl_Alloc, Tcl_SplitList), released with Tcl_Free.
struct TclFree {
    void operator()(const void *p) const noexcept { Tcl_Free(static_cast<char *>(const_cast<void *>(p))); }
};
template <class T> using TclPtr = std::unique_ptr<T, TclFree>;

// One reference to a Tcl value, held for a scope.
class ObjRef {
public:
    explicit ObjRef(Tcl_Obj *obj) noexcept : obj_(obj) { if (obj_) Tcl_IncrRefCount(obj_); }
    ObjRef(ObjRef &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    ObjRef(const ObjRef &) = delete;
    ObjRef &operator=(const ObjRef &) = delete;
    ~ObjRef() { if (obj_) Tcl_DecrRefCount(obj_); }
    Tcl_Obj *get() const noexcept { return obj_; }
private:
    Tcl_Obj *obj_;
};

// A tensor record in the caller's frame whose block is released on every exit.
struct TempTensor : TensorRec {
    explicit TempTensor(int elemType = ELEM_DOUBLE) noexcept : TensorRec{elemType, 0, {}, nullptr} {}
    TempTensor(const TempTensor &) = delete;
    TempTensor &operator=(const TempTensor &) = delete;
    ~TempTensor() { Nalvex_FreeData(this); }
};

// The error code of a failure: -errorcode NALVEX, the class, and up to two details (the first
// null pointer ends the list). The classes are listed in the manual (ERROR CODES).
struct ErrorCode {
    const char *errorClass;
    const char *detail = nullptr;
    const char *more = nullptr;
};

// Sets -errorcode to NALVEX and the code's words.
void SetErrorCode(Tcl_Interp *interp, const ErrorCode &code) noexcept;

// A message built from pieces and set as the interpreter result by Fail(), which returns TCL_ERROR.
class Message {
public:
    explicit Message(Tcl_Interp *interp) noexcept : interp_(interp), obj_(Tcl_NewObj()) {}
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    Message &operator<<(const char *text) noexcept { Tcl_AppendToObj(obj_.get(), text, -1); return *this; }
    Message &operator<<(Tcl_Obj *obj) noexcept { Tcl_AppendObjToObj(obj_.get(), obj); return *this; }
    Message &operator<<(int value) noexcept;
    Message &operator<<(long long value) noexcept;
    // Sets the message and the error code; returns TCL_ERROR.
    int Fail(const ErrorCode &code) noexcept {
        if (!interp_) return TCL_ERROR;
        Tcl_SetObjResult(interp_, obj_.get());
        SetErrorCode(interp_, code);
        return TCL_ERROR;
    }
private:
    Tcl_Interp *interp_;
    ObjRef obj_;
};

// A Tcl dynamic string for a scope. Neither copyable nor movable: a short string lives inside.
class DString {
public:
    DString() noexcept { Tcl_DStringInit(&ds_); }
    DString(const DString &) = delete;
    DString &operator=(const DString &) = delete;
    ~DString() { Tcl_DStringFree(&ds_); }
    Tcl_DString *get() noexcept { return &ds_; }
    const char *value() const noexcept { return Tcl_DStringValue(&ds_); }
    Tcl_Size length() const noexcept { return Tcl_DStringLength(&ds_); }
private:
    Tcl_DString ds_;
};

// Sets a fixed message as the interpreter result with the error code and returns TCL_ERROR.
int Fail(Tcl_Interp *interp, const char *message, const ErrorCode &code) noexcept;

}  // namespace nalvex

#endif
