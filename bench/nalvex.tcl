# The Nalvex side of the benchmark: each workload timed in-process with [clock microseconds],
# the median of the runs after a warm-up. Prints one JSON object per line:
#   {"id": ..., "n": ..., "seconds": ...}
# Usage: tclsh nalvex.tcl ?-quick? ?-runs N? ?-only id,id? ?-scaling?

package require Nalvex

set quick [expr {"-quick" in $argv}]
set runs [expr {$quick ? 5 : 7}]
if {[set i [lsearch $argv -runs]] >= 0} {set runs [lindex $argv $i+1]}
set scratch [file join [pwd] bench-scratch]
file mkdir $scratch

proc median {script} {
    global runs
    uplevel 1 $script                    ;# warm-up
    set times {}
    for {set r 0} {$r < $runs} {incr r} {
        set t0 [clock microseconds]
        uplevel 1 $script
        lappend times [expr {[clock microseconds] - $t0}]
    }
    set times [lsort -integer $times]
    return [expr {[lindex $times [expr {[llength $times] / 2}]] / 1e6}]
}

proc report {id n seconds} {
    puts [format {{"id": "%s", "n": %d, "seconds": %.9g}} $id $n $seconds]
    flush stdout
}

proc cleanup {args} {
    foreach name $args {if {[nalvex::exists $name]} {rename $name {}}}
}

proc bench_W1 {n} {
    nalvex::create t -size $n; nalvex::create u -size $n; u = scalar 1.5
    set s [median {t += tensor u}]
    cleanup t u; return $s
}
proc bench_W2 {n} {
    nalvex::create t -size $n; t = scalar 1.0
    set s [median {t *= scalar 2.5}]
    cleanup t; return $s
}
proc matrices {n} {
    foreach name {A B} {
        nalvex::create $name -size [list $n $n]
        $name sequence
        $name apply sin
    }
    nalvex::create C -size [list $n $n]
}
proc bench_W3e {n} {matrices $n; set s [median {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}}]; cleanup A B C; return $s}
proc bench_W3m {n} {matrices $n; set s [median {C = multensor A B {1 0}}]; cleanup A B C; return $s}
proc bench_W3E {n} {bench_W3e $n}
proc bench_W3M {n} {bench_W3m $n}
proc bench_W4 {n} {
    nalvex::create t -size [list $n $n]; t sequence
    set s [median {t permuteindices {1 0}}]
    cleanup t; return $s
}
proc bench_W5 {n} {
    nalvex::create seed -size $n; seed sequence; seed apply sin
    # A list a script built itself: under Tcl 9 the value of seed would be the package's own lazy
    # list, which the reader takes straight from its copy.
    set l [lmap x [seed] {set x}]; cleanup seed
    set s [median {nalvex::create t -initial $l; rename t {}}]
    return $s
}
proc bench_W6 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [median {set l [t]; unset l}]
    cleanup t; return $s
}
# Every item of the value made and visited, as a script walking it does: under Tcl 9 this is where
# a lazy value pays for the items that W6 does not make.
proc walkValue {} {foreach x [t] {}}
proc bench_W6f {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [median {walkValue}]
    cleanup t; return $s
}
proc bench_W7 {n} {
    global scratch
    set f [file join $scratch w7.tns]
    nalvex::create t -size $n; t sequence; t apply sin
    set s [median {t write $f; nalvex::create u -initfile $f; rename u {}}]
    cleanup t; file delete $f; return $s
}
proc bench_W8w {n} {
    global scratch
    set f [file join $scratch w8.txt]
    nalvex::create t -size $n; t sequence; t apply sin
    set s [median {t write $f ascii}]
    cleanup t; return $s
}
proc bench_W8r {n} {
    global scratch
    set f [file join $scratch w8.txt]
    nalvex::create t -size $n; t sequence; t apply sin; t write $f ascii; cleanup t
    set s [median {nalvex::create u -initfile $f; rename u {}}]
    file delete $f; return $s
}
proc bench_W9 {n} {
    nalvex::create A -size [list $n $n $n]; A sequence; A apply sin
    nalvex::create B -size [list $n $n]; B sequence; B apply cos
    nalvex::create T -size [list $n $n $n]
    set s [median {nalvex::expr {T(i,k,l) = A(i,j,k) * B(j,l)}}]
    cleanup A B T; return $s
}
proc bench_W10e {n} {
    matrices 3
    set s [median [list time {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}} $n]]
    cleanup A B C; return $s
}
proc bench_W10m {n} {
    matrices 3
    set s [median [list time {C = multensor A B {1 0}} $n]]
    cleanup A B C; return $s
}
proc bench_W11 {n} {
    nalvex::create t -type int -size $n
    nalvex::create u -type float -size $n; u = scalar 1.75
    set s [median {t += tensor u}]
    cleanup t u; return $s
}
proc bench_W12 {n} {
    nalvex::create t -size $n; t sequence; t -= scalar [expr {$n / 2}]
    nalvex::create m -type byte -size $n
    set s [median {m = boolean t > scalar 0}]
    cleanup t m; return $s
}

