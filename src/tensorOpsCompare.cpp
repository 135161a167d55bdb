// Comparisons of a cross-section with a scalar or with another cross-section, answered as one
// truth value, as the list of the positions where the comparison holds, or as a byte mask.
// Elements are read as doubles; a NaN on either side makes every comparison false but "!=".

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <cstdio>

using namespace nalvex;

namespace {

// A comparison code as the outcomes for which it holds. Testing all four outcomes without branches
// keeps the code out of the element loops, and the loops one per element type rather than one per
// type and code.
struct Relation {
    bool less, greater, equal, unordered;
    bool Holds(double a, double b) const noexcept {
        return (less & (a < b)) | (greater & (a > b)) | (equal & (a == b)) |
               (unordered & (a != a || b != b));
    }
};

Relation RelationOf(int code) noexcept {
    switch (code) {
    case '<': return {true, false, false, false};
    case '>': return {false, true, false, false};
    case 'l': return {true, false, true, false};
    case 'g': return {false, true, true, false};
    case '=': return {false, false, true, false};
    case '!': return {true, true, false, true};
    }
    return {false, false, false, false};        // an unknown code never holds
}

// The scalar forms compare one section with one number: there a loop per comparison code costs
// little to build and lets every loop vectorise.
struct Less { static bool Holds(double a, double b) noexcept { return a < b; } };
struct Greater { static bool Holds(double a, double b) noexcept { return a > b; } };
struct LessEqual { static bool Holds(double a, double b) noexcept { return a <= b; } };
struct GreaterEqual { static bool Holds(double a, double b) noexcept { return a >= b; } };
struct Equal { static bool Holds(double a, double b) noexcept { return a == b; } };
struct NotEqual { static bool Holds(double a, double b) noexcept { return a != b; } };
struct Never { static bool Holds(double, double) noexcept { return false; } };

template <class Fn> decltype(auto) VisitComparison(int code, Fn &&fn) {
    switch (code) {
    case '<': return fn(Tag<Less>{});
    case '>': return fn(Tag<Greater>{});
    case 'l': return fn(Tag<LessEqual>{});
    case 'g': return fn(Tag<GreaterEqual>{});
    case '=': return fn(Tag<Equal>{});
    case '!': return fn(Tag<NotEqual>{});
    }
    return fn(Tag<Never>{});
}

template <class T, class Cmp> bool AllHoldScalar(const TensorRec *t, SectionRuns *runs, double value) noexcept {
    const T *base = reinterpret_cast<const T *>(t->data);
    SectionRuns *walks[1] = {runs};
    return ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        const T *a = base + offset[0];
        for (std::int64_t i = 0; i < n; ++i)
            if (!Cmp::Holds(ElemTraits<T>::Load(a[i * stride[0]]), value)) return false;
        return true;
    });
}

template <class T1, class T2>
bool AllHoldTensor(const TensorRec *t1, SectionRuns *r1, const TensorRec *t2, SectionRuns *r2,
                   Relation rel) noexcept {
    const T1 *base1 = reinterpret_cast<const T1 *>(t1->data);
    const T2 *base2 = reinterpret_cast<const T2 *>(t2->data);
    SectionRuns *walks[2] = {r1, r2};
    return ForEachRun(walks, [=, &rel](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        const T1 *a = base1 + offset[0];
        const T2 *b = base2 + offset[1];
        for (std::int64_t i = 0; i < n; ++i)
            if (!rel.Holds(ElemTraits<T1>::Load(a[i * stride[0]]), ElemTraits<T2>::Load(b[i * stride[1]])))
                return false;
        return true;
    });
}

const ShapeWords kCompareShapeWords = {
    "tensor section order (", ") does not match order of tensor being compared to (",
    " of tensor section (=",
    " ) is not equal to corresponding dimension of tensor section being compared to (=",
};
const ShapeWords kListShapeWords = {
    "tensor section order (", ") does not match order of tensor being compared to (",
    ") of tensor section (=",
    ") is not equal to corresponding dimension of tensor section being compared to (=",
};

// ---- Position lists ---------------------------------------------------------------------------

// Appends the entry of one element: its listed index components, a sublist when more than one.
void AppendIndex(Tcl_DString *list, const int *index, const int *components, int n) noexcept {
    if (n > 1) Tcl_DStringStartSublist(list);
    for (int c = 0; c < n; ++c) {
        char number[16];
        std::snprintf(number, sizeof number, "%1d", index[components[c]]);
        Tcl_DStringAppendElement(list, number);
    }
    if (n > 1) Tcl_DStringEndSublist(list);
}

int CheckComponents(Tcl_Interp *interp, const TensorRec *t, const int *components, int n) noexcept {
    for (int c = 0; c < n; ++c)
        if (components[c] < 0 || components[c] >= t->order)
            return Fail(interp, "tensor index component number out of range", {"INDEX", "RANGE"});
    return TCL_OK;
}

