// Tensor operations: the check that two cross-sections have one shape, the section copy (into a
// cross-section or into a new tensor) and element-wise arithmetic with a scalar or another
// cross-section. The defined result of each element is that of reading both as doubles,
// combining them in double precision and storing with the destination type's conversion; integer
// operands take integer arithmetic where it gives exactly that (see tensorOpsKernels.hpp). The
// element types are chosen once per call. Large walks are cut into parts for the worker threads:
// each element is computed whole by one part, so the results are the same for every thread
// count, except that a copy or operation within one block keeps the single walk in row-major
// order, where an element may read one that the walk has already written.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#define NALVEX_KERNELS baseKernels
#include "tensorOpsKernels.hpp"
#undef NALVEX_KERNELS

using namespace nalvex;

#ifdef NALVEX_AVX2_KERNELS
namespace nalvex::avx2Kernels {
void RunCopy(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
             std::int64_t end) noexcept;
void RunOpTensor(int op, TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
                 std::int64_t end) noexcept;
void RunOpScalar(int op, TensorRec *t, SectionRuns *runs, double value, std::int64_t begin, std::int64_t end) noexcept;
}  // namespace nalvex::avx2Kernels
#endif

namespace {

// The kernels of the processor at hand, chosen once.
struct Kernels {
    decltype(&baseKernels::RunCopy) copy = baseKernels::RunCopy;
    decltype(&baseKernels::RunOpTensor) opTensor = baseKernels::RunOpTensor;
    decltype(&baseKernels::RunOpScalar) opScalar = baseKernels::RunOpScalar;
    Kernels() noexcept {
#ifdef NALVEX_AVX2_KERNELS
        if (__builtin_cpu_supports("avx2")) {
            copy = avx2Kernels::RunCopy;
            opTensor = avx2Kernels::RunOpTensor;
            opScalar = avx2Kernels::RunOpScalar;
        }
#endif
    }
};
const Kernels kernels;

// The bytes of destination that a part of an element-wise walk takes at least: some 20 µs or more of
// a memory-bound loop, so that a part is worth waking a thread for.
constexpr std::int64_t kGrainBytes = std::int64_t{1} << 19;

std::int64_t GrainOf(const TensorRec *t) noexcept { return kGrainBytes / Nalvex_ElemSize(t->type); }

// True when the blocks of the two tensors share memory.
bool BlocksOverlap(const TensorRec *a, const TensorRec *b) noexcept {
    std::int64_t na, nb;
    CountElements(a->order, a->dims, &na);
    CountElements(b->order, b->dims, &nb);
    const auto aBegin = reinterpret_cast<std::uintptr_t>(a->data), bBegin = reinterpret_cast<std::uintptr_t>(b->data);
    return aBegin < bBegin + static_cast<std::uintptr_t>(nb * Nalvex_ElemSize(b->type)) &&
           bBegin < aBegin + static_cast<std::uintptr_t>(na * Nalvex_ElemSize(a->type));
}

// body(begin, end) over the count elements of a walk from src into dst: in parts on the worker
// threads when the blocks are apart, else in one walk.
template <class Body> void WalkPair(TensorRec *dst, const TensorRec *src, std::int64_t count, Body &&body) noexcept {
    if (BlocksOverlap(dst, src)) body(std::int64_t{0}, count);
    else ParallelFor(count, GrainOf(dst), body);
}

const ShapeWords kCopyShapeWords = {
    "destination section order (", ") does not match source section order (",
    " of destination tensor section (=",
    ") is not equal to corresponding dimension of source tensor section (=",
};

// Shapes agree and both sides hold elements: the walks of both cross-sections, merged together.
struct PairWalk {
    SectionRuns dst, src;
    PairWalk(const TensorRec *d, const int *dLo, const int *dHi, const TensorRec *s, const int *sLo,
             const int *sHi) noexcept
        : dst(DescribeRuns(d, dLo, dHi)), src(DescribeRuns(s, sLo, sHi)) {
        SectionRuns *walks[2] = {&dst, &src};
        MergeRuns(walks);
    }
};

}  // namespace

