# The allocation failure sweep: each script of cases.tcl runs once to count the allocations of
# the package that can fail (blocks, resized blocks, copies for the C interface and the C++
# allocations of nalvex::expr), then once for every N from 1 to that count with the Nth refused,
# and once more with the Nth and every later one refused. Every run must end in success with the
# result of the first run, or in an error with a message that leaves each target tensor exactly
# as it was (value, type and extents). A crash or a sanitizer report ends the sweep; leaked blocks
# are looked for after each script. Runs in the sanitizer shell, whose nalvextest:: commands drive
# the switch (tests/shell/allocFaults.hpp):
#
#   nalvexsh_asan sweep.tcl ?-tmpdir dir? ?-match pattern? ?-long? ?-verbose?
#
# -long adds the cases on larger data (make alloc-sweep); -match picks cases by glob pattern.
# Each run has a thread of its own, so that no state a thread keeps between commands (the
# packing space of the products) carries from one run to the next. The shell makes the threads
# (nalvextest::thread), so that the sweep needs no Thread package, which Tcl 9 may lack.

if {[info commands nalvextest::failalloc] eq ""} {
    puts stderr "this shell has no nalvextest::failalloc: run the sweep with tests/nalvexsh_asan"
    exit 2
}
load {} Nalvex

set here [file dirname [file normalize [info script]]]
set options {-tmpdir alloc-tmp -match * -long 0 -verbose 0}
for {set k 0} {$k < [llength $argv]} {incr k} {
    set word [lindex $argv $k]
    switch -- $word {
        -long - -verbose {dict set options $word 1}
        -tmpdir - -match {dict set options $word [lindex $argv [incr k]]}
        default {
            puts stderr "usage: [info script] ?-tmpdir dir? ?-match pattern? ?-long? ?-verbose?"
            exit 2
        }
    }
}
set dir [file normalize [dict get $options -tmpdir]]
file delete -force $dir
file mkdir $dir

# ---- Fixture files, written once ----------------------------------------------------------------

proc WriteBytes {path bytes} {
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
}

proc MakeFixtures {dir} {
    nalvex::create fx -type int -initial {{1 2 3} {4 5 6}}
    fx write $dir/int.bin binary
    fx write $dir/int.txt ascii
    nalvex::create fy -type float -initial {{1.5 2 3} {4 5 6.5}}
    fy write $dir/float.npy npy
    nalvex::create fb -size 9000
    fb sequence
    fb write $dir/big.bin binary
    fb write $dir/big.npy npy
    fb write $dir/big.txt ascii
    foreach name {fx fy fb} {rename $name {}}
    WriteBytes $dir/img.p1 "P1\n# a comment\n3 2\n0 1 0\n1 0 1\n"
    WriteBytes $dir/img.p2 "P2\n3 2\n15\n0 5 10\n15 3 7\n"
    WriteBytes $dir/img.p3 "P3\n2 1\n255\n1 2 3 4 5 6\n"
    WriteBytes $dir/img.p4 "P4\n10 2\n[binary format c4 {0x81 0x40 0xff 0xc0}]"
    WriteBytes $dir/img.p5 "P5\n3 2\n255\n[binary format c6 {0 10 20 30 40 250}]"
    WriteBytes $dir/img.p6 "P6\n2 1\n100\n[binary format c6 {0 10 20 30 40 100}]"
    # A larger image whose rows take more than one growth step of the reader's block.
    WriteBytes $dir/big.p5 "P5\n300 300\n255\n[string repeat [binary format c3 {1 2 3}] 30000]"
    if {![dict get $::options -long]} return
    # The long sweep's files: blocks that grow through many steps.
    nalvex::create fh -type float -size {400 500}
    fh sequence
    fh write $dir/huge.bin binary
    fh write $dir/huge.npy npy
    fh write $dir/huge.txt ascii
    rename fh {}
    WriteBytes $dir/huge.p4 "P4\n2000 1000\n[string repeat [binary format c {0x5a}] 250000]"
}
MakeFixtures $dir

# ---- What every run's interpreter has ----------------------------------------------------------

