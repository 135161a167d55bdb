// Running sums and products along one index, histograms of equal-width bins, counts of small
// integers and the distinct values of a cross-section. Every element is read as a double; the
// counting kernels walk the section in memory order, the runs of neighbouring indices that lie
// evenly in the block merged into one.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

using namespace nalvex;

namespace {

// Calls run(first, count, step) for every run along the last index of the section shape, in
// row-major order; a section of order 0 is one run of one element, an empty one has none. With
// merge, neighbouring indices whose elements lie evenly are taken together first.
template <class Run> void ForEachRun(const SectionGeometry &shape, bool merge, Run &&run) noexcept {
    int order = 0;
    std::int64_t dims[MAX_TENSOR_ORDER], step[MAX_TENSOR_ORDER];
    for (int p = 0; p < shape.order; ++p) {
        if (shape.dims[p] == 0) return;
        if (merge && shape.dims[p] == 1) continue;
        if (merge && order > 0 && step[order - 1] == shape.step[p] * shape.dims[p]) {
            dims[order - 1] *= shape.dims[p];
            step[order - 1] = shape.step[p];
            continue;
        }
        dims[order] = shape.dims[p], step[order] = shape.step[p], ++order;
    }
    if (order == 0) {
        run(shape.base, std::int64_t{1}, std::int64_t{1});
        return;
    }
    std::int64_t idx[MAX_TENSOR_ORDER] = {};
    std::int64_t offset = shape.base;
    const int last = order - 1;
    for (;;) {
        run(offset, dims[last], step[last]);
        int k = last - 1;
        for (; k >= 0 && idx[k] == dims[k] - 1; --k) {
            offset -= idx[k] * step[k];
            idx[k] = 0;
        }
        if (k < 0) return;
        ++idx[k];
        offset += step[k];
    }
}

std::int64_t ElementCount(const SectionGeometry &shape) noexcept {
    std::int64_t n = 1;
    for (int p = 0; p < shape.order; ++p) n *= shape.dims[p];
    return n;
}

// Elements a thread's share of a scan takes at least.
constexpr std::int64_t kScanGrain = std::int64_t{1} << 15;
// Columns a thread's share of a scan along index 0 spans at least, so that threads seldom write
// to one line of the result.
constexpr std::int64_t kMinScanColumns = 64;

// The running sum or product along `index`: each output is the previous output along the index
// combined with its element, so that every line is taken in increasing order of the index. The
// outputs of one run along the last index lie rowWidth after those of the one before: the
// section's last extent, or more where the shape walked is a stretch of columns of it.
template <class T, bool Product>
[[gnu::always_inline]] inline void ScanLoop(const T *src, const SectionGeometry &shape, int index, double *out,
                                            std::int64_t rowWidth) noexcept {
    const int last = shape.order - 1;
    std::int64_t lineStep = 1;                 // output step along the scanned index
    for (int p = last; p > index; --p) lineStep *= p == last ? rowWidth : shape.dims[p];
    const bool alongRuns = index == last;
    const std::int64_t runsPerStep = alongRuns ? 1 : lineStep / std::max<std::int64_t>(1, rowWidth);
    std::int64_t runNo = 0, o = 0;
    ForEachRun(shape, false, [&](std::int64_t first, std::int64_t count, std::int64_t step) {
        const T *x = src + first;
        if (shape.order == 0) {
            out[o++] = ElemTraits<T>::Load(*x);
            return;
        }
        if (alongRuns) {
            double acc = ElemTraits<T>::Load(x[0]);
            out[o] = acc;
            for (std::int64_t i = 1; i < count; ++i) {
                const double v = ElemTraits<T>::Load(x[i * step]);
                acc = Product ? acc * v : acc + v;
                out[o + i] = acc;
            }
        } else if ((runNo / runsPerStep) % shape.dims[index] == 0) {
            for (std::int64_t i = 0; i < count; ++i) out[o + i] = ElemTraits<T>::Load(x[i * step]);
        } else {
            const double *before = out + o - lineStep;
            for (std::int64_t i = 0; i < count; ++i) {
                const double v = ElemTraits<T>::Load(x[i * step]);
                out[o + i] = Product ? before[i] * v : before[i] + v;
            }
        }
        o += alongRuns ? count : rowWidth;
        ++runNo;
    });
}

// The bin of a value as np.histogram finds it: the scaled distance from the low edge, truncated,
// then moved by one where the edges themselves say otherwise; -1 outside [low, high] and for NaN.
inline std::int64_t BinOf(double x, const HistogramBins &bins) noexcept {
    if (!(x >= bins.edges[0] && x <= bins.edges[bins.count])) return -1;
    std::int64_t i = static_cast<std::int64_t>((x - bins.edges[0]) * bins.norm);
    if (i == bins.count) --i;
    if (x < bins.edges[i]) --i;
    else if (i != bins.count - 1 && x >= bins.edges[i + 1]) ++i;
    return i;
}

// Counts into kTables partial tables, so that repeated values do not wait on the count just
// stored, then adds the tables.
constexpr int kTables = 4;

template <class T, class Slot>
void CountSlots(const T *src, const SectionGeometry &shape, std::int64_t slots, std::int64_t *table,
                Slot &&slot) noexcept {
    ForEachRun(shape, true, [&](std::int64_t first, std::int64_t count, std::int64_t step) {
        const T *x = src + first;
        std::int64_t i = 0;
        if (step == 1) {
            for (; i + kTables <= count; i += kTables)
                for (int k = 0; k < kTables; ++k) {
                    const std::int64_t s = slot(x[i + k]);
                    if (s >= 0) ++table[k * slots + s];
                }
        }
        for (; i < count; ++i) {
            const std::int64_t s = slot(x[i * step]);
            if (s >= 0) ++table[s];
        }
    });
}

void SumTables(std::int64_t slots, const std::int64_t *table, std::int64_t *counts) noexcept {
    for (std::int64_t s = 0; s < slots; ++s) {
        std::int64_t c = 0;
        for (int k = 0; k < kTables; ++k) c += table[k * slots + s];
        counts[s] = c;
    }
}

int OutOfStorage(Tcl_Interp *interp) noexcept { return Fail(interp, "out of storage", {"MEMORY"}); }

// Sorted distinct values: NaN after every number, one NaN; -0.0 and +0.0 are equal, and the group
// keeps the value met first in row-major order.
bool Before(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}
bool Same(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

namespace nalvex {

void TensorScan(const TensorRec *t, const SectionGeometry &shape, int index, bool product, double *out) noexcept {
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *src = reinterpret_cast<const T *>(t->data);
        const std::int64_t width = shape.order ? shape.dims[shape.order - 1] : 1;
        auto scan = [&](const SectionGeometry &part, double *partOut) {
            if (product) ScanLoop<T, true>(src, part, index, partOut, width);
            else ScanLoop<T, false>(src, part, index, partOut, width);
        };
        const std::int64_t elements = ElementCount(shape);
        if (shape.order < 2 || elements < 2 * kScanGrain) {
            scan(shape, out);
            return;
        }
        // Threads take whole lines: scanned along a later index, slabs of index 0, their outputs
        // in one stretch each; along index 0, stretches of columns, each walking every row.
        const bool bySlabs = index != 0;
        const int split = bySlabs ? 0 : shape.order - 1;
        const std::int64_t extent = shape.dims[split], share = elements / std::max(1, shape.dims[split]);
        const std::int64_t least = bySlabs ? 1 : kMinScanColumns;
        ParallelFor(extent, std::max<std::int64_t>(least, kScanGrain / std::max<std::int64_t>(1, share)),
                    [&](std::int64_t begin, std::int64_t end) {
                        SectionGeometry part = shape;
                        part.dims[split] = static_cast<int>(end - begin);
                        part.base += begin * shape.step[split];
                        scan(part, out + begin * (bySlabs ? share : 1));
                    });
    });
}

bool SectionRange(const TensorRec *t, const SectionGeometry &shape, double *low, double *high) noexcept {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *src = reinterpret_cast<const T *>(t->data);
        ForEachRun(shape, true, [&](std::int64_t first, std::int64_t count, std::int64_t step) {
            if constexpr (std::is_integral_v<T>) {
                // In the element type, branch-free, so that the loop runs on whole vectors.
                const T *x = src + first;
                T least = x[0], greatest = x[0];
                if (step == 1) {
                    for (std::int64_t i = 1; i < count; ++i) {
                        least = x[i] < least ? x[i] : least;
                        greatest = x[i] > greatest ? x[i] : greatest;
                    }
                } else {
                    for (std::int64_t i = 1; i < count; ++i) {
                        least = x[i * step] < least ? x[i * step] : least;
                        greatest = x[i * step] > greatest ? x[i * step] : greatest;
                    }
                }
                any = true;
                lo = std::min(lo, ElemTraits<T>::Load(least));
                hi = std::max(hi, ElemTraits<T>::Load(greatest));
            } else {
                for (std::int64_t i = 0; i < count; ++i) {
                    const double v = ElemTraits<T>::Load(src[first + i * step]);
                    if (std::isnan(v)) continue;
                    any = true;
                    lo = v < lo ? v : lo;
                    hi = v > hi ? v : hi;
                }
            }
        });
    });
    *low = lo, *high = hi;
    return any;
}