namespace nalvex {

int CheckSectionShapes(Tcl_Interp *interp, const ShapeWords &words, int order1, const int *lo1,
                       const int *hi1, int order2, const int *lo2, const int *hi2) noexcept {
    int order[2], dims[2][MAX_TENSOR_ORDER], map[MAX_TENSOR_ORDER];
    TensorSectionDims(order1, lo1, hi1, &order[0], dims[0], map);
    TensorSectionDims(order2, lo2, hi2, &order[1], dims[1], map);
    if (order[0] != order[1]) {
        Message msg(interp);
        msg << words.order1 << order[0] << words.order2 << order[1] << ")";
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    for (int p = 0; p < order[0]; ++p) {
        if (dims[0][p] != dims[1][p]) {
            Message msg(interp);
            msg << "dimension of index " << p << words.dims1 << dims[0][p] << words.dims2 << dims[1][p] << ")";
            return msg.Fail({"SHAPE", "MISMATCH"});
        }
    }
    return TCL_OK;
}

int CopySectionOut(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, TempTensor *copy,
                   int order, const int *dims) noexcept {
    copy->type = t->type;
    copy->order = order < 0 ? t->order : order;
    for (int k = 0; k < copy->order; ++k) copy->dims[k] = dims ? dims[k] : hi[k] - lo[k] + 1;
    if (AllocDataUnfilled(interp, copy) != TCL_OK) return TCL_ERROR;
    int copyLo[MAX_TENSOR_ORDER] = {0}, copyHi[MAX_TENSOR_ORDER];
    WholeSection(copy, copyLo, copyHi);
    return TensorCopySection(interp, copy, copyLo, copyHi, t, lo, hi);
}

}  // namespace nalvex

extern "C" {

int TensorCopySection(Tcl_Interp *interp, TensorRec *dst, const int *dstLo, const int *dstHi,
                      const TensorRec *src, const int *srcLo, const int *srcHi) {
    if (CheckSectionShapes(interp, kCopyShapeWords, dst->order, dstLo, dstHi, src->order, srcLo,
                           srcHi) != TCL_OK)
        return TCL_ERROR;
    if (!dst->data || !src->data || SectionIsEmpty(dst->order, dstLo, dstHi)) return TCL_OK;
    PairWalk walk(dst, dstLo, dstHi, src, srcLo, srcHi);
    WalkPair(dst, src, RunElements(walk.dst), [&](std::int64_t begin, std::int64_t end) noexcept {
        kernels.copy(dst, &walk.dst, src, &walk.src, begin, end);
    });
    return TCL_OK;
}

int TensorOpScalar(Tcl_Interp *, TensorRec *t, const int *lo, const int *hi, int op, double value) {
    if (op == '/' && value == 0.0) return TCL_OK;
    if (!t || !t->data || SectionIsEmpty(t->order, lo, hi)) return TCL_OK;
    SectionRuns runs = DescribeRuns(t, lo, hi);
    SectionRuns *walks[1] = {&runs};
    MergeRuns(walks);
    if (op != 'c' && op != '+' && op != '-' && op != '*' && op != '/') return TCL_OK;
    ParallelFor(RunElements(runs), GrainOf(t), [&](std::int64_t begin, std::int64_t end) noexcept {
        kernels.opScalar(op, t, &runs, value, begin, end);
    });
    return TCL_OK;
}

int TensorOpTensor(Tcl_Interp *interp, TensorRec *dst, const int *dstLo, const int *dstHi, int op,
                   const TensorRec *src, const int *srcLo, const int *srcHi) {
    if (CheckSectionShapes(interp, kCopyShapeWords, dst->order, dstLo, dstHi, src->order, srcLo,
                           srcHi) != TCL_OK)
        return TCL_ERROR;
    if (!dst->data || !src->data || SectionIsEmpty(dst->order, dstLo, dstHi)) return TCL_OK;
    if (op != 'c' && op != '+' && op != '-' && op != '*' && op != '/') return TCL_OK;
    PairWalk walk(dst, dstLo, dstHi, src, srcLo, srcHi);
    WalkPair(dst, src, RunElements(walk.dst), [&](std::int64_t begin, std::int64_t end) noexcept {
        if (op == 'c') kernels.copy(dst, &walk.dst, src, &walk.src, begin, end);
        else kernels.opTensor(op, dst, &walk.dst, src, &walk.src, begin, end);
    });
    return TCL_OK;
}

}  // extern "C"
