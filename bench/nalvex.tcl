# The Nalvex side of the benchmark: each workload timed in-process with [clock microseconds],
# the best of the runs after warm-ups. A result is kept until the clock has stopped and freed after
# it, as on NumPy's side. Prints a first line {"meta": ...} (versions, threads) and then one JSON
# object per line:
#   {"id": ..., "n": ..., "seconds": ...}
# Usage: tclsh nalvex.tcl ?-quick? ?-threads N? ?-only id,id? ?-scaling?

package require Nalvex

set quick [expr {"-quick" in $argv}]
# Each row runs at least minRuns times (3 once the runs have taken longRun seconds) and then on
# until budget seconds of timed runs (BENCH_BUDGET where set) have gone by: the best run is the
# figure.
set minRuns [expr {$quick ? 3 : 5}]
set budget [expr {$quick ? 0.05 : 0.25}]
if {[info exists env(BENCH_BUDGET)] && $env(BENCH_BUDGET) ne ""} {set budget $env(BENCH_BUDGET)}
set maxRuns 1000
set longRun 1.5
if {[info exists env(BENCH_SCRATCH)]} {
    set scratch [file join $env(BENCH_SCRATCH) nalvex-[pid]]
} else {
    set scratch [file join [pwd] bench-scratch]
}
file mkdir $scratch

# The process-wide thread count: 1 unless -threads says otherwise. A package without
# nalvex::configure runs everything on one thread, and the meta line says why.
set threads 1
if {[set i [lsearch $argv -threads]] >= 0} {set threads [lindex $argv $i+1]}
set threadNote {}
if {[catch {nalvex::configure -threads $threads} message]} {
    set threadNote "nalvex::configure -threads failed: $message"
    set threads 1
} elseif {![catch {nalvex::configure -threads} current] && [string is integer -strict $current]} {
    set threads $current
}