void HistogramEdges(std::int64_t count, double low, double high, double *edges) noexcept {
    // As np.linspace: the step first, each edge a multiple of it from low, the last edge high.
    const double step = (high - low) / static_cast<double>(count);
    for (std::int64_t i = 0; i < count; ++i) edges[i] = static_cast<double>(i) * step + low;
    edges[count] = high;
}

int TensorHistogram(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const HistogramBins &bins,
                    std::int64_t *counts) noexcept {
    BlockPtr<std::int64_t> table(
        static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * kTables * bins.count)));
    if (!table) return OutOfStorage(interp);
    std::memset(table.get(), 0, sizeof(std::int64_t) * kTables * bins.count);
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *src = reinterpret_cast<const T *>(t->data);
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            // Every byte has its bin found once.
            std::int64_t binOfByte[256];
            for (int v = 0; v < 256; ++v) binOfByte[v] = BinOf(v, bins);
            CountSlots(src, shape, bins.count, table.get(), [&](T x) { return binOfByte[x]; });
        } else {
            CountSlots(src, shape, bins.count, table.get(),
                       [&](T x) { return BinOf(ElemTraits<T>::Load(x), bins); });
        }
    });
    SumTables(bins.count, table.get(), counts);
    return TCL_OK;
}

int BincountLength(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, std::int64_t minLength,
                   std::int64_t *length) noexcept {
    double lowest = 0, highest = -1;
    if (!SectionRange(t, shape, &lowest, &highest)) lowest = 0, highest = -1;
    if (lowest < 0) {
        Message msg(interp);
        msg << "bincount takes no negative values, not " << static_cast<int>(lowest);
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    const double n = std::max(highest + 1, static_cast<double>(minLength));
    if (n > std::numeric_limits<int>::max()) {
        Message msg(interp);
        msg << "bincount of values up to " << static_cast<long long>(highest) << " needs more bins than a tensor can have";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    *length = static_cast<std::int64_t>(n);
    return TCL_OK;
}

int TensorBincount(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, std::int64_t length,
                   std::int64_t *counts) noexcept {
    if (length == 0) return TCL_OK;
    BlockPtr<std::int64_t> table(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * kTables * length)));
    if (!table) return OutOfStorage(interp);
    std::memset(table.get(), 0, sizeof(std::int64_t) * kTables * length);
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T>) {
            const T *src = reinterpret_cast<const T *>(t->data);
            CountSlots(src, shape, length, table.get(), [](T x) { return static_cast<std::int64_t>(x); });
        }
    });
    SumTables(length, table.get(), counts);
    return TCL_OK;
}

