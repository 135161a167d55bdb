// Reductions of a cross-section along any of its indices: sums, means, spreads, products, counts
// and extremes, each output from the terms of the reduced indices. Builds on the element layer and
// the box walks; the loops themselves are in tensorOpsReduceKernels.hpp, built twice.
//
// The order of a sum, which makes its result the same on every machine: the terms of an output, in
// row-major order of the reduced indices, go round-robin into 8 lanes; each lane adds its terms in
// increasing order with Neumaier's compensation; the lane sums are added in lane order with
// compensation again, the lane corrections added to that correction in lane order, and the result
// is sum + correction (the sum alone once it is infinite or NaN). A product multiplies 8 lanes the
// same way, then the lanes in lane order. Extremes are taken by a total order (-0.0 below +0.0,
// NaN winning), so that any grouping gives the same value.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#define NALVEX_REDUCE_VECTOR_BYTES 16
#define NALVEX_REDUCE_KERNELS baseReduce
#include "tensorOpsReduceKernels.hpp"
#undef NALVEX_REDUCE_KERNELS
#undef NALVEX_REDUCE_VECTOR_BYTES

#include <cmath>

using namespace nalvex;

#ifdef NALVEX_AVX2_KERNELS
namespace nalvex::avx2Reduce {
void RunReduction(const ReducePlan &plan, ReduceKernel kernel, const TensorRec *t, double *out, void *scratch) noexcept;
}  // namespace nalvex::avx2Reduce
#endif

namespace {

using RunFn = decltype(&baseReduce::RunReduction);

RunFn ChooseRun() noexcept {
#ifdef NALVEX_AVX2_KERNELS
    if (__builtin_cpu_supports("avx2")) return avx2Reduce::RunReduction;
#endif
    return baseReduce::RunReduction;
}
const RunFn runReduction = ChooseRun();

// Products of extents saturate here: only small counts matter beyond "more than any block holds".
constexpr std::int64_t kCountCap = std::int64_t{1} << 62;

std::int64_t SaturatedProduct(std::int64_t a, std::int64_t b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > kCountCap / b ? kCountCap : a * b;
}

// The number of terms of each output and the number of outputs.
void CountTermsAndOutputs(const SectionGeometry &shape, const ReduceSpec &spec, std::int64_t *terms,
                          std::int64_t *outputs) noexcept {
    *terms = 1;
    *outputs = 1;
    for (int p = 0; p < shape.order; ++p) {
        if (spec.reduced[p]) *terms = SaturatedProduct(*terms, shape.dims[p]);
        else *outputs = SaturatedProduct(*outputs, shape.dims[p]);
    }
}

const char *OpName(ReduceOp op) noexcept {
    switch (op) {
    case ReduceOp::kSum: return "sum";
    case ReduceOp::kProduct: return "product";
    case ReduceOp::kMean: return "mean";
    case ReduceOp::kMin: return "min";
    case ReduceOp::kMax: return "max";
    case ReduceOp::kArgMin: return "argmin";
    case ReduceOp::kArgMax: return "argmax";
    case ReduceOp::kCount: return "count";
    case ReduceOp::kAll: return "all";
    case ReduceOp::kAny: return "any";
    case ReduceOp::kVar: return "var";
    case ReduceOp::kStd: return "std";
    }
    return "?";
}

bool NeedsElements(ReduceOp op) noexcept {
    switch (op) {
    case ReduceOp::kSum: case ReduceOp::kProduct: case ReduceOp::kCount: case ReduceOp::kAll: case ReduceOp::kAny:
        return false;
    default:
        return true;
    }
}

// The walk of the reduction: indices of extent 1 dropped, neighbours of one kind merged where the
// outer one steps over exactly the inner one's elements (row-major order of the terms and of the
// outputs is unchanged by either).
ReducePlan MakePlan(const SectionGeometry &shape, const ReduceSpec &spec, std::int64_t outputs) noexcept {
    std::int64_t outStep[MAX_TENSOR_ORDER], termStep[MAX_TENSOR_ORDER];
    std::int64_t outRun = 1, termRun = 1;
    for (int p = shape.order - 1; p >= 0; --p) {
        outStep[p] = spec.reduced[p] ? 0 : outRun;
        termStep[p] = spec.reduced[p] ? termRun : 0;
        (spec.reduced[p] ? termRun : outRun) *= shape.dims[p];
    }
    ReducePlan plan;
    plan.base = shape.base;
    plan.outputs = outputs;
    bool reduced[MAX_TENSOR_ORDER];
    int n = 0;
    for (int p = 0; p < shape.order; ++p) {
        if (shape.dims[p] == 1) continue;
        const bool sameKind = n > 0 && reduced[n - 1] == spec.reduced[p];
        if (sameKind && plan.step[n - 1] == shape.step[p] * shape.dims[p]) {
            plan.extent[n - 1] *= shape.dims[p];
            plan.step[n - 1] = shape.step[p];
            plan.outStep[n - 1] = outStep[p];
            plan.termStep[n - 1] = termStep[p];
            continue;
        }
        reduced[n] = spec.reduced[p];
        plan.extent[n] = shape.dims[p];
        plan.step[n] = shape.step[p];
        plan.outStep[n] = outStep[p];
        plan.termStep[n] = termStep[p];
        ++n;
    }
    if (n == 0) {
        // A single element: one run of one term.
        reduced[0] = true;
        plan.extent[0] = 1;
        plan.step[0] = 1;
        plan.outStep[0] = plan.termStep[0] = 0;
        n = 1;
    }
    plan.order = n;
    int kept = 0;
    while (kept < n && !reduced[kept]) ++kept;
    bool keptFirst = true;
    for (int p = kept; p < n; ++p) keptFirst = keptFirst && reduced[p];
    if (!reduced[n - 1]) plan.mode = ReduceMode::kColumn;
    else if (keptFirst) plan.mode = ReduceMode::kPerOutput;
    else plan.mode = ReduceMode::kInterleaved;
    plan.kept = kept;
    return plan;
}

std::size_t ScratchBytes(const ReducePlan &plan, ReduceKernel kernel) noexcept {
    if (plan.mode == ReduceMode::kPerOutput) return 0;
    const auto m = static_cast<std::size_t>(plan.outputs);
    switch (kernel) {
    case ReduceKernel::kSum: case ReduceKernel::kCentredSquares: return 2 * kReduceLanes * m * sizeof(double);
    case ReduceKernel::kProduct: return kReduceLanes * m * sizeof(double);
    case ReduceKernel::kCount: return m * sizeof(std::int64_t);
    default: return 2 * m * sizeof(std::int64_t);
    }
}

ReduceKernel KernelOf(ReduceOp op) noexcept {
    switch (op) {
    case ReduceOp::kProduct: return ReduceKernel::kProduct;
    case ReduceOp::kMin: return ReduceKernel::kMin;
    case ReduceOp::kMax: return ReduceKernel::kMax;
    case ReduceOp::kArgMin: return ReduceKernel::kArgMin;
    case ReduceOp::kArgMax: return ReduceKernel::kArgMax;
    case ReduceOp::kCount: case ReduceOp::kAll: case ReduceOp::kAny: return ReduceKernel::kCount;
    default: return ReduceKernel::kSum;
    }
}

}  // namespace

