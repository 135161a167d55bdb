# The scripts of the allocation failure sweep (sourced by sweep.tcl, which defines `case`): one
# for each source of a new tensor, each operator and operand form, the products, the shape edits,
# the transforms, every reader and writer, the list forms and nalvex::expr. The tensors of
# `fixtures` (sweep.tcl) are there unless a case has a setup of its own; $dir holds the files.

# The options of channel $ch that the binary readers and writers change and must put back.
set channelOptions {lmap option {-translation -encoding -eofchar} {fconfigure $ch $option}}

# ---- nalvex::create, from each source -----------------------------------------------------------

case create.size -targets t {nalvex::create t -type int -size {3 4}}
case create.scalar -targets t {nalvex::create t -size {}}
case create.initial -targets t {nalvex::create t -initial {{1 2 3} {4 5 6}}}
case create.initial-order3 -targets t {nalvex::create t -type float -initial {{{1 2} {3 4}} {{5 6} {7 8}}}}
foreach {name file} {
    binary int.bin  ascii int.txt  npy float.npy
    p1 img.p1  p2 img.p2  p3 img.p3  p4 img.p4  p5 img.p5  p6 img.p6
    big-binary big.bin  big-npy big.npy  big-ascii big.txt  big-p5 big.p5
} {
    case create.initfile-$name -targets t "nalvex::create t -initfile \$dir/$file"
}
case create.initchannel-binary -targets t -probe $channelOptions -setup {set ch [open $dir/int.bin r]} \
    {nalvex::create t -initchannel $ch}
case create.initchannel-ascii -targets t -probe $channelOptions -setup {set ch [open $dir/int.txt r]} \
    {nalvex::create t -initchannel $ch}
# Channels that cannot tell their size: the blocks grow as the data arrives.
foreach {name file} {binary big.bin  npy big.npy  p4 img.p4  p5 big.p5} {
    case create.initchannel-stream-$name -targets t -probe $channelOptions \
        -setup "set ch \[memchan \$dir/$file\]; fconfigure \$ch -translation lf" {nalvex::create t -initchannel $ch}
}

# The long sweep: blocks that grow through many steps, and the largest products and programs.
case create.initchannel-stream-ascii -long 1 -targets t -setup {set ch [memchan $dir/big.txt]} \
    {nalvex::create t -initchannel $ch}
foreach {name file} {binary huge.bin  npy huge.npy  p4 huge.p4} {
    case create.initchannel-stream-huge-$name -long 1 -targets t -setup "set ch \[memchan \$dir/$file\]" \
        {nalvex::create t -initchannel $ch}
}
case create.initfile-huge-ascii -long 1 -targets t {nalvex::create t -initfile $dir/huge.txt}
case op.file-huge -long 1 -targets h -setup {nalvex::create h -size {400 500}} {h += file $dir/huge.npy}

# ---- Operators and operand forms ----------------------------------------------------------------

foreach {name target op} {assign m =  add m +=  subtract d -=  multiply d *=  divide m /=} {
    case op.$name-array -targets $target "$target $op array {{7 0 9} {10 11 0}}"
}
case op.section-array -targets m {m section {1 *} = array {7 8 9}}
case op.scalar -targets d {d += scalar 2}
case op.scalar-target -targets s {s = array 5}
case op.tensor -targets m {m = tensor d}
case op.tensor-section -targets m {m section {0 *} += tensor d section {1 *}}
case op.self -targets m {m -= tensor m}
case op.self-section -targets d {d section {0 *} = tensor d section {1 *}}
case op.file -targets m {m = file $dir/int.bin}
case op.file-ascii -targets d {d *= file $dir/int.txt}
case op.file-npy -targets d {d = file $dir/float.npy}
case op.channel -targets m -probe $channelOptions -setup {fixtures; set ch [open $dir/int.bin r]} {m += channel $ch}
case op.channel-stream -targets d -probe $channelOptions -setup {fixtures; set ch [memchan $dir/float.npy]} \
    {d = channel $ch}
case op.contraction -targets v2 {v2 = contraction t3 {0 1}}
case op.contraction-scalar -targets s {s = contraction sq {0 1}}
case op.multensor -targets p {p = multensor d d2 {1 0}}
case op.multensor-int -targets p -setup {fixtures; nalvex::create mi -type int -initial {{1 2} {3 4} {5 6}}} \
    {p = multensor m mi {1 0}}
