// The package entry point: the script commands, and the package provided with the stubs table as
// its client data. The top of the package: everything else lies below it.

#include "nalvex.h"
#include "nalvexInt.hpp"

using namespace nalvex;

extern "C" {

int Nalvex_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8", 0) == nullptr) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "nalvex::create", TensorCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvex::exists", IsTensorCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvex::expr", TensorExprCmd, nullptr, nullptr);
    Tcl_PkgProvideEx(interp, "Nalvex", NALVEX_VERSION, &nalvexStubs);
    return TCL_OK;
}

}  // extern "C"
