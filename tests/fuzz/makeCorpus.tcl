# Writes the seed corpus of the fuzz targets: valid inputs of every form the targets take, one file
# each, under the directory given (read/, expr/, list/, cmd/, each emptied first). Tensor files are
# written by the package itself, so the binary seeds need not be kept anywhere.
#
#   TCLLIBPATH=build tclsh tests/fuzz/makeCorpus.tcl build/tests/fuzz/corpus

package require Nalvex 4.0

set out [lindex $argv 0]
if {$out eq ""} {
    puts stderr "usage: makeCorpus.tcl directory"
    exit 1
}
set types {double float int byte short unsigned}

foreach target {read expr list cmd} {
    file delete -force [file join $out $target]
    file mkdir [file join $out $target]
}
set scratch [file join $out scratch]
file mkdir $scratch

# Writes one seed: the byte that picks the target's mode (none if empty), then the data.
set serial 0
proc seed {target first data} {
    global out serial
    set f [open [file join $out $target [format %04d [incr serial]]] wb]
    if {$first ne ""} {puts -nonewline $f [binary format c $first]}
    puts -nonewline $f $data
    close $f
}

# The bytes of a tensor file as the package writes it.
proc tensorFile {type size format} {
    global scratch
    nalvex::create corpusTensor -type $type -size $size
    corpusTensor sequence
    if {$type in {double float}} {corpusTensor *= scalar -0.375}
    set path [file join $scratch t]
    corpusTensor write $path $format
    rename corpusTensor {}
    set f [open $path rb]
    set data [read $f]
    close $f
    return $data
}

# ---- read: tensor files and images ------------------------------------------------------------

# Bits 0-1 of the first byte: 0 stream, 1 seekable channel, 3 by path; 2 into a cross-section.
# Bit 5 binary translation, bit 6 a tiny channel buffer.
set shapes {{} 5 {3 4} {2 3 4} {0 3} {1 1 1 1 1} {2 0 2}}
foreach type $types {
    foreach size $shapes {
        foreach format {ascii binary npy} {
            set data [tensorFile $type $size $format]
            foreach mode {0x00 0x01 0x03 0x40} {seed read $mode $data}
        }
    }
    # Two tensors one after the other, and one with trailing text.
    seed read 0x00 "[tensorFile $type {2 2} binary][tensorFile $type 3 ascii]"
    seed read 0x01 "[tensorFile $type 3 ascii][tensorFile $type {2 2} binary]"
    seed read 0x00 "[tensorFile $type {2 2} ascii]rest\n"
}
# ASCII forms the writer does not produce but the reader takes: braces, blanks, CRLF, hex.
seed read 0x00 "T041\n3\n1\n{2}\n  3  \n"
seed read 0x00 "T001\r\n2\r\n1.5\r\n-2e3\r\n"
seed read 0x20 "T041\n2\n0x10\n-7\n"
seed read 0x00 "T060\n300\n"
seed read 0x00 "T100\n4294967295\n"

# Cross-section targets of fuzzRead.cpp, each with a file of its section's shape.
set sectionShapes {{3 4} 4 {2 3} {} 3 {2 2 2 2} 3 {3 4 3}}
for {set which 0} {$which < 8} {incr which} {
    foreach type {double int byte} format {ascii binary binary} {
        seed read [expr {2 | ($which << 2)}] [tensorFile $type [lindex $sectionShapes $which] $format]
    }
}

# Portable anymaps, ASCII and binary, with comments, maxvals below and at 255, and 16-bit maxvals.
set images [list \
    "P1\n# a comment\n4 3\n0 1 0 1\n1 0 1 0\n0 0 1 1\n" \
    "P1 2 2 0110" \
    "P2\n3 2\n15\n0 7 15\n3 9 12\n" \
    "P2\n2 1\n65535\n0 65535\n" \
    "P3\n2 2\n255\n255 0 0  0 255 0\n0 0 255  255 255 255\n" \
    "P3 1 1 7 1 2 3\n" \
    "P4\n9 2\n[binary format c* {0xA5 0x80 0x0F 0x00}]" \
    "P5\n4 2\n255\n[binary format c* {0 64 128 255 1 2 3 4}]" \
    "P5 3 1 100 [binary format c* {0 50 100}]" \
    "P6\n2 1\n255\n[binary format c* {255 0 0 0 0 255}]" \
    "P6\n#c\n1 2 15 [binary format c* {1 2 3 15 14 13}]" \
    "P2\n0 3\n255\n" \
    "P5\n3 4\n255\n[string repeat x 12]"]
