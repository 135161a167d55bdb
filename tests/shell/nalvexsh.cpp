// A tclsh with Nalvex linked in, for running the tcltest suite in builds (such as the sanitizer
// build) where the package is not a loadable library. `package require Nalvex` loads it as usual.
// It has nalvextest::thread (shellThreads.hpp), and built with NALVEX_ALLOC_FAULTS also the
// nalvextest:: commands of allocFaults.hpp.

#include "nalvex.h"
#include "shellThreads.hpp"

#ifdef NALVEX_ALLOC_FAULTS
#include "allocFaults.hpp"
#endif

static int AppInit(Tcl_Interp *interp) {
    if (Tcl_Init(interp) != TCL_OK) return TCL_ERROR;
    Tcl_StaticPackage(nullptr, "Nalvex", Nalvex_Init, nullptr);
    // Threads for the tests that need them where the Thread package is missing.
    NalvexTestThreads_Init(interp);
#ifdef NALVEX_ALLOC_FAULTS
    // The sanitizer shell also drives the allocation failures of tests/alloc.
    NalvexTest_Init(interp);
#endif
    return Tcl_Eval(interp, "package ifneeded Nalvex " NALVEX_VERSION " {load {} Nalvex}");
}

int main(int argc, char **argv) {
    Tcl_Main(argc, argv, AppInit);
    return 0;
}
