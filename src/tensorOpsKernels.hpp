// The element-wise kernels of section copy and arithmetic, compiled once for the baseline
// instruction set and once more with AVX2 (tensorOpsAvx2.cpp); the including file names the
// namespace they land in (NALVEX_KERNELS) and the three entry points that choose the types and
// the operator once per call. Both builds compute the same values: no contraction into FMA.

#ifndef NALVEX_KERNELS
#error "define NALVEX_KERNELS before including tensorOpsKernels.hpp"
#endif

#include "nalvex.h"
#include "elemTypes.hpp"
#include "tensorOpsWalk.hpp"

#include <type_traits>

namespace nalvex {
namespace NALVEX_KERNELS {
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

}  // namespace

// dst section = src section, each element converted to the destination type.
void RunCopy(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr) noexcept {
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            CopyKernel<typename decltype(dTag)::type, typename decltype(sTag)::type>(dst, dr, src, sr);
        });
    });
}

// dst section op= src section, for op one of '+' '-' '*' '/'.
void RunOpTensor(int op, TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr) noexcept {
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            using D = typename decltype(dTag)::type;
            using S = typename decltype(sTag)::type;
            VisitArithOp<D, true>(op, [&](auto opTag) {
                OpTensorKernel<D, S, typename decltype(opTag)::type>(dst, dr, src, sr);
            });
        });
    });
}

// section op= value, for op 'c' (assign) or one of '+' '-' '*' '/' (a zero divisor excluded).
void RunOpScalar(int op, TensorRec *t, SectionRuns *runs, double value) noexcept {
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (op == 'c') {
            FillKernel<T>(t, runs, ElemTraits<T>::Store(value));
            return;
        }
        VisitArithOp<T, false>(op, [&](auto opTag) {
            OpScalarKernel<T, typename decltype(opTag)::type>(t, runs, value);
        });
    });
}

}  // namespace NALVEX_KERNELS
}  // namespace nalvex
