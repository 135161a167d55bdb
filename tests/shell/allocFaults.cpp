// Test builds only: the Tcl commands of allocFaults.hpp, and operator new replaced so that the
// package's C++ allocations (the parse trees and temporaries of nalvex::expr) are counted and
// refused by the same switch as its blocks. The replacements take their memory from malloc and
// give it back with free, so that the sanitizers see every one.

#include "allocFaults.hpp"
#include "tclSupport.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Asks the fault switch before touching malloc, so a refused request takes no memory. A refusal
// and a real shortage both come back as null, and the callers below turn that into std::bad_alloc
// or hand it on.
void *CountedMalloc(std::size_t size) noexcept {
    if (nalvex::RefuseAllocation()) return nullptr;
    // A successful operator new must not return null even for size 0, while malloc(0) may. Asking
    // for one byte keeps null as the sign of failure alone.
    return std::malloc(size ? size : 1);
}

void *CountedAlignedAlloc(std::size_t size, std::align_val_t align) noexcept {
    if (nalvex::RefuseAllocation()) return nullptr;
    const std::size_t a = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc may require. With a
    // = 32, size 40 gives 71 / 32 * 32 = 64; size 0 rounds to 0, so one whole unit of 32 is added.
    return std::aligned_alloc(a, (size + a - 1) / a * a + (size ? 0 : a));
}

int FailAllocCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    Tcl_WideInt nth;
    // objv[2] is read only when there are three words. Any other third word leaves this false and
    // ends in the usage message.
    const bool andLater = objc == 3 && std::strcmp(Tcl_GetString(objv[2]), "-later") == 0;
    if (objc != 2 && !andLater) {
        Tcl_WrongNumArgs(interp, 1, objv, "n ?-later?");
        return TCL_ERROR;
    }
    if (Tcl_GetWideIntFromObj(interp, objv[1], &nth) != TCL_OK) return TCL_ERROR;
    if (nth < 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("the count must not be negative", -1));
        return TCL_ERROR;
    }
    // Reached only once every argument has passed, so a rejected call leaves the switch as it was.
    nalvex::ArmAllocationFault(nth, andLater);
    return TCL_OK;
}

int AllocsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(nalvex::CountedAllocations()));
    return TCL_OK;
}

int LeakCheckCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The recoverable form of the check returns nonzero when it finds leaks and lets the process
    // go on, so a script can call it repeatedly.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(__lsan_do_recoverable_leak_check() != 0));
#else
    // Without AddressSanitizer nothing is searched: 0 here does not show that there are no leaks.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(0));
#endif
    return TCL_OK;
}

}  // namespace

// The commands get no client data, since the state they work on lies behind the nalvex functions.
// Tcl makes the nalvextest namespace when the first is created.
int NalvexTest_Init(Tcl_Interp *interp) noexcept {
    Tcl_CreateObjCommand(interp, "nalvextest::failalloc", FailAllocCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvextest::allocs", AllocsCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvextest::leakcheck", LeakCheckCmd, nullptr, nullptr);
    return TCL_OK;
}

// ---- The replaced global allocation functions -------------------------------------------------

void *operator new(std::size_t size) {
    // One attempt only: no new-handler is called, so a refusal reaches the caller at once as
    // std::bad_alloc.
    if (void *p = CountedMalloc(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = CountedMalloc(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms pass the null on, so their callers must test for it.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return CountedMalloc(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return CountedMalloc(size); }
void *operator new(std::size_t size, std::align_val_t align) {
    if (void *p = CountedAlignedAlloc(size, align)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size, std::align_val_t align) {
    if (void *p = CountedAlignedAlloc(size, align)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return CountedAlignedAlloc(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return CountedAlignedAlloc(size, align);
}

// free takes blocks of both malloc and aligned_alloc, and null, so each form can ignore size and
// alignment. Keep these in step with the operators above: a block must go back to the allocator it
// came from.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