case op.multensor-order4 -targets q -setup {fixtures; nalvex::create q -size {2 2 2 2}} {q = multensor t3 t3 {2 0}}
case op.outer -targets p {p = outer v2 v2}
case op.boolean-scalar -targets m {m = boolean d > scalar 2}
case op.boolean-tensor -targets m {m = boolean d section {* *} <= tensor m}
case op.boolean-section -targets m {m section {0 *} = boolean d section {1 *} == tensor m section {0 *}}

# Products large enough to go through the packed matrix kernel, whose packing space is taken anew
# in each run's thread.
set bigProducts {
    fixtures
    nalvex::create A -size {24 24}
    nalvex::create B -size {24 24}
    nalvex::create C -size {24 24}
    A sequence
    B sequence
    B /= scalar 7
}
case op.multensor-packed -targets C -setup $bigProducts {C = multensor A B {1 0}}
case expr.product-packed -targets C -setup $bigProducts {nalvex::expr {C(i,k) = A(i,j) * B(j,k)}}
set largeProducts {
    nalvex::create A -size {150 120}
    nalvex::create B -size {120 130}
    nalvex::create C -size {150 130}
    A sequence
    B sequence
}
case op.multensor-large -long 1 -targets C -setup $largeProducts {C = multensor A B {1 0}}
case expr.product-large -long 1 -targets C -setup $largeProducts \
    {nalvex::expr {C(i,k) = A(i,j) * B(j,k) - 2 * A(i=0:end, j) * B(j, k=end:0:-1)}}

# ---- Comparisons and listindices ----------------------------------------------------------------

case compare.less-array -targets d {d < array {{2 2 2} {5 5 7}}}
case compare.less-equal-tensor -targets d {d <= tensor m}
case compare.greater-file -targets m {m > file $dir/int.bin}
case compare.greater-equal-scalar -targets d {d >= scalar 1}
case compare.equal-self -targets m {m == tensor m}
case compare.not-equal-contraction -targets v2 {v2 != contraction t3 {0 1}}
case compare.outer -targets p {p == outer v2 v2}
case listindices.scalar -targets d {d listindices where > scalar 2}
case listindices.components -targets d {d listindices {1 0} where == tensor m}
case listindices.one -targets m {m listindices 1 where != array {{1 0 3} {0 5 0}}}
case listindices.section -targets m {m section {1 *} listindices where >= tensor d section {0 *}}

# ---- Scans and transforms ----------------------------------------------------------------------

case transform.minmax -targets d {d minmax}
case transform.minmax-indices -targets d {d section {1 *} minmax -indices}
case transform.apply -targets d {d apply sqrt}
case transform.apply-section -targets d {d section {0 *} apply exp}
case transform.saturate -targets m {m saturate 2 5}
case transform.substitute-list -targets m {m substitute {10 20 30 40 50 60 70}}
case transform.substitute-tensor -targets m {m substitute idx}
case transform.substitute-double -targets m {m substitute v2}
case transform.sequence -targets d {d section {1 *} sequence}
case transform.put -targets d -check {lsort -stride 2 [array get a]} {d put into a if > 2 -offset {1 1}}

# ---- Reductions ----------------------------------------------------------------------------------

# Each walk of the kernels (one output after the other, outputs in rows, a kept index between
# reduced ones), each kind of result: a failure leaves no new tensor and the -into target as it was.
case reduce.sum -targets d {d sum}
case reduce.sum-rows -targets {d r} {d sum 1 -as r}
case reduce.mean-columns-into -targets {d v2} {d section {* {0 1}} mean 1 -into v2}
case reduce.var-columns -targets {m r} {m var 0 -ddof 1 -as r}
case reduce.argmax-columns -targets {t3 r} {t3 argmax 0 -as r}
case reduce.product-interleaved -targets {t3 r} {t3 product {0 2} -keepdims -as r}
case reduce.min-interleaved -targets {t3 r} {t3 min {0 2} -type int -as r}
case reduce.count-new -targets m -check {lsort [info commands ::tensor*]} {m count 1}

# ---- Order statistics and sorts ------------------------------------------------------------------

# Selection into each kind of result; sorts of short lines (by comparison) and of long ones (by
# radix, values and positions), into the tensor sorted itself.
case sort.median -targets {d r} {d median 1 -as r}
case sort.percentile-into -targets {d v2} {d section {* {0 1}} percentile 30 1 -into v2}
case sort.median-type -targets {m r} {m median 0 -type int -as r}
case sort.sort-into-itself -targets d {d sort 0 -into d}
case sort.argsort -targets {t3 r} {t3 argsort 1 -as r}
case sort.sort-new -targets m -check {lsort [info commands ::tensor*]} {m sort}
foreach op {sort argsort} {
    case sort.$op-long -targets {l r} -setup {fixtures; nalvex::create l -size 600; l sequence; l apply sin} \
        "l $op -as r"
}

