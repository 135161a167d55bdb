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

void *CountedMalloc(std::size_t size) noexcept {
    if (nalvex::RefuseAllocation()) return nullptr;
    return std::malloc(size ? size : 1);
}

void *CountedAlignedAlloc(std::size_t size, std::align_val_t align) noexcept {
    if (nalvex::RefuseAllocation()) return nullptr;
    const std::size_t a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (size + a - 1) / a * a + (size ? 0 : a));
}

int FailAllocCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    Tcl_WideInt nth;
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
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(__lsan_do_recoverable_leak_check() != 0));
#else
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(0));
#endif
    return TCL_OK;
}

// ---- Threads of their own for the sweep's runs ---------------------------------------------------

// A thread with an interpreter of its own that evaluates the scripts handed to it one at a time.
// What passes between the threads is copied with Tcl_Alloc, never with operator new, so that the
// hand-over neither counts nor meets a refusal armed for the script it carries.
struct Worker {
    Tcl_ThreadId id{};
    Tcl_Mutex mutex = nullptr;
    Tcl_Condition cond = nullptr;
    char *script = nullptr;    // the script to evaluate, until the worker takes it
    char *result = nullptr;    // its result, until the sender takes it
    int code = TCL_OK;
    bool started = false, busy = false, quit = false;
};

char *CopyText(const char *text, Tcl_Size length) noexcept {
    char *copy = static_cast<char *>(Tcl_Alloc(length + 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// As the Thread package's threads, an initialised interpreter without the nalvextest:: commands.
Tcl_ThreadCreateType WorkerMain(ClientData data) noexcept {
    Worker *w = static_cast<Worker *>(data);
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_Init(interp);
    Tcl_MutexLock(&w->mutex);
    w->started = true;
    Tcl_ConditionNotify(&w->cond);
    for (;;) {
        while (!w->quit && !w->script) Tcl_ConditionWait(&w->cond, &w->mutex, nullptr);
        if (!w->script) break;
        char *script = w->script;
        w->script = nullptr;
        Tcl_MutexUnlock(&w->mutex);
        const int code = Tcl_EvalEx(interp, script, -1, TCL_EVAL_GLOBAL);
        Tcl_Free(script);
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length);
        char *result = CopyText(text, length);
        Tcl_MutexLock(&w->mutex);
        w->code = code;
        w->result = result;
        w->busy = false;
        Tcl_ConditionNotify(&w->cond);
    }
    Tcl_MutexUnlock(&w->mutex);
    Tcl_DeleteInterp(interp);
    Tcl_FinalizeThread();
    TCL_THREAD_CREATE_RETURN;
}

Tcl_HashTable workers;    // "nalvexthreadN" -> Worker, of the shell's main thread
int workerSerial = 0;

Worker *FindWorker(Tcl_Interp *interp, Tcl_Obj *nameObj) noexcept {
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&workers, Tcl_GetString(nameObj));
    if (!entry) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("no thread \"%s\"", Tcl_GetString(nameObj)));
        return nullptr;
    }
    return static_cast<Worker *>(Tcl_GetHashValue(entry));
}

// nalvextest::thread create | send id script ?varName? | release id, as thread::create, the
// synchronous thread::send and thread::release -wait of the Thread package, which the shell need
// not have (Tcl 9's is not among the packages the tests can count on).
int ThreadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    static const char *const subcommands[] = {"create", "send", "release", nullptr};
    enum { kCreate, kSend, kRelease };
    int which;
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "create | send id script ?varName? | release id");
        return TCL_ERROR;
    }
    if (Tcl_GetIndexFromObj(interp, objv[1], subcommands, "subcommand", 0, &which) != TCL_OK) return TCL_ERROR;
    if (which == kCreate) {
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, "");
            return TCL_ERROR;
        }
        void *block = Tcl_Alloc(sizeof(Worker));    // char * before Tcl 9, void * from 9 on
        Worker *w = new (block) Worker();
        if (Tcl_CreateThread(&w->id, WorkerMain, w, TCL_THREAD_STACK_DEFAULT, TCL_THREAD_JOINABLE) != TCL_OK) {
            Tcl_Free(reinterpret_cast<char *>(w));
            Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot create a thread", -1));
            return TCL_ERROR;
        }
        Tcl_MutexLock(&w->mutex);
        while (!w->started) Tcl_ConditionWait(&w->cond, &w->mutex, nullptr);
        Tcl_MutexUnlock(&w->mutex);
        Tcl_Obj *nameObj = Tcl_ObjPrintf("nalvexthread%d", ++workerSerial);
        int isNew;
        Tcl_SetHashValue(Tcl_CreateHashEntry(&workers, Tcl_GetString(nameObj), &isNew), w);
        Tcl_SetObjResult(interp, nameObj);
        return TCL_OK;
    }
    if (which == kSend ? objc != 4 && objc != 5 : objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, which == kSend ? "id script ?varName?" : "id");
        return TCL_ERROR;
    }
    Worker *w = FindWorker(interp, objv[2]);
    if (!w) return TCL_ERROR;
    if (which == kRelease) {
        Tcl_MutexLock(&w->mutex);
        w->quit = true;
        Tcl_ConditionNotify(&w->cond);
        Tcl_MutexUnlock(&w->mutex);
        int status;
        Tcl_JoinThread(w->id, &status);
        Tcl_ConditionFinalize(&w->cond);
        Tcl_MutexFinalize(&w->mutex);
        w->~Worker();
        Tcl_Free(reinterpret_cast<char *>(w));
        Tcl_DeleteHashEntry(Tcl_FindHashEntry(&workers, Tcl_GetString(objv[2])));
        return TCL_OK;
    }
    Tcl_Size length;
    const char *script = Tcl_GetStringFromObj(objv[3], &length);
    char *copy = CopyText(script, length);
    Tcl_MutexLock(&w->mutex);
    w->script = copy;
    w->busy = true;
    Tcl_ConditionNotify(&w->cond);
    while (w->busy) Tcl_ConditionWait(&w->cond, &w->mutex, nullptr);
    char *result = w->result;
    const int code = w->code;
    w->result = nullptr;
    Tcl_MutexUnlock(&w->mutex);
    Tcl_Obj *resultObj = Tcl_NewStringObj(result, -1);
    Tcl_Free(result);
    if (objc == 5) {
        if (!Tcl_ObjSetVar2(interp, objv[4], nullptr, resultObj, TCL_LEAVE_ERR_MSG)) return TCL_ERROR;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
        return TCL_OK;
    }
    Tcl_SetObjResult(interp, resultObj);
    return code == TCL_ERROR ? TCL_ERROR : TCL_OK;
}

}  // namespace

int NalvexTest_Init(Tcl_Interp *interp) noexcept {
    Tcl_CreateObjCommand(interp, "nalvextest::failalloc", FailAllocCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvextest::allocs", AllocsCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvextest::leakcheck", LeakCheckCmd, nullptr, nullptr);
    static bool haveWorkers = false;
    if (!haveWorkers) {
        Tcl_InitHashTable(&workers, TCL_STRING_KEYS);
        haveWorkers = true;
    }
    Tcl_CreateObjCommand(interp, "nalvextest::thread", ThreadCmd, nullptr, nullptr);
    return TCL_OK;
}

// ---- The replaced global allocation functions -------------------------------------------------

void *operator new(std::size_t size) {
    if (void *p = CountedMalloc(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = CountedMalloc(size)) return p;
    throw std::bad_alloc();
}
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
