# A PNG through Tk into a tensor and back: reads an image with Tk's photo, finds its edges with
# tensor arithmetic, and shows the picture and its edges side by side in a window.
#
#   wish photoDemo.tcl ?image.png? ?-snapshot out.png? ?-exit?
#   tclsh photoDemo.tcl ...                (the same: the script loads Tk itself)
#
# Without an image it reads planet.png beside the script (a planet made by netpbm's ppmforge).
# -snapshot writes what the window shows as a PNG and ends the script; -exit ends it once the
# window is up. It needs a display (under none, run it with xvfb-run).

package require Nalvex
package require Tk

set input [file join [file dirname [file normalize [info script]]] planet.png]
set snapshot ""
set exitAtOnce 0
for {set i 0} {$i < $argc} {incr i} {
    switch -- [lindex $argv $i] {
        -snapshot {set snapshot [lindex $argv [incr i]]}
        -exit {set exitAtOnce 1}
        default {set input [lindex $argv $i]}
    }
}

# The photo image as a byte tensor of rows x columns x 3 (red, green, blue).
set picture [image create photo -file $input]
nalvex::create rgb -initphoto $picture
lassign [rgb dimensions] rows cols
puts "read [file tail $input]: $rows x $cols pixels"

# Grey by the usual weights, then the Roberts cross: the absolute differences of the two pairs of
# diagonal neighbours, summed. Each difference is a section of g less a section shifted by one
# row and column.
nalvex::create weights -initial {0.299 0.587 0.114}
nalvex::create g -size [list $rows $cols]
nalvex::expr {g(i,j) = rgb(i,j,k) * weights(k)}
set inner [list [list 0 [expr {$rows - 2}]] [list 0 [expr {$cols - 2}]]]
set down [list [list 1 [expr {$rows - 1}]] [list 1 [expr {$cols - 1}]]]
set across [list [list 1 [expr {$rows - 1}]] [list 0 [expr {$cols - 2}]]]
set back [list [list 0 [expr {$rows - 2}]] [list 1 [expr {$cols - 1}]]]
nalvex::create edges -size [list [expr {$rows - 1}] [expr {$cols - 1}]]
nalvex::create other -size [list [expr {$rows - 1}] [expr {$cols - 1}]]
edges = tensor g section $down
edges -= tensor g section $inner
edges apply fabs
other = tensor g section $across
other -= tensor g section $back
other apply fabs
edges += tensor other
lassign [edges minmax] low high
puts [format "edges: %d x %d, strongest %.1f" {*}[edges dimensions] $high]

# One photo holds both: the picture on the left, its edges scaled to 0..255 on the right.
set shown [image create photo -width [expr {2 * $cols + 8}] -height $rows]
rgb writephoto $shown
edges writephoto $shown -range [list 0 [expr {$high / 2}]] -to [list [expr {$cols + 8}] 0]
wm title . "Nalvex: a photo and its edges"
pack [label .picture -image $shown -borderwidth 0]
update

if {$snapshot ne ""} {
    $shown write $snapshot -format png
    puts "wrote [file tail $snapshot]"
    exit
}
if {$exitAtOnce} exit
