// Tensor operations: section shapes, section copy and element-wise arithmetic with a scalar or
// another cross-section. Elements are read as doubles, combined in double precision and stored
// with the destination type's conversion; the element types are chosen once per call.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <type_traits>

using namespace nalvex;

namespace {

// Element operations, one per operator code; d is the destination element, s the source value.
template <class D> struct AddOp {
    static D Apply(D d, double s) noexcept { return ElemTraits<D>::Store(ElemTraits<D>::Load(d) + s); }
};
template <class D> struct SubOp {
    static D Apply(D d, double s) noexcept { return ElemTraits<D>::Store(ElemTraits<D>::Load(d) - s); }
};
template <class D> struct MulOp {
    static D Apply(D d, double s) noexcept { return ElemTraits<D>::Store(ElemTraits<D>::Load(d) * s); }
};
template <class D> struct DivOp {
    static D Apply(D d, double s) noexcept { return ElemTraits<D>::Store(ElemTraits<D>::Load(d) / s); }
};
// Division by a zero source element keeps the destination element.
template <class D> struct DivTensorOp {
    static D Apply(D d, double s) noexcept {
        return s == 0.0 ? d : ElemTraits<D>::Store(ElemTraits<D>::Load(d) / s);
    }
};

// Calls fn(Tag<Op>{}) for the arithmetic operator code; false for a code that changes nothing.
template <class D, bool ForTensor, class Fn> bool VisitArithOp(int op, Fn &&fn) {
    switch (op) {
    case '+': fn(Tag<AddOp<D>>{}); return true;
    case '-': fn(Tag<SubOp<D>>{}); return true;
    case '*': fn(Tag<MulOp<D>>{}); return true;
    case '/':
        if constexpr (ForTensor) fn(Tag<DivTensorOp<D>>{});
        else fn(Tag<DivOp<D>>{});
        return true;
    }
    return false;
}

// Source element as the value combined with, and as stored by a plain copy. Within one type a
// copy moves the element unchanged (the double round trip is exact for every type but float, whose
// only difference is that it would quiet a signalling NaN).
template <class D, class S> inline D CopyElem(S s) noexcept {
    if constexpr (std::is_same_v<D, S>) return s;
    else return ElemTraits<D>::Store(ElemTraits<S>::Load(s));
}

template <class D, class S> void CopyKernel(TensorRec *dst, SectionRuns *dr, const TensorRec *src,
                                            SectionRuns *sr) noexcept {
    D *dBase = reinterpret_cast<D *>(dst->data);
    const S *sBase = reinterpret_cast<const S *>(src->data);
    SectionRuns *walks[2] = {dr, sr};
    ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        D *d = dBase + offset[0];
        const S *s = sBase + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = CopyElem<D>(s[i]);
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = CopyElem<D>(s[i * stride[1]]);
        }
    });
}

template <class D, class S, class Op> void OpTensorKernel(TensorRec *dst, SectionRuns *dr,
                                                          const TensorRec *src, SectionRuns *sr) noexcept {
    D *dBase = reinterpret_cast<D *>(dst->data);
    const S *sBase = reinterpret_cast<const S *>(src->data);
    SectionRuns *walks[2] = {dr, sr};
    ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        D *d = dBase + offset[0];
        const S *s = sBase + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = Op::Apply(d[i], ElemTraits<S>::Load(s[i]));
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                D &e = d[i * stride[0]];
                e = Op::Apply(e, ElemTraits<S>::Load(s[i * stride[1]]));
            }
        }
    });
}

template <class T, class Op> void OpScalarKernel(TensorRec *t, SectionRuns *runs, double value) noexcept {
    T *base = reinterpret_cast<T *>(t->data);
    SectionRuns *walks[1] = {runs};
    ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        T *d = base + offset[0];
        if (stride[0] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = Op::Apply(d[i], value);
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = Op::Apply(d[i * stride[0]], value);
        }
    });
}

