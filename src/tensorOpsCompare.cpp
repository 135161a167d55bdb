// Comparisons of a cross-section with a scalar or with another cross-section, answered as one
// truth value, as the list of the positions where the comparison holds, or as a byte mask.
// Elements are read as doubles; a NaN on either side makes every comparison false but "!=".
// Masks and whole-section answers are shared among the worker threads by ranges of the walk:
// every element is compared on its own, so the parts cannot change any result.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NALVEX_HAVE_X86 1
#endif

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
// kPredicate is the AVX comparison that gives the same answer, NaNs included (ordered and quiet
// for all but "!=", which holds for unordered pairs); -1 where there is none.
#ifdef NALVEX_HAVE_X86
#define NALVEX_AVX_PREDICATE(p) p
#else
#define NALVEX_AVX_PREDICATE(p) -1
#endif
struct Less {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_LT_OQ);
    static bool Holds(double a, double b) noexcept { return a < b; }
};
struct Greater {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_GT_OQ);
    static bool Holds(double a, double b) noexcept { return a > b; }
};
struct LessEqual {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_LE_OQ);
    static bool Holds(double a, double b) noexcept { return a <= b; }
};
struct GreaterEqual {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_GE_OQ);
    static bool Holds(double a, double b) noexcept { return a >= b; }
};
struct Equal {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_EQ_OQ);
    static bool Holds(double a, double b) noexcept { return a == b; }
};
struct NotEqual {
    static constexpr int kPredicate = NALVEX_AVX_PREDICATE(_CMP_NEQ_UQ);
    static bool Holds(double a, double b) noexcept { return a != b; }
};
struct Never {
    static constexpr int kPredicate = -1;
    static bool Holds(double, double) noexcept { return false; }
};
#undef NALVEX_AVX_PREDICATE

// A comparison walk reads one or two elements and writes at most a byte per element: memory
// bound, so a part needs many elements to be worth a thread.
constexpr std::int64_t kCompareGrain = std::int64_t{1} << 16;
// The whole-section answers test a block of elements at a time without leaving the loop, so
// that the loop vectorises; a failure is seen at the end of its block.
constexpr std::int64_t kAllBlock = 256;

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

#ifdef NALVEX_HAVE_X86
bool HaveAvx2() noexcept {
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return have;
}

// Tests the comparison on the leading elements of a run of n doubles, sixteen at a time; returns
// how many it took, and false in *holds where one of them fails.
template <int kPredicate>
__attribute__((target("avx2"))) std::int64_t AllHoldRunAvx2(const double *a, std::int64_t n, double value,
                                                             bool *holds) noexcept {
    const __m256d v = _mm256_set1_pd(value);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d c01 = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(a + i), v, kPredicate),
                                          _mm256_cmp_pd(_mm256_loadu_pd(a + i + 4), v, kPredicate));
        const __m256d c23 = _mm256_and_pd(_mm256_cmp_pd(_mm256_loadu_pd(a + i + 8), v, kPredicate),
                                          _mm256_cmp_pd(_mm256_loadu_pd(a + i + 12), v, kPredicate));
        if (_mm256_movemask_pd(_mm256_and_pd(c01, c23)) != 0xF) {
            *holds = false;
            return i;
        }
    }
    *holds = true;
    return i;
}
#endif

// True when pred(i) holds for every i < n, tested kAllBlock at a time.
template <class Pred> bool AllHoldRun(std::int64_t n, Pred &&pred) noexcept {
    for (std::int64_t i0 = 0; i0 < n; i0 += kAllBlock) {
        const std::int64_t end = std::min(n, i0 + kAllBlock);
        bool all = true;
        for (std::int64_t i = i0; i < end; ++i) all &= pred(i);
        if (!all) return false;
    }
    return true;
}

// True when every run of the walks holds, the walk shared among the threads; a part stops at
// the first run that fails anywhere.
template <int N, class RunHolds> bool AllRunsHold(SectionRuns *(&walks)[N], RunHolds &&runHolds) noexcept {
    std::atomic<bool> failed{false};
    ParallelFor(RunElements(*walks[0]), kCompareGrain, [&](std::int64_t begin, std::int64_t end) noexcept {
        ForEachRunInRange(walks, begin, end, [&](const std::int64_t *offset, const std::int64_t *stride,
                                                 std::int64_t n) {
            if (failed.load(std::memory_order_relaxed)) return;
            if (!runHolds(offset, stride, n)) failed.store(true, std::memory_order_relaxed);
        });
    });
    return !failed.load();
}