# The shortest time of body, each run after setup (not timed). Body's result is in the caller's
# variable result until teardown (not timed) has run; then it is released.
proc best {body {setup {}} {teardown {}} {warmups 1}} {
    global minRuns budget maxRuns longRun
    upvar 1 result result
    for {set w 0} {$w < $warmups} {incr w} {
        uplevel 1 $setup
        set result [uplevel 1 $body]
        uplevel 1 $teardown
        set result {}
    }
    set shortest Inf
    set spent 0.0
    set runs 0
    while {$runs < 3 || ($runs < $minRuns && $spent < $longRun) || ($spent < $budget && $runs < $maxRuns)} {
        uplevel 1 $setup
        set t0 [clock microseconds]
        set result [uplevel 1 $body]
        set elapsed [expr {([clock microseconds] - $t0) / 1e6}]
        uplevel 1 $teardown
        set result {}
        set shortest [expr {min($shortest, $elapsed)}]
        set spent [expr {$spent + $elapsed}]
        incr runs
    }
    return $shortest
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
    set s [best {t += tensor u}]
    cleanup t u; return $s
}
# A thousand calls a run, reported per call: what a call costs around its loop.
proc bench_W1k {n} {
    nalvex::create t -size $n; nalvex::create u -size $n; u = scalar 1.5
    set s [best {for {set k 0} {$k < 1000} {incr k} {t += tensor u}}]
    cleanup t u; return [expr {$s / 1000}]
}
proc bench_W2 {n} {
    nalvex::create t -size $n; t = scalar 1.0
    set s [best {t *= scalar 2.5}]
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
proc bench_W3e {n} {matrices $n; set s [best {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}}]; cleanup A B C; return $s}
proc bench_W3m {n} {matrices $n; set s [best {C = multensor A B {1 0}}]; cleanup A B C; return $s}
proc bench_W3E {n} {bench_W3e $n}
proc bench_W3M {n} {bench_W3m $n}
proc bench_W3F {n} {bench_W3e $n}
proc bench_W3G {n} {bench_W3m $n}
proc bench_W4 {n} {
    nalvex::create t -size [list $n $n]; t sequence
    set s [best {t permuteindices {1 0}}]
    cleanup t; return $s
}
proc bench_W5 {n} {
    nalvex::create seed -size $n; seed sequence; seed apply sin
    # A list a script built itself: under Tcl 9 the value of seed would be the package's own lazy
    # list, which the reader takes straight from its copy.
    set l [lmap x [seed] {set x}]; cleanup seed
    set s [best {nalvex::create t -initial $l} {} {rename t {}}]
    return $s
}
proc bench_W6 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [best {t}]
    cleanup t; return $s
}
# Every item of the value made and visited, as a script walking it does: under Tcl 9 this is where
# a lazy value pays for the items that W6 does not make.
proc walkValue {} {foreach x [t] {}}
proc bench_W6f {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [best {walkValue}]
    cleanup t; return $s
}
proc bench_W7w {n} {
    global scratch
    set f [file join $scratch w7.tns]
    nalvex::create t -size $n; t sequence; t apply sin
    set s [best {t write $f}]
    cleanup t; file delete $f; return $s
}
proc bench_W7r {n} {
    global scratch
    set f [file join $scratch w7.tns]
    nalvex::create t -size $n; t sequence; t apply sin; t write $f; cleanup t
    set s [best {nalvex::create u -initfile $f} {} {rename u {}}]
    file delete $f; return $s
}
proc bench_W8w {n} {
    global scratch
    set f [file join $scratch w8.txt]
    nalvex::create t -size $n; t sequence; t apply sin
    set s [best {t write $f ascii}]
    cleanup t; return $s
}
proc bench_W8t {n} {bench_W8w $n}
proc bench_W8r {n} {
    global scratch
    set f [file join $scratch w8.txt]
    nalvex::create t -size $n; t sequence; t apply sin; t write $f ascii; cleanup t
    set s [best {nalvex::create u -initfile $f} {} {rename u {}}]
    file delete $f; return $s
}
proc bench_W9 {n} {
    nalvex::create A -size [list $n $n $n]; A sequence; A apply sin
    nalvex::create B -size [list $n $n]; B sequence; B apply cos
    nalvex::create T -size [list $n $n $n]
    set s [best {nalvex::expr {T(i,k,l) = A(i,j,k) * B(j,l)}} {} {} 3]
    cleanup A B T; return $s
}
proc bench_W10e {n} {
    matrices 3
    set s [best [list for {set k 0} {$k < $n} {incr k} {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}}]]
    cleanup A B C; return $s
}
proc bench_W10m {n} {
    matrices 3
    set s [best [list for {set k 0} {$k < $n} {incr k} {C = multensor A B {1 0}}]]
    cleanup A B C; return $s
}
proc bench_W11 {n} {
    nalvex::create t -type int -size $n
    nalvex::create u -type float -size $n; u = scalar 1.75
    set s [best {t += tensor u}]
    cleanup t u; return $s
}
proc bench_W12 {n} {
    nalvex::create t -size $n; t sequence; t -= scalar [expr {$n / 2}]
    nalvex::create m -type byte -size $n
    set s [best {m = boolean t > scalar 0}]
    cleanup t m; return $s
}
# Each run starts again from the same values, copied in before the clock starts.
proc bench_W13 {n} {
    nalvex::create u -size $n; u sequence; u apply sin
    nalvex::create t -size $n
    set s [best {t apply exp} {t = tensor u}]
    cleanup t u; return $s
}
# Bytes wrap modulo 256, as NumPy's uint8 does.
proc bench_W14 {n} {
    nalvex::create t -type byte -size $n; t sequence
    set s [best {t *= scalar 3}]
    cleanup t; return $s
}
proc bench_W15 {n} {
    nalvex::create t -type int -size $n; t sequence
    nalvex::create u -type int -size $n; u = scalar 3
    set s [best {t += tensor u}]
    cleanup t u; return $s
}