# ---- Linear algebra ------------------------------------------------------------------------------

# Each kind of LAPACK job and of result: one tensor, several, -into the operand itself, a number, a
# stack of small systems, float work and integer operands.
case linalg.solve-matrix -targets {sq d2 r} {nalvex::linalg solve sq d2 -as r}
case linalg.solve-stack -targets {t3 p r} {nalvex::linalg solve t3 p -as r}
case linalg.inverse-into-itself -targets sq {nalvex::linalg inverse sq -into sq}
case linalg.det {nalvex::linalg det sq}
case linalg.lstsq -targets {d2 x k sv} {nalvex::linalg lstsq d2 idx -as {x k sv}}
case linalg.svd -targets {d u sv vt} {nalvex::linalg svd d -as {u sv vt}}
case linalg.qr-float -targets {q r} {nalvex::linalg qr d -complete -type float -as {q r}}
case linalg.eig -targets {wr wi vr vi} {nalvex::linalg eig sq -as {wr wi vr vi}}
case linalg.pinv-new -targets m -check {lsort [info commands ::tensor*]} {nalvex::linalg pinv m}

# ---- Scans and counts ----------------------------------------------------------------------------

# Each kind of result, the second tensors of -edges and -counts among them: a failure leaves neither.
case scan.cumsum-into-itself -targets d {d cumsum 0 -into d}
case scan.cumprod-type -targets {m r} {m cumprod -type int -as r}
case scan.cumsum-new -targets t3 -check {lsort [info commands ::tensor*]} {t3 section {* 1 *} cumsum}
case scan.histogram-edges -targets {d r e} {d histogram 3 -edges e -as r}
case scan.histogram-into -targets {g v2} {g histogram 2 -range {0 64} -into v2}
case scan.bincount -targets {g r} {g bincount -minlength 70 -as r}
case scan.unique-counts -targets {d2 r c} {d2 unique -counts c -as r}
case scan.unique-bytes -targets {g r c} {g section {* {0 1}} unique -counts c -as r}

# ---- Shape edits -------------------------------------------------------------------------------

case shape.flipindices -targets m {m flipindices {0 1}}
case shape.flipindices-order3 -targets t3 {t3 flipindices 2}
case shape.permuteindices -targets m {m permuteindices {1 0}}
case shape.permuteindices-square -targets sq {sq permuteindices {1 0}}
case shape.permuteindices-order3 -targets t3 {t3 permuteindices {2 0 1}}
case shape.reshape -targets m {m reshape {3 2}}
case shape.swap -targets m {m swap 1 {0 2}}
case shape.swap-tensor -targets m {m swap col idx2}
case shape.permute -targets m {m permute 1 {2 0 1}}
case shape.permute-tensor -targets m {m permute columns idx}
case shape.delete -targets m {m delete 1 {0 2}}
case shape.delete-all -targets m {m delete rows {1 0}}
case shape.delete-sparse -targets w -setup {nalvex::create w -type short -size {2 1000}; w sequence} \
    {w delete 1 {999 0 500}}
case shape.insert -targets m {m insert 2 0 before 1}
case shape.insert-end -targets m {m insert 1 cols after end}

# ---- Writers -----------------------------------------------------------------------------------

foreach {name tensor section format} {
    binary d {} binary  default d {} {}  ascii m {} ascii  text d {} text  npy d {} npy
    pnm g {} pnm  pnm-colour rgb {} pnm
    section-binary d {section {1 *}} binary  section-ascii m {section {* {1 2}}} ascii
    section-npy d {section {* 1}} npy  section-pnm g {section {* {0 1}}} pnm
    section-pnm-colour rgb {section {1 * *}} pnm
} {
    case write.$name -targets $tensor -check {ReadFile $dir/out} "$tensor $section write \$dir/out $format"
    case writechannel.$name -targets $tensor -probe $channelOptions -setup {fixtures; set ch [open $dir/out w]} \
        -check {close $ch; ReadFile $dir/out} "$tensor $section writechannel \$ch $format"
}

# ---- Lists -------------------------------------------------------------------------------------

case list.whole -targets d {d}
case list.order3 -targets t3 {t3}
case list.scalar -targets s {s}
case list.section -targets d {d section {1 *}}
case list.box -targets d {d section {{0 1} {1 2}}}
case list.element -targets m {m section {0 2}}
case list.long-rows -long 1 -targets w -setup {nalvex::create w -size {3 5000}} {w section {{1 2} *}}

# ---- nalvex::expr ------------------------------------------------------------------------------