template <class T, class Cmp> bool AllHoldScalar(const TensorRec *t, SectionRuns *runs, double value) noexcept {
    const T *base = reinterpret_cast<const T *>(t->data);
    SectionRuns *walks[1] = {runs};
    return AllRunsHold(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        const T *a = base + offset[0];
        const std::int64_t s = stride[0];
        if (s == 1) {
            std::int64_t done = 0;
#ifdef NALVEX_HAVE_X86
            if constexpr (std::is_same_v<T, double> && Cmp::kPredicate >= 0) {
                bool holds = true;
                if (HaveAvx2()) done = AllHoldRunAvx2<Cmp::kPredicate>(a, n, value, &holds);
                if (!holds) return false;
            }
#endif
            const T *rest = a + done;
            return AllHoldRun(n - done,
                              [=](std::int64_t i) { return Cmp::Holds(ElemTraits<T>::Load(rest[i]), value); });
        }
        return AllHoldRun(n, [=](std::int64_t i) { return Cmp::Holds(ElemTraits<T>::Load(a[i * s]), value); });
    });
}

template <class T1, class T2>
bool AllHoldTensor(const TensorRec *t1, SectionRuns *r1, const TensorRec *t2, SectionRuns *r2,
                   Relation rel) noexcept {
    const T1 *base1 = reinterpret_cast<const T1 *>(t1->data);
    const T2 *base2 = reinterpret_cast<const T2 *>(t2->data);
    SectionRuns *walks[2] = {r1, r2};
    return AllRunsHold(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        const T1 *a = base1 + offset[0];
        const T2 *b = base2 + offset[1];
        const std::int64_t s1 = stride[0], s2 = stride[1];
        return AllHoldRun(n, [=](std::int64_t i) {
            return rel.Holds(ElemTraits<T1>::Load(a[i * s1]), ElemTraits<T2>::Load(b[i * s2]));
        });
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

#ifdef NALVEX_HAVE_X86
// Sixteen comparison results (lanes of all ones or all zeros, four doubles to a vector) as the
// bytes 1 and 0 in element order.
__attribute__((target("avx2"))) __m128i NarrowMask(__m256d c0, __m256d c1, __m256d c2, __m256d c3) noexcept {
    // Packing keeps each 128-bit half apart: the bytes come out as pairs for the elements
    // 0 1 4 5 8 9 12 13 in the low half and 2 3 6 7 10 11 14 15 in the high one.
    const __m256i p01 = _mm256_packs_epi32(_mm256_castpd_si256(c0), _mm256_castpd_si256(c1));
    const __m256i p23 = _mm256_packs_epi32(_mm256_castpd_si256(c2), _mm256_castpd_si256(c3));
    const __m256i bytes = _mm256_packs_epi16(p01, p23);
    const __m256i evens = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 2, 4, 6, 8, 10,
                                12, 14, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i merged = _mm_unpacklo_epi16(_mm256_castsi256_si128(evens), _mm256_extracti128_si256(evens, 1));
    return _mm_and_si128(merged, _mm_set1_epi8(1));
}

// How far ahead (in doubles) the mask loop asks for its input: the hardware's own prefetching alone
// leaves a single core short of the memory's bandwidth on a long run. A prefetch past the end of
// the block is only a hint, and never faults (its address is reckoned as an integer).
constexpr std::int64_t kMaskAhead = 128;

template <int kPredicate>
__attribute__((target("avx2"))) std::int64_t MaskRunAvx2(std::uint8_t *m, const double *a, std::int64_t n,
                                                          double value) noexcept {
    const __m256d v = _mm256_set1_pd(value);
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(a + i) + kMaskAhead * sizeof(double);
        for (int k = 0; k < 4; ++k) _mm_prefetch(reinterpret_cast<const char *>(ahead + 64 * k), _MM_HINT_T0);
        __m256d c[8];
        for (int k = 0; k < 8; ++k) c[k] = _mm256_cmp_pd(_mm256_loadu_pd(a + i + 4 * k), v, kPredicate);
        const __m128i low = NarrowMask(c[0], c[1], c[2], c[3]), high = NarrowMask(c[4], c[5], c[6], c[7]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(m + i), _mm256_set_m128i(high, low));
    }
    return i;
}

template <int kPredicate>
__attribute__((target("avx2"))) std::int64_t MaskRunAvx2(std::uint8_t *m, const float *a, std::int64_t n,
                                                          double value) noexcept {
    // A float is compared as the double it widens to: widen both halves rather than narrow the
    // scalar, which would change the answer for values between two floats.
    const __m256d v = _mm256_set1_pd(value);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256d c[4];
        for (int k = 0; k < 2; ++k) {
            const __m256 x = _mm256_loadu_ps(a + i + 8 * k);
            c[2 * k] = _mm256_cmp_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), v, kPredicate);
            c[2 * k + 1] = _mm256_cmp_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), v, kPredicate);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(m + i), NarrowMask(c[0], c[1], c[2], c[3]));
    }
    return i;
}