proc bench_R1 {n} {
    nalvex::create t -size $n; t sequence; t apply sin
    set s [best {t sum}]
    cleanup t; return $s
}
# A reduction whose result is a new tensor, deleted after the clock has stopped.
proc reduced {script} {
    return [uplevel 1 [list best $script {} {rename $result {}}]]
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
    # Written in large writes, as np.save writes its file: the page cache keeps a file written
    # 4 KiB at a time in small pieces, and a read of it costs both sides about twice as much.
    chan configure $f -buffersize 1048576
    puts -nonewline $f [binary format ca5ccs 0x93 NUMPY 1 0 [string length $header]]$header
    set block [binary format w* [lsearch -all [lrepeat 1000 0] 0]]
    for {set i 0} {$i < $n / 1000} {incr i} {puts -nonewline $f $block}
    close $f
}
proc bench_I1 {n} {
    global scratch
    int64File $n [file join $scratch i1.npy]
    set s [best {nalvex::create t -initfile [file join $scratch i1.npy]} {} {rename t {}}]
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
    set s [best {nalvex::create t -initfile $path} {} {rename t {}}]
    file delete $path
    return $s
}
proc bench_I3 {n} {
    global scratch
    set path [file join $scratch i3.pgm]
    nalvex::create t -type short -size [list $n $n]; t sequence
    t write $path pnm
    cleanup t
    set s [best {nalvex::create t -initfile $path} {} {rename t {}}]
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
# The linear algebra's results are new tensors, deleted after the clock (a list of them for several).
proc solved {script} {
    return [uplevel 1 [list best $script {} {foreach r $result {rename $r {}}}]]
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
    set s [best {nalvex::linalg det A}]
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
    set s [best {nalvex::linalg lstsq A b} {} {foreach r $result {if {[nalvex::exists $r]} {rename $r {}}}}]
    cleanup A b; return $s
}
proc bench_L7 {n} {
    randomTensor A [list $n 3 3]; randomTensor b [list $n 3]
    set s [solved {nalvex::linalg solve A b}]
    cleanup A b; return $s
}
proc bench_X1 {n} {
    nalvex::create t -size $n; nalvex::create u -size $n; u = scalar 1.5
    set s [best {nalvex::expr {t(i) += u(i)}}]
    cleanup t u; return $s
}
proc bench_X2 {n} {
    foreach name {a b c} {nalvex::create $name -size $n}
    a sequence; b = scalar 1.5
    set s [best {nalvex::expr -explicit {c(i) = a(i) * b(i)}}]
    cleanup a b c; return $s
}
proc bench_X3 {n} {
    nalvex::create A -size [list $n $n]; A sequence; A apply sin
    nalvex::create mu -size $n; mu sequence
    nalvex::create C -size [list $n $n]
    set s [best {nalvex::expr -explicit {C(i,j) = A(i,j) - mu(j)}}]
    cleanup A mu C; return $s
}
proc bench_X4 {n} {
    nalvex::create P -size [list $n 1500 3]; P sequence; P apply sin
    nalvex::create w -initial {0.299 0.587 0.114}
    nalvex::create G -size [list $n 1500]
    set s [best {nalvex::expr {G(i,j) = P(i,j,c) * w(c)}}]
    cleanup P w G; return $s
}
proc bench_X5 {n} {
    nalvex::create A -size [list $n 1500]; A sequence; A apply sin
    nalvex::create B -size [list $n 1500]
    set blur {B(i=1:end-1, j=1:end-1) =
        A(i=0:end-2, j=0:end-2) + A(i=0:end-2, j=1:end-1) + A(i=0:end-2, j=2:end) +
        A(i=1:end-1, j=0:end-2) + A(i=1:end-1, j=1:end-1) + A(i=1:end-1, j=2:end) +
        A(i=2:end, j=0:end-2) + A(i=2:end, j=1:end-1) + A(i=2:end, j=2:end)}
    set s [best {nalvex::expr $blur}]
    cleanup A B; return $s
}
proc bench_X6 {n} {
    foreach name {A B C} {nalvex::create $name -size [list $n $n $n]}
    A sequence; A apply sin; B sequence; B apply cos
    set s [best {nalvex::expr -explicit {C(b,i,k) = A(b,i,j) * B(b,j,k)}}]
    cleanup A B C; return $s
}
# One call takes tens of microseconds: timed over 100 calls, reported per call.
proc bench_X7 {n} {
    nalvex::create A -size [list $n 10]; A sequence; A apply sin
    nalvex::create B -size [list 10 $n]; B sequence; B apply cos
    nalvex::create C -size [list $n 10]; C sequence; C apply sin
    nalvex::create D -size [list $n 10]
    set s [best {for {set k 0} {$k < 100} {incr k} {nalvex::expr -explicit {D(i,l) = A(i,j) * B(j,k) * C(k,l)}}}]
    cleanup A B C D; return [expr {$s / 100}]
}

set spec [read [set ch [open [file join [file dirname [info script]] workloads.json]]]][close $ch]
# The workload list is read from the shared JSON, one workload a line (no JSON package needed).
set only {}
if {[set i [lsearch $argv -only]] >= 0} {set only [split [lindex $argv $i+1] ,]}
puts [format {{"meta": {"tcl": "%s", "nalvex": "%s", "threads": %d, "note": "%s"}}} \
    [info patchlevel] [package present Nalvex] $threads [string map {\\ \\\\ \" \\\"} $threadNote]]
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