set prelude {
    # The tensors most cases use.
    proc fixtures {} {
        nalvex::create m -type int -initial {{1 2 3} {4 5 6}}
        nalvex::create d -initial {{1.5 2 3} {4 5 6.25}}
        nalvex::create d2 -initial {{1 2} {3 4} {5 6}}
        nalvex::create sq -initial {{1 2 3} {4 5 6} {7 8 10}}
        nalvex::create p -size {2 2}
        nalvex::create v2 -initial {3 4}
        nalvex::create s -size {}
        nalvex::create g -type byte -initial {{10 20 30} {40 50 60}}
        nalvex::create rgb -type byte -initial {{{1 2 3} {4 5 6}} {{7 8 9} {10 11 12}}}
        nalvex::create t3 -initial {{{1 2} {3 4}} {{5 6} {7 8}}}
        nalvex::create idx -type int -initial {2 0 1}
        nalvex::create idx2 -type short -initial {2 0}
    }

    # Value, type and extents of each named tensor, or that it does not exist.
    proc StateOf {names} {
        lmap name $names {
            if {![nalvex::exists $name]} {list $name absent} else {
                list $name [$name type] [$name dimensions] [$name]
            }
        }
    }

    # The state of the targets and the value of the probe, which runs at the global level.
    proc Observe {targets probe} {
        list [StateOf $targets] [uplevel #0 $probe]
    }

    proc ReadFile {path} {
        set f [open $path rb]
        set bytes [read $f]
        close $f
        binary encode hex $bytes
    }

    # A read channel over the bytes of a file that cannot seek or tell its size, as a pipe or a
    # socket: readers take their block in growing steps there.
    proc memchan {path} {
        set f [open $path rb]
        set ::memchanBytes [read $f]
        close $f
        set ch [chan create read MemChan]
        fconfigure $ch -translation binary
        return $ch
    }
    proc MemChan {op ch args} {
        switch -- $op {
            initialize {
                set ::memchan($ch) $::memchanBytes
                return {initialize finalize watch read}
            }
            finalize {unset ::memchan($ch)}
            watch {}
            read {
                set n [lindex $args 0]
                set chunk [string range $::memchan($ch) 0 $n-1]
                set ::memchan($ch) [string range $::memchan($ch) $n end]
                return $chunk
            }
        }
    }
}

# ---- The cases ---------------------------------------------------------------------------------

# case name ?-targets names? ?-setup script? ?-check script? ?-long? body
#   body     the command under test, run with the switch armed
#   setup    run before it in the same interpreter (default: fixtures)
#   targets  the tensors that a failing body must leave exactly as they were (a tensor absent
#            before must stay absent)
#   probe    a script whose value (the options of a channel, say) a failing body must leave as
#            it was, as it does the targets
#   check    run after a successful body: its value (an output file, say) must equal the first run's
#   -long    only in the long sweep
set cases {}
proc case {name args} {
    set body [lindex $args end]
    set c [dict create name $name targets {} setup fixtures probe {} check {} long 0 body $body]
    foreach {option value} [lrange $args 0 end-1] {
        switch -- $option {
            -targets - -setup - -probe - -check {dict set c [string range $option 1 end] $value}
            -long {dict set c long $value}
            default {error "case $name: unknown option $option"}
        }
    }
    lappend ::cases $c
}
source [file join $here cases.tcl]

# ---- Running --------------------------------------------------------------------------------

# Runs the case in a fresh thread with the nth counted allocation refused (none for 0), and with
# `later` every one after it too; returns {code result count before after checked}.
proc RunOnce {case n {later 0}} {
    set tid [nalvextest::thread create]
    try {
        nalvextest::thread send $tid [list load {} Nalvex]
        nalvextest::thread send $tid [list set dir $::dir]
        nalvextest::thread send $tid $::prelude
        nalvextest::thread send $tid [dict get $case setup]
        set state [list Observe [dict get $case targets] [dict get $case probe]]
        set before [nalvextest::thread send $tid $state]
        nalvextest::failalloc $n {*}[expr {$later ? "-later" : ""}]
        set code [nalvextest::thread send $tid [dict get $case body] result]
        set count [nalvextest::allocs]
        nalvextest::failalloc 0
        set after [nalvextest::thread send $tid $state]
        set checked {}
        if {$code == 0} {set checked [nalvextest::thread send $tid [dict get $case check]]}
    } finally {
        nalvextest::thread release $tid
    }
    list $code $result $count $before $after $checked
}

set faults {}
proc Fault {case n text} {
    lappend ::faults "[dict get $case name] ($n): $text"
    puts "FAULT [dict get $case name] ($n): $text"
}

# The first run counts; then every allocation is refused in turn, alone and then with every later
# one as well (as when memory stays short). Returns the number of refusals swept.
proc Sweep {case} {
    lassign [RunOnce $case 0] code refResult total before refAfter refChecked
    if {$code != 0} {
        Fault $case "no refusal" "the script fails: $refResult"
        return 0
    }
    set absorbed 0
    set swept 0
    foreach later {0 1} {
        # Refusing the last allocation and every later one is refusing the last alone.
        for {set n 1} {$n <= $total - $later} {incr n} {
            set what [expr {$later ? "allocation $n and later" : "allocation $n"}]
            if {[dict get $::options -verbose]} {puts "  [dict get $case name]: $what of $total"}
            lassign [RunOnce $case $n $later] code result count before after checked
            incr swept
            if {$code == 1} {
                if {$result eq ""} {Fault $case $what "an error without a message"}
                if {$after ne $before} {Fault $case $what "the failing command changed [list $before] to [list $after]"}
            } elseif {$code == 0} {
                if {$count >= $n} {incr absorbed}
                if {$result ne $refResult || $after ne $refAfter || $checked ne $refChecked} {
                    Fault $case $what "reported success with [list $result $after $checked], not [list $refResult $refAfter $refChecked]"
                }
            } else {
                Fault $case $what "return code $code ($result)"
            }
        }
    }
    set note [expr {$absorbed ? ", $absorbed runs absorbed their refusals" : ""}]
    puts "[dict get $case name]: $total allocations, $swept runs$note"
    return $swept
}

set start [clock milliseconds]
set scripts 0
set runs 0
set failedCases 0
foreach case $cases {
    if {![string match [dict get $options -match] [dict get $case name]]} continue
    if {[dict get $case long] && ![dict get $options -long]} continue
    set before [llength $faults]
    incr runs [Sweep $case]
    incr scripts
    if {[nalvextest::leakcheck]} {Fault $case "all runs" "blocks leaked (LeakSanitizer's report above)"}
    if {[llength $faults] > $before} {incr failedCases}
}
set seconds [expr {([clock milliseconds] - $start) / 1000.0}]
puts "alloc sweep: $scripts scripts, $runs runs with refusals, [llength $faults] faults, $seconds s"
puts "alloc sweep: [expr {$scripts - $failedCases}] passed, $failedCases failed"
file delete -force $dir
exit [expr {[llength $faults] ? 1 : 0}]