template <int kPredicate>
__attribute__((target("avx2"))) std::int64_t MaskPairRunAvx2(std::uint8_t *m, const double *a, const double *b,
                                                              std::int64_t n) noexcept {
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256d c[8];
        for (int k = 0; k < 8; ++k)
            c[k] = _mm256_cmp_pd(_mm256_loadu_pd(a + i + 4 * k), _mm256_loadu_pd(b + i + 4 * k), kPredicate);
        const __m128i low = NarrowMask(c[0], c[1], c[2], c[3]), high = NarrowMask(c[4], c[5], c[6], c[7]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(m + i), _mm256_set_m128i(high, low));
    }
    return i;
}

#endif

// The mask of n contiguous elements against the scalar; the elements that the vector loop leaves
// go through the plain one.
template <class T, class Cmp>
void MaskContiguous(std::uint8_t *m, const T *a, std::int64_t n, double value) noexcept {
    std::int64_t i = 0;
#ifdef NALVEX_HAVE_X86
    if constexpr ((std::is_same_v<T, double> || std::is_same_v<T, float>) && Cmp::kPredicate >= 0) {
        if (HaveAvx2()) {
            // Vector loads that never straddle two cache lines.
            for (; i < n && reinterpret_cast<std::uintptr_t>(a + i) % 32 != 0; ++i)
                m[i] = Cmp::Holds(ElemTraits<T>::Load(a[i]), value);
            i += MaskRunAvx2<Cmp::kPredicate>(m + i, a + i, n - i, value);
        }
    }
#endif
    for (; i < n; ++i) m[i] = Cmp::Holds(ElemTraits<T>::Load(a[i]), value);
}

// Merges the walks (the mask's first) and hands their runs to run(offset, stride, n), shared
// among the threads by ranges of the walk.
template <int N, class Run> void ForEachMaskRun(SectionRuns *(&walks)[N], Run run) noexcept {
    MergeRuns(walks);
    ParallelFor(RunElements(*walks[0]), kCompareGrain, [&](std::int64_t begin, std::int64_t end) noexcept {
        ForEachRunInRange(walks, begin, end, run);
    });
}

// Writes the mask of the walk `runs` of t into the walk `maskRuns` of the byte tensor mask (the
// same count of elements, unmerged), shared among the threads by ranges of the walk.
template <class T, class Cmp>
void MaskScalar(TensorRec *mask, SectionRuns *maskRuns, const TensorRec *t, SectionRuns *runs,
                double value) noexcept {
    SectionRuns *walks[2] = {maskRuns, runs};
    std::uint8_t *mBase = reinterpret_cast<std::uint8_t *>(mask->data);
    const T *base = reinterpret_cast<const T *>(t->data);
    ForEachMaskRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        std::uint8_t *m = mBase + offset[0];
        const T *a = base + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            MaskContiguous<T, Cmp>(m, a, n, value);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                m[i * stride[0]] = Cmp::Holds(ElemTraits<T>::Load(a[i * stride[1]]), value);
        }
    });
}

// The mask of n contiguous pairs of one element type.
template <class T, class Cmp>
void MaskPairContiguous(std::uint8_t *m, const T *a, const T *b, std::int64_t n) noexcept {
    std::int64_t i = 0;
#ifdef NALVEX_HAVE_X86
    if constexpr (std::is_same_v<T, double> && Cmp::kPredicate >= 0) {
        if (HaveAvx2()) i = MaskPairRunAvx2<Cmp::kPredicate>(m, a, b, n);
    }
#endif
    for (; i < n; ++i) m[i] = Cmp::Holds(ElemTraits<T>::Load(a[i]), ElemTraits<T>::Load(b[i]));
}

