// Order statistics and sorting of a cross-section: medians and percentiles of the terms of each
// output by selection, and stable sorts and sort positions along one index, by radix on the
// elements' bit patterns for long lines. Builds on the element layer and the box walks.
//
// The order of every sort: numbers ascending, -0.0 equal to +0.0, NaN after every number (its
// sign and payload as they were), equal elements in the order they had.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace nalvex;

namespace {

// Elements (lines' worth) a thread's share of sorting or selecting takes at least: a few
// thousand, as each costs tens of nanoseconds.
constexpr std::int64_t kLineGrain = std::int64_t{1} << 12;

// Calls visit(offsets) for the positions first..end-1, in row-major order, of the box from 0 to
// hi (inclusive, none empty) with N offsets kept as ForEachInBox keeps them: the share of a box
// that one thread walks.
template <int N, class Visit>
void ForEachInBoxPart(int order, const int *hi, const std::int64_t (&base)[N], const std::int64_t *const (&step)[N],
                      std::int64_t first, std::int64_t end, Visit &&visit) noexcept {
    std::int64_t idx[MAX_TENSOR_ORDER], offsets[N], rest = first;
    for (int w = 0; w < N; ++w) offsets[w] = base[w];
    for (int k = order - 1; k >= 0; --k) {
        const std::int64_t extent = std::int64_t{hi[k]} + 1;
        idx[k] = rest % extent;
        rest /= extent;
        for (int w = 0; w < N; ++w) offsets[w] += idx[k] * step[w][k];
    }
    const std::int64_t *at = offsets;
    for (std::int64_t i = first; i < end; ++i) {
        visit(at);
        for (int k = order - 1; k >= 0; --k) {
            if (idx[k] < hi[k]) {
                ++idx[k];
                for (int w = 0; w < N; ++w) offsets[w] += step[w][k];
                break;
            }
            for (int w = 0; w < N; ++w) offsets[w] -= idx[k] * step[w][k];
            idx[k] = 0;
        }
    }
}

// ---- The order of elements ---------------------------------------------------------------------

// The sort order as a comparison: NaN after every number, NaNs equal to each other.
template <class T> bool SortsBefore(T a, T b) noexcept {
    if constexpr (std::is_floating_point_v<T>) return a < b || (b != b && a == a);
    else return a < b;
}

// The sort order as unsigned keys of the element's width: an ascending key is an ascending
// element, -0.0 has the key of +0.0 and every NaN the largest key.
template <class T> struct SortKey;
template <> struct SortKey<double> {
    using Key = std::uint64_t;
    static Key Of(double v) noexcept {
        Key u;
        std::memcpy(&u, &v, sizeof u);
        if (v != v) return ~Key{0};
        if (u == Key{1} << 63) u = 0;                 // -0.0 sorts as +0.0
        return (u >> 63) ? ~u : u | Key{1} << 63;
    }
    // The bit pattern of the element with the key (a NaN for the largest).
    static Key Element(Key k) noexcept { return (k >> 63) ? k & ~(Key{1} << 63) : ~k; }
};
template <> struct SortKey<float> {
    using Key = std::uint32_t;
    static Key Of(float v) noexcept {
        Key u;
        std::memcpy(&u, &v, sizeof u);
        if (v != v) return ~Key{0};
        if (u == Key{1} << 31) u = 0;
        return (u >> 31) ? ~u : u | Key{1} << 31;
    }
    static Key Element(Key k) noexcept { return (k >> 31) ? k & ~(Key{1} << 31) : ~k; }
};
template <> struct SortKey<std::int32_t> {
    using Key = std::uint32_t;
    static Key Of(std::int32_t v) noexcept { return static_cast<Key>(v) ^ (Key{1} << 31); }
    static Key Element(Key k) noexcept { return k ^ (Key{1} << 31); }
};
template <class U> struct UnsignedSortKey {
    using Key = U;
    static Key Of(U v) noexcept { return v; }
    static Key Element(Key k) noexcept { return k; }
};
template <> struct SortKey<std::uint8_t> : UnsignedSortKey<std::uint8_t> {};
template <> struct SortKey<std::uint16_t> : UnsignedSortKey<std::uint16_t> {};
template <> struct SortKey<std::uint32_t> : UnsignedSortKey<std::uint32_t> {};

// ---- Radix sort ----------------------------------------------------------------------------------

// Below this length a line is sorted by comparison (a merge sort): the radix sort's count tables
// cost more.
constexpr std::int64_t kRadixMin = 512;

// The digits of a key: 11 bits for keys of 32 and 64 bits moved alone, 8 for narrower ones and
// for keys moved with their positions, whose two blocks of places a pass writes at once: as many
// places as the caches keep open.
template <class Key, bool kPositions> struct Digits {
    static constexpr int kBits = sizeof(Key) >= 4 && !kPositions ? 11 : 8;
    static constexpr int kCount = (8 * static_cast<int>(sizeof(Key)) + kBits - 1) / kBits;
    static constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    static std::size_t Of(Key k, int d) noexcept { return (k >> (d * kBits)) & (kBuckets - 1); }
};

// The scratch of a line's sort, sized for the longest line: a share of the blocks SortLines takes.
struct SortScratch {
    char *keys[2] = {nullptr, nullptr};
    std::uint32_t *positions[2] = {nullptr, nullptr};
    std::uint32_t *counts = nullptr;      // Digits::kCount tables of Digits::kBuckets
    char *elements = nullptr;             // the merge sort's copy of a short line and its room
};

// Turns a digit's counts into the first place of each bucket.
template <class D> void StartsOfBuckets(std::uint32_t *table) noexcept {
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < D::kBuckets; ++j) {
        const std::uint32_t c = table[j];
        table[j] = sum;
        sum += c;
    }
}

