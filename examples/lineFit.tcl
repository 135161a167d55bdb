# A least-squares line through points: the normal equations of y = a + b x built with index
# notation, and the 2 x 2 system solved in Tcl.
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

# Normal equations (X^T X) c = X^T y: each product sums over the point index k.
nalvex::create A -size {2 2}
nalvex::create r -size 2
nalvex::expr {A(i,j) = X(k,i) * X(k,j); r(i) = X(k,i) * y(k)}

lassign [A section {0 *}] a00 a01
lassign [A section {1 *}] a10 a11
lassign [r] r0 r1
set det [expr {$a00 * $a11 - $a01 * $a10}]
if {$det == 0} {
    puts stderr "the x values must not all be equal"
    exit 1
}
nalvex::create c -initial [list [expr {($r0 * $a11 - $a01 * $r1) / $det}] \
                               [expr {($a00 * $r1 - $a10 * $r0) / $det}]]
lassign [c] intercept slope
puts [format "y = %.4f + %.4f x" $intercept $slope]

# Residuals and their sum of squares, again in index notation.
nalvex::create res -size $n
nalvex::create sse -size {}
nalvex::expr {res(k) = y(k) - X(k,j) * c(j); sse() = res(k) * res(k)}
puts "residuals: [lmap v [res] {format %.3f $v}]"
puts [format "sum of squares: %.4f" [sse]]