// MaskTensor for two sections of one floating-point type, with a loop per comparison code.
template <class T, class Cmp>
void MaskTensorSameType(TensorRec *mask, SectionRuns *maskRuns, const TensorRec *t1, SectionRuns *runs1,
                        const TensorRec *t2, SectionRuns *runs2) noexcept {
    SectionRuns *walks[3] = {maskRuns, runs1, runs2};
    std::uint8_t *mBase = reinterpret_cast<std::uint8_t *>(mask->data);
    const T *base1 = reinterpret_cast<const T *>(t1->data);
    const T *base2 = reinterpret_cast<const T *>(t2->data);
    ForEachMaskRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        std::uint8_t *m = mBase + offset[0];
        const T *a = base1 + offset[1];
        const T *b = base2 + offset[2];
        if (stride[0] == 1 && stride[1] == 1 && stride[2] == 1) {
            MaskPairContiguous<T, Cmp>(m, a, b, n);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                m[i * stride[0]] = Cmp::Holds(ElemTraits<T>::Load(a[i * stride[1]]),
                                              ElemTraits<T>::Load(b[i * stride[2]]));
        }
    });
}

template <class T1, class T2>
void MaskTensor(TensorRec *mask, SectionRuns *maskRuns, const TensorRec *t1, SectionRuns *runs1,
                const TensorRec *t2, SectionRuns *runs2, Relation rel) noexcept {
    SectionRuns *walks[3] = {maskRuns, runs1, runs2};
    std::uint8_t *mBase = reinterpret_cast<std::uint8_t *>(mask->data);
    const T1 *base1 = reinterpret_cast<const T1 *>(t1->data);
    const T2 *base2 = reinterpret_cast<const T2 *>(t2->data);
    ForEachMaskRun(walks, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        std::uint8_t *m = mBase + offset[0];
        const T1 *a = base1 + offset[1];
        const T2 *b = base2 + offset[2];
        for (std::int64_t i = 0; i < n; ++i)
            m[i * stride[0]] = rel.Holds(ElemTraits<T1>::Load(a[i * stride[1]]), ElemTraits<T2>::Load(b[i * stride[2]]));
    });
}

// The scalar mask of t's section lo..hi into the section dLo..dHi of the byte tensor dst, which
// has the same section shape and elements.
void WriteBoolScalar(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                     const int *hi, char op, double value) noexcept {
    SectionRuns maskRuns = DescribeRuns(dst, dLo, dHi), runs = DescribeRuns(t, lo, hi);
    VisitElemType(t->type, [&](auto tag) {
        VisitComparison(op, [&](auto cmp) {
            MaskScalar<typename decltype(tag)::type, typename decltype(cmp)::type>(dst, &maskRuns, t, &runs, value);
        });
    });
}

void WriteBoolTensor(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                     const int *hi, const TensorRec *t2, const int *lo2, const int *hi2, char op) noexcept {
    SectionRuns maskRuns = DescribeRuns(dst, dLo, dHi);
    SectionRuns runs1 = DescribeRuns(t, lo, hi), runs2 = DescribeRuns(t2, lo2, hi2);
    // The floating-point pairs of one type get loops of their own; the other pairs of types
    // share one loop each for all the codes.
    auto sameType = [&](auto tag) {
        VisitComparison(op, [&](auto cmp) {
            MaskTensorSameType<typename decltype(tag)::type, typename decltype(cmp)::type>(
                dst, &maskRuns, t, &runs1, t2, &runs2);
        });
    };
    if (t->type == ELEM_DOUBLE && t2->type == ELEM_DOUBLE) return sameType(Tag<double>{});
    if (t->type == ELEM_FLOAT && t2->type == ELEM_FLOAT) return sameType(Tag<float>{});
    VisitElemType(t->type, [&](auto tag1) {
        VisitElemType(t2->type, [&](auto tag2) {
            MaskTensor<typename decltype(tag1)::type, typename decltype(tag2)::type>(
                dst, &maskRuns, t, &runs1, t2, &runs2, RelationOf(op));
        });
    });
}

// ---- Position lists of long sections -----------------------------------------------------------

// Sections of at least two of these are listed through a mask: the comparisons go into the mask
// first, then each part (one per thread) writes the entries of its own stretch of the walk as
// text, and the pieces are joined in order. The text is what AppendIndex gives: entries one space
// apart, each a number or, with more than one component, the numbers in braces. Writing the
// numbers straight into one block costs a fraction of appending them one by one, so long
// sections take this way on one thread too.
constexpr std::int64_t kListGrain = std::int64_t{1} << 14;