int TensorUnique(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, UniqueValues *unique) noexcept {
    const std::int64_t n = ElementCount(shape);
    unique->count = 0;
    if (n == 0) return TCL_OK;
    if (t->type == ELEM_BYTE) {
        std::int64_t counts[256] = {};
        const std::uint8_t *src = reinterpret_cast<const std::uint8_t *>(t->data);
        ForEachRun(shape, true, [&](std::int64_t first, std::int64_t count, std::int64_t step) {
            for (std::int64_t i = 0; i < count; ++i) ++counts[src[first + i * step]];
        });
        std::int64_t distinct = 0;
        for (std::int64_t c : counts) distinct += c > 0;
        unique->values.reset(static_cast<double *>(AllocBlock(sizeof(double) * distinct)));
        unique->counts.reset(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * distinct)));
        if (!unique->values || !unique->counts) return OutOfStorage(interp);
        for (int v = 0; v < 256; ++v)
            if (counts[v]) {
                unique->values.get()[unique->count] = v;
                unique->counts.get()[unique->count++] = counts[v];
            }
        return TCL_OK;
    }
    BlockPtr<double> sorted(static_cast<double *>(AllocBlock(sizeof(double) * n)));
    BlockPtr<std::int64_t> counts(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * n)));
    if (!sorted || !counts) return OutOfStorage(interp);
    double *v = sorted.get();
    std::int64_t k = 0;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *src = reinterpret_cast<const T *>(t->data);
        ForEachRun(shape, true, [&](std::int64_t first, std::int64_t count, std::int64_t step) {
            for (std::int64_t i = 0; i < count; ++i) v[k++] = ElemTraits<T>::Load(src[first + i * step]);
        });
    });
    // Stable, so that of equal values (-0.0 and +0.0) the one met first leads its group. The
    // standard sort takes a scratch buffer when it can and sorts in place when it cannot.
    std::stable_sort(v, v + n, Before);
    std::int64_t distinct = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (distinct > 0 && Same(v[distinct - 1], v[i])) {
            ++counts.get()[distinct - 1];
        } else {
            v[distinct] = v[i];
            counts.get()[distinct++] = 1;
        }
    }
    unique->values = std::move(sorted);
    unique->counts = std::move(counts);
    unique->count = distinct;
    return TCL_OK;
}

}  // namespace nalvex