template <class T> void FillKernel(TensorRec *t, SectionRuns *runs, T value) noexcept {
    T *base = reinterpret_cast<T *>(t->data);
    SectionRuns *walks[1] = {runs};
    ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        T *d = base + offset[0];
        if (stride[0] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = value;
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = value;
        }
    });
}

const ShapeWords copyShapeWords = {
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
        return msg.Fail();
    }
    for (int p = 0; p < order[0]; ++p) {
        if (dims[0][p] != dims[1][p]) {
            Message msg(interp);
            msg << "dimension of index " << p << words.dims1 << dims[0][p] << words.dims2 << dims[1][p] << ")";
            return msg.Fail();
        }
    }
    return TCL_OK;
}

}  // namespace nalvex

extern "C" {

void TensorSectionDims(int order, const int *lo, const int *hi, int *secOrder, int *secDims,
                       int *indexMap) {
    int n = 0;
    for (int k = 0; k < order; ++k) {
        if (hi[k] < lo[k]) {
            *secOrder = 1;
            secDims[0] = 0;
            indexMap[0] = 0;
            return;
        }
        if (hi[k] > lo[k]) {
            secDims[n] = hi[k] - lo[k] + 1;
            indexMap[n] = k;
            ++n;
        }
    }
    *secOrder = n;
}

int TensorCopySection(Tcl_Interp *interp, TensorRec *dst, const int *dstLo, const int *dstHi,
                      const TensorRec *src, const int *srcLo, const int *srcHi) {
    if (CheckSectionShapes(interp, copyShapeWords, dst->order, dstLo, dstHi, src->order, srcLo,
                           srcHi) != TCL_OK)
        return TCL_ERROR;
    if (!dst->data || !src->data || SectionIsEmpty(dst->order, dstLo, dstHi)) return TCL_OK;
    PairWalk walk(dst, dstLo, dstHi, src, srcLo, srcHi);
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            using D = typename decltype(dTag)::type;
            using S = typename decltype(sTag)::type;
            CopyKernel<D, S>(dst, &walk.dst, src, &walk.src);
        });
    });
    return TCL_OK;
}

int TensorOpScalar(Tcl_Interp *, TensorRec *t, const int *lo, const int *hi, int op, double value) {
    if (op == '/' && value == 0.0) return TCL_OK;
    if (!t || !t->data || SectionIsEmpty(t->order, lo, hi)) return TCL_OK;
    SectionRuns runs = DescribeRuns(t, lo, hi);
    SectionRuns *walks[1] = {&runs};
    MergeRuns(walks);
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (op == 'c') {
            FillKernel<T>(t, &runs, ElemTraits<T>::Store(value));
            return;
        }
        VisitArithOp<T, false>(op, [&](auto opTag) {
            OpScalarKernel<T, typename decltype(opTag)::type>(t, &runs, value);
        });
    });
    return TCL_OK;
}

int TensorOpTensor(Tcl_Interp *interp, TensorRec *dst, const int *dstLo, const int *dstHi, int op,
                   const TensorRec *src, const int *srcLo, const int *srcHi) {
    if (CheckSectionShapes(interp, copyShapeWords, dst->order, dstLo, dstHi, src->order, srcLo,
                           srcHi) != TCL_OK)
        return TCL_ERROR;
    if (!dst->data || !src->data || SectionIsEmpty(dst->order, dstLo, dstHi)) return TCL_OK;
    if (op != 'c' && op != '+' && op != '-' && op != '*' && op != '/') return TCL_OK;
    PairWalk walk(dst, dstLo, dstHi, src, srcLo, srcHi);
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            using D = typename decltype(dTag)::type;
            using S = typename decltype(sTag)::type;
            if (op == 'c') {
                CopyKernel<D, S>(dst, &walk.dst, src, &walk.src);
                return;
            }
            VisitArithOp<D, true>(op, [&](auto opTag) {
                OpTensorKernel<D, S, typename decltype(opTag)::type>(dst, &walk.dst, src, &walk.src);
            });
        });
    });
    return TCL_OK;
}

}  // extern "C"
