// The command nalvex::expr: the one place where the family meets Tcl's C frames, so the one place
// that turns a failure to allocate while parsing into the command's error.

#include "nalvex.h"
#include "tensorExprInt.hpp"

#include <new>

namespace {

using namespace nalvex;
using namespace nalvex::expr;

// The command. Parsing builds the tree in standard containers and is the only part that can
// throw: should memory run out for it, the command fails here, before any statement has run.
int ExprCommand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    try {
        return RunExpr(interp, objc, objv);
    } catch (const std::bad_alloc &) {
        return Fail(interp, "couldn't allocate memory for the statements", kNoMemory);
    }
}

}  // namespace

extern "C" {

int TensorExprCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    return ExprCommand(interp, objc, objv);
}

}  // extern "C"
