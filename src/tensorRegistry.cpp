// The registry of tensors: the record behind each tensor command, found by its command name, freed
// when the command goes (or, while a command of the tensor runs, when the outermost one returns).
// Builds on the element layer only, so every module may use it.

#include "nalvex.h"
#include "nalvexInt.hpp"

using namespace nalvex;

namespace nalvex {

void FreeTensor(TensorRec *t) noexcept {
    Nalvex_FreeData(t);
    FreeBlock(t);
}

thread_local InUse *InUse::innermost_ = nullptr;

InUse::InUse(TensorRec *t) noexcept : t_(t), outer_(innermost_) { innermost_ = this; }

InUse::~InUse() {
    innermost_ = outer_;
    if (deleted_) FreeTensor(t_);
}

bool InUse::Holds(const TensorRec *t) noexcept {
    for (const InUse *mark = innermost_; mark; mark = mark->outer_)
        if (mark->t_ == t) return true;
    return false;
}

bool InUse::DeferFree(const TensorRec *t) noexcept {
    InUse *outermost = nullptr;
    for (InUse *mark = innermost_; mark; mark = mark->outer_)
        if (mark->t_ == t) outermost = mark;
    if (!outermost) return false;
    outermost->deleted_ = true;
    return true;
}

void DeleteTensor(ClientData clientData) noexcept {
    TensorRec *t = static_cast<TensorRec *>(clientData);
    if (!InUse::DeferFree(t)) FreeTensor(t);
}

}  // namespace nalvex

extern "C" {

TensorRec *Nalvex_Lookup(Tcl_Interp *interp, const char *name) {
    Tcl_CmdInfo info;
    // Only Nalvex_Register gives a command this delete procedure: it marks the tensor commands
    // without the registry knowing the command procedure that the dispatch layer gives them.
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.deleteProc != DeleteTensor) return nullptr;
    return static_cast<TensorRec *>(info.objClientData);
}

}  // extern "C"