template <class T>
void ListScalar(Tcl_DString *list, const TensorRec *t, const int *lo, const int *hi,
                const int *components, int n, Relation rel, double value) noexcept {
    const T *data = reinterpret_cast<const T *>(t->data);
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    const std::int64_t first = ElementOffset(t->order, stride, lo);
    ForEachInBox(t->order, lo, hi, {first}, {stride}, [&](const int *idx, const std::int64_t *at) {
        if (rel.Holds(ElemTraits<T>::Load(data[at[0]]), value)) AppendIndex(list, idx, components, n);
    });
}

template <class T1, class T2>
void ListTensor(Tcl_DString *list, const TensorRec *t1, const int *lo1, const int *hi1,
                const int *components, int n, Relation rel, const TensorRec *t2, const int *lo2,
                const int *hi2) noexcept {
    const T1 *data1 = reinterpret_cast<const T1 *>(t1->data);
    const T2 *data2 = reinterpret_cast<const T2 *>(t2->data);
    std::int64_t stride1[MAX_TENSOR_ORDER], stride2[MAX_TENSOR_ORDER];
    RowMajorStrides(t1->order, t1->dims, stride1);
    RowMajorStrides(t2->order, t2->dims, stride2);
    // The box of the first section is walked, the second one's offsets along with it: the sections
    // have one shape, so the p-th index of each that holds more than one position go together.
    std::int64_t step2[MAX_TENSOR_ORDER];
    for (int k = 0, j = 0; k < t1->order; ++k) {
        step2[k] = 0;
        if (hi1[k] == lo1[k]) continue;
        while (j < t2->order && hi2[j] == lo2[j]) ++j;
        if (j < t2->order) step2[k] = stride2[j++];
    }
    const std::int64_t first[2] = {ElementOffset(t1->order, stride1, lo1), ElementOffset(t2->order, stride2, lo2)};
    ForEachInBox(t1->order, lo1, hi1, first, {stride1, step2}, [&](const int *idx, const std::int64_t *at) {
        if (rel.Holds(ElemTraits<T1>::Load(data1[at[0]]), ElemTraits<T2>::Load(data2[at[1]])))
            AppendIndex(list, idx, components, n);
    });
}

// ---- Masks ------------------------------------------------------------------------------------

// Describes the byte mask of a section shape and takes its block.
int AllocMask(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, TensorRec *mask) noexcept {
    int map[MAX_TENSOR_ORDER];
    mask->type = ELEM_BYTE;
    TensorSectionDims(t->order, lo, hi, &mask->order, mask->dims, map);
    mask->data = nullptr;
    return AllocDataUnfilled(interp, mask);     // every element is written
}

template <class T, class Cmp>
void MaskScalar(TensorRec *mask, const TensorRec *t, SectionRuns *runs, double value) noexcept {
    int maskLo[MAX_TENSOR_ORDER] = {0}, maskHi[MAX_TENSOR_ORDER];
    WholeSection(mask, maskLo, maskHi);
    SectionRuns maskRuns = DescribeRuns(mask, maskLo, maskHi);
    SectionRuns *walks[2] = {&maskRuns, runs};
    MergeRuns(walks);
    std::uint8_t *mBase = reinterpret_cast<std::uint8_t *>(mask->data);
    const T *base = reinterpret_cast<const T *>(t->data);
    ForEachRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        std::uint8_t *m = mBase + offset[0];
        const T *a = base + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) m[i] = Cmp::Holds(ElemTraits<T>::Load(a[i]), value);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                m[i * stride[0]] = Cmp::Holds(ElemTraits<T>::Load(a[i * stride[1]]), value);
        }
    });
}

template <class T1, class T2>
void MaskTensor(TensorRec *mask, const TensorRec *t1, const int *lo1, const int *hi1,
                const TensorRec *t2, const int *lo2, const int *hi2, Relation rel) noexcept {
    int maskLo[MAX_TENSOR_ORDER] = {0}, maskHi[MAX_TENSOR_ORDER];
    WholeSection(mask, maskLo, maskHi);
    SectionRuns maskRuns = DescribeRuns(mask, maskLo, maskHi);
    SectionRuns runs1 = DescribeRuns(t1, lo1, hi1), runs2 = DescribeRuns(t2, lo2, hi2);
    SectionRuns *walks[3] = {&maskRuns, &runs1, &runs2};
    MergeRuns(walks);
    std::uint8_t *mBase = reinterpret_cast<std::uint8_t *>(mask->data);
    const T1 *base1 = reinterpret_cast<const T1 *>(t1->data);
    const T2 *base2 = reinterpret_cast<const T2 *>(t2->data);
    ForEachRun(walks, [=, &rel](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        std::uint8_t *m = mBase + offset[0];
        const T1 *a = base1 + offset[1];
        const T2 *b = base2 + offset[2];
        for (std::int64_t i = 0; i < n; ++i)
            m[i * stride[0]] = rel.Holds(ElemTraits<T1>::Load(a[i * stride[1]]),
                                          ElemTraits<T2>::Load(b[i * stride[2]]));
    });
}

}  // namespace

