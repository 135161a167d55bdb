// The evaluation half of nalvex::expr. Each statement is evaluated twice over the same tree:
// first over names and extents alone, which makes every check and weighs every temporary against
// the limits, then over the elements, where nothing but memory can fail. A value is a block of
// doubles read through element steps: a section of a double tensor is read in place, others are
// copied; element-wise work walks the values as runs along their last index, products go through
// the matrix-product kernel of the operations layer. In the base language names repeated in a
// section are summed and names shared by a product are summed over; in explicit mode the target's
// names are kept and every other name is summed where all its uses meet (tensorExprParse.cpp).

#include "tensorExprInt.hpp"
#include "tensorOpsWalk.hpp"

#include <cmath>

namespace nalvex::expr {

namespace {

// ---- Element arithmetic -----------------------------------------------------------------------

inline double Divide(double x, double y) noexcept { return y == 0.0 ? x : x / y; }

// Calls fn(op) with op a function object for the operator character.
template <class Fn> void VisitOp(char op, Fn &&fn) noexcept {
    switch (op) {
    case '+': fn([](double x, double y) noexcept { return x + y; }); return;
    case '-': fn([](double x, double y) noexcept { return x - y; }); return;
    case '*': fn([](double x, double y) noexcept { return x * y; }); return;
    default: fn([](double x, double y) noexcept { return Divide(x, y); }); return;
    }
}

inline double Combine(char op, double x, double y) noexcept {
    switch (op) {
    case '+': return x + y;
    case '-': return x - y;
    case '*': return x * y;
    default: return Divide(x, y);
    }
}

// Calls visit(idx) for every index vector of the box 0..dims-1 (row-major; once for order 0).
template <class Fn> void ForEachIndex(int order, const int *dims, Fn &&visit) noexcept {
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER], idx[MAX_TENSOR_ORDER] = {0};
    for (int k = 0; k < order; ++k) {
        if (dims[k] == 0) return;
        hi[k] = dims[k] - 1;
    }
    do visit(idx);
    while (Nalvex_NextIndex(order, lo, hi, idx));
}

// Calls line(offsets, steps, n) for each run along the last index of the box dims[0..order-1]
// (row-major; one run of one element for order 0), offsets[w] being the element offset of the
// run's first element in operand w, whose step per index is steps[w][k].
template <int N, class Line>
void ForEachLine(int order, const int *dims, const std::int64_t *const (&steps)[N], Line &&line) noexcept {
    std::int64_t inner[N];
    std::int64_t n = 1;
    for (int w = 0; w < N; ++w) inner[w] = order > 0 ? steps[w][order - 1] : 0;
    if (order > 0) n = dims[order - 1];
    if (n == 0) return;
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    for (int k = 0; k + 1 < order; ++k) hi[k] = dims[k] - 1;
    const std::int64_t base[N] = {};
    ForEachInBox(order > 0 ? order - 1 : 0, lo, hi, base, steps,
                 [&](const int *, const std::int64_t *offsets) { line(offsets, inner, n); });
}

// Elements an element-wise part takes at least: a few tens of microseconds of memory traffic.
constexpr std::int64_t kElementGrain = std::int64_t{1} << 15;

// The elements a part of sums of `terms` terms each takes at least.
inline std::int64_t SumGrain(std::int64_t terms) noexcept {
    return std::max<std::int64_t>(1, kElementGrain / std::max<std::int64_t>(terms, 1));
}

// Calls run(idx, from, n, e) for each piece of a run along the last index of the box
// dims[0..order-1] that lies in the elements [begin, end) of its row-major order: idx holds the
// indices before the last, the piece is n positions from `from` along the last, and e is the
// row-major position of its first element.
template <class Run>
void ForEachRunIn(int order, const int *dims, std::int64_t begin, std::int64_t end, Run &&run) noexcept {
    const int outer = order > 0 ? order - 1 : 0;
    const std::int64_t len = order > 0 ? dims[order - 1] : 1;
    if (begin >= end || len == 0) return;
    int idx[MAX_TENSOR_ORDER];
    std::int64_t line = begin / len, from = begin % len;
    for (int k = outer - 1; k >= 0; --k) {
        idx[k] = static_cast<int>(line % dims[k]);
        line /= dims[k];
    }
    for (std::int64_t e = begin; e < end;) {
        const std::int64_t n = std::min(len - from, end - e);
        run(static_cast<const int *>(idx), from, n, e);
        e += n;
        from = 0;
        for (int k = outer - 1; k >= 0; --k) {
            if (++idx[k] < dims[k]) break;
            idx[k] = 0;
        }
    }
}

// ForEachRunIn over the whole box, its elements shared among the package's threads in ranges of
// the row-major order: each part does whole elements, so a walk that computes every element on
// its own gives the same result on any number of threads.
template <class Run> void ParallelRuns(int order, const int *dims, std::int64_t grain, Run &&run) noexcept {
    std::int64_t count = 1;
    for (int k = 0; k < order; ++k) count *= dims[k];
    ParallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) noexcept {
        ForEachRunIn(order, dims, begin, end, run);
    });
}

// ForEachLine's walk in parallel: line(e, offsets, steps, n) for the pieces of runs, e being
// the row-major position of the piece's first element.
template <int N, class Line>
void ParallelLines(int order, const int *dims, const std::int64_t *const (&steps)[N], Line &&line) noexcept {
    std::int64_t inner[N];
    for (int w = 0; w < N; ++w) inner[w] = order > 0 ? steps[w][order - 1] : 0;
    ParallelRuns(order, dims, kElementGrain, [&](const int *idx, std::int64_t from, std::int64_t n, std::int64_t e) {
        std::int64_t at[N];
        for (int w = 0; w < N; ++w) {
            at[w] = from * inner[w];
            for (int k = 0; k + 1 < order; ++k) at[w] += idx[k] * steps[w][k];
        }
        line(e, static_cast<const std::int64_t *>(at), static_cast<const std::int64_t *>(inner), n);
    });
}

int NameMessage(Tcl_Interp *interp, const char *before, const std::string &name, const char *after,
                const ErrorCode &code) noexcept {
    Message msg(interp);
    msg << before << name.c_str() << after;
    return msg.Fail(code);
}

// A message of the new forms: it names the statement and the index.
int IndexMessage(Tcl_Interp *interp, int statement, const std::string &name, const char *what,
                 const ErrorCode &code) noexcept {
    Message msg(interp);
    msg << "Statement " << statement << ", index \"" << name.c_str() << "\": " << what;
    return msg.Fail(code);
}

// ---- Matching names ---------------------------------------------------------------------------

enum class MatchFault { kNone, kOrder, kUnmatched, kExtent };

// Matches every name of `to` with the same name of `from`, which must have as many: position[a]
// becomes the index of from that carries to's name a. Returns the first fault, *at being the
// index of to where it was found.
MatchFault MatchNames(const ValueShape &to, const ValueShape &from, int *position, int *at) noexcept {
    if (to.order != from.order) return MatchFault::kOrder;
    for (int a = 0; a < to.order; ++a) {
        *at = a;
        const int b = FindName(from.names, from.order, *to.names[a]);
        if (b < 0) return MatchFault::kUnmatched;
        if (to.dims[a] != from.dims[b]) return MatchFault::kExtent;
        position[a] = b;
    }
    return MatchFault::kNone;
}

bool HasName(const std::vector<std::string> &names, const std::string &name) noexcept {
    for (const std::string &n : names)
        if (SameName(n, name)) return true;
    return false;
}

// ---- The evaluation of one statement ----------------------------------------------------------

// Where the statement's value may be written directly: the target's block, when the target is a
// whole double tensor that the statement does not read, and the value is named as the target.
struct Sink {
    double *data = nullptr;
    ValueShape shape;
    // True when a value of this shape, laid out row-major, is the target's block.
    bool Fits(const ValueShape &s) const noexcept {
        if (!data || s.isScalar || s.order != shape.order) return false;
        for (int k = 0; k < s.order; ++k)
            if (s.dims[k] != shape.dims[k] || !SameName(*s.names[k], *shape.names[k])) return false;
        return true;
    }
};

// A plain matrix product of the values pass that wrote every element of the sink: the values it
// read (their first elements and blocks) and its sizes and steps.
struct ProductCall {
    bool made = false;
    const double *x = nullptr, *y = nullptr;
    const char *xBlock = nullptr, *yBlock = nullptr;
    bool xOwned = false, yOwned = false;
    std::int64_t m = 0, n = 0, k = 0, steps[4] = {};
};

struct Context {
    Tcl_Interp *interp;
    Pass pass;
    bool explicitMode;
    int statement;
    const TensorRec *target = nullptr;     // the statement's target tensor, once found
    bool readsTarget = false;              // a section of the expression reads it
    ProductCall product;                   // the last such product into the sink
};

// The value becomes a row-major value of this shape, in the sink when it fits, else in a block of
// its own.
int MakeResult(Context &cx, TensorValue *value, const ValueShape &shape, const Sink *sink, bool zeroFill) noexcept {
    if (cx.pass == Pass::kValues && sink && sink->Fits(shape)) {
        value->MakeInto(shape, sink->data);
        if (zeroFill) {
            double *data = sink->data;
            ParallelFor(ElementCount(shape), kElementGrain, [data](std::int64_t begin, std::int64_t end) noexcept {
                std::memset(data + begin, 0, static_cast<std::size_t>(end - begin) * sizeof(double));
            });
        }
        return TCL_OK;
    }
    return value->Make(cx.interp, shape, cx.pass, zeroFill);
}

// ---- Sections ---------------------------------------------------------------------------------

// The tensor the section's name finds, as Nalvex_Lookup would find it; through the name's own
// value, in which Tcl keeps what it found until the commands or namespaces change.
TensorRec *FindTensor(Tcl_Interp *interp, const SectionNode *section) noexcept {
    if (!section->nameObj) return Nalvex_Lookup(interp, section->name.c_str());
    Tcl_Command command = Tcl_GetCommandFromObj(interp, section->nameObj->get());
    Tcl_CmdInfo info;
    if (!command || !Tcl_GetCommandInfoFromToken(command, &info) || info.deleteProc != DeleteTensor) return nullptr;
    return static_cast<TensorRec *>(info.objClientData);
}

