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

#include <algorithm>
#include <cmath>
#include <cstdint>

using namespace nalvex;

#ifdef NALVEX_AVX2_KERNELS
namespace nalvex::avx2Reduce {
void RunReduction(const ReducePlan &plan, ReduceKernel kernel, const TensorRec *t, double *out, void *scratch,
                  const ReduceSlice &slice) noexcept;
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

// A cache line, in bytes and in doubles: the accumulators of a reduction start on one, and threads
// writing to them keep to lines of their own.
constexpr std::size_t kLineBytes = 64;
constexpr std::int64_t kLineDoubles = kLineBytes / sizeof(double);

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
    plan.laneStride = (outputs + kLineDoubles - 1) / kLineDoubles * kLineDoubles + kLineDoubles;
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
    const auto m = static_cast<std::size_t>(plan.outputs), stride = static_cast<std::size_t>(plan.laneStride);
    switch (kernel) {
    case ReduceKernel::kSum: case ReduceKernel::kCentredSquares: return 2 * kReduceLanes * stride * sizeof(double);
    case ReduceKernel::kProduct: return kReduceLanes * stride * sizeof(double);
    case ReduceKernel::kCount: return m * sizeof(std::int64_t);
    default: return 2 * m * sizeof(std::int64_t);
    }
}

// Terms a thread's share of a reduction takes at least (some 20-50 microseconds of sums).
constexpr std::int64_t kReduceGrain = std::int64_t{1} << 15;
// Outputs a thread finishes at least, each from its 8 lanes.
constexpr std::int64_t kFinishGrain = 4096;
// Columns a kColumn slice spans at least, so that threads seldom share a line of the source.
constexpr std::int64_t kMinColumns = 64;
// Runs along the last index that a thread taking some lanes needs at least: shorter ones, every
// 8th of them, leave it waiting on memory as long as one thread takes for all.
constexpr std::int64_t kMinLaneRunBytes = 256;

// Clears the accumulators of a reduction that keeps them in scratch (extremes need none: each
// output takes its first term as it is).
void ClearScratch(const ReducePlan &plan, ReduceKernel kernel, void *scratch, bool threads) noexcept {
    if (plan.mode == ReduceMode::kPerOutput) return;
    const std::int64_t m = plan.outputs, stride = plan.laneStride;
    auto fill = [threads](auto *p, std::int64_t count, auto value) {
        if (!threads) {
            for (std::int64_t i = 0; i < count; ++i) p[i] = value;
            return;
        }
        ParallelFor(count, kReduceGrain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) p[i] = value;
        });
    };
    switch (kernel) {
    case ReduceKernel::kSum: case ReduceKernel::kCentredSquares:
        fill(static_cast<double *>(scratch), 2 * kReduceLanes * stride, 0.0);
        break;
    case ReduceKernel::kProduct:
        fill(static_cast<double *>(scratch), kReduceLanes * stride, 1.0);
        break;
    case ReduceKernel::kCount:
        fill(static_cast<std::int64_t *>(scratch), m, std::int64_t{0});
        break;
    default:
        break;
    }
}

// Sums and products keep 8 lanes apart until the end: a kColumn slice may take some of them.
bool HasLanes(ReduceKernel kernel) noexcept {
    return kernel == ReduceKernel::kSum || kernel == ReduceKernel::kCentredSquares || kernel == ReduceKernel::kProduct;
}

