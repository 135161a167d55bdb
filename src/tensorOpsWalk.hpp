// Walking boxes of index vectors and cross-sections. ForEachInBox visits a box in the odometer's
// row-major order, keeping element offsets up to date as it goes. A cross-section walked as runs
// is seen as nested levels of (count, stride), one per index whose range holds more than one
// position, with neighbouring levels merged where the elements lie evenly across them: the box
// walk steps the outer levels, and each innermost run is handed to a plain loop. The elements are
// visited in the same row-major order as an element-wise walk with the odometer, so results
// (overlapping copies included) are the same.

#ifndef NALVEX_TENSOROPSWALK_HPP
#define NALVEX_TENSOROPSWALK_HPP

#include "nalvex.h"

#include <cstdint>
#include <type_traits>

namespace nalvex {

struct SectionRuns {
    int levels = 1;                          // at least 1; a single element is one run of 1
    std::int64_t count[MAX_TENSOR_ORDER];
    std::int64_t stride[MAX_TENSOR_ORDER];   // in elements
    std::int64_t base = 0;                   // element offset of lo
};

// Internal linkage for the functions: every file that includes this (one of them built for AVX2)
// has its own copy.
namespace {

// The element step of each index of a row-major block of these extents.
inline void RowMajorStrides(int order, const int *dims, std::int64_t *stride) noexcept {
    std::int64_t s = 1;
    for (int k = order - 1; k >= 0; --k) {
        stride[k] = s;
        s *= dims[k];
    }
}

// The element offset of an index vector, given the strides.
inline std::int64_t ElementOffset(int order, const std::int64_t *stride, const int *index) noexcept {
    std::int64_t offset = 0;
    for (int k = 0; k < order; ++k) offset += index[k] * stride[k];
    return offset;
}

// Calls visit(idx, offsets) for every index vector idx of the box lo..hi (inclusive) in row-major
// order, the last index fastest: the order in which Nalvex_NextIndex steps an index from lo. For
// each of N walks, offsets[w] is base[w] plus the sum over k of (idx[k] - lo[k]) * step[w][k]
// (elements of that walk's tensor); a step may be negative or 0. A box of order 0 is visited once,
// an empty box (some hi[k] < lo[k]) never. A visit that returns false ends the walk, and
// ForEachInBox then returns false.
template <int N, class Visit>
inline bool ForEachInBox(int order, const int *lo, const int *hi, const std::int64_t (&base)[N],
                         const std::int64_t *const (&step)[N], Visit &&visit) {
    static_assert(N >= 1, "a box walk keeps at least one offset");
    for (int k = 0; k < order; ++k)
        if (hi[k] < lo[k]) return true;
    int idx[MAX_TENSOR_ORDER];
    std::int64_t offsets[N];
    for (int k = 0; k < order; ++k) idx[k] = lo[k];
    for (int w = 0; w < N; ++w) offsets[w] = base[w];
    const int *index = idx;
    const std::int64_t *at = offsets;
    for (;;) {
        if constexpr (std::is_void_v<decltype(visit(index, at))>) {
            visit(index, at);
        } else {
            if (!visit(index, at)) return false;
        }
        // Indices at their last position go back to lo, taking their share out of the offsets;
        // the first one that is not moves on.
        int k = order - 1;
        for (; k >= 0 && !(idx[k] < hi[k]); --k) {
            for (int w = 0; w < N; ++w) offsets[w] -= (hi[k] - lo[k]) * step[w][k];
            idx[k] = lo[k];
        }
        if (k < 0) return true;
        ++idx[k];
        for (int w = 0; w < N; ++w) offsets[w] += step[w][k];
    }
}

// The runs of the non-empty cross-section lo..hi of t, before merging.
inline SectionRuns DescribeRuns(const TensorRec *t, const int *lo, const int *hi) noexcept {
    SectionRuns runs;
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    int n = 0;
    for (int k = 0; k < t->order; ++k) {
        runs.base += lo[k] * stride[k];
        if (hi[k] > lo[k]) {
            runs.count[n] = hi[k] - lo[k] + 1;
            runs.stride[n] = stride[k];
            ++n;
        }
    }
    if (n == 0) {
        runs.count[0] = 1;
        runs.stride[0] = 1;
        n = 1;
    }
    runs.levels = n;
    return runs;
}

// Merges neighbouring levels that are contiguous in every one of the given walks (which share
// their counts, level by level).
template <int N> void MergeRuns(SectionRuns *(&walks)[N]) noexcept {
    SectionRuns &first = *walks[0];
    int out = first.levels - 1;             // innermost level kept so far
    for (int j = first.levels - 2; j >= 0; --j) {
        bool merge = true;
        for (SectionRuns *w : walks)
            merge = merge && w->stride[j] == w->stride[out] * w->count[out];
        if (!merge) --out;
        for (SectionRuns *w : walks) {
            if (merge) {
                w->count[out] *= w->count[j];
            } else {
                w->count[out] = w->count[j];
                w->stride[out] = w->stride[j];
            }
        }
    }
    // Shift the kept levels, which now occupy out..levels-1, down to 0.
    for (SectionRuns *w : walks) {
        int levels = w->levels - out;
        for (int j = 0; j < levels; ++j) {
            w->count[j] = w->count[j + out];
            w->stride[j] = w->stride[j + out];
        }
        w->levels = levels;
    }
}

// The runs of one cross-section, merged.
inline SectionRuns MergedRuns(const TensorRec *t, const int *lo, const int *hi) noexcept {
    SectionRuns runs = DescribeRuns(t, lo, hi);
    SectionRuns *walks[1] = {&runs};
    MergeRuns(walks);
    return runs;
}

// Calls run(offsets[N], strides[N], n) for every innermost run of N walks in step, in row-major
// order; offsets and strides are in elements of each walk's tensor. A run that returns false
// ends the walk; ForEachRun then returns false.
template <int N, class Run> bool ForEachRun(SectionRuns *(&walks)[N], Run &&run) {
    const int outer = walks[0]->levels - 1;
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    for (int k = 0; k < outer; ++k) hi[k] = static_cast<int>(walks[0]->count[k] - 1);
    std::int64_t base[N], strides[N];
    const std::int64_t *steps[N];
    for (int w = 0; w < N; ++w) {
        base[w] = walks[w]->base;
        steps[w] = walks[w]->stride;
        strides[w] = walks[w]->stride[outer];
    }
    const std::int64_t n = walks[0]->count[outer];
    return ForEachInBox(outer, lo, hi, base, steps, [&](const int *, const std::int64_t *offsets) {
        if constexpr (std::is_void_v<decltype(run(offsets, strides, n))>) {
            run(offsets, strides, n);
            return true;
        } else {
            return static_cast<bool>(run(offsets, strides, n));
        }
    });
}

// The number of elements of a walk: the product of its level counts.
inline std::int64_t RunElements(const SectionRuns &walk) noexcept {
    std::int64_t n = 1;
    for (int k = 0; k < walk.levels; ++k) n *= walk.count[k];
    return n;
}

// ForEachRun for the elements begin..end-1 of the walks' row-major order only, the first and last
// runs cut to fit: so that parts of one walk, each given its own range, together visit every
// element once and each element as the whole walk would.
template <int N, class Run>
void ForEachRunInRange(SectionRuns *(&walks)[N], std::int64_t begin, std::int64_t end, Run &&run) {
    const SectionRuns &shape = *walks[0];
    const int outer = shape.levels - 1;
    const std::int64_t n = shape.count[outer];
    std::int64_t idx[MAX_TENSOR_ORDER], offsets[N], strides[N];
    std::int64_t row = begin / n, col = begin % n;
    for (int k = outer - 1; k >= 0; --k) {
        idx[k] = row % shape.count[k];
        row /= shape.count[k];
    }
    for (int w = 0; w < N; ++w) {
        offsets[w] = walks[w]->base;
        for (int k = 0; k < outer; ++k) offsets[w] += idx[k] * walks[w]->stride[k];
        strides[w] = walks[w]->stride[outer];
    }
    for (std::int64_t at = begin; at < end;) {
        const std::int64_t len = n - col < end - at ? n - col : end - at;
        std::int64_t first[N];
        for (int w = 0; w < N; ++w) first[w] = offsets[w] + col * strides[w];
        run(static_cast<const std::int64_t *>(first), static_cast<const std::int64_t *>(strides), len);
        at += len;
        col = 0;
        for (int k = outer - 1; k >= 0; --k) {
            if (++idx[k] < shape.count[k]) {
                for (int w = 0; w < N; ++w) offsets[w] += walks[w]->stride[k];
                break;
            }
            idx[k] = 0;
            for (int w = 0; w < N; ++w) offsets[w] -= (shape.count[k] - 1) * walks[w]->stride[k];
        }
    }
}

}  // namespace
}  // namespace nalvex

#endif