namespace nalvex {

void DescribeSection(const TensorRec *t, const int *lo, const int *hi, SectionGeometry *shape) noexcept {
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    shape->base = 0;
    if (IsWholeSection(t, lo, hi)) {
        shape->order = t->order;
        for (int k = 0; k < t->order; ++k) shape->dims[k] = t->dims[k], shape->step[k] = stride[k];
        return;
    }
    int map[MAX_TENSOR_ORDER];
    TensorSectionDims(t->order, lo, hi, &shape->order, shape->dims, map);
    if (SectionIsEmpty(t->order, lo, hi)) {
        shape->step[0] = 1;
        return;
    }
    for (int p = 0; p < shape->order; ++p) shape->step[p] = stride[map[p]];
    for (int k = 0; k < t->order; ++k) shape->base += lo[k] * stride[k];
}

int CheckReduction(Tcl_Interp *interp, const SectionGeometry &shape, const ReduceSpec &spec) noexcept {
    std::int64_t terms, outputs;
    CountTermsAndOutputs(shape, spec, &terms, &outputs);
    if (terms == 0 && NeedsElements(spec.op)) {
        Message msg(interp);
        msg << "cannot take the " << OpName(spec.op) << " of no elements";
        return msg.Fail({"SHAPE", "EMPTY"});
    }
    if ((spec.op == ReduceOp::kVar || spec.op == ReduceOp::kStd) && terms - spec.ddof <= 0) {
        Message msg(interp);
        msg << "ddof must be less than the number of elements reduced (" << static_cast<long long>(terms) << ")";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    return TCL_OK;
}

int TensorReduce(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const ReduceSpec &spec,
                 double *out) noexcept {
    std::int64_t terms, outputs;
    CountTermsAndOutputs(shape, spec, &terms, &outputs);
    if (outputs == 0) return TCL_OK;
    if (terms == 0) {
        double empty = 0.0;
        if (spec.op == ReduceOp::kProduct || spec.op == ReduceOp::kAll) empty = 1.0;
        for (std::int64_t o = 0; o < outputs; ++o) out[o] = empty;
        return TCL_OK;
    }
    const ReducePlan plan = MakePlan(shape, spec, outputs);
    const ReduceKernel kernel = KernelOf(spec.op);
    BlockPtr<void> scratch;
    if (const std::size_t bytes = ScratchBytes(plan, kernel)) {
        scratch.reset(AllocBlock(bytes));
        if (!scratch) return Fail(interp, "out of storage", {"MEMORY"});
    }
    runReduction(plan, kernel, t, out, scratch.get());
    const auto n = static_cast<double>(terms);
    switch (spec.op) {
    case ReduceOp::kMean:
        for (std::int64_t o = 0; o < outputs; ++o) out[o] /= n;
        break;
    case ReduceOp::kVar: case ReduceOp::kStd: {
        // The mean first, then the squared deviations from it summed in the same order.
        for (std::int64_t o = 0; o < outputs; ++o) out[o] /= n;
        runReduction(plan, ReduceKernel::kCentredSquares, t, out, scratch.get());
        const double divisor = n - spec.ddof;
        for (std::int64_t o = 0; o < outputs; ++o) out[o] /= divisor;
        if (spec.op == ReduceOp::kStd)
            for (std::int64_t o = 0; o < outputs; ++o) out[o] = std::sqrt(out[o]);
        break;
    }
    case ReduceOp::kAll:
        for (std::int64_t o = 0; o < outputs; ++o) out[o] = out[o] == n ? 1.0 : 0.0;
        break;
    case ReduceOp::kAny:
        for (std::int64_t o = 0; o < outputs; ++o) out[o] = out[o] > 0 ? 1.0 : 0.0;
        break;
    default:
        break;
    }
    return TCL_OK;
}

}  // namespace nalvex