proc bench_R1 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [median {t sum}]
    cleanup t; return $s
}
# A reduction whose result is a new tensor, deleted again.
proc reduced {script} {
    return [median "rename \[$script\] {}"]
}
proc bench_R2 {n} {
    nalvex::create t -size [list $n $n]; t sequence; t apply sin
    set s [reduced {t sum 1}]
    cleanup t; return $s
}
proc bench_R3 {n} {
    nalvex::create t -size [list $n $n]; t sequence; t apply sin
    set s [reduced {t sum 0}]
    cleanup t; return $s
}
proc bench_R4 {n} {
    nalvex::create t -size [list $n 8]; t sequence; t apply sin
    set s [reduced {t mean 0}]
    cleanup t; return $s
}
proc bench_R5 {n} {
    nalvex::create t -size [list $n 8]; t sequence; t apply sin
    set s [reduced {t std 0}]
    cleanup t; return $s
}
proc bench_R6 {n} {
    nalvex::create t -type float -size [list $n 10000]; t sequence; t apply sin
    set s [reduced {t max 1}]
    cleanup t; return $s
}
proc bench_R7 {n} {
    nalvex::create t -type float -size [list $n 10000]; t sequence; t apply sin
    set s [reduced {t argmax 1}]
    cleanup t; return $s
}

# A 256-level greyscale image of n rows by 1500 columns.
proc greyImage {n} {
    nalvex::create u -size [list $n 1500]; u sequence; u apply sin; u *= scalar 127.5; u += scalar 127.5
    nalvex::create t -type byte -size [list $n 1500]; t = tensor u
    cleanup u
}
proc bench_H1 {n} {
    greyImage $n
    set s [reduced {t bincount -minlength 256}]
    cleanup t; return $s
}
proc bench_H2 {n} {
    greyImage $n
    set s [reduced {t histogram 256 -range {0 256}}]
    cleanup t; return $s
}
# The .npy file of NumPy's default integers 0 .. 999 repeated, n in all, written byte by byte.
proc int64File {n path} {
    set dict "{'descr': '<i8', 'fortran_order': False, 'shape': ($n,), }"
    set header [format %-[expr {117 + 64 * ((([string length $dict] + 11) / 64))}]s $dict]\n
    set f [open $path wb]
    puts -nonewline $f [binary format ca5ccs 0x93 NUMPY 1 0 [string length $header]]$header
    set block [binary format w* [lsearch -all [lrepeat 1000 0] 0]]
    for {set i 0} {$i < $n / 1000} {incr i} {puts -nonewline $f $block}
    close $f
}
proc bench_I1 {n} {
    global scratch
    int64File $n [file join $scratch i1.npy]
    set s [median {nalvex::create t -initfile [file join $scratch i1.npy]; rename t {}}]
    file delete [file join $scratch i1.npy]
    return $s
}
# A double matrix in Fortran order: the file of its C order with the header saying otherwise
# (True and a blank take the place of False), which holds the transpose.
proc bench_I2 {n} {
    global scratch
    set path [file join $scratch i2.npy]
    nalvex::create t -size [list $n $n]; t sequence; t apply sin
    t write $path npy
    cleanup t
    set f [open $path r+b]
    set head [read $f 128]
    seek $f [string first False $head]
    puts -nonewline $f "True "
    close $f
    set s [median {nalvex::create t -initfile $path; rename t {}}]
    file delete $path
    return $s
}
proc bench_I3 {n} {
    global scratch
    set path [file join $scratch i3.pgm]
    nalvex::create t -type short -size [list $n $n]; t sequence
    t write $path pnm
    cleanup t
    set s [median {nalvex::create t -initfile $path; rename t {}}]
    file delete $path
    return $s
}
proc bench_S1 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [reduced {t sort}]
    cleanup t; return $s
}
proc bench_S2 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [reduced {t argsort}]
    cleanup t; return $s
}
proc bench_S3 {n} {
    nalvex::create t -size [list $n 1001]; t sequence; t apply sin
    set s [reduced {t median 1}]
    cleanup t; return $s
}

