# A tour of Nalvex: run it with `make run`. Each step prints the command and what it returns.

package require Nalvex

proc show {script} {
    set code [catch {uplevel 1 $script} result]
    puts [format "%-58s %s %s" $script [expr {$code ? "!!" : "->"}] $result]
}

puts "Nalvex [package require Nalvex]\n"

puts "# Creating tensors: by extents (zero-filled), or from a nested list"
show {nalvex::create m -type int -initial {{1 2 3} {4 5 6}}}
show {nalvex::create z -size {2 3}}
show {nalvex::create s -initial 2.5}
show {nalvex::create e -type byte -size {0 4}}

puts "\n# Queries"
show {m order}
show {m type}
show {m dimensions}
show {e is_empty}
show {nalvex::exists m}
show {nalvex::exists puts}

puts "\n# Values of the whole tensor and of cross-sections"
show {m}
show {z}
show {s}
show {m section {1 *}}
show {m section {* 2}}
show {m section {{0 1} {1 2}}}
show {m section {1 2}}

puts "\n# Assignment operators take a scalar, a list, another tensor or a cross-section of one"
show {z = array {{1 2 3} {4 5 6}}}
show {z *= scalar 2}
show {z section {* 1} += tensor m section {1 {0 1}}}
show {z}
show {z += tensor z}
show {z}
show {z /= scalar 0}
show {z}

puts "\n# Products: a matrix product over an index pair, a contraction (trace), an outer product"
show {nalvex::create a -type int -initial {{1 2} {3 4}}}
show {nalvex::create p -type int -size {2 2}}
show {p = multensor a a {1 0}}
show {p}
show {nalvex::create tr -size {}}
show {tr = contraction a {0 1}}
show {tr}
show {nalvex::create op -size {2 3}}
show {op = outer s m}
show {op}

puts "\n# Comparisons: one truth value, a 0/1 mask, or the positions where they hold"
show {m > scalar 0}
show {m > scalar 3}
show {nalvex::create mask -type byte -size {2 3}}
show {mask = boolean m > scalar 3}
show {mask}
show {m listindices where > scalar 3}
show {m listindices 1 where >= scalar 2}
show {m section {1 *} listindices where != scalar 5}

puts "\n# Reshaping: transpose, flip, new extents for the same elements, and slice editing"
show {nalvex::create g -type int -initial {{1 2 3} {4 5 6}}}
show {g permuteindices {1 0}}
show {g}
show {g flipindices 0}
show {g}
show {g reshape {2 3}}
show {g}
show {g swap col {0 2}}
show {g}
show {g permute row {1 0}}
show {g}
show {g insert 2 col after end}
show {g}
show {g delete cols {0 3}}
show {g}
show {g reshape {4 4}}

puts "\n# Scans and transforms, on the whole tensor or a cross-section"
show {nalvex::create w -initial {{3 1 4} {1 5 9}}}
show {w minmax}
show {w minmax -indices}
show {w section {1 *} minmax -indices}
show {w apply sqrt}
show {w}
show {w sequence}
show {w}
show {w saturate 1 4}
show {w}
show {w substitute {10 20 30}}
show {w}
show {w put into cell if > 20 -offset {1 1}}
show {lsort [array names cell]}
show {set cell(2,3)}

puts "\n# Index notation: nalvex::expr computes into existing tensors, summing repeated names"
show {nalvex::create A -initial {{1 2 3} {4 5 6}}}
show {nalvex::create B -initial {{1 0} {0 1} {1 1}}}
show {nalvex::create C -type int -size {2 2}}
show {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}}
show {C}
show {nalvex::create T -initial {{2 7} {1 8}}}
show {nalvex::create tt -size {}}
show {nalvex::expr {tt() = T(i,i)}}
show {tt}
show {nalvex::create At -size {3 2}}
show {nalvex::expr {At(j,i) = A(i,j)}}
show {At}
show {nalvex::create v -type float -initial {1 2 3 4 5}}
show {nalvex::expr {v(i=0:end:2) *= -1.5}}
show {v}
show {nalvex::create D -size {2 2}}
show {nalvex::expr {D(i,j) = T(i,j) + T(j,i) / 2 - 1; D(i,j=1) += 100}}
show {D}
show {nalvex::expr {D(i,j) = T(i,k}}
show {nalvex::expr {D(i) = 1}}

puts "\n# Element types convert exactly: bytes keep the low 8 bits, short reads 0..65535,"
puts "# unsigned elements of 2^31 and above list as negative integers"
show {nalvex::create b -type byte -initial {255 256 -1 300}}
show {b}
show {nalvex::create h -type short -initial {-1 70000}}
show {h}
show {nalvex::create u -type unsigned -initial {4294967295 7}}
show {u}
show {nalvex::create f -type float -initial {0.1 1e39}}
show {f}

puts "\n# Mistakes give clear messages and change nothing"
show {m section {2 *}}
show {m section {* {2 1}}}
show {nalvex::create m -size 3}
show {nalvex::create big -size {65536 65536}}
show {nalvex::create bad -type int -initial {{1 2} {3}}}
show {nalvex::exists bad}
show {m = tensor z section {0 *}}
show {m += array {1 2}}
show {m write /no/such/dir/m.tns}
show {nalvex::create bad -initfile /no/such/file}

puts "\n# Tensor files: binary (the default) or ASCII, whole or by cross-section"
# The files of the tour go to a directory of its own under $TMPDIR or /tmp, removed at the end.
set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] nalvex-tour-[pid]]
file mkdir $dir
set tns [file join $dir m.tns]
set txt [file join $dir row.txt]
show {m write $tns}
show {file size $tns}
show {nalvex::create back -initfile $tns}
show {list [back type] [back dimensions] [back]}
show {m section {1 *} write $txt ascii}
puts [string map {\n " | "} [string trimright [read [set ch [open $txt]]][close $ch]]]
show {nalvex::create row -type double -initfile $txt}
show {list [row type] [row dimensions] [row]}

puts "\n# Several tensors on one channel, read back one after another"
set ch [open [file join $dir pair.tns] w]
show {m writechannel $ch}
show {b writechannel $ch text}
close $ch
set ch [open [file join $dir pair.tns]]
show {nalvex::create first -initchannel $ch}
show {nalvex::create second -initchannel $ch}
close $ch
show {list [first] [second]}

puts "\n# Images (P1 to P6) are read as byte tensors: a 2 x 3 greymap with maxval 15"
set pgm [file join $dir tiny.pgm]
set ch [open $pgm wb]
puts -nonewline $ch "P5\n# made by the tour\n3 2\n15\n[binary format c6 {0 1 7 8 14 15}]"
close $ch
show {nalvex::create img -initfile $pgm}
show {list [img type] [img dimensions] [img]}
file delete -force $dir

puts "\n# A tensor lives as long as its command"
show {rename m matrix}
show {matrix dimensions}
show {rename matrix {}}
show {nalvex::exists matrix}
