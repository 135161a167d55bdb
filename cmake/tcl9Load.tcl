# make test9: the package found through the package index on TCLLIBPATH, loaded into the running
# shell (Tcl 9's) and used once. An error ends the script with exit status 1.
puts "Tcl [info patchlevel]: Nalvex [package require Nalvex]"
puts "loaded [file tail [lindex [lsearch -inline -index 1 [info loaded] Nalvex] 0]]"
nalvex::create v -initial {{1 2 3.5} {4 5 6}}
puts "v: [v]"