TensorRec *LookupSection(Tcl_Interp *interp, SectionNode *section) noexcept {
    section->tensor = FindTensor(interp, section);
    if (!section->tensor)
        NameMessage(interp, "Tensor \"", section->name, "\" does not exist",
                    {"LOOKUP", "TENSOR", section->name.c_str()});
    return section->tensor;
}

// The first set of a section of t that produces an index outside its dimension, or -1.
int FirstSetOutOfRange(const SectionNode *section, const TensorRec *t) noexcept {
    for (int k = 0; k < section->nIndices; ++k)
        if (!(t->dims[k] >= 1 && SetMaxIndex(section->sets[k], t->dims[k] - 1) < t->dims[k])) return k;
    return -1;
}

// The first set with a bound "end-k" that lies before position 0, or -1 (an extent 0 is left to
// the check of the range).
int FirstSetBeforeStart(const SectionNode *section, const TensorRec *t) noexcept {
    for (int k = 0; section->fromEnd && k < section->nIndices; ++k) {
        if (t->dims[k] < 1) continue;
        for (const IndexRange &written : section->sets[k].ranges) {
            const IndexRange r = ResolveEnd(written, t->dims[k] - 1);
            if ((written.lo < kRangeEnd && r.lo < 0) || (written.hi < kRangeEnd && r.hi < 0)) return k;
        }
    }
    return -1;
}

int BeforeStartMessage(Context &cx, const SectionNode *section, int k) noexcept {
    Message msg(cx.interp);
    msg << "Statement " << cx.statement << ", index \"" << section->indexNames[k].c_str() << "\" of \""
        << section->name.c_str() << "\": a bound relative to end lies before position 0 (extent "
        << section->tensor->dims[k] << ")";
    return msg.Fail({"INDEX", "RANGE"});
}

// A section of the tensor it names as a shape: its index names, and as extents the number of
// indices each set produces, or -1 for more than kMaxElements (which no extent matches).
ValueShape SectionShape(const SectionNode *section) noexcept {
    ValueShape shape;
    shape.isScalar = false;
    shape.order = section->nIndices;
    for (int k = 0; k < section->nIndices; ++k) {
        const std::int64_t n = SetCount(section->sets[k], section->tensor->dims[k] - 1);
        shape.dims[k] = n > kMaxElements ? -1 : static_cast<int>(n);
        shape.names[k] = &section->indexNames[k];
    }
    return shape;
}

bool HasOversizedSet(const ValueShape &shape) noexcept {
    for (int k = 0; k < shape.order; ++k)
        if (shape.dims[k] < 0) return true;
    return false;
}

bool SingleRanges(const SectionNode *section) noexcept {
    for (int k = 0; k < section->nIndices; ++k)
        if (section->sets[k].ranges.size() != 1) return false;
    return true;
}

// True when every set of the section is the whole extent of its dimension, once, in order.
bool CoversWholeTensor(const SectionNode *section, const TensorRec *t) noexcept {
    for (int k = 0; k < section->nIndices; ++k) {
        const std::vector<IndexRange> &ranges = section->sets[k].ranges;
        if (ranges.size() != 1) return false;
        const IndexRange r = ResolveEnd(ranges[0], t->dims[k] - 1);
        if (r.lo != 0 || r.hi != t->dims[k] - 1 || r.step != 1) return false;
    }
    return true;
}

// The element offsets in its tensor of the indices one set (or, for a name repeated on a target,
// several sets added) produces, in order: a progression, or a table.
struct SetOffsets {
    std::int64_t count, first, step;
    std::int64_t *table;                   // a block of the walk's; nullptr for a progression

    std::int64_t At(std::int64_t d) const noexcept { return table ? table[d] : first + d * step; }
};

// A section's elements as the odometer over its sets sees them. An order-0 section is walked as
// one set of one index.
class SectionWalk {
public:
    int order = 0;
    int counts[MAX_TENSOR_ORDER];
    SetOffsets sets[MAX_TENSOR_ORDER];

    SectionWalk() noexcept {}
    SectionWalk(const SectionWalk &) = delete;
    SectionWalk &operator=(const SectionWalk &) = delete;
    ~SectionWalk() {
        for (int k = 0; k < order; ++k)
            if (sets[k].table) FreeBlock(sets[k].table);
    }
};

// The offsets of set k of a section into its tensor, added into `set` (a progression while both
// are). False when the memory for a table cannot be had.
bool AddSetOffsets(const SectionNode *section, int k, const std::int64_t *stride, SetOffsets *set) noexcept {
    const std::vector<IndexRange> &ranges = section->sets[k].ranges;
    const int last = section->tensor->dims[k] - 1;
    if (ranges.size() == 1 && !set->table) {
        const IndexRange r = ResolveEnd(ranges[0], last);
        set->first += r.lo * stride[k];
        set->step += r.step * stride[k];
        return true;
    }
    if (!set->table) {
        set->table = static_cast<std::int64_t *>(AllocBlock(static_cast<std::size_t>(set->count) * sizeof(std::int64_t)));
        if (!set->table) return false;
        for (std::int64_t d = 0; d < set->count; ++d) set->table[d] = set->first + d * set->step;
    }
    std::int64_t *out = set->table;
    for (const IndexRange &written : ranges) {
        const IndexRange r = ResolveEnd(written, last);
        const std::int64_t n = RangeCount(r);
        for (std::int64_t d = 0; d < n; ++d) *out++ += (r.lo + d * r.step) * stride[k];
    }
    return true;
}

// Lays out the walk of a section whose sets fit its tensor, one level per index; by name, one
// level per distinct name, the sets of a name written more than once (an explicit target's
// diagonal) added. False without memory.
bool MakeWalk(const SectionNode *section, bool byName, SectionWalk *walk) noexcept {
    const TensorRec *t = section->tensor;
    if (section->nIndices == 0) {
        walk->counts[0] = 1;
        walk->sets[0] = {1, 0, 0, nullptr};
        walk->order = 1;
        return true;
    }
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    int level[MAX_TENSOR_ORDER];
    for (int k = 0; k < section->nIndices; ++k) {
        int first = 0;
        while (byName && section->indexNames[first] != section->indexNames[k]) ++first;
        if (!byName) first = k;
        if (first == k) {
            level[k] = walk->order;
            const std::int64_t count = SetCount(section->sets[k], t->dims[k] - 1);
            walk->sets[walk->order] = {count, 0, 0, nullptr};
            walk->counts[walk->order] = static_cast<int>(count);
            ++walk->order;
        } else {
            level[k] = level[first];
        }
        if (!AddSetOffsets(section, k, stride, &walk->sets[level[k]])) return false;
    }
    return true;
}

template <class T> void ReadSectionKernel(const TensorRec *t, const SectionWalk &walk, double *out) noexcept {
    const T *data = reinterpret_cast<const T *>(t->data);
    const int outer = walk.order - 1;
    const SetOffsets &last = walk.sets[outer];
    ParallelRuns(walk.order, walk.counts, kElementGrain, [&](const int *d, std::int64_t from, std::int64_t n,
                                                               std::int64_t e) {
        std::int64_t at = 0;
        for (int k = 0; k < outer; ++k) at += walk.sets[k].At(d[k]);
        double *o = out + e;
        if (!last.table && last.step == 1) {
            const T *row = data + at + last.first + from;
            for (std::int64_t i = 0; i < n; ++i) o[i] = ElemTraits<T>::Load(row[i]);
        } else {
            for (std::int64_t i = 0; i < n; ++i) o[i] = ElemTraits<T>::Load(data[at + last.At(from + i)]);
        }
    });
}

// Applies the operator to every element of the target section: the value's element for the dense
// counters d is y[sum of d[k] * step[k]] (steps all 0 for a scalar). The last level is a plain
// loop, with the operator chosen once.
template <class T, class Apply>
void AssignKernel(TensorRec *t, const SectionWalk &walk, const double *y, const std::int64_t *step,
                  Apply apply) noexcept {
    T *data = reinterpret_cast<T *>(t->data);
    const int outer = walk.order - 1;
    const SetOffsets &last = walk.sets[outer];
    const std::int64_t yStep = step[outer];
    auto run = [&](const int *d, std::int64_t first, std::int64_t n, std::int64_t) {
        std::int64_t at = 0, from = first * yStep;
        for (int k = 0; k < outer; ++k) {
            at += walk.sets[k].At(d[k]);
            from += d[k] * step[k];
        }
        const double *v = y + from;
        if (!last.table && last.step == 1) {
            T *x = data + at + last.first + first;
            if (yStep == 1) {
                for (std::int64_t i = 0; i < n; ++i) x[i] = apply(x[i], v[i]);
            } else {
                for (std::int64_t i = 0; i < n; ++i) x[i] = apply(x[i], v[i * yStep]);
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                T &x = data[at + last.At(first + i)];
                x = apply(x, v[i * yStep]);
            }
        }
    };
    // A set of several ranges may name an element twice, which must then be changed twice in
    // order: such a target keeps the sequential walk.
    bool distinct = true;
    for (int k = 0; k < walk.order; ++k) distinct = distinct && !walk.sets[k].table;
    if (distinct) {
        ParallelRuns(walk.order, walk.counts, kElementGrain, run);
    } else {
        std::int64_t count = 1;
        for (int k = 0; k < walk.order; ++k) count *= walk.counts[k];
        ForEachRunIn(walk.order, walk.counts, 0, count, run);
    }
}

