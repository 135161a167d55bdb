// Test builds only (NALVEX_ALLOC_FAULTS): the commands through which a script drives the switch
// that makes one allocation of the package fail (src/tclSupport.hpp). The same switch decides
// for the C++ allocations (operator new and its nothrow, array and aligned forms), which
// allocFaults.cpp replaces for the whole test program.
//
//   nalvextest::failalloc n ?-later?
//                             restarts the count; the nth counted allocation from now fails
//                             (n = 0: none), and with -later every one after it too
//   nalvextest::allocs        the allocations counted since the last failalloc
//   nalvextest::leakcheck     1 when LeakSanitizer finds leaked blocks now (it prints them), else 0
//   nalvextest::thread create | send id script ?varName? | release id
//                             a thread with an interpreter of its own, as the Thread package's
//                             thread::create, synchronous thread::send and thread::release -wait

#ifndef NALVEX_ALLOCFAULTS_HPP
#define NALVEX_ALLOCFAULTS_HPP

#include <tcl.h>

// Creates the commands above in the interpreter.
int NalvexTest_Init(Tcl_Interp *interp) noexcept;

#endif
