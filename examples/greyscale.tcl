# Colour image to greyscale: reads a pixmap (P3 or P6) as a byte tensor of rows x columns x 3,
# weighs red, green and blue with index notation, and writes the result as a greymap (P5).
#
#   tclsh greyscale.tcl ?input.ppm? ?output.pgm?
#
# Without an input the script first writes a small pixmap of its own, sample.ppm. Files the
# script makes for itself (the pixmap, and grey.pgm when no output is named) go to a scratch
# directory under $TMPDIR or /tmp that is removed at the end.

package require Nalvex

set scratch [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] nalvex-greyscale-[pid]]
file mkdir $scratch

set output [expr {$argc >= 2 ? [lindex $argv 1] : [file join $scratch grey.pgm]}]
if {$argc >= 1 && [lindex $argv 0] ne ""} {
    set input [lindex $argv 0]
} else {
    # Two rows of three pixels: red, green, blue; white, mid grey, black.
    set input [file join $scratch sample.ppm]
    set f [open $input wb]
    puts -nonewline $f "P6\n3 2\n255\n"
    puts -nonewline $f [binary format c* {255 0 0  0 255 0  0 0 255  255 255 255  128 128 128  0 0 0}]
    close $f
}

nalvex::create rgb -initfile $input
lassign [rgb dimensions] rows cols
puts "read [file tail $input]: $rows x $cols pixels of [lindex [rgb dimensions] 2] [rgb type] samples"

# The usual luma weights. The product sums over the shared index k; storing into a byte tensor
# truncates, so 0.5 is added to round.
nalvex::create weights -initial {0.299 0.587 0.114}
nalvex::create grey -type byte -size [list $rows $cols]
nalvex::expr {grey(i,j) = rgb(i,j,k) * weights(k) + 0.5}

foreach row [grey] {puts "  $row"}
grey write $output pnm
puts "wrote [file tail $output]: [file size $output] bytes"

# Read back, it is the same image.
nalvex::create back -initfile $output
puts "read back [back dimensions], equal: [back == tensor grey]"

file delete -force $scratch