template <class T>
void RunAssign(TensorRec *t, const SectionWalk &walk, char op, const double *y, const std::int64_t *step) noexcept {
    if (op == '=') {
        AssignKernel<T>(t, walk, y, step, [](T, double v) noexcept { return ElemTraits<T>::Store(v); });
        return;
    }
    VisitOp(op, [&](auto f) {
        AssignKernel<T>(t, walk, y, step,
                        [f](T x, double v) noexcept { return ElemTraits<T>::Store(f(ElemTraits<T>::Load(x), v)); });
    });
}

// ---- Values -----------------------------------------------------------------------------------

// The first position i whose name comes again, and the next position j that has it; false when
// every name is distinct.
bool FirstRepeatedName(const ValueShape &s, int *i, int *j) noexcept {
    for (*i = 0; *i < s.order; ++*i)
        if ((*j = FindName(s.names, s.order, *s.names[*i], *i + 1)) >= 0) return true;
    return false;
}

// Base language: sums over the first pair of equal names until every name is distinct. Each sum
// adds the diagonal in increasing index order.
int SelfContract(Context &cx, TensorValue *value) noexcept {
    for (;;) {
        const ValueShape &s = value->shape;
        int i, j;
        if (!FirstRepeatedName(s, &i, &j)) return TCL_OK;
        if (s.dims[i] != s.dims[j]) return Fail(cx.interp, "Contraction dimensions don't match", {"SHAPE", "MISMATCH"});
        ValueShape kept;
        kept.isScalar = false;
        std::int64_t keptStep[MAX_TENSOR_ORDER];
        for (int a = 0; a < s.order; ++a) {
            if (a == i || a == j) continue;
            keptStep[kept.order] = value->step[a];
            kept.dims[kept.order] = s.dims[a];
            kept.names[kept.order++] = s.names[a];
        }
        TensorValue contracted;
        if (contracted.Make(cx.interp, kept, cx.pass, false) != TCL_OK) return TCL_ERROR;
        if (cx.pass == Pass::kValues) {
            const double *src = value->Data();
            double *out = contracted.Data();
            const std::int64_t len = s.dims[i], diagonal = value->step[i] + value->step[j];
            const int order = kept.order;
            ParallelRuns(order, kept.dims, SumGrain(len), [&](const int *idx, std::int64_t from, std::int64_t n,
                                                              std::int64_t e) {
                std::int64_t base = order > 0 ? from * keptStep[order - 1] : 0;
                for (int a = 0; a + 1 < order; ++a) base += idx[a] * keptStep[a];
                for (std::int64_t r = 0; r < n; ++r, base += order > 0 ? keptStep[order - 1] : 0) {
                    double sum = 0.0;
                    for (std::int64_t d = 0; d < len; ++d) sum += src[base + d * diagonal];
                    out[e + r] = sum;
                }
            });
        }
        *value = std::move(contracted);
    }
}

// Explicit mode: a name written twice in one section is its diagonal, read in place.
int Diagonal(Context &cx, TensorValue *value) noexcept {
    for (;;) {
        const ValueShape &s = value->shape;
        int i, j;
        if (!FirstRepeatedName(s, &i, &j)) return TCL_OK;
        if (s.dims[i] != s.dims[j])
            return IndexMessage(cx.interp, cx.statement, *s.names[i], "its diagonal has two different extents",
                                {"SHAPE", "MISMATCH"});
        ValueShape kept = s;
        std::int64_t steps[MAX_TENSOR_ORDER];
        std::copy(value->step, value->step + s.order, steps);
        steps[i] += steps[j];
        for (int a = j; a + 1 < s.order; ++a) {
            kept.dims[a] = s.dims[a + 1];
            kept.names[a] = s.names[a + 1];
            steps[a] = steps[a + 1];
        }
        --kept.order;
        value->Reshape(kept, steps);
    }
}

// Sums the value over the given names that it carries: each remaining element starts at +0.0 and
// adds the elements in the row-major order of the summed names (the last varying fastest).
// The same over the indices a with summed[a] true.
int SumOverIndices(Context &cx, TensorValue *value, const bool *summed, const Sink *sink) noexcept {
    const ValueShape &s = value->shape;
    int nSummed = 0;
    ValueShape kept;
    kept.isScalar = false;
    std::int64_t keptStep[MAX_TENSOR_ORDER], sumStep[MAX_TENSOR_ORDER];
    int sumDims[MAX_TENSOR_ORDER];
    for (int a = 0; a < s.order; ++a) {
        if (summed[a]) {
            sumDims[nSummed] = s.dims[a];
            sumStep[nSummed++] = value->step[a];
        } else {
            keptStep[kept.order] = value->step[a];
            kept.dims[kept.order] = s.dims[a];
            kept.names[kept.order++] = s.names[a];
        }
    }
    if (nSummed == 0) return TCL_OK;
    TensorValue result;
    if (MakeResult(cx, &result, kept, sink, false) != TCL_OK) return TCL_ERROR;
    if (cx.pass == Pass::kValues) {
        const double *src = value->Data();
        double *out = result.Data();
        const int outer = nSummed - 1;
        const std::int64_t len = sumDims[outer], inner = sumStep[outer];
        int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
        for (int k = 0; k < outer; ++k) hi[k] = sumDims[k] - 1;
        const std::int64_t zero[1] = {0};
        const std::int64_t *steps[1] = {sumStep};
        std::int64_t summedCount = 1;
        for (int k = 0; k < nSummed; ++k) summedCount *= sumDims[k];
        const int order = kept.order;
        ParallelRuns(order, kept.dims, SumGrain(summedCount), [&](const int *idx, std::int64_t from, std::int64_t n,
                                                                  std::int64_t e) {
            const std::int64_t last = order > 0 ? keptStep[order - 1] : 0;
            std::int64_t base = from * last;
            for (int a = 0; a + 1 < order; ++a) base += idx[a] * keptStep[a];
            for (std::int64_t r = 0; r < n; ++r, base += last) {
                double sum = 0.0;
                ForEachInBox(outer, lo, hi, zero, steps, [&](const int *, const std::int64_t *at) {
                    const double *p = src + base + at[0];
                    for (std::int64_t d = 0; d < len; ++d) sum += p[d * inner];
                });
                out[e + r] = sum;
            }
        });
    }
    *value = std::move(result);
    return TCL_OK;
}

int SumOver(Context &cx, TensorValue *value, const std::vector<std::string> &names, const Sink *sink) noexcept {
    if (value->shape.isScalar || names.empty()) return TCL_OK;
    bool summed[MAX_TENSOR_ORDER];
    for (int a = 0; a < value->shape.order; ++a) summed[a] = HasName(names, *value->shape.names[a]);
    return SumOverIndices(cx, value, summed, sink);
}

// A section read: the selected elements as a value named by the section's index names. A double
// tensor whose sets are single ranges is read in place; other sections are copied into doubles.
// Repeated names are summed (base language) or the diagonal (explicit mode); a scalar when no
// index is left. The shapes pass makes the checks and finds the tensor; the values pass reads it.
int ReadSection(Context &cx, SectionNode *section, TensorValue *value) noexcept {
    Tcl_Interp *interp = cx.interp;
    if (cx.pass == Pass::kShapes) {
        const TensorRec *t = LookupSection(interp, section);
        if (!t) return TCL_ERROR;
        if (t->order != section->nIndices) {
            Message msg(interp);
            msg << "Order of tensor \"" << section->name.c_str() << "\" (= " << t->order
                << "doesn't match number of indices (= " << section->nIndices << ")";
            return msg.Fail({"SHAPE", "ORDER"});
        }
        const int early = FirstSetBeforeStart(section, t);
        if (early >= 0) return BeforeStartMessage(cx, section, early);
        const int bad = FirstSetOutOfRange(section, t);
        if (bad >= 0) {
            Message msg(interp);
            const int last = t->dims[bad] - 1;
            msg << "Index out of range (max = " << static_cast<long long>(SetMaxIndex(section->sets[bad], last))
                << ", max allowed =" << last << ")";
            return msg.Fail({"INDEX", "RANGE"});
        }
        if (t == cx.target) cx.readsTarget = true;
    }
    const TensorRec *t = section->tensor;
    const ValueShape shape = SectionShape(section);
    if (HasOversizedSet(shape)) return CountFailure(interp, CountStatus::kTooMany);
    if (t->type == ELEM_DOUBLE && SingleRanges(section)) {
        std::int64_t stride[MAX_TENSOR_ORDER], steps[MAX_TENSOR_ORDER];
        RowMajorStrides(t->order, t->dims, stride);
        std::int64_t base = 0;
        for (int k = 0; k < section->nIndices; ++k) {
            const IndexRange r = ResolveEnd(section->sets[k].ranges[0], t->dims[k] - 1);
            base += r.lo * stride[k];
            steps[k] = r.step * stride[k];
        }
        double *data = cx.pass == Pass::kValues ? reinterpret_cast<double *>(t->data) : nullptr;
        value->View(shape, steps, data ? data + base : nullptr, data ? t->data : nullptr);
    } else {
        if (value->Make(interp, shape, cx.pass, false) != TCL_OK) return TCL_ERROR;
        if (cx.pass == Pass::kValues) {
            SectionWalk walk;
            if (!MakeWalk(section, false, &walk)) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
            VisitElemType(t->type, [&](auto tag) {
                ReadSectionKernel<typename decltype(tag)::type>(t, walk, value->Data());
            });
        }
    }
    const int code = cx.explicitMode ? Diagonal(cx, value) : SelfContract(cx, value);
    if (code != TCL_OK) return TCL_ERROR;
    if (value->shape.order == 0) value->SetScalar(value->Data() ? value->Data()[0] : 0.0);
    return TCL_OK;
}

}  // namespace

