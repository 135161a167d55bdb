// The test shells' threads: shellThreads.hpp. Tcl's own threads, mutexes and conditions, so
// that the shell needs nothing beyond Tcl; built with TCL_THREADS, which makes them real ones.

#include "shellThreads.hpp"

#include <cstring>
#include <new>

#ifndef TCL_SIZE_MAX
using Tcl_Size = int;    // Tcl 8.6's sizes, as src/tclSupport.hpp names them
#endif

namespace {

// A thread with an interpreter of its own that evaluates the scripts handed to it one at a time.
// What passes between the threads is copied with Tcl_Alloc, never with operator new, so that in
// the sanitizer shell the hand-over neither counts nor meets an allocation refusal armed for the
// script it carries (allocFaults.hpp).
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

// Hands the script to the worker, which starts on it at once.
void Hand(Worker *w, const char *script, Tcl_Size length) noexcept {
    char *copy = CopyText(script, length);
    Tcl_MutexLock(&w->mutex);
    w->script = copy;
    w->busy = true;
    Tcl_ConditionNotify(&w->cond);
    Tcl_MutexUnlock(&w->mutex);
}

// Waits for the worker to finish the script handed to it; its result and code.
Tcl_Obj *Take(Worker *w, int *code) noexcept {
    Tcl_MutexLock(&w->mutex);
    while (w->busy) Tcl_ConditionWait(&w->cond, &w->mutex, nullptr);
    char *result = w->result;
    *code = w->code;
    w->result = nullptr;
    Tcl_MutexUnlock(&w->mutex);
    Tcl_Obj *resultObj = Tcl_NewStringObj(result, -1);
    Tcl_Free(result);
    return resultObj;
}

int SendAll(Tcl_Interp *interp, Tcl_Obj *idsObj, Tcl_Obj *scriptObj) noexcept {
    Tcl_Size count;
    Tcl_Obj **ids;
    if (Tcl_ListObjGetElements(interp, idsObj, &count, &ids) != TCL_OK) return TCL_ERROR;
    for (Tcl_Size i = 0; i < count; ++i) {
        if (!FindWorker(interp, ids[i])) return TCL_ERROR;
    }
    Tcl_Size length;
    const char *script = Tcl_GetStringFromObj(scriptObj, &length);
    for (Tcl_Size i = 0; i < count; ++i) Hand(FindWorker(interp, ids[i]), script, length);
    // Every worker is waited for, even after one failed, so that none is left busy.
    Tcl_Obj *resultsObj = Tcl_NewObj();
    Tcl_IncrRefCount(resultsObj);
    Tcl_Obj *errorObj = nullptr;
    for (Tcl_Size i = 0; i < count; ++i) {
        int code;
        Tcl_Obj *resultObj = Take(FindWorker(interp, ids[i]), &code);
        if (code == TCL_ERROR && !errorObj) errorObj = resultObj;
        Tcl_ListObjAppendElement(nullptr, resultsObj, resultObj);
    }
    Tcl_SetObjResult(interp, errorObj ? errorObj : resultsObj);
    Tcl_DecrRefCount(resultsObj);
    return errorObj ? TCL_ERROR : TCL_OK;
}

// nalvextest::thread, as shellThreads.hpp describes it.
int ThreadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    static const char *const subcommands[] = {"create", "send", "sendall", "release", nullptr};
    enum { kCreate, kSend, kSendAll, kRelease };
    int which;
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "create | send id script ?varName? | sendall ids script | release id");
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
    if (which == kSendAll) {
        if (objc != 4) {
            Tcl_WrongNumArgs(interp, 2, objv, "ids script");
            return TCL_ERROR;
        }
        return SendAll(interp, objv[2], objv[3]);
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
    Hand(w, script, length);
    int code;
    Tcl_Obj *resultObj = Take(w, &code);
    if (objc == 5) {
        if (!Tcl_ObjSetVar2(interp, objv[4], nullptr, resultObj, TCL_LEAVE_ERR_MSG)) return TCL_ERROR;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
        return TCL_OK;
    }
    Tcl_SetObjResult(interp, resultObj);
    return code == TCL_ERROR ? TCL_ERROR : TCL_OK;
}
}  // namespace

int NalvexTestThreads_Init(Tcl_Interp *interp) noexcept {
    static bool haveWorkers = false;
    if (!haveWorkers) {
        Tcl_InitHashTable(&workers, TCL_STRING_KEYS);
        haveWorkers = true;
    }
    Tcl_CreateObjCommand(interp, "nalvextest::thread", ThreadCmd, nullptr, nullptr);
    return TCL_OK;
}
