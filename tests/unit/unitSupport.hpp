// Shared by the unit tests: the interpreter that main() created with the package initialised.

#ifndef NALVEX_UNITSUPPORT_HPP
#define NALVEX_UNITSUPPORT_HPP

#include "nalvex.h"

extern Tcl_Interp *testInterp;

#endif