int TensorValue::Materialize(Tcl_Interp *interp) noexcept {
    if (IsOwnDense() || shape.isScalar) return TCL_OK;
    TensorValue copy;
    if (copy.Make(interp, shape, Pass::kValues, false) != TCL_OK) return TCL_ERROR;
    double *out = copy.Data();
    const std::int64_t *steps[1] = {step};
    const double *data = data_;
    ParallelLines(shape.order, shape.dims, steps, [&](std::int64_t e, const std::int64_t *at, const std::int64_t *inner,
                                                      std::int64_t n) {
        const double *x = data + at[0];
        if (inner[0] == 1) std::memcpy(out + e, x, static_cast<std::size_t>(n) * sizeof(double));
        else for (std::int64_t i = 0; i < n; ++i) out[e + i] = x[i * inner[0]];
    });
    *this = std::move(copy);
    return TCL_OK;
}

namespace {

// The value with fn applied to every element: in its own block when it has one, else in a new
// block (or the sink).
template <class Fn> int MapValue(Context &cx, TensorValue *value, const Sink *sink, Fn fn) noexcept {
    if (value->shape.isScalar) {
        value->scalar = fn(value->scalar);
        return TCL_OK;
    }
    if (cx.pass == Pass::kShapes) return TCL_OK;
    TensorValue result;
    const bool inPlace = value->IsOwnDense() && !(sink && sink->Fits(value->shape));
    if (!inPlace && MakeResult(cx, &result, value->shape, sink, false) != TCL_OK) return TCL_ERROR;
    TensorValue &out = inPlace ? *value : result;
    double *o = out.Data();
    const std::int64_t *steps[1] = {value->step};
    const double *x = value->Data();
    ParallelLines(value->shape.order, value->shape.dims, steps,
                  [&](std::int64_t e, const std::int64_t *at, const std::int64_t *inner, std::int64_t n) {
                      const double *p = x + at[0];
                      double *q = o + e;
                      if (inner[0] == 1) for (std::int64_t i = 0; i < n; ++i) q[i] = fn(p[i]);
                      else for (std::int64_t i = 0; i < n; ++i) q[i] = fn(p[i * inner[0]]);
                  });
    if (!inPlace) *value = std::move(result);
    return TCL_OK;
}

int Negate(Context &cx, TensorValue *value, const Sink *sink) noexcept {
    return MapValue(cx, value, sink, [](double x) noexcept { return -x; });
}

// The names of a value made into a shape over the union of two: left's, then right's new ones.
int UnionShape(Context &cx, const ValueShape &l, const ValueShape &r, ValueShape *u) noexcept {
    *u = l;
    u->isScalar = false;
    for (int b = 0; b < r.order; ++b) {
        const int a = FindName(l.names, l.order, *r.names[b]);
        if (a >= 0) {
            if (l.dims[a] != r.dims[b])
                return NameMessage(cx.interp, "Dimension mismatch for index \"", *r.names[b], "\"", {"SHAPE", "MISMATCH"});
            continue;
        }
        if (u->order == MAX_TENSOR_ORDER) return Fail(cx.interp, "Too many index names in term", {"LIMIT", "ORDER"});
        u->dims[u->order] = r.dims[b];
        u->names[u->order++] = r.names[b];
    }
    return TCL_OK;
}

// The steps of a value laid over a shape whose names include its own (0 along the others).
void StepsOver(const TensorValue &v, const ValueShape &over, std::int64_t *steps) noexcept {
    for (int k = 0; k < over.order; ++k) {
        const int a = v.shape.isScalar ? -1 : FindName(v.shape.names, v.shape.order, *over.names[k]);
        steps[k] = a >= 0 ? v.step[a] : 0;
    }
}

// out = x op y element by element over the shape of out, each operand read through its steps.
void BinaryKernel(char op, const ValueShape &shape, double *out, const double *x, const std::int64_t *xs,
                  const double *y, const std::int64_t *ys) noexcept {
    std::int64_t os[MAX_TENSOR_ORDER];
    RowMajorStrides(shape.order, shape.dims, os);
    const std::int64_t *steps[3] = {os, xs, ys};
    VisitOp(op, [&](auto f) {
        ParallelLines(shape.order, shape.dims, steps, [&](std::int64_t, const std::int64_t *at, const std::int64_t *in,
                                                          std::int64_t n) {
            double *o = out + at[0];
            const double *p = x + at[1], *q = y + at[2];
            if (in[1] == 1 && in[2] == 1) {
                for (std::int64_t i = 0; i < n; ++i) o[i] = f(p[i], q[i]);
            } else if (in[1] == 1 && in[2] == 0) {
                const double c = q[0];
                for (std::int64_t i = 0; i < n; ++i) o[i] = f(p[i], c);
            } else {
                for (std::int64_t i = 0; i < n; ++i) o[i] = f(p[i * in[1]], q[i * in[2]]);
            }
        });
    });
}

// Left becomes left op right, for + - * / (or a two-operand function through `fn`): a scalar
// combines with every element; two tensor values are matched by name (base language: the same
// names) or combined over the union of their names (explicit mode).
template <class Fn>
int CombineWith(Context &cx, TensorValue *left, const TensorValue *right, char op, const Sink *sink, Fn fn) noexcept {
    Tcl_Interp *interp = cx.interp;
    if (left->shape.isScalar && right->shape.isScalar) {
        left->scalar = fn(left->scalar, right->scalar);
        return TCL_OK;
    }
    ValueShape shape;
    if (right->shape.isScalar) {
        shape = left->shape;
    } else if (left->shape.isScalar) {
        shape = right->shape;
    } else if (cx.explicitMode) {
        if (UnionShape(cx, left->shape, right->shape, &shape) != TCL_OK) return TCL_ERROR;
    } else {
        const ValueShape &l = left->shape, &r = right->shape;
        int position[MAX_TENSOR_ORDER], at = 0;
        switch (MatchNames(l, r, position, &at)) {
        case MatchFault::kNone: break;
        case MatchFault::kOrder: return Fail(interp, "Tensor orders don't match", {"EXPR", "NAMES"});
        case MatchFault::kUnmatched: return NameMessage(interp, "Index \"", *l.names[at], "\" has no match.", {"EXPR", "NAMES"});
        case MatchFault::kExtent:
            return NameMessage(interp, "Dimension mismatch for index \"", *l.names[at], "\"", {"SHAPE", "MISMATCH"});
        }
        shape = l;
    }
    TensorValue result;
    // In place when left is a block of its own laid out as the result.
    bool inPlace = left->IsOwnDense() && left->shape.order == shape.order && !(sink && sink->Fits(shape));
    if (cx.pass == Pass::kShapes) inPlace = false;
    if (!inPlace && MakeResult(cx, &result, shape, sink, false) != TCL_OK) return TCL_ERROR;
    if (cx.pass == Pass::kShapes) {
        *left = std::move(result);
        return TCL_OK;
    }
    std::int64_t xs[MAX_TENSOR_ORDER], ys[MAX_TENSOR_ORDER];
    StepsOver(*left, shape, xs);
    StepsOver(*right, shape, ys);
    const double *x = left->shape.isScalar ? &left->scalar : left->Data();
    const double *y = right->shape.isScalar ? &right->scalar : right->Data();
    double *out = inPlace ? left->Data() : result.Data();
    if (op) {
        BinaryKernel(op, shape, out, x, xs, y, ys);
    } else {
        std::int64_t os[MAX_TENSOR_ORDER];
        RowMajorStrides(shape.order, shape.dims, os);
        const std::int64_t *steps[3] = {os, xs, ys};
        ParallelLines(shape.order, shape.dims, steps, [&](std::int64_t, const std::int64_t *at, const std::int64_t *in,
                                                          std::int64_t n) {
            for (std::int64_t i = 0; i < n; ++i) out[at[0] + i] = fn(x[at[1] + i * in[1]], y[at[2] + i * in[2]]);
        });
    }
    if (!inPlace) *left = std::move(result);
    return TCL_OK;
}

int CombineValues(Context &cx, TensorValue *left, const TensorValue *right, char op, const Sink *sink) noexcept {
    return CombineWith(cx, left, right, op, sink, [op](double x, double y) noexcept { return Combine(op, x, y); });
}

// ---- Products ---------------------------------------------------------------------------------

// Merges neighbouring indices of a matrix side that lie evenly (the slower one's step is the
// faster one's times its extent), keeping the side's row-major order of elements.
void MergeAxis(MatrixAxis *axis) noexcept {
    int out = 0;
    for (int q = 1; q < axis->count; ++q) {
        if (axis->step[out] == axis->step[q] * axis->extent[q]) {
            axis->extent[out] *= axis->extent[q];
            axis->step[out] = axis->step[q];
        } else {
            ++out;
            axis->extent[out] = axis->extent[q];
            axis->step[out] = axis->step[q];
        }
    }
    if (axis->count > 0) axis->count = out + 1;
}

// The same for the summed sides of both operands, which must stay in step.
void MergeAxes(MatrixAxis *a, MatrixAxis *b) noexcept {
    int out = 0;
    for (int q = 1; q < a->count; ++q) {
        if (a->step[out] == a->step[q] * a->extent[q] && b->step[out] == b->step[q] * b->extent[q]) {
            a->extent[out] *= a->extent[q];
            b->extent[out] *= b->extent[q];
            a->step[out] = a->step[q];
            b->step[out] = b->step[q];
        } else {
            ++out;
            a->extent[out] = a->extent[q], a->step[out] = a->step[q];
            b->extent[out] = b->extent[q], b->step[out] = b->step[q];
        }
    }
    if (a->count > 0) a->count = b->count = out + 1;
}

// Multiply-adds a part of the matrix-vector products takes at least.
constexpr std::int64_t kMatVecGrain = std::int64_t{1} << 15;

// C (m x 1) = A · b for a matrix read through one row step and one column step: each element
// from +0.0 adding its products in order, as the matrix product kernel would.
void MatrixVector(std::int64_t m, std::int64_t k, const double *a, std::int64_t ar, std::int64_t ac, const double *b,
                  std::int64_t bs, double *c) noexcept {
    if (k == 3 && ac == 1) {
        const double b0 = b[0], b1 = b[bs], b2 = b[2 * bs];
        for (std::int64_t i = 0; i < m; ++i) {
            const double *row = a + i * ar;
            double s = 0.0;
            s += row[0] * b0;
            s += row[1] * b1;
            s += row[2] * b2;
            c[i] = s;
        }
        return;
    }
    for (std::int64_t i = 0; i < m; ++i) {
        const double *row = a + i * ar;
        double s = 0.0;
        for (std::int64_t t = 0; t < k; ++t) s += row[t * ac] * b[t * bs];
        c[i] = s;
    }
}

// Left becomes the product (or quotient) of two tensor values, summed over the names for which
// summed(name) holds among those they carry (the base language: every shared name). Names kept
// by both (a batch) come first in the result, then left's others, then right's others; with no
// batch that is left's names then right's new ones, less the summed. Each element starts at +0.0
// and adds its contributions in the order of the summed names, as the matrix product does.
template <class Summed>
int ProductValues(Context &cx, TensorValue *left, const TensorValue *right, char op, const Sink *sink,
                  Summed summed) noexcept {
    Tcl_Interp *interp = cx.interp;
    const ValueShape &l = left->shape, &r = right->shape;
    // The combined names: left's, then right's new ones.
    int nNames = l.order, extents[MAX_TENSOR_ORDER];
    NameRef names[MAX_TENSOR_ORDER];
    // Small statements run this many times over: only the used entries are set.
    bool inLeft[MAX_TENSOR_ORDER], inRight[MAX_TENSOR_ORDER], isSummed[MAX_TENSOR_ORDER];
    std::int64_t stepL[MAX_TENSOR_ORDER], stepR[MAX_TENSOR_ORDER];
    std::copy(l.names, l.names + l.order, names);
    std::copy(l.dims, l.dims + l.order, extents);
    for (int a = 0; a < l.order; ++a) {
        inLeft[a] = true;
        inRight[a] = false;
        stepL[a] = left->step[a];
        stepR[a] = 0;
    }
    for (int b = 0; b < r.order; ++b) {
        int u = FindName(names, nNames, *r.names[b]);
        if (u >= 0) {
            if (extents[u] != r.dims[b]) return Fail(interp, "Dimension mismatch", {"SHAPE", "MISMATCH"});
        } else {
            if (nNames == MAX_TENSOR_ORDER) return Fail(interp, "Too many index names in term", {"LIMIT", "ORDER"});
            u = nNames++;
            names[u] = r.names[b];
            extents[u] = r.dims[b];
            inLeft[u] = false;
            stepL[u] = 0;
        }
        inRight[u] = true;
        stepR[u] = right->step[b];
    }
    bool anySummed = false, allSummedShared = true;
    for (int u = 0; u < nNames; ++u) {
        isSummed[u] = summed(*names[u], inLeft[u] && inRight[u]);
        anySummed = anySummed || isSummed[u];
        if (isSummed[u] && !(inLeft[u] && inRight[u])) allSummedShared = false;
    }
    if (cx.explicitMode && !anySummed) {
        // Nothing summed: the element-wise product or quotient over the union of the names.
        return CombineValues(cx, left, right, op, sink);
    }
    const bool gemm = op == '*' && allSummedShared;
    ValueShape res;
    res.isScalar = false;
    auto add = [&](int u) { res.dims[res.order] = extents[u], res.names[res.order++] = names[u]; };
    if (gemm) {
        for (int u = 0; u < nNames; ++u) if (!isSummed[u] && inLeft[u] && inRight[u]) add(u);
        for (int u = 0; u < nNames; ++u) if (!isSummed[u] && !(inLeft[u] && inRight[u])) add(u);
    } else {
        for (int u = 0; u < nNames; ++u) if (!isSummed[u]) add(u);
    }
    TensorValue result;
    if (gemm) {
        // Laid over matrices (L's own names by the summed ones, the summed by R's own names), one
        // matrix product per index of the batch names, read in place.
        MatrixAxis lRows, lCols, rRows, rCols;
        int batchDims[MAX_TENSOR_ORDER], nBatch = 0;
        std::int64_t batchL[MAX_TENSOR_ORDER], batchR[MAX_TENSOR_ORDER];
        for (int u = 0; u < nNames; ++u) {
            if (isSummed[u]) {
                lCols.Add(extents[u], stepL[u]);
                rRows.Add(extents[u], stepR[u]);
            } else if (inLeft[u] && inRight[u]) {
                batchDims[nBatch] = extents[u];
                batchL[nBatch] = stepL[u];
                batchR[nBatch++] = stepR[u];
            } else if (inLeft[u]) {
                lRows.Add(extents[u], stepL[u]);
            }
        }
        for (int u = 0; u < nNames; ++u)
            if (!isSummed[u] && inRight[u] && !inLeft[u]) rCols.Add(extents[u], stepR[u]);
        MergeAxis(&lRows);
        MergeAxis(&rCols);
        // The base language reads summed sides of several indices through the product's offset
        // tables, as it always has (its faults included).
        if (cx.explicitMode) MergeAxes(&lCols, &rRows);
        const bool plain = lRows.count <= 1 && lCols.count <= 1 && rRows.count <= 1 && rCols.count <= 1;
        const bool matVec = plain && rCols.count == 0;
        std::int64_t m = 1, n = 1, count = 1;
        for (int q = 0; q < lRows.count; ++q) m *= lRows.extent[q];
        for (int q = 0; q < rCols.count; ++q) n *= rCols.extent[q];
        for (int q = 0; q < nBatch; ++q) count *= batchDims[q];
        // The offsets of the batch's operands.
        BlockPtr<std::int64_t> offsets;
        if (cx.pass == Pass::kValues && count > 1) {
            offsets.reset(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * 3 * count)));
            if (!offsets) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        }
        // Everything that can fail comes before the result may be written in place.
        GemmAxesPlan plan;
        if (cx.pass == Pass::kValues && !matVec && !plan.Prepare(lRows, lCols, rRows, rCols))
            return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        // A product over at least one summed position writes every element: no zero fill.
        bool overwrite = !matVec;
        for (int q = 0; q < lCols.count; ++q) overwrite = overwrite && lCols.extent[q] > 0;
        if (MakeResult(cx, &result, res, sink, !matVec && !overwrite) != TCL_OK) return TCL_ERROR;
        if (cx.pass == Pass::kShapes) {
            *left = std::move(result);
            return TCL_OK;
        }
        const std::int64_t k = lCols.count ? lCols.extent[0] : 1;
        double *out = result.Data();
        const double *x = left->Data(), *y = right->Data();
        const std::int64_t zero = 0;
        const std::int64_t *offsetL = &zero, *offsetR = &zero;
        if (offsets) {
            int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
            for (int q = 0; q < nBatch; ++q) hi[q] = batchDims[q] - 1;
            const std::int64_t base[2] = {0, 0};
            const std::int64_t *steps[2] = {batchL, batchR};
            std::int64_t *l0 = offsets.get(), *r0 = l0 + count, *lAt = l0, *rAt = r0;
            ForEachInBox(nBatch, lo, hi, base, steps, [&](const int *, const std::int64_t *at) {
                *lAt++ = at[0];
                *rAt++ = at[1];
            });
            offsetL = l0;
            offsetR = r0;
        }
        if (matVec) {
            const std::int64_t kk = lCols.count ? k : 1, ar = lRows.count ? lRows.step[0] : 0;
            const std::int64_t ac = lCols.count ? lCols.step[0] : 0, bs = rRows.count ? rRows.step[0] : 0;
            // Whole elements to each part: the batches' rows in one range.
            ParallelFor(count * m, std::max<std::int64_t>(1, kMatVecGrain / std::max<std::int64_t>(kk, 1)),
                        [&](std::int64_t begin, std::int64_t end) noexcept {
                            for (std::int64_t e = begin; e < end;) {
                                const std::int64_t p = e / m, i = e % m, rows = std::min(m - i, end - e);
                                MatrixVector(rows, kk, x + offsetL[count > 1 ? p : 0] + i * ar, ar, ac,
                                             y + offsetR[count > 1 ? p : 0], bs, out + e);
                                e += rows;
                            }
                        });
        } else {
            std::int64_t *offsetC = nullptr;
            if (offsets) {
                offsetC = offsets.get() + 2 * count;
                for (std::int64_t p = 0; p < count; ++p) offsetC[p] = p * m * n;
            }
            const GemmBatch batch{count, offsets ? offsetL : nullptr, offsets ? offsetR : nullptr, offsetC, overwrite};
            plan.Run(x, y, out, batch);
            if (plain && count == 1 && overwrite && sink && out == sink->data) {
                // The call the plan made, as GemmAxesPlan makes it for sides of one index each.
                auto &p = cx.product;
                auto step = [](const MatrixAxis &axis) -> std::int64_t { return axis.count ? axis.step[0] : 0; };
                p = {true, x, y, left->Block(), right->Block(), left->Owns(), right->Owns(), m, n, k,
                     {step(lRows), step(lCols), step(rRows), step(rCols)}};
            }
        }
        *left = std::move(result);
        return TCL_OK;
    }
    if (result.Make(interp, res, cx.pass, true) != TCL_OK) return TCL_ERROR;
    if (cx.pass == Pass::kShapes) {
        *left = std::move(result);
        return TCL_OK;
    }
    // Element steps of L, R and the result for one step of each combined name. The last combined
    // name is walked by a plain loop, the others by the odometer.
    std::int64_t stepRes[MAX_TENSOR_ORDER], resStride[MAX_TENSOR_ORDER];
    RowMajorStrides(res.order, res.dims, resStride);
    for (int u = 0, k = 0; u < nNames; ++u) stepRes[u] = isSummed[u] ? 0 : resStride[k++];
    const int inner = nNames > 0 ? nNames - 1 : 0;
    const std::int64_t len = nNames > 0 ? extents[inner] : 1;
    const bool any = nNames > 0;
    const std::int64_t sl = any ? stepL[inner] : 0, sr = any ? stepR[inner] : 0, so = any ? stepRes[inner] : 0;
    const double *x = left->Data();
    const double *y = right->Data();
    double *out = result.Data();
    // Each element of the result gathers its contributions in the odometer's order of the
    // summed names, so the result's elements can be shared among the threads whole.
    int keptDims[MAX_TENSOR_ORDER], sumDims[MAX_TENSOR_ORDER], nKept = 0, nSum = 0;
    std::int64_t keptL[MAX_TENSOR_ORDER], keptR[MAX_TENSOR_ORDER], sumL[MAX_TENSOR_ORDER], sumR[MAX_TENSOR_ORDER];
    std::int64_t terms = 1;
    for (int u = 0; u < nNames; ++u) {
        if (isSummed[u]) {
            sumDims[nSum] = extents[u], sumL[nSum] = stepL[u], sumR[nSum++] = stepR[u];
            terms *= extents[u];
        } else {
            keptDims[nKept] = extents[u], keptL[nKept] = stepL[u], keptR[nKept++] = stepR[u];
        }
    }
    if (nSum > 0 && terms > 0 && PartsFor(ElementCount(res), SumGrain(terms)) > 1) {
        int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
        for (int q = 0; q < nSum; ++q) hi[q] = sumDims[q] - 1;
        const std::int64_t zero[2] = {0, 0};
        const std::int64_t *steps[2] = {sumL, sumR};
        VisitOp(op, [&](auto f) {
            ParallelRuns(nKept, keptDims, SumGrain(terms), [&](const int *idx, std::int64_t from, std::int64_t n,
                                                             std::int64_t e) {
                const std::int64_t lastL = nKept > 0 ? keptL[nKept - 1] : 0, lastR = nKept > 0 ? keptR[nKept - 1] : 0;
                std::int64_t ol = from * lastL, orr = from * lastR;
                for (int q = 0; q + 1 < nKept; ++q) ol += idx[q] * keptL[q], orr += idx[q] * keptR[q];
                for (std::int64_t r = 0; r < n; ++r, ol += lastL, orr += lastR) {
                    double sum = out[e + r];
                    ForEachInBox(nSum, lo, hi, zero, steps, [&](const int *, const std::int64_t *at) {
                        sum += f(x[ol + at[0]], y[orr + at[1]]);
                    });
                    out[e + r] = sum;
                }
            });
        });
        *left = std::move(result);
        return TCL_OK;
    }
    VisitOp(op, [&](auto f) {
        ForEachIndex(inner, extents, [&](const int *idx) {
            std::int64_t ol = 0, orr = 0, oo = 0;
            for (int u = 0; u < inner; ++u) {
                ol += idx[u] * stepL[u];
                orr += idx[u] * stepR[u];
                oo += idx[u] * stepRes[u];
            }
            for (std::int64_t d = 0; d < len; ++d) out[oo + d * so] += f(x[ol + d * sl], y[orr + d * sr]);
        });
    });
    *left = std::move(result);
    return TCL_OK;
}