// Runs a reduction (of `terms` terms per output) in slices over the pool's threads, each slice
// with whole outputs (kColumn: whole lanes of outputs) whose terms come in their defined order,
// so that the results have the same bits for every thread count; a reduction to one output runs
// on the calling thread.
void RunReductionParts(const ReducePlan &plan, ReduceKernel kernel, const TensorRec *t, double *out, void *scratch,
                       std::int64_t terms) noexcept {
    const std::int64_t elements = SaturatedProduct(terms, plan.outputs);
    if (elements < 2 * kReduceGrain) {
        // Too little to share: the whole reduction as one slice, without asking the pool.
        ClearScratch(plan, kernel, scratch, false);
        ReduceSlice whole;
        whole.end = plan.mode == ReduceMode::kColumn ? plan.extent[plan.order - 1] : plan.outputs;
        runReduction(plan, kernel, t, out, scratch, whole);
        if (plan.mode != ReduceMode::kPerOutput)
            baseReduce::FinishReduction(plan, kernel, t->type, out, scratch, 0, plan.outputs);
        return;
    }
    ClearScratch(plan, kernel, scratch, true);
    switch (plan.mode) {
    case ReduceMode::kPerOutput:
        ParallelFor(plan.outputs, std::max<std::int64_t>(1, kReduceGrain / terms), [&](std::int64_t begin, std::int64_t end) {
            ReduceSlice slice;
            slice.begin = begin;
            slice.end = end;
            runReduction(plan, kernel, t, out, scratch, slice);
        });
        return;
    case ReduceMode::kInterleaved: {
        // Split at the first kept index: its positions are boxes of the walk in memory order.
        int split = 0;
        while (plan.outStep[split] == 0) ++split;
        const std::int64_t extent = plan.extent[split];
        ParallelFor(extent, std::max<std::int64_t>(1, kReduceGrain / (elements / extent)),
                    [&](std::int64_t begin, std::int64_t end) {
                        ReduceSlice slice;
                        slice.begin = begin;
                        slice.end = end;
                        slice.split = split;
                        runReduction(plan, kernel, t, out, scratch, slice);
                    });
        break;
    }
    case ReduceMode::kColumn: {
        // Lanes first: a thread taking some of the 8 lanes reads whole runs, in memory order, every
        // 8th of them. Columns as well where the threads are more (or the kernel has no lanes), in
        // whole cache lines of the accumulators.
        const std::int64_t columns = plan.extent[plan.order - 1];
        const int parts = PartsFor(elements, kReduceGrain);
        const std::int64_t runBytes = columns * static_cast<std::int64_t>(Nalvex_ElemSize(t->type));
        const int laneParts = HasLanes(kernel) && runBytes >= kMinLaneRunBytes ? std::min(parts, kReduceLanes) : 1;
        const int columnParts = static_cast<int>(std::clamp<std::int64_t>(columns / kMinColumns, 1, parts / laneParts));
        const std::int64_t lines = (columns + kLineDoubles - 1) / kLineDoubles;
        ParallelFor(columnParts * laneParts, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t item = begin; item < end; ++item) {
                const std::int64_t c = item / laneParts, l = item % laneParts;
                ReduceSlice slice;
                slice.begin = std::min(columns, c * lines / columnParts * kLineDoubles);
                slice.end = std::min(columns, (c + 1) * lines / columnParts * kLineDoubles);
                slice.laneBegin = static_cast<int>(l * kReduceLanes / laneParts);
                slice.laneEnd = static_cast<int>((l + 1) * kReduceLanes / laneParts);
                runReduction(plan, kernel, t, out, scratch, slice);
            }
        });
        break;
    }
    }
    ParallelFor(plan.outputs, kFinishGrain, [&](std::int64_t begin, std::int64_t end) {
        baseReduce::FinishReduction(plan, kernel, t->type, out, scratch, begin, end);
    });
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
    BlockPtr<void> block;
    void *scratch = nullptr;
    if (const std::size_t bytes = ScratchBytes(plan, kernel)) {
        block.reset(AllocBlock(bytes + kLineBytes));
        if (!block) return Fail(interp, "out of storage", {"MEMORY"});
        const auto at = reinterpret_cast<std::uintptr_t>(block.get());
        scratch = reinterpret_cast<void *>((at + kLineBytes - 1) / kLineBytes * kLineBytes);
    }
    RunReductionParts(plan, kernel, t, out, scratch, terms);
    const auto n = static_cast<double>(terms);
    switch (spec.op) {
    case ReduceOp::kMean:
        for (std::int64_t o = 0; o < outputs; ++o) out[o] /= n;
        break;
    case ReduceOp::kVar: case ReduceOp::kStd: {
        // The mean first, then the squared deviations from it summed in the same order.
        for (std::int64_t o = 0; o < outputs; ++o) out[o] /= n;
        RunReductionParts(plan, ReduceKernel::kCentredSquares, t, out, scratch, terms);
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
