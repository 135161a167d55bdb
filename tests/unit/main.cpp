// GoogleTest entry point: one interpreter with the package initialised, so that the library's
// stubs table is bound before any test calls into it.

#include "nalvex.h"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

Tcl_Interp *testInterp = nullptr;

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Tcl_FindExecutable(argv[0]);
    testInterp = Tcl_CreateInterp();
    if (Nalvex_Init(testInterp) != TCL_OK) return 2;
    int result = RUN_ALL_TESTS();
    Tcl_DeleteInterp(testInterp);
    return result;
}