extern "C" {

int TensorCmpScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, int op,
                    double value) {
    bool all = true;
    if (t->data && !SectionIsEmpty(t->order, lo, hi)) {
        SectionRuns runs = MergedRuns(t, lo, hi);
        all = VisitElemType(t->type, [&](auto tag) {
            return VisitComparison(op, [&](auto cmp) {
                return AllHoldScalar<typename decltype(tag)::type, typename decltype(cmp)::type>(t, &runs, value);
            });
        });
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

int TensorCmpTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, int op,
                    const TensorRec *t2, const int *lo2, const int *hi2) {
    if (CheckSectionShapes(interp, kCompareShapeWords, t->order, lo, hi, t2->order, lo2, hi2) != TCL_OK)
        return TCL_ERROR;
    bool all = true;
    if (t->data && t2->data && !SectionIsEmpty(t->order, lo, hi)) {
        SectionRuns runs1 = DescribeRuns(t, lo, hi), runs2 = DescribeRuns(t2, lo2, hi2);
        SectionRuns *walks[2] = {&runs1, &runs2};
        MergeRuns(walks);
        all = VisitElemType(t->type, [&](auto tag1) {
            return VisitElemType(t2->type, [&](auto tag2) {
                return AllHoldTensor<typename decltype(tag1)::type, typename decltype(tag2)::type>(
                    t, &runs1, t2, &runs2, RelationOf(op));
            });
        });
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(all));
    return TCL_OK;
}

int TensorListIndicesScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                            const int *components, int nComponents, int op, double value) {
    Tcl_ResetResult(interp);
    if (!t->data || SectionIsEmpty(t->order, lo, hi)) return TCL_OK;
    if (CheckComponents(interp, t, components, nComponents) != TCL_OK) return TCL_ERROR;
    DString list;
    VisitElemType(t->type, [&](auto tag) {
        ListScalar<typename decltype(tag)::type>(list.get(), t, lo, hi, components, nComponents,
                                                 RelationOf(op), value);
    });
    Tcl_DStringResult(interp, list.get());
    return TCL_OK;
}

int TensorListIndicesTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                            const int *components, int nComponents, int op, const TensorRec *t2,
                            const int *lo2, const int *hi2) {
    if (CheckSectionShapes(interp, kListShapeWords, t->order, lo, hi, t2->order, lo2, hi2) != TCL_OK)
        return TCL_ERROR;
    Tcl_ResetResult(interp);
    if (!t->data || !t2->data || SectionIsEmpty(t->order, lo, hi)) return TCL_OK;
    if (CheckComponents(interp, t, components, nComponents) != TCL_OK) return TCL_ERROR;
    DString list;
    VisitElemType(t->type, [&](auto tag1) {
        VisitElemType(t2->type, [&](auto tag2) {
            ListTensor<typename decltype(tag1)::type, typename decltype(tag2)::type>(
                list.get(), t, lo, hi, components, nComponents, RelationOf(op), t2, lo2, hi2);
        });
    });
    Tcl_DStringResult(interp, list.get());
    return TCL_OK;
}

int TensorBoolScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, char op,
                     double value, TensorRec *mask) {
    if (AllocMask(interp, t, lo, hi, mask) != TCL_OK) return TCL_ERROR;
    if (!mask->data) return TCL_OK;
    SectionRuns runs = DescribeRuns(t, lo, hi);
    VisitElemType(t->type, [&](auto tag) {
        VisitComparison(op, [&](auto cmp) {
            MaskScalar<typename decltype(tag)::type, typename decltype(cmp)::type>(mask, t, &runs, value);
        });
    });
    return TCL_OK;
}

int TensorBoolTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                     const TensorRec *t2, const int *lo2, const int *hi2, char op, TensorRec *mask) {
    if (CheckSectionShapes(nullptr, kCompareShapeWords, t->order, lo, hi, t2->order, lo2, hi2) != TCL_OK)
        return Fail(interp, "Tensors in \"boolean\" comparison must be the same size", {"SHAPE", "MISMATCH"});
    if (AllocMask(interp, t, lo, hi, mask) != TCL_OK) return TCL_ERROR;
    if (!mask->data || !t2->data) return TCL_OK;
    VisitElemType(t->type, [&](auto tag1) {
        VisitElemType(t2->type, [&](auto tag2) {
            MaskTensor<typename decltype(tag1)::type, typename decltype(tag2)::type>(
                mask, t, lo, hi, t2, lo2, hi2, RelationOf(op));
        });
    });
    return TCL_OK;
}

}  // extern "C"
