# Read by CMake from a Tcl 9 shell's standard input: the script library of that Tcl, the name of
# the variable that adds module directories to its own, and its module directories, one a line.
puts [info library]
puts TCL[string map {. _} [info tclversion]]_TM_PATH
puts [join [tcl::tm::path list] :]