// The sorted keys of a line and, with positions, their positions along it.
template <class Key> struct RadixResult {
    const Key *keys;                      // null for positions only: the keys stay behind
    const std::uint32_t *positions;
};

// Sorts the line of n elements (step apart) by LSD radix on their keys, stable: every digit's
// counts in one read of the line, then a pass per digit that the keys do not all share, the first
// straight from the line, the others between the two key blocks (and the two position blocks,
// when positions are wanted; the last pass then moves the positions alone).
template <class T, bool positions>
RadixResult<typename SortKey<T>::Key> RadixSortLine(const T *line, std::int64_t step, std::int64_t n,
                                                    SortScratch &scratch) noexcept {
    using Key = typename SortKey<T>::Key;
    using D = Digits<Key, positions>;
    std::uint32_t *counts = scratch.counts;
    std::memset(counts, 0, sizeof(std::uint32_t) * D::kCount * D::kBuckets);
    for (std::int64_t i = 0; i < n; ++i) {
        const Key k = SortKey<T>::Of(line[i * step]);
        for (int d = 0; d < D::kCount; ++d) ++counts[d * D::kBuckets + D::Of(k, d)];
    }
    // The digits that move anything: a digit that all keys share leaves them where they are.
    int moving[D::kCount], passes = 0;
    const Key first = SortKey<T>::Of(line[0]);
    for (int d = 0; d < D::kCount; ++d)
        if (counts[d * D::kBuckets + D::Of(first, d)] != static_cast<std::uint32_t>(n)) moving[passes++] = d;

    Key *a = reinterpret_cast<Key *>(scratch.keys[0]), *b = reinterpret_cast<Key *>(scratch.keys[1]);
    std::uint32_t *pa = scratch.positions[0], *pb = scratch.positions[1];
    if (passes == 0) {
        for (std::int64_t i = 0; i < n; ++i) a[i] = first;
        if (positions)
            for (std::int64_t i = 0; i < n; ++i) pa[i] = static_cast<std::uint32_t>(i);
        return {a, pa};
    }
    // No store can change a table or a source: said so, the scatters keep them in registers.
    {
        const int d = moving[0];
        std::uint32_t *__restrict next = counts + d * D::kBuckets;
        StartsOfBuckets<D>(next);
        Key *__restrict to = a;
        std::uint32_t *__restrict toPos = pa;
        if constexpr (!positions) {
            for (std::int64_t i = 0; i < n; ++i) {
                const Key k = SortKey<T>::Of(line[i * step]);
                to[next[D::Of(k, d)]++] = k;
            }
        } else if (passes > 1) {
            for (std::int64_t i = 0; i < n; ++i) {
                const Key k = SortKey<T>::Of(line[i * step]);
                const std::uint32_t at = next[D::Of(k, d)]++;
                to[at] = k;
                toPos[at] = static_cast<std::uint32_t>(i);
            }
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                toPos[next[D::Of(SortKey<T>::Of(line[i * step]), d)]++] = static_cast<std::uint32_t>(i);
        }
    }
    for (int p = 1; p < passes; ++p) {
        const int d = moving[p];
        std::uint32_t *__restrict next = counts + d * D::kBuckets;
        StartsOfBuckets<D>(next);
        const Key *__restrict from = a;
        Key *__restrict to = b;
        if constexpr (!positions) {
            for (std::int64_t i = 0; i < n; ++i) {
                const Key k = from[i];
                to[next[D::Of(k, d)]++] = k;
            }
        } else {
            const std::uint32_t *__restrict fromPos = pa;
            std::uint32_t *__restrict toPos = pb;
            if (p + 1 < passes) {
                for (std::int64_t i = 0; i < n; ++i) {
                    const Key k = from[i];
                    const std::uint32_t at = next[D::Of(k, d)]++;
                    to[at] = k;
                    toPos[at] = fromPos[i];
                }
            } else {
                for (std::int64_t i = 0; i < n; ++i) toPos[next[D::Of(from[i], d)]++] = fromPos[i];
            }
            std::swap(pa, pb);
        }
        std::swap(a, b);
    }
    return {a, pa};
}

