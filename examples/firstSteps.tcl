package require Nalvex

nalvex::create m -initial {{1 2 3} {4 5 6}}             ;# a 2 x 3 matrix of doubles
nalvex::create w -initial {0.5 0.25 2}
nalvex::create y -size 2

nalvex::expr {y(i) = m(i,j) * w(j)}                     ;# index notation: sums over j
puts "y = [y]"

m section {* 1} *= scalar 10                            ;# arithmetic on a cross-section
puts "m = [m]"
puts "row 1: [m section {1 *}], column 2: [m section {* 2}]"
puts "min and max: [m minmax], at [m minmax -indices]"

nalvex::create b -type byte -initial {250 260 -1}       ;# exact conversions: bytes wrap
puts "b = [b]"

puts [m format]                                         ;# a readable printout
catch {m reshape {4 2}} message options                 ;# errors carry codes for scripts
puts "[dict get $options -errorcode]: $message"