// ---- Functions and reductions -----------------------------------------------------------------

double MinOf(double x, double y) noexcept { return (x <= y || std::isnan(x)) ? x : y; }
double MaxOf(double x, double y) noexcept { return (x >= y || std::isnan(x)) ? x : y; }

struct TwoOperandFunc {
    const char *name;
    double (*func)(double, double);
};
double PowOf(double x, double y) noexcept { return std::pow(x, y); }
const TwoOperandFunc kTwoOperandFuncs[] = {{"pow", PowOf}, {"min", MinOf}, {"max", MaxOf}, {nullptr, nullptr}};
double AbsOf(double x) noexcept { return std::fabs(x); }

int EvalExpr(Context &cx, ExprNode *expr, const Sink *sink) noexcept;

int CallFunction(Context &cx, FactorNode *factor, const Sink *sink) noexcept {
    const std::size_t nArgs = factor->args.size();
    for (std::size_t a = 0; a < nArgs; ++a)
        if (EvalExpr(cx, factor->args[a].get(), nullptr) != TCL_OK) return TCL_ERROR;
    const char *name = factor->func.c_str();
    auto arity = [&](int wanted) {
        Message msg(cx.interp);
        msg << "Statement " << cx.statement << ": function \"" << name << "\" takes " << wanted
            << (wanted == 1 ? " operand" : " operands") << ", not " << static_cast<int>(nArgs);
        return msg.Fail({"EXPR", "SYNTAX"});
    };
    for (const TwoOperandFunc *f = kTwoOperandFuncs; f->name; ++f) {
        if (factor->func != f->name) continue;
        if (nArgs != 2) return arity(2);
        TensorValue &value = factor->value;
        value = std::move(factor->args[0]->value);
        const int code = CombineWith(cx, &value, &factor->args[1]->value, 0, sink, f->func);
        factor->args[1]->value = TensorValue();
        return code;
    }
    ApplyFuncPtr func = factor->func == "abs" ? AbsOf : LookupApplyFunc(name);
    if (!func) {
        Message msg(cx.interp);
        msg << "Statement " << cx.statement << ": unknown function \"" << name << "\"";
        return msg.Fail({"LOOKUP", "FUNCTION", name});
    }
    if (nArgs != 1) return arity(1);
    factor->value = std::move(factor->args[0]->value);
    return MapValue(cx, &factor->value, sink, [func](double x) noexcept { return func(x); });
}

