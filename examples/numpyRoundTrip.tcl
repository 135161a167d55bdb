# NumPy round trip: a tensor written as a .npy file, loaded, changed and saved by NumPy, and read
# back as a tensor. Skips with a message when Python or NumPy is not there.
#
#   tclsh numpyRoundTrip.tcl ?directory?
#
# The two scratch files go to the directory given, or to one of the script's own under $TMPDIR or
# /tmp; either way they are removed at the end.

package require Nalvex

set python /usr/bin/python3
if {[catch {exec $python -c {import numpy}}]} {
    puts "NumPy is not available ($python -c 'import numpy' failed): nothing to do"
    exit 0
}

if {$argc >= 1} {
    set dir [lindex $argv 0]
} else {
    set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] nalvex-numpy-[pid]]
    file mkdir $dir
    set scratch $dir
}
set out [file join $dir nalvex-out.npy]
set back [file join $dir numpy-out.npy]

nalvex::create m -type int -initial {{1 2 3} {4 5 6}}
m write $out npy
puts "wrote [m type] [m dimensions] to [file tail $out]"

# NumPy sees an int32 array of shape (2, 3); it saves the transpose times 1.5 as big-endian
# doubles, which Nalvex reads as well as its own byte order. Nalvex reads C order only, so the
# transpose (a Fortran-ordered view in NumPy) is made contiguous first.
set script {
import sys
import numpy as np
a = np.load(sys.argv[1])
print("numpy loaded", a.dtype, a.shape, a.tolist())
np.save(sys.argv[2], np.ascontiguousarray(a.T * 1.5, dtype='>f8'))
}
puts [exec $python -c $script $out $back]

nalvex::create t -initfile $back
puts "read back [t type] [t dimensions]: [t]"

# The same through index notation, for comparison.
nalvex::create check -size {3 2}
nalvex::expr {check(j,i) = m(i,j) * 1.5}
puts "equal to the transpose times 1.5: [t == tensor check]"

file delete $out $back
if {[info exists scratch]} {file delete -force $scratch}