// Stable merge sort of v[0..n) by before, with tmp as much room again: insertion sorts of runs
// of kRun, then merges of neighbouring runs back and forth, each taking from the right run only
// what sorts strictly before the left run's next. The sorted elements end in v.
template <class E, class Before>
void MergeSort(E *v, E *tmp, std::int64_t n, Before before) noexcept {
    constexpr std::int64_t kRun = 16;
    for (std::int64_t lo = 0; lo < n; lo += kRun) {
        const std::int64_t hi = std::min(n, lo + kRun);
        for (std::int64_t i = lo + 1; i < hi; ++i) {
            const E x = v[i];
            std::int64_t j = i;
            for (; j > lo && before(x, v[j - 1]); --j) v[j] = v[j - 1];
            v[j] = x;
        }
    }
    E *from = v, *to = tmp;
    for (std::int64_t width = kRun; width < n; width *= 2) {
        for (std::int64_t lo = 0; lo < n; lo += 2 * width) {
            const std::int64_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            std::int64_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < hi) to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    if (from != v) std::copy(from, from + n, v);
}

// Stores one element of a line into the result: raw when the types agree, else through doubles
// and the result type's conversion.
template <class T, class U> U Convert(T v) noexcept {
    if constexpr (std::is_same_v<T, U>) return v;
    else return ElemTraits<U>::Store(ElemTraits<T>::Load(v));
}

// The sorted line into the result (n elements, outStep apart). The keys give every element but
// the sign of a zero and the bits of a NaN: where the line holds a -0.0 or a NaN, the run of
// zeros and the run of NaNs are written again from the line itself, in its order.
template <class T, class U>
void StoreSorted(const T *line, std::int64_t step, std::int64_t n, const typename SortKey<T>::Key *keys,
                 U *out, std::int64_t outStep) noexcept {
    using Key = typename SortKey<T>::Key;
    for (std::int64_t i = 0; i < n; ++i) {
        const Key bits = SortKey<T>::Element(keys[i]);
        T v;
        std::memcpy(&v, &bits, sizeof v);
        out[i * outStep] = Convert<T, U>(v);
    }
    if constexpr (std::is_floating_point_v<T>) {
        std::int64_t below = 0, nans = 0;
        bool signedZero = false;
        for (std::int64_t i = 0; i < n; ++i) {
            const T v = line[i * step];
            below += v < 0;
            nans += v != v;
            signedZero = signedZero || (v == 0 && std::signbit(v));
        }
        std::int64_t z = below, q = n - nans;
        for (std::int64_t i = 0; i < n && (signedZero || nans); ++i) {
            const T v = line[i * step];
            if (v == 0 && signedZero) out[z++ * outStep] = Convert<T, U>(v);
            else if (v != v) out[q++ * outStep] = Convert<T, U>(v);
        }
    }
}

// Sorts one line of n elements (step apart) into the result (outStep apart): its values, or with
// positions its positions along the line.
template <class T, class U>
void SortLine(const T *line, std::int64_t step, std::int64_t n, bool positions, U *out, std::int64_t outStep,
              SortScratch &scratch) noexcept {
    if (n < kRadixMin) {
        if (positions) {
            std::uint32_t *order = scratch.positions[0];
            for (std::int64_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
            MergeSort(order, scratch.positions[1], n, [&](std::uint32_t a, std::uint32_t b) {
                return SortsBefore(line[a * step], line[b * step]);
            });
            for (std::int64_t i = 0; i < n; ++i) out[i * outStep] = Convert<std::int32_t, U>(static_cast<std::int32_t>(order[i]));
        } else {
            T *copy = reinterpret_cast<T *>(scratch.elements);
            for (std::int64_t i = 0; i < n; ++i) copy[i] = line[i * step];
            MergeSort(copy, copy + n, n, [](T a, T b) { return SortsBefore(a, b); });
            for (std::int64_t i = 0; i < n; ++i) out[i * outStep] = Convert<T, U>(copy[i]);
        }
        return;
    }
    if (positions) {
        const std::uint32_t *sorted = RadixSortLine<T, true>(line, step, n, scratch).positions;
        for (std::int64_t i = 0; i < n; ++i)
            out[i * outStep] = Convert<std::int32_t, U>(static_cast<std::int32_t>(sorted[i]));
    } else {
        StoreSorted(line, step, n, RadixSortLine<T, false>(line, step, n, scratch).keys, out, outStep);
    }
}

template <class T>
int SortLines(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, int axis, bool positions,
              int outType, char *out) noexcept {
    using Key = typename SortKey<T>::Key;
    const std::int64_t n = shape.order ? shape.dims[axis] : 1;
    std::int64_t outStride[MAX_TENSOR_ORDER];
    RowMajorStrides(shape.order, shape.dims, outStride);
    // One line per position of the other indices: the box with the sorted index held at 0.
    int hi[MAX_TENSOR_ORDER];
    std::int64_t lines = 1;
    for (int k = 0; k < shape.order; ++k) {
        hi[k] = k == axis ? 0 : shape.dims[k] - 1;
        lines *= hi[k] + 1;
    }
    // Threads claim chunks of whole lines, each thread with scratch of its own, taken here:
    // participant p's share of each block at p times the share's size.
    const std::int64_t chunk = ChunkFor(lines, std::max<std::int64_t>(1, kLineGrain / n));
    const int parts = lines * n < 2 * kLineGrain ? 1 : PartsFor(lines, chunk);
    const auto count = static_cast<std::size_t>(n);
    using D = Digits<Key, false>;
    using P = Digits<Key, true>;
    const std::size_t tableCount = std::max(D::kCount * D::kBuckets, P::kCount * P::kBuckets);
    BlockPtr<char> keyBlocks[2], elementBlock;
    BlockPtr<std::uint32_t> positionBlocks[2], countBlock;
    bool ok = true;
    auto get = [&ok, parts](auto &block, std::size_t size) {
        using Elem = typename std::remove_reference_t<decltype(block)>::element_type;
        block.reset(static_cast<Elem *>(AllocBlock(static_cast<std::size_t>(parts) * size)));
        ok = ok && block;
    };
    if (positions) {
        get(positionBlocks[0], sizeof(std::uint32_t) * count);
        get(positionBlocks[1], sizeof(std::uint32_t) * count);
    }
    if (n < kRadixMin) {
        if (!positions) get(elementBlock, 2 * sizeof(T) * count);
    } else {
        get(keyBlocks[0], sizeof(Key) * count);
        get(keyBlocks[1], sizeof(Key) * count);
        get(countBlock, sizeof(std::uint32_t) * tableCount);
    }
    if (!ok) return Fail(interp, "out of storage", {"MEMORY"});
    auto scratchOf = [&](std::int64_t p) {
        SortScratch scratch;
        const auto at = static_cast<std::size_t>(p);
        for (int k = 0; k < 2; ++k) {
            if (keyBlocks[k]) scratch.keys[k] = keyBlocks[k].get() + at * sizeof(Key) * count;
            if (positionBlocks[k]) scratch.positions[k] = positionBlocks[k].get() + at * count;
        }
        if (countBlock) scratch.counts = countBlock.get() + at * tableCount;
        if (elementBlock) scratch.elements = elementBlock.get() + at * 2 * sizeof(T) * count;
        return scratch;
    };

    const std::int64_t base[2] = {shape.base, 0};
    const std::int64_t *const steps[2] = {shape.step, outStride};
    const T *data = reinterpret_cast<const T *>(t->data);
    const std::int64_t step = shape.order ? shape.step[axis] : 1, outStep = shape.order ? outStride[axis] : 1;
    VisitElemType(outType, [&](auto tag) {
        using U = typename decltype(tag)::type;
        U *result = reinterpret_cast<U *>(out);
        ParallelChunksOf(lines, chunk, parts, [&](int p, std::int64_t begin, std::int64_t end) noexcept {
            SortScratch scratch = scratchOf(p);
            ForEachInBoxPart(shape.order, hi, base, steps, begin, end, [&](const std::int64_t *offsets) {
                SortLine<T, U>(data + offsets[0], step, n, positions, result + offsets[1], outStep, scratch);
            });
        });
    });
    return TCL_OK;
}

// ---- Selection -----------------------------------------------------------------------------------

// The statistic of n terms (no NaN among them) in buf, which it reorders: NumPy's median (the mean
// of the two middle terms of an even count) or its linear percentile at q (0..1).
double SelectStatistic(double *buf, std::int64_t n, bool median, double q) noexcept {
    if (median) {
        const std::int64_t k = n / 2;
        std::nth_element(buf, buf + k, buf + n);
        if (n % 2) return buf[k];
        const double below = *std::max_element(buf, buf + k);
        return (below + buf[k]) / 2.0;
    }
    // NumPy's steps: the virtual index (n - 1) q, its floor and the fraction past it; at or past
    // the last term both neighbours are the last, and the fraction is taken from -1.
    const double virt = static_cast<double>(n - 1) * q;
    std::int64_t prev, next;
    double from;
    if (virt >= static_cast<double>(n - 1)) {
        prev = next = n - 1;
        from = -1.0;
    } else {
        from = std::floor(virt);
        prev = static_cast<std::int64_t>(from);
        next = prev + 1;
    }
    const double gamma = virt - from;
    std::nth_element(buf, buf + prev, buf + n);
    const double a = buf[prev];
    const double b = next == prev ? a : *std::min_element(buf + next, buf + n);
    const double diff = b - a;
    return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

template <class T>
int QuantileKernel(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const bool *reduced,
                   bool median, double q, double *out) noexcept {
    // The kept indices step the outputs, the reduced ones the terms of each.
    int keptOrder = 0, termOrder = 0;
    int keptHi[MAX_TENSOR_ORDER], termHi[MAX_TENSOR_ORDER], zero[MAX_TENSOR_ORDER] = {};
    std::int64_t keptStep[MAX_TENSOR_ORDER], termStep[MAX_TENSOR_ORDER];
    std::int64_t terms = 1;
    for (int k = 0; k < shape.order; ++k) {
        if (reduced[k]) {
            termHi[termOrder] = shape.dims[k] - 1, termStep[termOrder++] = shape.step[k];
            terms *= shape.dims[k];
        } else {
            keptHi[keptOrder] = shape.dims[k] - 1, keptStep[keptOrder++] = shape.step[k];
        }
    }
    std::int64_t outputs = 1;
    for (int k = 0; k < keptOrder; ++k) outputs *= keptHi[k] + 1;
    // Threads claim chunks of whole outputs, each thread with a buffer of its own, taken here: the
    // selection's cost depends on the order of the terms.
    const std::int64_t chunk = ChunkFor(outputs, std::max<std::int64_t>(1, kLineGrain / terms));
    const int parts = outputs * terms < 2 * kLineGrain ? 1 : PartsFor(outputs, chunk);
    BlockPtr<double> bufs(static_cast<double *>(AllocBlock(sizeof(double) * static_cast<std::size_t>(parts * terms))));
    if (!bufs) return Fail(interp, "out of storage", {"MEMORY"});
    const T *data = reinterpret_cast<const T *>(t->data);
    // The last reduced index is walked as a run of its own.
    const int runLevel = termOrder - 1;
    const std::int64_t runLength = termOrder ? termHi[runLevel] + 1 : 1;
    const std::int64_t runStep = termOrder ? termStep[runLevel] : 1;
    const std::int64_t keptBase[1] = {shape.base};
    const std::int64_t *const keptSteps[1] = {keptStep};
    const std::int64_t *const termSteps[1] = {termStep};
    ParallelChunksOf(outputs, chunk, parts, [&](int part, std::int64_t begin, std::int64_t end) noexcept {
        double *const buf = bufs.get() + part * terms;
        std::int64_t o = begin;
        ForEachInBoxPart(keptOrder, keptHi, keptBase, keptSteps, begin, end, [&](const std::int64_t *outputAt) {
            double *p = buf;
            bool nan = false;
            const std::int64_t termBase[1] = {outputAt[0]};
            ForEachInBox(runLevel > 0 ? runLevel : 0, zero, termHi, termBase, termSteps,
                         [&](const int *, const std::int64_t *at) {
                             const T *run = data + at[0];
                             for (std::int64_t i = 0; i < runLength; ++i) {
                                 const double v = ElemTraits<T>::Load(run[i * runStep]);
                                 nan = nan || v != v;
                                 *p++ = v;
                             }
                             return true;
                         });
            out[o++] = nan ? std::numeric_limits<double>::quiet_NaN() : SelectStatistic(buf, terms, median, q);
        });
    });
    return TCL_OK;
}

}  // namespace

namespace nalvex {

int CheckQuantile(Tcl_Interp *interp, const SectionGeometry &shape, const bool *reduced, bool median) noexcept {
    for (int k = 0; k < shape.order; ++k) {
        if (reduced[k] && shape.dims[k] == 0) {
            Message msg(interp);
            msg << "cannot take the " << (median ? "median" : "percentile") << " of no elements";
            return msg.Fail({"SHAPE", "EMPTY"});
        }
    }
    return TCL_OK;
}

int TensorQuantile(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const bool *reduced,
                   bool median, double q, double *out) noexcept {
    for (int k = 0; k < shape.order; ++k)
        if (!reduced[k] && shape.dims[k] == 0) return TCL_OK;      // no outputs
    int code = TCL_OK;
    VisitElemType(t->type, [&](auto tag) {
        code = QuantileKernel<typename decltype(tag)::type>(interp, t, shape, reduced, median, q, out);
    });
    return code;
}

int TensorSortAlong(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, int axis,
                    bool positions, int outType, char *out) noexcept {
    for (int k = 0; k < shape.order; ++k)
        if (shape.dims[k] == 0) return TCL_OK;                      // nothing to sort
    int code = TCL_OK;
    VisitElemType(t->type, [&](auto tag) {
        code = SortLines<typename decltype(tag)::type>(interp, t, shape, axis, positions, outType, out);
    });
    return code;
}

}  // namespace nalvex