# A matrix (or stack) of pseudo-random values in -0.5..0.5: the fractions of 10^4 sin(k), which
# numpy_side.py computes the same way.
proc randomTensor {name dims} {
    nalvex::create $name -size $dims; $name sequence; $name apply sin; $name *= scalar 10000
    nalvex::create whole -size $dims; whole = tensor $name; whole apply floor
    $name -= tensor whole; $name -= scalar 0.5
    rename whole {}
}
# The linear algebra's results are new tensors, deleted again (a list of them for several).
proc solved {script} {
    return [median "foreach r \[$script\] {rename \$r {}}"]
}
proc bench_L1 {n} {
    randomTensor A [list $n $n]; randomTensor b $n
    set s [solved {nalvex::linalg solve A b}]
    cleanup A b; return $s
}
proc bench_L2 {n} {
    randomTensor A [list $n $n]
    set s [solved {nalvex::linalg inverse A}]
    cleanup A; return $s
}
proc bench_L3 {n} {
    randomTensor A [list $n $n]
    set s [median {nalvex::linalg det A}]
    cleanup A; return $s
}
proc bench_L4 {n} {
    randomTensor A [list $n $n]
    set s [solved {nalvex::linalg svd A}]
    cleanup A; return $s
}
proc bench_L5 {n} {
    randomTensor A [list $n $n]
    nalvex::create At -size [list $n $n]; At = tensor A; At permuteindices {1 0}; A += tensor At
    set s [solved {nalvex::linalg eigh A}]
    cleanup A At; return $s
}
proc bench_L6 {n} {
    randomTensor A [list $n 50]; randomTensor b $n
    set s [median {foreach r [nalvex::linalg lstsq A b] {if {[nalvex::exists $r]} {rename $r {}}}}]
    cleanup A b; return $s
}
proc bench_L7 {n} {
    randomTensor A [list $n 3 3]; randomTensor b [list $n 3]
    set s [solved {nalvex::linalg solve A b}]
    cleanup A b; return $s
}
proc bench_X1 {n} {
    nalvex::create t -size $n; nalvex::create u -size $n; u = scalar 1.5
    set s [median {nalvex::expr {t(i) += u(i)}}]
    cleanup t u; return $s
}
proc bench_X2 {n} {
    foreach name {a b c} {nalvex::create $name -size $n}
    a sequence; b = scalar 1.5
    set s [median {nalvex::expr -explicit {c(i) = a(i) * b(i)}}]
    cleanup a b c; return $s
}
proc bench_X3 {n} {
    nalvex::create A -size [list $n $n]; A sequence; A apply sin
    nalvex::create mu -size $n; mu sequence
    nalvex::create C -size [list $n $n]
    set s [median {nalvex::expr -explicit {C(i,j) = A(i,j) - mu(j)}}]
    cleanup A mu C; return $s
}
proc bench_X4 {n} {
    nalvex::create P -size [list $n 1500 3]; P sequence; P apply sin
    nalvex::create w -initial {0.299 0.587 0.114}
    nalvex::create G -size [list $n 1500]
    set s [median {nalvex::expr {G(i,j) = P(i,j,c) * w(c)}}]
    cleanup P w G; return $s
}
proc bench_X5 {n} {
    nalvex::create A -size [list $n 1500]; A sequence; A apply sin
    nalvex::create B -size [list $n 1500]
    set blur {B(i=1:end-1, j=1:end-1) =
        A(i=0:end-2, j=0:end-2) + A(i=0:end-2, j=1:end-1) + A(i=0:end-2, j=2:end) +
        A(i=1:end-1, j=0:end-2) + A(i=1:end-1, j=1:end-1) + A(i=1:end-1, j=2:end) +
        A(i=2:end, j=0:end-2) + A(i=2:end, j=1:end-1) + A(i=2:end, j=2:end)}
    set s [median {nalvex::expr $blur}]
    cleanup A B; return $s
}
proc bench_X6 {n} {
    foreach name {A B C} {nalvex::create $name -size [list $n $n $n]}
    A sequence; A apply sin; B sequence; B apply cos
    set s [median {nalvex::expr -explicit {C(b,i,k) = A(b,i,j) * B(b,j,k)}}]
    cleanup A B C; return $s
}
# One call takes tens of microseconds: timed over 100 calls, reported per call.
proc bench_X7 {n} {
    nalvex::create A -size [list $n 10]; A sequence; A apply sin
    nalvex::create B -size [list 10 $n]; B sequence; B apply cos
    nalvex::create C -size [list $n 10]; C sequence; C apply sin
    nalvex::create D -size [list $n 10]
    set s [median {time {nalvex::expr -explicit {D(i,l) = A(i,j) * B(j,k) * C(k,l)}} 100}]
    cleanup A B C D; return [expr {$s / 100}]
}

set spec [read [set ch [open [file join [file dirname [info script]] workloads.json]]]][close $ch]
# The workload list is read from the shared JSON, one workload a line (no JSON package needed).
set only {}
if {[set i [lsearch $argv -only]] >= 0} {set only [split [lindex $argv $i+1] ,]}
if {"-scaling" in $argv} {
    regexp {"scaling": \{([^\}]*)\}} $spec -> body
    foreach {-> id sizes} [regexp -all -inline {"(\w+)": \[([^\]]*)\]} $body] {
        foreach n [split [string map {" " ""} $sizes] ,] {
            if {$quick} {set n [expr {max(1, $n / 10)}]}
            if {$id eq "W3M" && $quick} {set n [expr {max(16, $n)}]}
            report "$id@$n" $n [bench_$id $n]
        }
    }
} else {
    foreach line [split $spec \n] {
        if {![regexp {"id": "(\w+)"} $line -> id]} continue
        regexp {"size": (\d+)} $line -> size
        regexp {"quick": (\d+)} $line -> quickSize
        if {[llength $only] && $id ni $only} continue
        set n [expr {$quick ? $quickSize : $size}]
        report $id $n [bench_$id $n]
    }
}
file delete -force $scratch