// The most characters of one entry: a space, the braces, and per component up to 10 digits and
// a space.
std::int64_t EntryBound(int n) noexcept { return 3 + 11 * std::int64_t{n}; }

// The index vector of the k-th element (in walk order) of the box lo..hi.
void BoxPosition(int order, const int *lo, const int *hi, std::int64_t k, int *index) noexcept {
    for (int d = order - 1; d >= 0; --d) {
        const std::int64_t extent = hi[d] - lo[d] + 1;
        index[d] = lo[d] + static_cast<int>(k % extent);
        k /= extent;
    }
}

// Writes into out, each after a space, the entries of the elements first..end-1 of the walk of
// lo..hi whose mask byte is set; returns the number of characters written.
std::int64_t FormatEntries(char *out, const std::uint8_t *mask, int order, const int *lo, const int *hi,
                           std::int64_t first, std::int64_t end, const int *components, int n) noexcept {
    int idx[MAX_TENSOR_ORDER];
    BoxPosition(order, lo, hi, first, idx);
    char *p = out;
    for (std::int64_t k = first; k < end; ++k) {
        if (mask[k]) {
            *p++ = ' ';
            if (n > 1) *p++ = '{';
            for (int c = 0; c < n; ++c) {
                if (c > 0) *p++ = ' ';
                p = std::to_chars(p, p + 11, idx[components[c]]).ptr;
            }
            if (n > 1) *p++ = '}';
        }
        for (int d = order - 1; d >= 0; --d) {
            if (idx[d] < hi[d]) {
                ++idx[d];
                break;
            }
            idx[d] = lo[d];
        }
    }
    return p - out;
}

// The element count of the non-empty box lo..hi.
std::int64_t BoxElements(int order, const int *lo, const int *hi) noexcept {
    std::int64_t count = 1;
    for (int k = 0; k < order; ++k) count *= hi[k] - lo[k] + 1;
    return count;
}

// Appends to list the entries of the set bytes of mask (the comparisons of the elements of the
// box lo..hi of t, in walk order), in `parts` pieces written by the threads. NALVEX MEMORY when
// the scratch memory cannot be had, with nothing appended.
int ListFromMask(Tcl_Interp *interp, Tcl_DString *list, const TensorRec *t, const int *lo, const int *hi,
                 const std::uint8_t *mask, std::int64_t count, const int *components, int n, int parts) noexcept {
    BlockPtr<std::int64_t> table(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * 3 * parts)));
    if (!table) return Fail(interp, "out of memory", {"MEMORY"});
    std::int64_t *hits = table.get(), *start = hits + parts, *length = start + parts;
    auto piece = [=](int p, std::int64_t *first, std::int64_t *end) noexcept {
        *first = count / parts * p + std::min<std::int64_t>(p, count % parts);
        *end = *first + count / parts + (p < count % parts ? 1 : 0);
    };
    ParallelFor(parts, 1, [&](std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t p = begin; p < end; ++p) {
            std::int64_t first, last;
            piece(static_cast<int>(p), &first, &last);
            std::int64_t sum = 0;
            for (std::int64_t k = first; k < last; ++k) sum += mask[k];
            hits[p] = sum;
        }
    });
    std::int64_t total = 0;
    for (int p = 0; p < parts; ++p) {
        start[p] = total;
        total += hits[p] * EntryBound(n);
    }
    if (total == 0) return TCL_OK;
    BlockPtr<char> text(static_cast<char *>(AllocBlock(static_cast<std::size_t>(total))));
    if (!text) return Fail(interp, "out of memory", {"MEMORY"});
    char *chars = text.get();
    ParallelFor(parts, 1, [&](std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t p = begin; p < end; ++p) {
            std::int64_t first, last;
            piece(static_cast<int>(p), &first, &last);
            length[p] = FormatEntries(chars + start[p], mask, t->order, lo, hi, first, last, components, n);
        }
    });
    // The first entry of the list has no space before it.
    bool leading = true;
    for (int p = 0; p < parts; ++p) {
        if (length[p] == 0) continue;
        const int skip = leading ? 1 : 0;
        Tcl_DStringAppend(list, chars + start[p] + skip, static_cast<Tcl_Size>(length[p] - skip));
        leading = false;
    }
    return TCL_OK;
}

