package require Nalvex
puts [nalvex::create t -type int -initial {{1 2} {3 4}}]
puts [t]