// kind(names: body): the body's value reduced over the bound names, in the row-major order of
// those names as the body carries them: the sum from +0.0, the mean as that sum over the count,
// the maximum and minimum from the first element on (a NaN is kept, as NumPy keeps it).
int Reduce(Context &cx, FactorNode *factor, const Sink *sink) noexcept {
    if (EvalExpr(cx, factor->expr.get(), nullptr) != TCL_OK) return TCL_ERROR;
    TensorValue &body = factor->expr->value;
    const ValueShape &s = body.shape;
    for (const std::string &name : factor->bound)
        if (s.isScalar || FindName(s.names, s.order, name) < 0)
            return IndexMessage(cx.interp, cx.statement, name,
                                "the reduction's index does not occur in its operand", {"EXPR", "NAMES"});
    ValueShape kept;
    kept.isScalar = false;
    std::int64_t keptStep[MAX_TENSOR_ORDER], redStep[MAX_TENSOR_ORDER];
    int redDims[MAX_TENSOR_ORDER], nRed = 0;
    std::int64_t count = 1;
    for (int a = 0; a < s.order; ++a) {
        if (HasName(factor->bound, *s.names[a])) {
            redDims[nRed] = s.dims[a];
            redStep[nRed++] = body.step[a];
            count *= s.dims[a];
        } else {
            keptStep[kept.order] = body.step[a];
            kept.dims[kept.order] = s.dims[a];
            kept.names[kept.order++] = s.names[a];
        }
    }
    TensorValue &value = factor->value;
    if (MakeResult(cx, &value, kept, sink, false) != TCL_OK) return TCL_ERROR;
    if (cx.pass == Pass::kValues) {
        const double *src = body.Data();
        double *out = value.Data();
        int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
        for (int k = 0; k < nRed; ++k) hi[k] = redDims[k] - 1;
        const std::int64_t zero[1] = {0};
        const std::int64_t *steps[1] = {redStep};
        const ReduceKind kind = factor->reduce;
        std::int64_t e = 0;
        ForEachIndex(kept.order, kept.dims, [&](const int *idx) {
            std::int64_t base = 0;
            for (int a = 0; a < kept.order; ++a) base += idx[a] * keptStep[a];
            double acc = 0.0;
            bool first = true;
            ForEachInBox(nRed, lo, hi, zero, steps, [&](const int *, const std::int64_t *at) {
                const double v = src[base + at[0]];
                if (kind == ReduceKind::kSum || kind == ReduceKind::kMean) acc += v;
                else if (first) acc = v;
                else if (kind == ReduceKind::kMax) acc = MaxOf(acc, v);
                else acc = MinOf(acc, v);
                first = false;
            });
            out[e++] = kind == ReduceKind::kMean ? acc / static_cast<double>(count) : acc;
        });
    }
    factor->expr->value = TensorValue();
    if (value.shape.order == 0) value.SetScalar(value.Data() ? value.Data()[0] : 0.0);
    return TCL_OK;
}

// ---- Evaluation -------------------------------------------------------------------------------

int EvalFactor(Context &cx, FactorNode *factor, const Sink *sink) noexcept {
    TensorValue &value = factor->value;
    switch (factor->kind) {
    case FactorKind::kNumber:
        value.SetScalar(factor->number);
        return TCL_OK;
    case FactorKind::kNegate:
        if (EvalFactor(cx, factor->inner.get(), nullptr) != TCL_OK) return TCL_ERROR;
        value = std::move(factor->inner->value);
        return Negate(cx, &value, sink);
    case FactorKind::kParen:
        if (EvalExpr(cx, factor->expr.get(), sink) != TCL_OK) return TCL_ERROR;
        value = std::move(factor->expr->value);
        return TCL_OK;
    case FactorKind::kSection:
        if (ReadSection(cx, factor->section.get(), &value) != TCL_OK) return TCL_ERROR;
        return SumOver(cx, &value, factor->sumNames, sink);
    case FactorKind::kCall:
        return CallFunction(cx, factor, sink);
    case FactorKind::kReduce:
        return Reduce(cx, factor, sink);
    case FactorKind::kUnset:
        break;
    }
    return Fail(cx.interp, "INTERNAL ERROR: unknown factor type in EvalTensorFactor", {"EXPR", "SYNTAX"});
}

bool Carries(const TensorValue &v, const std::string &name) noexcept {
    return !v.shape.isScalar && FindName(v.shape.names, v.shape.order, name) >= 0;
}

// Chains longer than this are multiplied in pairs from the left: choosing pairs costs the cube of
// the length.
constexpr std::size_t kMaxGreedyOperands = 32;