foreach image $images {
    foreach mode {0x00 0x01 0x03 0x22} {seed read $mode $image}
}
seed read [expr {2 | (7 << 2)}] "P3\n4 3\n255\n[string repeat {1 2 3 } 12]\n"
seed read [expr {2 | (7 << 2)}] "P6\n4 3\n255\n[string repeat abc 12]"
# .npy headers as other writers lay them out: version 2.0, big-endian data, double quotes.
proc npyFile {version header data} {
    set header "$header[string repeat { } [expr {(64 - (12 + [string length $header]) % 64) % 64}]]\n"
    set length [expr {$version == 1 ? [binary format s [string length $header]] : [binary format i [string length $header]]}]
    return "\x93NUMPY[binary format cc $version 0]$length$header$data"
}
seed read 0x00 [npyFile 2 "{'descr': '>f8', 'fortran_order': False, 'shape': (2,), }" [binary format Q2 {1 2}]]
seed read 0x01 [npyFile 1 {{"shape": (2, 1), "fortran_order": False, "descr": "<u2"}} [binary format s2 {7 8}]]
seed read 0x03 [npyFile 3 "{'descr': '|u1', 'fortran_order': False, 'shape': (), }" "\x05"]
# Two-byte samples in the binary forms, and wide maxvals below 65535 that are scaled.
foreach image [list \
    "P5\n3 2\n65535\n[binary format S* {0 1 4660 65535 13 2586}]" \
    "P6 2 1 1000 [binary format S* {0 500 1000 1001 65535 7}]" \
    "P3\n1 2\n4095\n4095 0 1\n2048 4096 3\n" \
    "P5 2 2 256\n[binary format S3 {1 2 3}]"] {
    foreach mode {0x00 0x01 0x03 0x22} {seed read $mode $image}
}
# The .npy kinds that are converted: booleans, int8, int16, int64, uint64, halves, either byte
# order, Fortran order; and the same read with -astype (bit 7, the type from bits 2-4).
set kinds [list \
    |b1 (2,2) [binary format c4 {1 0 0 2}] \
    |i1 (3,) [binary format c3 {-128 127 -1}] \
    <i2 (2,) [binary format s2 {-32768 7}] \
    >i2 (2,) [binary format S2 {-2 300}] \
    <i8 (3,) [binary format w3 {-2147483648 2147483647 5}] \
    >i8 (2,) [binary format W2 {4294967296 -1}] \
    <u8 (2,) [binary format w2 {4294967295 -1}] \
    >u8 (1,) [binary format W 7] \
    <f2 (4,) [binary format s4 {0x3800 0x7c00 0x0001 0xfe00}] \
    >f2 (2,) [binary format S2 {0xc000 0x7bff}]]
foreach {descr shape data} $kinds {
    set file [npyFile 1 "{'descr': '$descr', 'fortran_order': False, 'shape': $shape, }" $data]
    foreach mode {0x00 0x03 0x83 0x8f 0x97} {seed read $mode $file}
}
seed read 0x03 [npyFile 1 "{'descr': '<i8', 'fortran_order': True, 'shape': (2, 3), }" [binary format w6 {0 1 2 3 4 5}]]
seed read 0x01 [npyFile 2 "{'descr': '>f4', 'fortran_order': True, 'shape': (2, 2, 2), }" [binary format R8 {1 2 3 4 5 6 7 8}]]
seed read 0x8b [npyFile 1 "{'descr': '<f8', 'fortran_order': True, 'shape': (3, 2), }" [binary format q6 {1 2.5 3 4 5 6}]]
seed read 0x83 "P5 1 1 255\n\x01"

# ---- expr: index-notation statements ----------------------------------------------------------