// ListFromMask for the mask that fill(mask, maskLo, maskHi) writes into a block of its own.
template <class Fill>
int ListThroughMask(Tcl_Interp *interp, Tcl_DString *list, const TensorRec *t, const int *lo, const int *hi,
                    const int *components, int n, int parts, Fill &&fill) noexcept {
    TempTensor mask;
    if (AllocMask(interp, t, lo, hi, &mask) != TCL_OK) return TCL_ERROR;
    int maskLo[MAX_TENSOR_ORDER], maskHi[MAX_TENSOR_ORDER];
    WholeSection(&mask, maskLo, maskHi);
    fill(&mask, maskLo, maskHi);
    return ListFromMask(interp, list, t, lo, hi, reinterpret_cast<const std::uint8_t *>(mask.data),
                        BoxElements(t->order, lo, hi), components, n, parts);
}

// The parts for the position list of the box lo..hi through a mask; 0 where the plain walk
// serves.
int ListParts(const TensorRec *t, const int *lo, const int *hi, int nComponents) noexcept {
    const std::int64_t count = BoxElements(t->order, lo, hi);
    // Without components every entry is empty, and so is the list.
    if (nComponents < 1 || count < 2 * kListGrain) return 0;
    return PartsFor(count, kListGrain);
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
    if (const int parts = ListParts(t, lo, hi, nComponents); parts > 0) {
        if (ListThroughMask(interp, list.get(), t, lo, hi, components, nComponents, parts,
                            [&](TensorRec *mask, const int *maskLo, const int *maskHi) {
                                WriteBoolScalar(mask, maskLo, maskHi, t, lo, hi, static_cast<char>(op), value);
                            }) != TCL_OK)
            return TCL_ERROR;
        Tcl_DStringResult(interp, list.get());
        return TCL_OK;
    }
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
    if (const int parts = ListParts(t, lo, hi, nComponents); parts > 0) {
        if (ListThroughMask(interp, list.get(), t, lo, hi, components, nComponents, parts,
                            [&](TensorRec *mask, const int *maskLo, const int *maskHi) {
                                WriteBoolTensor(mask, maskLo, maskHi, t, lo, hi, t2, lo2, hi2, static_cast<char>(op));
                            }) != TCL_OK)
            return TCL_ERROR;
        Tcl_DStringResult(interp, list.get());
        return TCL_OK;
    }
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
    int maskLo[MAX_TENSOR_ORDER], maskHi[MAX_TENSOR_ORDER];
    WholeSection(mask, maskLo, maskHi);
    WriteBoolScalar(mask, maskLo, maskHi, t, lo, hi, op, value);
    return TCL_OK;
}

int TensorBoolTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                     const TensorRec *t2, const int *lo2, const int *hi2, char op, TensorRec *mask) {
    if (CheckSectionShapes(nullptr, kCompareShapeWords, t->order, lo, hi, t2->order, lo2, hi2) != TCL_OK)
        return Fail(interp, "Tensors in \"boolean\" comparison must be the same size", {"SHAPE", "MISMATCH"});
    if (AllocMask(interp, t, lo, hi, mask) != TCL_OK) return TCL_ERROR;
    if (!mask->data || !t2->data) return TCL_OK;
    int maskLo[MAX_TENSOR_ORDER], maskHi[MAX_TENSOR_ORDER];
    WholeSection(mask, maskLo, maskHi);
    WriteBoolTensor(mask, maskLo, maskHi, t, lo, hi, t2, lo2, hi2, op);
    return TCL_OK;
}

}  // extern "C"

namespace nalvex {

bool MaskFitsInto(const TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                  const int *hi) noexcept {
    return dst->type == ELEM_BYTE && dst != t &&
           CheckSectionShapes(nullptr, kCompareShapeWords, dst->order, dLo, dHi, t->order, lo, hi) == TCL_OK;
}

void BoolScalarInto(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                    const int *hi, char op, double value) noexcept {
    if (!dst->data || !t->data || SectionIsEmpty(dst->order, dLo, dHi)) return;
    WriteBoolScalar(dst, dLo, dHi, t, lo, hi, op, value);
}

void BoolTensorInto(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                    const int *hi, const TensorRec *t2, const int *lo2, const int *hi2, char op) noexcept {
    if (!dst->data || !t->data || !t2->data || SectionIsEmpty(dst->order, dLo, dHi)) return;
    WriteBoolTensor(dst, dLo, dHi, t, lo, hi, t2, lo2, hi2, op);
}

}  // namespace nalvex