// True when one of the n operands other than a and b carries the name.
bool CarriedElsewhere(TensorValue *const *operands, std::size_t n, const std::string &name, const TensorValue *a,
                      const TensorValue *b) noexcept {
    for (std::size_t o = 0; o < n; ++o)
        if (operands[o] != a && operands[o] != b && Carries(*operands[o], name)) return true;
    return false;
}

// The elements of the product of operands a and b, summed over the names of `sum` that no other
// operand carries, and its work (the product of the extents of all their names).
void PairCost(TensorValue *const *operands, std::size_t n, std::size_t a, std::size_t b,
              const std::vector<std::string> &sum, std::int64_t *size, std::int64_t *work) noexcept {
    double sz = 1, wk = 1;
    const TensorValue *x = operands[a], *y = operands[b];
    auto visit = [&](const ValueShape &s, const ValueShape *skip) {
        for (int k = 0; k < s.order; ++k) {
            const std::string &name = *s.names[k];
            if (skip && FindName(skip->names, skip->order, name) >= 0) continue;
            wk *= s.dims[k];
            if (!(HasName(sum, name) && !CarriedElsewhere(operands, n, name, x, y))) sz *= s.dims[k];
        }
    };
    visit(x->shape, nullptr);
    visit(y->shape, &x->shape);
    const double cap = 9.0e18;
    *size = static_cast<std::int64_t>(std::min(sz, cap));
    *work = static_cast<std::int64_t>(std::min(wk, cap));
}

// Explicit mode, a product of factors only: the names of `sum` that one operand alone carries
// are summed first, then the pair whose product has the fewest elements (then the least work,
// then the leftmost) is multiplied, until one value is left; numbers multiply the result last,
// in written order.
int GreedyProduct(Context &cx, TermNode *term, const Sink *sink) noexcept {
    const std::size_t nFactors = term->factors.size();
    BlockPtr<TensorValue *> block(static_cast<TensorValue **>(AllocBlock(nFactors * sizeof(TensorValue *))));
    if (!block) return Fail(cx.interp, "couldn't allocate memory for tensor", {"MEMORY"});
    TensorValue **operands = block.get();
    std::size_t n = 0;
    double scalar = 1.0;
    bool anyScalar = false;
    for (auto &factor : term->factors) {
        if (factor->value.shape.isScalar) {
            scalar = anyScalar ? scalar * factor->value.scalar : factor->value.scalar;
            anyScalar = true;
        } else {
            operands[n++] = &factor->value;
        }
    }
    const std::vector<std::string> &sum = term->sumNames;
    // Sums of names one operand alone carries.
    for (std::size_t o = 0; o < n; ++o) {
        TensorValue *v = operands[o];
        bool alone[MAX_TENSOR_ORDER], any = false;
        for (int k = 0; k < v->shape.order; ++k) {
            alone[k] = HasName(sum, *v->shape.names[k]) && !CarriedElsewhere(operands, n, *v->shape.names[k], v, nullptr);
            any = any || alone[k];
        }
        const bool last = n == 1 && !anyScalar;
        if (any && SumOverIndices(cx, v, alone, last ? sink : nullptr) != TCL_OK) return TCL_ERROR;
    }
    while (n > 1) {
        std::size_t bestA = 0, bestB = 1;
        std::int64_t bestSize = -1, bestWork = 0;
        for (std::size_t a = 0; a < n && n <= kMaxGreedyOperands; ++a)
            for (std::size_t b = a + 1; b < n; ++b) {
                std::int64_t size, work;
                PairCost(operands, n, a, b, sum, &size, &work);
                if (bestSize < 0 || size < bestSize || (size == bestSize && work < bestWork)) {
                    bestA = a, bestB = b, bestSize = size, bestWork = work;
                }
            }
        TensorValue *a = operands[bestA], *b = operands[bestB];
        const bool last = n == 2 && !anyScalar;
        const int code = ProductValues(cx, a, b, '*', last ? sink : nullptr, [&](const std::string &name, bool shared) {
            return shared && HasName(sum, name) && !CarriedElsewhere(operands, n, name, a, b);
        });
        if (code != TCL_OK) return TCL_ERROR;
        *b = TensorValue();
        for (std::size_t o = bestB; o + 1 < n; ++o) operands[o] = operands[o + 1];
        --n;
    }
    TensorValue &value = term->value;
    if (n == 0) {
        value.SetScalar(scalar);
        return TCL_OK;
    }
    value = std::move(*operands[0]);
    if (!anyScalar) return TCL_OK;
    TensorValue s;
    s.SetScalar(scalar);
    return CombineValues(cx, &value, &s, '*', sink);
}

int EvalTerm(Context &cx, TermNode *term, const Sink *sink) noexcept {
    const std::size_t n = term->factors.size();
    const bool allProducts = std::all_of(term->ops.begin(), term->ops.end(), [](char op) { return op == '*'; });
    const bool sumAfter = cx.explicitMode && !term->sumNames.empty();
    for (std::size_t f = 0; f < n; ++f) {
        const Sink *own = n == 1 && !sumAfter ? sink : nullptr;
        if (EvalFactor(cx, term->factors[f].get(), own) != TCL_OK) return TCL_ERROR;
    }
    if (cx.explicitMode && n > 1 && allProducts) return GreedyProduct(cx, term, sink);
    for (std::size_t f = 0; f < n; ++f) {
        FactorNode *factor = term->factors[f].get();
        if (f == 0) {
            term->value = std::move(factor->value);
            continue;
        }
        const char op = term->ops[f - 1];
        const Sink *own = f + 1 == n && !sumAfter ? sink : nullptr;
        TensorValue *left = &term->value, *right = &factor->value;
        int code;
        if (left->shape.isScalar || right->shape.isScalar) {
            code = CombineValues(cx, left, right, op, own);
        } else if (!cx.explicitMode) {
            code = ProductValues(cx, left, right, op, own, [](const std::string &, bool shared) { return shared; });
        } else {
            // Left to right: a name of the sum goes once no later factor carries it.
            code = ProductValues(cx, left, right, op, own, [&](const std::string &name, bool) {
                if (!HasName(term->sumNames, name)) return false;
                for (std::size_t g = f + 1; g < n; ++g)
                    if (Carries(term->factors[g]->value, name)) return false;
                return true;
            });
        }
        if (code != TCL_OK) return TCL_ERROR;
        factor->value = TensorValue();
    }
    if (sumAfter) return SumOver(cx, &term->value, term->sumNames, sink);
    return TCL_OK;
}

int EvalExpr(Context &cx, ExprNode *expr, const Sink *sink) noexcept {
    const std::size_t n = expr->terms.size();
    const bool sumAfter = cx.explicitMode && !expr->sumNames.empty();
    for (std::size_t k = 0; k < n; ++k) {
        TermNode *term = expr->terms[k].get();
        if (EvalTerm(cx, term, n == 1 && !sumAfter ? sink : nullptr) != TCL_OK) return TCL_ERROR;
        if (k == 0) {
            expr->value = std::move(term->value);
        } else {
            const Sink *own = k + 1 == n && !sumAfter ? sink : nullptr;
            if (CombineValues(cx, &expr->value, &term->value, expr->ops[k - 1], own) != TCL_OK) return TCL_ERROR;
            term->value = TensorValue();
        }
    }
    if (sumAfter) return SumOver(cx, &expr->value, expr->sumNames, sink);
    return TCL_OK;
}

// ---- Assignment -------------------------------------------------------------------------------

// The shape of the target by its distinct names (a name written twice on an explicit target is
// its diagonal, and its sets must produce as many indices).
int TargetShape(Context &cx, const SectionNode *target, ValueShape *shape) noexcept {
    const ValueShape all = SectionShape(target);
    shape->isScalar = false;
    shape->order = 0;
    for (int k = 0; k < all.order; ++k) {
        const int first = FindName(shape->names, shape->order, *all.names[k]);
        if (first < 0) {
            shape->dims[shape->order] = all.dims[k];
            shape->names[shape->order++] = all.names[k];
        } else if (shape->dims[first] != all.dims[k]) {
            return IndexMessage(cx.interp, cx.statement, *all.names[k], "its diagonal has two different extents",
                                {"SHAPE", "MISMATCH"});
        }
    }
    return TCL_OK;
}

// The checks of the target against the value's shape, after those of the value: the tensor, its
// order, its sets, and for a tensor value the match by name.
int CheckTarget(Context &cx, SectionNode *target, const ValueShape &value) noexcept {
    Tcl_Interp *interp = cx.interp;
    const TensorRec *t = target->tensor;
    if (target->nIndices != t->order) {
        Message msg(interp);
        msg << "Number of indices (=" << target->nIndices << ") does not match tensor order (=" << t->order << ")";
        return msg.Fail({"SHAPE", "ORDER"});
    }
    const int early = FirstSetBeforeStart(target, t);
    if (early >= 0) return BeforeStartMessage(cx, target, early);
    const int bad = FirstSetOutOfRange(target, t);
    if (bad >= 0) {
        Message msg(interp);
        msg << "Index " << bad + 1 << " has an out-of-range index";
        return msg.Fail({"INDEX", "RANGE"});
    }
    const ValueShape shape = SectionShape(target);
    if (value.isScalar || HasOversizedSet(shape)) {
        // The walk counts the indices of a set in an int.
        return HasOversizedSet(shape) ? CountFailure(interp, CountStatus::kTooMany) : TCL_OK;
    }
    if (cx.explicitMode) {
        ValueShape names;
        if (TargetShape(cx, target, &names) != TCL_OK) return TCL_ERROR;
        for (int b = 0; b < value.order; ++b) {
            const int a = FindName(names.names, names.order, *value.names[b]);
            if (a < 0)
                return IndexMessage(cx.interp, cx.statement, *value.names[b], "the value carries it, the target does not",
                                    {"EXPR", "NAMES"});
            if (names.dims[a] != value.dims[b])
                return IndexMessage(cx.interp, cx.statement, *value.names[b],
                                    "the value and the target have different extents", {"SHAPE", "MISMATCH"});
        }
        return TCL_OK;
    }
    int position[MAX_TENSOR_ORDER], at = 0;
    switch (MatchNames(shape, value, position, &at)) {
    case MatchFault::kNone: break;
    case MatchFault::kOrder: return Fail(interp, "Tensors are different order", {"EXPR", "NAMES"});
    case MatchFault::kUnmatched: return Fail(interp, "Unmatched tensor index name!!!", {"EXPR", "NAMES"});
    case MatchFault::kExtent: return Fail(interp, "Range extents don't match", {"SHAPE", "MISMATCH"});
    }
    for (int k = 1; k < shape.order; ++k)
        if (FindName(shape.names, k, *shape.names[k]) >= 0)
            return NameMessage(interp, "Duplicate index name \"", *shape.names[k], "\"", {"EXPR", "NAMES"});
    return TCL_OK;
}

