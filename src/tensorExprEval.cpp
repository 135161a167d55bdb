// The evaluation half of nalvex::expr. Each statement is evaluated twice over the same tree:
// first over names and extents alone, which makes every check and weighs every temporary against
// the limits, then over the elements, where nothing but memory can fail. Every section read is
// copied into a double temporary labelled with its index names; names repeated in a section are
// summed, names shared by a product are summed over, and sums match their operands by name.

#include "tensorExprInt.hpp"
#include "tensorOpsWalk.hpp"

namespace nalvex::expr {
namespace {

// ---- Element arithmetic -----------------------------------------------------------------------

inline double Divide(double x, double y) noexcept { return y == 0.0 ? x : x / y; }

// The element-wise combination of two doubles by an operator character.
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

int NameMessage(Tcl_Interp *interp, const char *before, const std::string &name, const char *after,
                const ErrorCode &code) noexcept {
    Message msg(interp);
    msg << before << name.c_str() << after;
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

// ---- Sections ---------------------------------------------------------------------------------

// The tensor a section names, kept in the section for the values pass; nullptr, with the message,
// when there is none.
TensorRec *LookupSection(Tcl_Interp *interp, SectionNode *section) noexcept {
    section->tensor = Nalvex_Lookup(interp, section->name.c_str());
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

// The element offsets in its tensor of the indices one set produces, in order: a progression for
// a set of one range, a table for a set of several.
struct SetOffsets {
    std::int64_t count, first, step;
    std::int64_t *table;                   // a block of the walk's; nullptr for a progression

    std::int64_t At(std::int64_t d) const noexcept { return table ? table[d] : first + d * step; }
    // True when the offsets are consecutive elements.
    bool IsRun() const noexcept {
        if (!table) return count == 1 || step == 1;
        for (std::int64_t d = 1; d < count; ++d)
            if (table[d] != table[0] + d) return false;
        return true;
    }
    // Calls visit(d, offset) for each index of the set, in order.
    template <class Fn> void ForEach(Fn &&visit) const noexcept {
        if (table) {
            for (std::int64_t d = 0; d < count; ++d) visit(d, table[d]);
        } else {
            for (std::int64_t d = 0; d < count; ++d) visit(d, first + d * step);
        }
    }
};

// A section's elements as the odometer over its sets sees them: sets[0..order-1], with their
// counts. An order-0 section is walked as one set of one index.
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

// Lays out the walk of a section whose sets fit its tensor (shape from SectionShape, without
// oversized sets). False when the memory for a table cannot be had.
bool MakeWalk(const SectionNode *section, const ValueShape &shape, SectionWalk *walk) noexcept {
    const TensorRec *t = section->tensor;
    if (section->nIndices == 0) {
        walk->counts[0] = 1;
        walk->sets[0] = {1, 0, 0, nullptr};
        walk->order = 1;
        return true;
    }
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    for (int k = 0; k < section->nIndices; ++k) {
        const std::vector<IndexRange> &ranges = section->sets[k].ranges;
        const int last = t->dims[k] - 1;
        SetOffsets &set = walk->sets[k];
        set = {shape.dims[k], 0, 0, nullptr};
        walk->counts[k] = shape.dims[k];
        walk->order = k + 1;
        if (ranges.size() == 1) {
            const IndexRange r = ResolveEnd(ranges[0], last);
            set.first = r.lo * stride[k];
            set.step = r.step * stride[k];
            continue;
        }
        const std::size_t bytes = static_cast<std::size_t>(set.count) * sizeof(std::int64_t);
        set.table = static_cast<std::int64_t *>(AllocBlock(bytes));
        if (!set.table) return false;
        std::int64_t *out = set.table;
        for (const IndexRange &written : ranges) {
            const IndexRange r = ResolveEnd(written, last);
            const std::int64_t n = RangeCount(r);
            for (std::int64_t d = 0; d < n; ++d) *out++ = (r.lo + d * r.step) * stride[k];
        }
    }
    return true;
}

// Calls visit(d, at) once for each run along the last set of the walk: d holds the dense counters
// of the other sets (row-major) and at the element offset of their indices.
template <class Fn> void ForEachRun(const SectionWalk &walk, Fn &&visit) noexcept {
    const int outer = walk.order - 1;
    ForEachIndex(outer, walk.counts, [&](const int *d) {
        std::int64_t at = 0;
        for (int k = 0; k < outer; ++k) at += walk.sets[k].At(d[k]);
        visit(d, at);
    });
}

template <class T> void ReadSectionKernel(const TensorRec *t, const SectionWalk &walk, double *out) noexcept {
    const T *data = reinterpret_cast<const T *>(t->data);
    const SetOffsets &last = walk.sets[walk.order - 1];
    const bool run = last.IsRun();
    const std::int64_t len = last.count;
    ForEachRun(walk, [&](const int *, std::int64_t at) {
        if (run) {
            const T *row = data + at + last.At(0);
            for (std::int64_t i = 0; i < len; ++i) out[i] = ElemTraits<T>::Load(row[i]);
        } else {
            last.ForEach([&](std::int64_t i, std::int64_t off) { out[i] = ElemTraits<T>::Load(data[at + off]); });
        }
        out += len;
    });
}

// Applies the operator to every element of the target section. The right-hand side is a scalar
// (step all 0 and y pointing at it) or the value's block, whose element for the dense counters d
// is y[sum of d[k] * step[k]]. The last index is walked by a plain loop.
template <class T>
void AssignKernel(TensorRec *t, const SectionWalk &walk, char op, const double *y,
                  const std::int64_t *step) noexcept {
    T *data = reinterpret_cast<T *>(t->data);
    auto apply = [op](T &x, double v) noexcept {
        x = op == '=' ? ElemTraits<T>::Store(v) : ElemTraits<T>::Store(Combine(op, ElemTraits<T>::Load(x), v));
    };
    const int outer = walk.order - 1;
    const SetOffsets &last = walk.sets[outer];
    const bool run = last.IsRun();
    const std::int64_t len = last.count, yStep = step[outer];
    ForEachRun(walk, [&](const int *d, std::int64_t at) {
        std::int64_t from = 0;
        for (int k = 0; k < outer; ++k) from += d[k] * step[k];
        const double *v = y + from;
        if (run) {
            T *x = data + at + last.At(0);
            for (std::int64_t i = 0; i < len; ++i) apply(x[i], v[i * yStep]);
        } else {
            last.ForEach([&](std::int64_t i, std::int64_t offset) { apply(data[at + offset], v[i * yStep]); });
        }
    });
}

// ---- Values -----------------------------------------------------------------------------------

// Sums over the first pair of equal names until every name is distinct. Each sum adds the
// diagonal in increasing index order.
int SelfContract(Tcl_Interp *interp, TensorValue *value, Pass pass) noexcept {
    for (;;) {
        const ValueShape &s = value->shape;
        int i = 0, j = -1;
        for (; i < s.order; ++i)
            if ((j = FindName(s.names, s.order, *s.names[i], i + 1)) >= 0) break;
        if (j < 0) return TCL_OK;
        if (s.dims[i] != s.dims[j]) return Fail(interp, "Contraction dimensions don't match", kShapeMismatch);
        ValueShape kept;
        kept.isScalar = false;
        std::int64_t stride[MAX_TENSOR_ORDER], keptStride[MAX_TENSOR_ORDER];
        RowMajorStrides(s.order, s.dims, stride);
        for (int a = 0; a < s.order; ++a) {
            if (a == i || a == j) continue;
            keptStride[kept.order] = stride[a];
            kept.dims[kept.order] = s.dims[a];
            kept.names[kept.order++] = s.names[a];
        }
        TensorValue contracted;
        if (contracted.Make(interp, kept, pass, false) != TCL_OK) return TCL_ERROR;
        if (pass == Pass::kValues) {
            const double *src = value->Data();
            double *out = contracted.Data();
            const std::int64_t len = s.dims[i], diagonal = stride[i] + stride[j];
            std::int64_t e = 0;
            ForEachIndex(kept.order, kept.dims, [&](const int *idx) {
                std::int64_t base = 0;
                for (int a = 0; a < kept.order; ++a) base += idx[a] * keptStride[a];
                double sum = 0.0;
                for (std::int64_t d = 0; d < len; ++d) sum += src[base + d * diagonal];
                out[e++] = sum;
            });
        }
        *value = std::move(contracted);
    }
}

// A section read: the selected elements, densely, as a double temporary named by the section's
// index names, self-contracted; a scalar when no index is left. The shapes pass makes the checks
// and finds the tensor; the values pass reads it.
int ReadSection(Tcl_Interp *interp, SectionNode *section, TensorValue *value, Pass pass) noexcept {
    if (pass == Pass::kShapes) {
        const TensorRec *t = LookupSection(interp, section);
        if (!t) return TCL_ERROR;
        if (t->order != section->nIndices) {
            Message msg(interp);
            msg << "Order of tensor \"" << section->name.c_str() << "\" (= " << t->order
                << "doesn't match number of indices (= " << section->nIndices << ")";
            return msg.Fail(kShapeOrder);
        }
        const int bad = FirstSetOutOfRange(section, t);
        if (bad >= 0) {
            Message msg(interp);
            const int last = t->dims[bad] - 1;
            msg << "Index out of range (max = " << static_cast<long long>(SetMaxIndex(section->sets[bad], last))
                << ", max allowed =" << last << ")";
            return msg.Fail(kIndexRange);
        }
    }
    const TensorRec *t = section->tensor;
    const ValueShape shape = SectionShape(section);
    if (HasOversizedSet(shape)) return CountFailure(interp, CountStatus::kTooMany);
    if (t->type == ELEM_DOUBLE && CoversWholeTensor(section, t)) {
        // The temporary would be the tensor's block itself: borrow it.
        value->Borrow(shape, pass == Pass::kValues ? t->data : nullptr);
    } else {
        if (value->Make(interp, shape, pass, false) != TCL_OK) return TCL_ERROR;
        if (pass == Pass::kValues) {
            SectionWalk walk;
            if (!MakeWalk(section, shape, &walk)) return Fail(interp, "couldn't allocate memory for tensor", kNoMemory);
            VisitElemType(t->type, [&](auto tag) {
                ReadSectionKernel<typename decltype(tag)::type>(t, walk, value->Data());
            });
        }
    }
    if (SelfContract(interp, value, pass) != TCL_OK) return TCL_ERROR;
    if (value->shape.order == 0) value->SetScalar(value->Data() ? value->Data()[0] : 0.0);
    return TCL_OK;
}

// The value negated: every element of a tensor value, which takes a block of its own first.
int Negate(Tcl_Interp *interp, TensorValue *value, Pass pass) noexcept {
    if (value->shape.isScalar) {
        value->scalar = -value->scalar;
        return TCL_OK;
    }
    if (pass == Pass::kShapes) return TCL_OK;
    if (value->Materialize(interp) != TCL_OK) return TCL_ERROR;
    double *x = value->Data();
    const std::int64_t n = ElementCount(value->shape);
    for (std::int64_t e = 0; e < n; ++e) x[e] = -x[e];
    return TCL_OK;
}

// Left becomes left op right, for + - * /: a scalar combines with every element, and two tensor
// values are matched by index name.
int CombineValues(Tcl_Interp *interp, TensorValue *left, const TensorValue *right, char op, Pass pass) noexcept {
    if (left->shape.isScalar && right->shape.isScalar) {
        left->scalar = Combine(op, left->scalar, right->scalar);
        return TCL_OK;
    }
    if (right->shape.isScalar) {
        if (pass == Pass::kShapes || (op == '/' && right->scalar == 0.0)) return TCL_OK;
        if (left->Materialize(interp) != TCL_OK) return TCL_ERROR;
        double *x = left->Data();
        const std::int64_t n = ElementCount(left->shape);
        const double y = right->scalar;
        for (std::int64_t e = 0; e < n; ++e) x[e] = Combine(op, x[e], y);
        return TCL_OK;
    }
    if (left->shape.isScalar) {
        const double s = left->scalar;
        if (left->Make(interp, right->shape, pass, false) != TCL_OK) return TCL_ERROR;
        if (pass == Pass::kValues) {
            double *x = left->Data();
            const std::int64_t n = ElementCount(left->shape);
            for (std::int64_t e = 0; e < n; ++e) x[e] = s;
        }
    }
    const ValueShape &l = left->shape, &r = right->shape;
    int position[MAX_TENSOR_ORDER], at = 0;
    switch (MatchNames(l, r, position, &at)) {
    case MatchFault::kNone: break;
    case MatchFault::kOrder: return Fail(interp, "Tensor orders don't match", kNameError);
    case MatchFault::kUnmatched: return NameMessage(interp, "Index \"", *l.names[at], "\" has no match.", kNameError);
    case MatchFault::kExtent:
        return NameMessage(interp, "Dimension mismatch for index \"", *l.names[at], "\"", kShapeMismatch);
    }
    if (pass == Pass::kShapes) return TCL_OK;
    if (left->Materialize(interp) != TCL_OK) return TCL_ERROR;
    std::int64_t rStride[MAX_TENSOR_ORDER], matched[MAX_TENSOR_ORDER];
    RowMajorStrides(r.order, r.dims, rStride);
    for (int a = 0; a < l.order; ++a) matched[a] = rStride[position[a]];
    double *x = left->Data();
    const double *y = right->Data();
    std::int64_t e = 0;
    ForEachIndex(l.order, l.dims, [&](const int *idx) {
        std::int64_t from = 0;
        for (int a = 0; a < l.order; ++a) from += idx[a] * matched[a];
        x[e] = Combine(op, x[e], y[from]);
        ++e;
    });
    return TCL_OK;
}

// How a product (or quotient) of two tensor values combines their names: the combined names are
// the first operand's, then the second's new ones; those both carry are summed over.
struct ProductPlan {
    int nNames = 0;
    NameRef names[MAX_TENSOR_ORDER];
    int extents[MAX_TENSOR_ORDER];
    bool shared[MAX_TENSOR_ORDER] = {};
    int rPosition[MAX_TENSOR_ORDER];       // position among the combined names of R's index b
    ValueShape result;                     // the names not shared, in combined order
};

int PlanProduct(Tcl_Interp *interp, const ValueShape &l, const ValueShape &r, ProductPlan *plan) noexcept {
    plan->nNames = l.order;
    std::copy(l.names, l.names + l.order, plan->names);
    std::copy(l.dims, l.dims + l.order, plan->extents);
    for (int b = 0; b < r.order; ++b) {
        int u = FindName(plan->names, plan->nNames, *r.names[b]);
        if (u >= 0) {
            if (plan->extents[u] != r.dims[b]) return Fail(interp, "Dimension mismatch", kShapeMismatch);
            plan->shared[u] = true;
        } else {
            if (plan->nNames == MAX_TENSOR_ORDER) return Fail(interp, "Too many index names in term", kOrderLimit);
            u = plan->nNames++;
            plan->names[u] = r.names[b];
            plan->extents[u] = r.dims[b];
        }
        plan->rPosition[b] = u;
    }
    ValueShape &result = plan->result;
    result.isScalar = false;
    for (int u = 0; u < plan->nNames; ++u) {
        if (plan->shared[u]) continue;
        result.dims[result.order] = plan->extents[u];
        result.names[result.order++] = plan->names[u];
    }
    return TCL_OK;
}

// Left becomes the product (or quotient) of two tensor values, summed over their shared names.
// Each result element starts at +0.0 and adds its contributions in the walk order of the
// combined names (the last varying fastest), a product as a matrix product does.
int MultiplyValues(Tcl_Interp *interp, TensorValue *left, const TensorValue *right, char op, Pass pass) noexcept {
    ProductPlan plan;
    if (PlanProduct(interp, left->shape, right->shape, &plan) != TCL_OK) return TCL_ERROR;
    TensorValue result;
    if (result.Make(interp, plan.result, pass, true) != TCL_OK) return TCL_ERROR;
    if (pass == Pass::kShapes || !result.Data()) {
        *left = std::move(result);
        return TCL_OK;
    }
    const ValueShape &l = left->shape, &r = right->shape;
    std::int64_t lStride[MAX_TENSOR_ORDER], rStride[MAX_TENSOR_ORDER], resStride[MAX_TENSOR_ORDER];
    RowMajorStrides(l.order, l.dims, lStride);
    RowMajorStrides(r.order, r.dims, rStride);
    RowMajorStrides(result.shape.order, result.shape.dims, resStride);
    if (op == '*') {
        // Laid over matrices (kept names of L by shared names, shared names by kept names of R,
        // the shared ones in their combined order), the product is one matrix product read in
        // place: each element still sums over the shared names in their walk order.
        MatrixAxis lRows, lCols, rRows, rCols;
        for (int a = 0; a < l.order; ++a)
            if (!plan.shared[a]) lRows.Add(l.dims[a], lStride[a]);
        for (int a = 0; a < l.order; ++a) {
            if (!plan.shared[a]) continue;
            lCols.Add(l.dims[a], lStride[a]);
            for (int b = 0; b < r.order; ++b)
                if (plan.rPosition[b] == a) rRows.Add(r.dims[b], rStride[b]);
        }
        for (int b = 0; b < r.order; ++b)
            if (!plan.shared[plan.rPosition[b]]) rCols.Add(r.dims[b], rStride[b]);
        if (!GemmAccumulateAxes(left->Data(), lRows, lCols, right->Data(), rRows, rCols, result.Data()))
            return Fail(interp, "couldn't allocate memory for tensor", kNoMemory);
        *left = std::move(result);
        return TCL_OK;
    }
    // Element steps of L, R and the result for one step of each combined name. The last combined
    // name is walked by a plain loop, the others by the odometer; without any name the single
    // element is a walk of one step.
    std::int64_t stepL[MAX_TENSOR_ORDER] = {}, stepR[MAX_TENSOR_ORDER] = {}, stepRes[MAX_TENSOR_ORDER] = {};
    for (int a = 0; a < l.order; ++a) stepL[a] = lStride[a];
    for (int b = 0; b < r.order; ++b) stepR[plan.rPosition[b]] = rStride[b];
    for (int u = 0, k = 0; u < plan.nNames; ++u)
        if (!plan.shared[u]) stepRes[u] = resStride[k++];
    const int inner = plan.nNames > 0 ? plan.nNames - 1 : 0;
    const std::int64_t len = plan.nNames > 0 ? plan.extents[inner] : 1;
    const std::int64_t sl = stepL[inner], sr = stepR[inner], so = stepRes[inner];
    const double *x = left->Data();
    const double *y = right->Data();
    double *out = result.Data();
    ForEachIndex(inner, plan.extents, [&](const int *idx) {
        std::int64_t ol = 0, orr = 0, oo = 0;
        for (int u = 0; u < inner; ++u) {
            ol += idx[u] * stepL[u];
            orr += idx[u] * stepR[u];
            oo += idx[u] * stepRes[u];
        }
        for (std::int64_t d = 0; d < len; ++d) out[oo + d * so] += Divide(x[ol + d * sl], y[orr + d * sr]);
    });
    *left = std::move(result);
    return TCL_OK;
}

// ---- Evaluation -------------------------------------------------------------------------------

int EvalTensorExpr(Tcl_Interp *interp, ExprNode *expr, Pass pass) noexcept;

int EvalTensorFactor(Tcl_Interp *interp, FactorNode *factor, Pass pass) noexcept {
    TensorValue &value = factor->value;
    switch (factor->kind) {
    case FactorKind::kNumber:
        value.SetScalar(factor->number);
        return TCL_OK;
    case FactorKind::kNegate:
        if (EvalTensorFactor(interp, factor->inner.get(), pass) != TCL_OK) return TCL_ERROR;
        value = std::move(factor->inner->value);
        return Negate(interp, &value, pass);
    case FactorKind::kParen:
        if (EvalTensorExpr(interp, factor->expr.get(), pass) != TCL_OK) return TCL_ERROR;
        value = std::move(factor->expr->value);
        return TCL_OK;
    case FactorKind::kSection:
        return ReadSection(interp, factor->section.get(), &value, pass);
    case FactorKind::kUnset:
        break;
    }
    return Fail(interp, "INTERNAL ERROR: unknown factor type in EvalTensorFactor", kSyntaxError);
}

int EvalTensorTerm(Tcl_Interp *interp, TermNode *term, Pass pass) noexcept {
    for (std::size_t f = 0; f < term->factors.size(); ++f) {
        FactorNode *factor = term->factors[f].get();
        if (EvalTensorFactor(interp, factor, pass) != TCL_OK) return TCL_ERROR;
        if (f == 0) {
            term->value = std::move(factor->value);
            continue;
        }
        const char op = term->ops[f - 1];
        TensorValue *left = &term->value, *right = &factor->value;
        const int code = !left->shape.isScalar && !right->shape.isScalar
                             ? MultiplyValues(interp, left, right, op, pass)
                             : CombineValues(interp, left, right, op, pass);
        if (code != TCL_OK) return TCL_ERROR;
        factor->value = TensorValue();
    }
    return TCL_OK;
}

int EvalTensorExpr(Tcl_Interp *interp, ExprNode *expr, Pass pass) noexcept {
    for (std::size_t k = 0; k < expr->terms.size(); ++k) {
        TermNode *term = expr->terms[k].get();
        if (EvalTensorTerm(interp, term, pass) != TCL_OK) return TCL_ERROR;
        if (k == 0) {
            expr->value = std::move(term->value);
        } else {
            if (CombineValues(interp, &expr->value, &term->value, expr->ops[k - 1], pass) != TCL_OK)
                return TCL_ERROR;
            term->value = TensorValue();
        }
    }
    return TCL_OK;
}

// ---- Assignment -------------------------------------------------------------------------------

// The checks of the target against the value's shape, after those of the value: the tensor, its
// order, its sets, and for a tensor value the match by name, position[k] becoming the value's
// index that carries target index k. Only the target can repeat a name.
int CheckTarget(Tcl_Interp *interp, SectionNode *target, const ValueShape &value, int *position) noexcept {
    const TensorRec *t = LookupSection(interp, target);
    if (!t) return TCL_ERROR;
    if (target->nIndices != t->order) {
        Message msg(interp);
        msg << "Number of indices (=" << target->nIndices << ") does not match tensor order (=" << t->order << ")";
        return msg.Fail(kShapeOrder);
    }
    const int bad = FirstSetOutOfRange(target, t);
    if (bad >= 0) {
        Message msg(interp);
        msg << "Index " << bad + 1 << " has an out-of-range index";
        return msg.Fail(kIndexRange);
    }
    const ValueShape shape = SectionShape(target);
    if (value.isScalar) {
        // The walk counts the indices of a set in an int.
        return HasOversizedSet(shape) ? CountFailure(interp, CountStatus::kTooMany) : TCL_OK;
    }
    int at = 0;
    switch (MatchNames(shape, value, position, &at)) {
    case MatchFault::kNone: break;
    case MatchFault::kOrder: return Fail(interp, "Tensors are different order", kNameError);
    case MatchFault::kUnmatched: return Fail(interp, "Unmatched tensor index name!!!", kNameError);
    case MatchFault::kExtent: return Fail(interp, "Range extents don't match", kShapeMismatch);
    }
    for (int k = 1; k < shape.order; ++k)
        if (FindName(shape.names, k, *shape.names[k]) >= 0)
            return NameMessage(interp, "Duplicate index name \"", *shape.names[k], "\"", kNameError);
    return TCL_OK;
}

// Writes the statement's value into its checked target.
int Assign(Tcl_Interp *interp, ExprStatement *statement, const int *position) noexcept {
    SectionNode *target = statement->target.get();
    TensorValue &value = statement->expr->value;
    TensorRec *t = target->tensor;
    const char op = statement->op;
    const double *y = &value.scalar;
    std::int64_t step[MAX_TENSOR_ORDER] = {};
    if (value.shape.isScalar) {
        if (op == '/' && value.scalar == 0.0) return TCL_OK;
    } else {
        // A value that still borrows the target's own block is copied before the target changes.
        if (value.Borrows(t->data) && value.Materialize(interp) != TCL_OK) return TCL_ERROR;
        std::int64_t vStride[MAX_TENSOR_ORDER];
        RowMajorStrides(value.shape.order, value.shape.dims, vStride);
        for (int k = 0; k < target->nIndices; ++k) step[k] = vStride[position[k]];
        y = value.Data();
        if (!t->data || !y) return TCL_OK;
    }
    SectionWalk walk;
    if (!MakeWalk(target, SectionShape(target), &walk))
        return Fail(interp, "couldn't allocate memory for tensor", kNoMemory);
    VisitElemType(t->type, [&](auto tag) { AssignKernel<typename decltype(tag)::type>(t, walk, op, y, step); });
    return TCL_OK;
}

// Runs one statement. Every check looks at names and extents alone, so the shapes pass makes them
// all, in the order of the evaluation, before any temporary is taken: a statement that must fail

}  // namespace

int RunStatement(Tcl_Interp *interp, ExprStatement *statement) noexcept {
    ExprNode *expr = statement->expr.get();
    int position[MAX_TENSOR_ORDER];
    if (EvalTensorExpr(interp, expr, Pass::kShapes) != TCL_OK) return TCL_ERROR;
    if (CheckTarget(interp, statement->target.get(), expr->value.shape, position) != TCL_OK) return TCL_ERROR;
    if (EvalTensorExpr(interp, expr, Pass::kValues) != TCL_OK) return TCL_ERROR;
    return Assign(interp, statement, position);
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
