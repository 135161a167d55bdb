// The test shells' threads, each with an interpreter of its own, for scripts that need threads
// where the Thread package is missing (Debian has none for Tcl 9):
//
//   nalvextest::thread create            a new thread; returns its id
//   nalvextest::thread send id script ?varName?
//                                        evaluates the script there and waits, as the synchronous
//                                        thread::send: the result, or with varName the return
//                                        code, the result going into the variable
//   nalvextest::thread sendall ids script
//                                        the script in every one of those threads at once; waits
//                                        for all and returns their results (the first error fails)
//   nalvextest::thread release id        ends the thread and waits for it, as thread::release -wait

#ifndef NALVEX_SHELLTHREADS_HPP
#define NALVEX_SHELLTHREADS_HPP

#include <tcl.h>

// Creates the command above in the interpreter (of the shell's main thread).
int NalvexTestThreads_Init(Tcl_Interp *interp) noexcept;

#endif