// Writes the statement's value into its checked target.
int Assign(Context &cx, ExprStatement *statement, const Sink &sink) noexcept {
    SectionNode *target = statement->target.get();
    TensorValue &value = statement->expr->value;
    TensorRec *t = target->tensor;
    const char op = statement->op;
    const double *y = &value.scalar;
    std::int64_t step[MAX_TENSOR_ORDER] = {};
    if (value.shape.isScalar) {
        if (op == '/' && value.scalar == 0.0) return TCL_OK;
    } else {
        if (sink.data && value.Data() == sink.data) return TCL_OK;   // written in place
        // A value that still reads the target's own block is copied before the target changes.
        if (value.Borrows(t->data) && value.Materialize(cx.interp) != TCL_OK) return TCL_ERROR;
        ValueShape names;
        if (TargetShape(cx, target, &names) != TCL_OK) return TCL_ERROR;
        for (int k = 0; k < names.order; ++k) {
            const int b = FindName(value.shape.names, value.shape.order, *names.names[k]);
            step[k] = b >= 0 ? value.step[b] : 0;
        }
        y = value.Data();
        if (!t->data || !y) return TCL_OK;
    }
    SectionWalk walk;
    if (!MakeWalk(target, cx.explicitMode, &walk)) return Fail(cx.interp, "couldn't allocate memory for tensor", {"MEMORY"});
    VisitElemType(t->type, [&](auto tag) { RunAssign<typename decltype(tag)::type>(t, walk, op, y, step); });
    return TCL_OK;
}

// ---- Checks passed before ---------------------------------------------------------------------

void Note(const TensorRec *t, bool isTarget, CheckedTensor *seen) noexcept {
    seen->type = t->type;
    seen->order = t->order;
    std::copy(t->dims, t->dims + t->order, seen->dims);
    seen->hasData = t->data != nullptr;
    seen->isTarget = isTarget;
}

bool Alike(const TensorRec *t, bool isTarget, const CheckedTensor &seen) noexcept {
    return t->type == seen.type && t->order == seen.order && std::equal(t->dims, t->dims + t->order, seen.dims) &&
           (t->data != nullptr) == seen.hasData && isTarget == seen.isTarget;
}

// Keeps what the checks just passed saw, the sections' tensors and the target's.
void NoteChecked(ExprStatement *statement, const TensorRec *target) noexcept {
    std::vector<CheckedTensor> &seen = statement->seen;
    const std::size_t n = statement->sections.size();
    statement->checked = false;
    if (seen.size() != n + 1) return;
    for (std::size_t s = 0; s < n; ++s) {
        const TensorRec *t = statement->sections[s]->tensor;
        if (!t) return;
        Note(t, t == target, &seen[s]);
    }
    Note(target, true, &seen[n]);
    statement->checked = true;
}

// True when the tensors the statement names now are alike, in everything its checks look at, to
// those of the last run that passed them: the checks would pass again. Each section is given its
// tensor, as the shapes pass would have; *readsTarget tells whether one of them is the target.
bool SameAsChecked(Tcl_Interp *interp, ExprStatement *statement, const TensorRec *target, bool *readsTarget) noexcept {
    if (!statement->checked || !target) return false;
    const std::vector<CheckedTensor> &seen = statement->seen;
    const std::size_t n = statement->sections.size();
    if (!Alike(target, true, seen[n])) return false;
    bool reads = false;
    for (std::size_t s = 0; s < n; ++s) {
        SectionNode *section = statement->sections[s];
        section->tensor = FindTensor(interp, section);
        if (!section->tensor) return false;
        const bool isTarget = section->tensor == target;
        if (!Alike(section->tensor, isTarget, seen[s])) return false;
        reads = reads || isTarget;
    }
    *readsTarget = reads;
    return true;
}

// Keeps the product of a statement whose whole work was that one call into its target (a term of
// two sections, both read in place, the product written straight into the target's block).
void NoteDirect(ExprStatement *statement, const Context &cx, const Sink &sink) noexcept {
    DirectProduct &direct = statement->direct;
    const auto &p = cx.product;
    const ExprNode *expr = statement->expr.get();
    if (!p.made || !sink.data || expr->value.Data() != sink.data || statement->sections.size() != 2 ||
        expr->terms.size() != 1 || expr->terms[0]->factors.size() != 2 || p.xOwned || p.yOwned)
        return;
    for (const auto &factor : expr->terms[0]->factors)
        if (factor->kind != FactorKind::kSection) return;
    auto find = [&](const char *block, std::size_t *at) {
        for (std::size_t s = 0; s < 2; ++s)
            if (block && statement->sections[s]->tensor->data == block) return *at = s, true;
        return false;
    };
    if (!find(p.xBlock, &direct.left) || !find(p.yBlock, &direct.right)) return;
    direct.leftAt = p.x - reinterpret_cast<const double *>(statement->sections[direct.left]->tensor->data);
    direct.rightAt = p.y - reinterpret_cast<const double *>(statement->sections[direct.right]->tensor->data);
    direct.m = p.m, direct.n = p.n, direct.k = p.k;
    std::copy(p.steps, p.steps + 4, direct.steps);
    direct.valid = true;
}

// The kept product over the tensors found now (alike to those it was found with).
void RunDirect(const ExprStatement *statement, TensorRec *target) noexcept {
    const DirectProduct &d = statement->direct;
    const double *x = reinterpret_cast<const double *>(statement->sections[d.left]->tensor->data) + d.leftAt;
    const double *y = reinterpret_cast<const double *>(statement->sections[d.right]->tensor->data) + d.rightAt;
    const GemmBatch batch{1, nullptr, nullptr, nullptr, true};
    GemmAccumulate(d.m, d.n, d.k, x, d.steps[0], d.steps[1], y, d.steps[2], d.steps[3],
                   reinterpret_cast<double *>(target->data), d.n, batch);
}

}  // namespace

// Runs one statement. Every check looks at names and extents alone, so the shapes pass makes them
// all, in the order of the evaluation, before any temporary is taken: a statement that must fail
// fails at once, without the memory or the time its temporaries would take. A statement run again
// over tensors alike to those whose checks it passed last (a loop, mostly) skips them.
int RunStatement(Tcl_Interp *interp, ExprStatement *statement) noexcept {
    ExprNode *expr = statement->expr.get();
    SectionNode *target = statement->target.get();
    Context cx{interp, Pass::kShapes, statement->explicitMode, statement->number, nullptr, false, {}};
    // The target is looked up first only to see whether the expression reads it; a missing target
    // is reported after the expression's own checks, as it always was.
    cx.target = FindTensor(interp, target);
    if (SameAsChecked(interp, statement, cx.target, &cx.readsTarget)) {
        target->tensor = const_cast<TensorRec *>(cx.target);
        if (statement->direct.valid) {
            RunDirect(statement, target->tensor);
            return TCL_OK;
        }
    } else {
        statement->checked = false;
        statement->direct.valid = false;
        if (EvalExpr(cx, expr, nullptr) != TCL_OK) return TCL_ERROR;
        // A script cannot run between the two: the tensor found first is still the one.
        target->tensor = const_cast<TensorRec *>(cx.target);
        if (!target->tensor && !LookupSection(interp, target)) return TCL_ERROR;
        if (CheckTarget(cx, target, expr->value.shape) != TCL_OK) return TCL_ERROR;
        NoteChecked(statement, target->tensor);
    }
    Sink sink;
    const TensorRec *t = target->tensor;
    if (statement->op == '=' && t->type == ELEM_DOUBLE && t->data && !cx.readsTarget && cx.target == t &&
        CoversWholeTensor(target, t)) {
        const ValueShape shape = SectionShape(target);
        bool distinct = true;
        for (int k = 1; k < shape.order; ++k) distinct = distinct && FindName(shape.names, k, *shape.names[k]) < 0;
        if (distinct && shape.order > 0) {
            sink.data = reinterpret_cast<double *>(target->tensor->data);
            sink.shape = shape;
        }
    }
    cx.pass = Pass::kValues;
    if (EvalExpr(cx, expr, sink.data ? &sink : nullptr) != TCL_OK) return TCL_ERROR;
    if (statement->checked) NoteDirect(statement, cx, sink);
    return Assign(cx, statement, sink);
}

// Releases the values a run left in the tree and forgets the tensors it found, so that a kept
// program holds neither blocks nor pointers to tensors.
void ClearValues(SectionNode *section) noexcept {
    if (section) section->tensor = nullptr;
}
namespace {
void ClearValues(FactorNode *factor) noexcept {
    if (!factor) return;
    factor->value = TensorValue();
    ClearValues(factor->section.get());
    ClearValues(factor->inner.get());
    ClearValues(factor->expr.get());
    for (auto &arg : factor->args) ClearValues(arg.get());
}
}  // namespace
void ClearValues(ExprNode *expr) noexcept {
    if (!expr) return;
    expr->value = TensorValue();
    for (auto &term : expr->terms) {
        if (!term) continue;
        term->value = TensorValue();
        for (auto &factor : term->factors) ClearValues(factor.get());
    }
}

}  // namespace nalvex::expr