case expr.product -targets p {nalvex::expr {p(i,k) = d(i,j) * d2(j,k)}}
case expr.sections -targets p {nalvex::expr {p(i,k) = d(i, j=0:1) * sq(j=1:2, k=0:1)}}
case expr.trace -targets s {nalvex::expr {s() = sq(i,i)}}
case expr.transpose-sum -targets sq {nalvex::expr {sq(i,j) = sq(i,j) + sq(j,i)}}
case expr.negate -targets sq {nalvex::expr {sq(i,j) = -(sq(i,j) - 2 * sq(j,i)) / 3}}
case expr.index-axes -targets p {nalvex::expr {p(i,l) = t3(i,j,k) * t3(j,k,l)}}
case expr.outer -targets p {nalvex::expr {p(i,j) = v2(i) * v2(j)}}
case expr.scalar-left -targets p {nalvex::expr {p(i,j) = 2 - d2(j=1:2,i) / 4}}
case expr.contracting-quotient -targets v2 {nalvex::expr {v2(j) = d2(j=1:2,i) / v2(i)}}
case expr.int-target -targets m {nalvex::expr {m(i,j) += d(i,j) * 2}}
case expr.steps -targets m {nalvex::expr {m(i, j=end:0:-1) = d(i, j=(0:1, 2)) - g(i,j)}}
case expr.quotient -targets p {nalvex::expr {p(i,k) /= d(i,j) / d2(j,k)}}
# Explicit mode, functions and reductions; most of these write their last operation straight into
# the target, which no failure may leave changed.
case expr.explicit-elementwise -targets p {nalvex::expr -explicit {p(i,j) = sq(i=0:1,j=0:1) * d2(i=1:2,j)}}
case expr.explicit-broadcast -targets p {nalvex::expr -explicit {p(i,j) = sq(i=0:1,j=1:end) - v2(j) / m(i,j=0:1)}}
case expr.explicit-batched -targets bt -setup {fixtures; nalvex::create bt -size {2 2 2}} \
    {nalvex::expr -explicit {bt(b,i,k) = t3(b,i,j) * t3(b,j,k)}}
case expr.explicit-chain -targets p {nalvex::expr -explicit {p(i,l) = d(i,j) * sq(j,k) * d2(k,l) * 2}}
case expr.explicit-diagonal -targets sq {nalvex::expr -explicit {sq(i,i) = d2(i,j) + sq(i,i)}}
case expr.explicit-rowsums -targets v2 {nalvex::expr -explicit {v2(i) = d(i,j)}}
case expr.explicit-sums -targets v2 {nalvex::expr -explicit {v2(i) = mean(j: d(i,j)) + g(i,j) * d(i,j)}}
case expr.functions -targets p {nalvex::expr -explicit {p(i,j) = sqrt(abs(sq(i=0:1,j=1:2))) + max(k: d(i,k)) * pow(v2(j), 2)}}
# A failing second statement keeps the first one's effect: its own target is the one to check.
case expr.statements -targets s {nalvex::expr {p(i,k) = d(i,j) * d2(j,k); s() = p(i,i) * 2}}
# The statement's word keeps its parsed program: a run that reuses it parses nothing.
case expr.cached -targets p -setup {fixtures; set prog {p(i,k) = d(i,j) * d2(j,k)}; nalvex::expr $prog} \
    {nalvex::expr $prog}
# A copy of such a word takes a copy of the program (a nothrow allocation).
case expr.duplicated -targets p -setup {fixtures; set prog {p(i,k) = d(i,j) * d2(j,k)}; nalvex::expr $prog} \
    {set copy $prog; append copy " "; nalvex::expr $copy}
# A program of many statements, each on its own target: the last one's is the one to check.
set program {}
for {set k 0} {$k < 24} {incr k} {
    append program "p(i,k) = d(i,j) * d2(j,k) + $k * p(k,i); sq(i=0:1,j) += -(d(i,j) / (1 + sq(j,i=1:2))) * d(i,j);"
}
append program {s() = sq(i,i) + p(i,i)}
case expr.long-program -long 1 -targets s [list nalvex::expr $program]
case expr.words -targets sq {nalvex::expr sq(i,j) = sq(j,i) {*} 2 + 1}

# ---- nalvex::new, nalvex::names, info and format ------------------------------------------------

case new.size -targets ::tensor1 {nalvex::new -type int -size {3 4}}
case new.initial -targets ::tensor1 {nalvex::new -initial {{1 2} {3 4}}}
case format.matrix {d format}
case format.section {t3 section {1 * *} format -precision 3}
case format.elided {t3 format -threshold 2 -edgeitems 1}