# The tensors of fuzzExpr.cpp: A 3x4 double, B 4x3 float, C 3x3 double, v 4 int, w 3 short,
# u 2x3 unsigned, M 2x2x2 byte, T 2x1x2x3 float, s and n scalars (double, int), E 0x3 double.
foreach statement {
    {C(i,k) = A(i,j) * B(j,k)}
    {C(i,k) += A(i,j) * B(j,k)}
    {s() = C(i,i)}
    {n() = v(i) * v(i)}
    {A(i,j) = A(i,j) + B(j,i)}
    {C(i,j) = C(i,j) + C(j,i)}
    {C(i,j) = A(i,k) * A(j,k)}
    {v(i=0:end:2) *= -1.5}
    {B(j=1:3, i) = A(i, j=0:2)}
    {v(k=(0:1, 3)) = 0}
    {w(i) = -A(i,j=0)}
    {A(i,j) = -(A(i,j) + 2.5) * 3}
    {A(i,j) /= B(j,i)}
    {A(i,j) -= 1e-3}
    {s() = 4.; n() = 7}
    {u(i,j) = A(i=1:2,j=0:2)}
    {M(i,j,k) = M(k,j,i) * 2}
    {T(a,b,c,d) = T(a,b,c,d) * s()}
    {s() = T(a,b=0,c,d) * T(a,b=0,c,d)}
    {E(i,j) = E(i,j) * 2}
    {v(end) = w(end) * 2}
    {s() = v(i=end) / v(i=1); n() /= 0}
    {s() = A(i,j) * A(i,j) + 1}
    {C(i,j) = A(i,k) * B(k,j); s() = C(i,i); v(i) = s()}
    {A(i, j=1:end) = A(i, j=0:2)}
    {v(i=3:0:-1) = v(i=0:3)}
    {w(i) = w(i) * (2 + 3) - 1.5e2}
    {M(i=0,j,k) = u(j=0:1,k=1:2)}
    {C(i=0:1,j) = A(i=1:2,j=0:2)}
    {C(i=1:end-1,j) = A(i=0:end-2,j=0:2) + A(i=2:end,j=1:3)}
    {w(i) = sqrt(abs(v(i=0:2))) + pow(C(i,i), 2) - max(w(i), 1)}
    {w(i) = max(j: A(i,j)) + min(j, k: M(i=0:1, j, k) * 0 + C(i=0:1, j=0:1))}
    {s() = mean(i: v(i)) * sum(i, j: u(i,j)); n() = exp(log(2))}
    {!C(i,k) = A(i,j) * B(j,k)}
    {!v(j) = A(i,j) - v(j)}
    {!C(i,i) = 1; s() = C(i,j) * C(i,j)}
    {!w(i) = C(i,i) + A(i,j) * v(j)}
    {!M(b,i,k) = M(b,i,j) * M(b,j,k)}
    {!C(i,l) = A(i,j) * B(j,k) * C(k,l) / 2}
    {!s() = exp(v(i)); n() = max(i: v(i))}
    {!u(i,j) = u(i,j) / w(j) + T(i=0, a=0, c=1:2, j)}
} {
    seed expr {} $statement
}

# ---- list: cross-sections and nested lists ----------------------------------------------------

# The first byte: element type + 6 * shape, shapes {} 5 {3 4} {2 3 4}.
set sections {
    0 {{}}
    1 {* 2 {1 3} {{1 3}} {{0 4}}}
    2 {{1 *} {* 2} {{0 1} {1 2}} {1 2} {* *} {{0 2} 3}}
    3 {{* 1 {0 2}} {1 2 3} {* * *} {0 {1 2} *}}
}
foreach {shape texts} $sections {
    foreach text $texts {
        foreach type {0 2 3} {seed list [expr {$type + 6 * $shape}] $text}
    }
}
foreach text {
    2.5 -7 {1 2 3} {{1 2 3} {4 5 6}} {{{1 2} {3 4}} {{5 6} {7 8}}} {} {{} {}} {0x10 -0x7f 1e3}
    {4294967295 -1 65536} {{1.5 2.5} {-3.25 1e-300}} {{{{1}}}} {inf -inf}
} {
    for {set type 0} {$type < 6} {incr type} {seed list [expr {$type + 12}] $text}
}

# ---- cmd: object command words ----------------------------------------------------------------

