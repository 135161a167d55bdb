# Read by CMake from a shell's standard input: exits 0 where that Tcl has the Thread package.
exit [catch {package require Thread}]
