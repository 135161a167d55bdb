// A tclsh with Nalvex linked in, for running the tcltest suite in builds (such as the sanitizer
// build) where the package is not a loadable library. `package require Nalvex` loads it as usual.

#include "nalvex.h"

static int AppInit(Tcl_Interp *interp) {
    if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
    Tcl_StaticPackage(nullptr, "Nalvex", Nalvex_Init, nullptr);
    return Tcl_Eval(interp, "package ifneeded Nalvex " NALVEX_VERSION " {load {} Nalvex}");
}

int main(int argc, char **argv) {
    Tcl_Main(argc, argv, AppInit);
    return 0;
}