# The first byte: t's type + 6 * shape + 36 * u's type, shapes {} 5 {3 4} {3 3} {2 3 4} {4 0}.
# v is the int vector {2 0 1}, q a 4x3 float matrix.
set commands {
    all {
        {} order type dimensions is_empty {= scalar 2} {+= scalar -1.5} {*= scalar 3} {/= scalar 0}
        {-= tensor u} {+= tensor t} {= tensor u} {== tensor u} {!= scalar 0} {< scalar 100}
        {>= tensor u} {= boolean u > scalar 1} {+= boolean u == tensor t} minmax {minmax -indices}
        {apply sin} {apply fabs} {apply sqrt} {saturate 0 5} {saturate 5 0} {substitute {7 8 9}}
        sequence {put into a} {put into a if > 2} {listindices where > scalar 1}
        {listindices where != tensor u} {-= outer u u} {flipindices {}} {reshape {}}
        info format {format -precision 17} {format -threshold 2 -edgeitems 1}
    }
    1 {
        {= array {1 2 3 4 5}} {section {1 3} = tensor v} {section 2 = scalar 9} {flipindices 0}
        {permute 0 {4 3 2 1 0}} {permute 0 v} {swap 0 {0 4}} {delete 0 {1 3}} {delete 0 v}
        {insert 2 0 before 1} {insert 1 0 after end} {reshape {5 1}} {= contraction q {0 1}}
        {section {0 2} = tensor v} {put into a -offset 3} {listindices 0 where > scalar 0}
        {section {1 3} minmax -indices} {section {0 2} *= tensor v section {0 2}}
    }
    2 {
        {= multensor q q {0 0}} {section {0 *} = tensor q section {* 0}} {permuteindices {1 0}}
        {flipindices {0 1}} {reshape {2 6}} {reshape {4 3}} {swap rows {0 2}} {swap cols {1 3}}
        {permute rows v} {permute columns {3 2 1 0}} {delete col {0}} {insert 1 row before 0}
        {insert 2 columns after end} {section {1 *} apply cube} {section {* 2} listindices where > scalar 0}
        {section {{0 1} {1 2}} += scalar 1} {= array {{1 2 3 4} {5 6 7 8} {9 10 11 12}}}
        {put into a if == 6 -offset {1 1}} {listindices {1} where > scalar 4} {section {1 *} substitute {7 8 9}}
        {section {2 3} = scalar 1} {+= boolean q == scalar 0} {section {1 *} format -threshold 0}
        {writephoto img -range {0 1} -to {2 3}} {section {{0 1} *} writephoto img} {writephoto img -at 1}
    }
    3 {
        {= multensor u u {1 0}} {+= multensor u u {0 1}} {permuteindices {1 0}} {section {* 1} = tensor t section {1 *}}
        {= contraction u {}} {section {1 1} = contraction u {0 1}} {= outer v v} {permute 1 v}
        {swap 1 {0 2}} {section {{0 1} *} -= tensor u section {{1 2} *}} {reshape 9}
    }
    4 {
        {permuteindices {2 0 1}} {flipindices {0 2}} {reshape {6 4}} {section {* 1 *} = tensor q section {{0 1} *}}
        {= contraction q {}} {swap 2 {0 3}} {permute 1 v} {delete 2 {0 1}} {insert 1 2 before 3}
        {section {1 * {1 2}} minmax} {listindices {0 2} where >= scalar 3} {section {0 {1 2} *} apply floor}
        {*= outer u u} {section {1 * *} format -threshold 0 -edgeitems 1}
    }
    5 {
        {insert 2 1 after end} {permuteindices {1 0}} {reshape {0}} {= array {{} {} {} {}}} {delete 0 {0}}
        {section {1 *} = scalar 1} minmax
    }
}
foreach {shape list} $commands {
    set shapesFor [expr {$shape eq "all" ? {0 1 2 3 4 5} : $shape}]
    foreach words $list {
        foreach s $shapesFor {
            foreach {ttype utype} {0 0 2 0 3 1 5 4 1 2 4 5} {
                if {$shape eq "all" && ($ttype + $utype) % 4 != 0} continue
                seed cmd [expr {$ttype + 6 * $s + 36 * $utype}] $words
            }
        }
    }
}

file delete -force $scratch
