# A least-squares line through points: y = a + b x fitted by nalvex::linalg lstsq on the design
# matrix, and the residuals in index notation.
#
#   tclsh lineFit.tcl ?{x0 x1 ...} {y0 y1 ...}?

package require Nalvex

if {$argc == 2} {
    lassign $argv xs ys
} else {
    set xs {0 1 2 3 4}
    set ys {1.1 2.9 5.2 7.1 8.8}
}
set n [llength $xs]
if {$n < 2 || [llength $ys] != $n} {
    puts stderr "need two lists of the same length, at least 2"
    exit 1
}

# The design matrix X: a column of ones and a column of the x values.
nalvex::create X -size [list $n 2]
X section {* 0} = scalar 1
X section {* 1} = array $xs
nalvex::create y -initial $ys

# The coefficients c minimising |X c - y|, with the rank of X: below 2 when every x is the same.
lassign [nalvex::linalg lstsq X y -as {c rank singular}] c rank singular
if {[rank] < 2} {
    puts stderr "the x values must not all be equal"
    exit 1
}
lassign [c] intercept slope
puts [format "y = %.4f + %.4f x" $intercept $slope]

# Residuals and their sum of squares, again in index notation.
nalvex::create res -size $n
nalvex::create sse -size {}
nalvex::expr {res(k) = y(k) - X(k,j) * c(j); sse() = res(k) * res(k)}
puts "residuals: [lmap v [res] {format %.3f $v}]"
puts [format "sum of squares: %.4f" [sse]]
