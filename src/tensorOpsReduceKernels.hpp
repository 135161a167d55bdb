// The loops of the reductions, compiled once for the baseline instruction set and once more with
// AVX2 (tensorOpsReduceAvx2.cpp); the including file names the namespace they land in
// (NALVEX_REDUCE_KERNELS). Both builds compute the same values: every sum keeps its defined order
// (tensorOpsReduce.cpp), lane by lane, and no product or sum is contracted into an FMA.

#ifndef NALVEX_REDUCE_KERNELS
#error "define NALVEX_REDUCE_KERNELS before including tensorOpsReduceKernels.hpp"
#endif

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace nalvex {
namespace NALVEX_REDUCE_KERNELS {
namespace {

constexpr int kLanes = kReduceLanes;

// ---- Sums ----------------------------------------------------------------------------------------

// The term of a sum: the element, or its squared deviation from a centre (the second pass of var).
template <class T, bool Centred> inline double Term(T x, double centre) noexcept {
    const double v = ElemTraits<T>::Load(x);
    if constexpr (Centred) {
        const double d = v - centre;
        return d * d;
    } else {
        return v;
    }
}

// One Neumaier step: the correction gains the rounding error of s + x, worked out on the side of
// the larger magnitude. The vector form below does the same on every lane.
inline void NeumaierAdd(double &s, double &c, double x) noexcept {
    const double t = s + x;
    const double big = std::fabs(s) >= std::fabs(x) ? s : x;
    const double small = std::fabs(s) >= std::fabs(x) ? x : s;
    c += (big - t) + small;
    s = t;
}

// The lanes side by side in the compiler's vectors of the machine's register width
// (NALVEX_REDUCE_VECTOR_BYTES, set by the including file), kVectors of them for the eight lanes:
// each operation works lane by lane, exactly as the scalar steps would.
#ifndef NALVEX_REDUCE_VECTOR_BYTES
#error "define NALVEX_REDUCE_VECTOR_BYTES before including tensorOpsReduceKernels.hpp"
#endif
constexpr int kPerVector = NALVEX_REDUCE_VECTOR_BYTES / 8;
constexpr int kVectors = kLanes / kPerVector;
using VecD = double __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
using VecBits = std::uint64_t __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
template <class T> struct LaneVector;
template <> struct LaneVector<double> { typedef double type __attribute__((vector_size(8 * kPerVector))); };
template <> struct LaneVector<float> { typedef float type __attribute__((vector_size(4 * kPerVector))); };
template <> struct LaneVector<std::int32_t> { typedef std::int32_t type __attribute__((vector_size(4 * kPerVector))); };
template <> struct LaneVector<std::uint32_t> { typedef std::uint32_t type __attribute__((vector_size(4 * kPerVector))); };
template <> struct LaneVector<std::uint16_t> { typedef std::uint16_t type __attribute__((vector_size(2 * kPerVector))); };
template <> struct LaneVector<std::uint8_t> { typedef std::uint8_t type __attribute__((vector_size(kPerVector))); };

struct VecLanes {
    VecD v[kVectors];
};

inline void LoadLanes(VecLanes &lanes, const double *p) noexcept { std::memcpy(&lanes, p, sizeof lanes); }
inline void StoreLanes(const VecLanes &lanes, double *p) noexcept { std::memcpy(p, &lanes, sizeof lanes); }

template <class T> inline VecD LoadTerms(const T *p) noexcept {
    typename LaneVector<T>::type v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, double>) return v;
    else return __builtin_convertvector(v, VecD);
}
inline VecD Magnitude(VecD v) noexcept {
    return reinterpret_cast<VecD>(reinterpret_cast<VecBits>(v) & 0x7fffffffffffffffu);
}
// NeumaierAdd on every lane of a vector.
inline void NeumaierAdd(VecD &s, VecD &c, VecD x) noexcept {
    const VecD t = s + x;
    const auto sBigger = Magnitude(s) >= Magnitude(x);
    const VecD big = sBigger ? s : x;
    const VecD small = sBigger ? x : s;
    c += (big - t) + small;
    s = t;
}

// How far ahead of the element being read the loops ask for the source, in bytes.
constexpr std::size_t kPrefetchAhead = 4096;

// The lane sums and corrections of one output.
struct SumLanes {
    double s[kLanes], c[kLanes];
    void Clear() noexcept {
        for (int l = 0; l < kLanes; ++l) s[l] = c[l] = 0.0;
    }
};

// Adds the n terms of a run whose first term has the number `first` in the output's order (so
// that term first + j goes to lane (first + j) mod 8).
template <class T, bool Centred>
inline void SumRun(SumLanes &acc, const T *p, std::int64_t stride, std::int64_t n, std::int64_t first,
                   double centre) noexcept {
    std::int64_t j = 0;
    int lane = static_cast<int>(first % kLanes);
    if (stride != 1) {
        for (; j < n; ++j) {
            NeumaierAdd(acc.s[lane], acc.c[lane], Term<T, Centred>(p[j * stride], centre));
            lane = lane + 1 == kLanes ? 0 : lane + 1;
        }
        return;
    }
    for (; lane != 0 && j < n; ++j) {
        NeumaierAdd(acc.s[lane], acc.c[lane], Term<T, Centred>(p[j], centre));
        lane = lane + 1 == kLanes ? 0 : lane + 1;
    }
    // Whole rounds of eight terms, lane l taking the l-th: eight independent chains.
    VecLanes s, c;
    LoadLanes(s, acc.s);
    LoadLanes(c, acc.c);
    for (; j + kLanes <= n; j += kLanes) {
        // The chains of the lanes leave the loads little room to run ahead: ask for the data early.
        __builtin_prefetch(p + j + kPrefetchAhead / sizeof(T));
        for (int v = 0; v < kVectors; ++v) {
            VecD x = LoadTerms(p + j + v * kPerVector);
            if constexpr (Centred) {
                x -= centre;
                x *= x;
            }
            NeumaierAdd(s.v[v], c.v[v], x);
        }
    }
    StoreLanes(s, acc.s);
    StoreLanes(c, acc.c);
    for (int l = 0; j < n; ++j, ++l) NeumaierAdd(acc.s[l], acc.c[l], Term<T, Centred>(p[j], centre));
}

// The sum of the lanes: their sums added in lane order with compensation, then the corrections.
// A sum that is no longer finite is the sum itself (its correction means nothing then).
inline double LaneTotal(const double *s, const double *c, std::int64_t stride) noexcept {
    double total = 0.0, correction = 0.0;
    for (int l = 0; l < kLanes; ++l) NeumaierAdd(total, correction, s[l * stride]);
    for (int l = 0; l < kLanes; ++l) correction += c[l * stride];
    return std::isfinite(total) ? total + correction : total;
}

// ---- Products ------------------------------------------------------------------------------------

template <class T>
inline void ProductRun(double *acc, const T *p, std::int64_t stride, std::int64_t n, std::int64_t first) noexcept {
    std::int64_t j = 0;
    int lane = static_cast<int>(first % kLanes);
    if (stride == 1) {
        for (; lane != 0 && j < n; ++j) {
            acc[lane] *= ElemTraits<T>::Load(p[j]);
            lane = lane + 1 == kLanes ? 0 : lane + 1;
        }
        double q[kLanes];
        for (int l = 0; l < kLanes; ++l) q[l] = acc[l];
        for (; j + kLanes <= n; j += kLanes)
            for (int l = 0; l < kLanes; ++l) q[l] *= ElemTraits<T>::Load(p[j + l]);
        for (int l = 0; l < kLanes; ++l) acc[l] = q[l];
    }
    for (; j < n; ++j) {
        acc[lane] *= ElemTraits<T>::Load(p[j * stride]);
        lane = lane + 1 == kLanes ? 0 : lane + 1;
    }
}

inline double LaneProduct(const double *q, std::int64_t stride) noexcept {
    double product = q[0];
    for (int l = 1; l < kLanes; ++l) product *= q[l * stride];
    return product;
}

// ---- Counts --------------------------------------------------------------------------------------

template <class T> inline std::int64_t CountRun(const T *p, std::int64_t stride, std::int64_t n) noexcept {
    std::int64_t count = 0;
    if (stride == 1) {
        // Counted in the element's own width first: a mask per element that adds up without jumps.
        for (std::int64_t j = 0; j < n; ++j) count += p[j] != T(0);
    } else {
        for (std::int64_t j = 0; j < n; ++j) count += p[j * stride] != T(0);
    }
    return count;
}

// ---- Extremes ------------------------------------------------------------------------------------

// The key of an element: an integer whose order is the order of the elements, -0.0 below +0.0,
// with every NaN beyond every number on the side where it wins (above for max, below for min).
template <class T> struct KeyOf {
    using type = std::conditional_t<std::is_same_v<T, double> || std::is_same_v<T, std::uint32_t>, std::int64_t,
                                    std::int32_t>;
};
template <class T> using Key = typename KeyOf<T>::type;

template <class T, bool Max> inline Key<T> KeyFor(T x) noexcept {
    using K = Key<T>;
    if constexpr (std::is_floating_point_v<T>) {
        K bits;
        std::memcpy(&bits, &x, sizeof bits);
        const K magnitudeBits = std::numeric_limits<K>::max();
        const K key = bits ^ ((bits >> (8 * sizeof(K) - 1)) & magnitudeBits);
        const K nanKey = Max ? std::numeric_limits<K>::max() : std::numeric_limits<K>::min();
        return x != x ? nanKey : key;
    } else {
        return static_cast<K>(x);
    }
}

// The element value of a key, as a double; the key of a NaN gives a NaN.
template <class T> inline double KeyValue(Key<T> key) noexcept {
    using K = Key<T>;
    if constexpr (std::is_floating_point_v<T>) {
        const K bits = key ^ ((key >> (8 * sizeof(K) - 1)) & std::numeric_limits<K>::max());
        T x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    } else {
        return static_cast<double>(key);
    }
}

template <class K, bool Max> inline bool Better(K a, K b) noexcept { return Max ? a > b : a < b; }

// Keys of floating elements a vector at a time: kKeyVectors vectors of lanes, each lane keeping
// its best key and the first position that had it.
template <class T> struct KeyVector;
template <> struct KeyVector<float> {
    typedef float elems __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
    typedef std::int32_t keys __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
};
template <> struct KeyVector<double> {
    typedef double elems __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
    typedef std::int64_t keys __attribute__((vector_size(NALVEX_REDUCE_VECTOR_BYTES)));
};
constexpr int kKeyVectors = 2;

template <class T, bool Max>
inline typename KeyVector<T>::keys KeysFor(const T *p) noexcept {
    using K = Key<T>;
    using Keys = typename KeyVector<T>::keys;
    typename KeyVector<T>::elems x;
    std::memcpy(&x, p, sizeof x);
    Keys bits;
    std::memcpy(&bits, &x, sizeof bits);
    const Keys negative = bits < 0;          // all ones where the sign bit is set
    const Keys key = bits ^ (negative & std::numeric_limits<K>::max());
    const K nanKey = Max ? std::numeric_limits<K>::max() : std::numeric_limits<K>::min();
    return x != x ? Keys{} + nanKey : key;
}

// ExtremeRun's contiguous case for float and double (n >= kKeyVectors * lanes per vector).
template <class T, bool Max, bool WithPos>
inline Key<T> ExtremeRunVectors(const T *p, std::int64_t n, std::int64_t *pos) noexcept {
    using K = Key<T>;
    using Keys = typename KeyVector<T>::keys;
    constexpr int kPer = NALVEX_REDUCE_VECTOR_BYTES / sizeof(T);
    constexpr int kRound = kPer * kKeyVectors;
    // A lane keeps the start of the round in which it found its best; its position follows from
    // the lane's place in the round.
    Keys best[kKeyVectors], at[kKeyVectors];
    for (int v = 0; v < kKeyVectors; ++v) {
        best[v] = KeysFor<T, Max>(p + v * kPer);
        at[v] = Keys{};
    }
    std::int64_t j = kRound;
    for (; j + kRound <= n; j += kRound) {
        __builtin_prefetch(p + j + kPrefetchAhead / sizeof(T));
        const Keys round = Keys{} + static_cast<K>(j);
        for (int v = 0; v < kKeyVectors; ++v) {
            const Keys k = KeysFor<T, Max>(p + j + v * kPer);
            if constexpr (WithPos) {
                const Keys better = Max ? k > best[v] : k < best[v];
                best[v] = better ? k : best[v];
                at[v] = better ? round : at[v];
            } else {
                best[v] = Max ? (k > best[v] ? k : best[v]) : (k < best[v] ? k : best[v]);
            }
        }
    }
    K bestKey = best[0][0];
    std::int64_t bestAt = at[0][0];
    for (int v = 0; v < kKeyVectors; ++v) {
        for (int l = 0; l < kPer; ++l) {
            const K k = best[v][l];
            const std::int64_t position = at[v][l] + v * kPer + l;
            if (Better<K, Max>(k, bestKey) || (WithPos && k == bestKey && position < bestAt)) {
                bestKey = k;
                bestAt = position;
            }
        }
    }
    for (; j < n; ++j) {
        const K k = KeyFor<T, Max>(p[j]);
        if (Better<K, Max>(k, bestKey)) {
            bestKey = k;
            bestAt = j;
        }
    }
    if constexpr (WithPos) *pos = bestAt;
    return bestKey;
}

// The best key of a run (n >= 1), and with positions the first position (within the run) that
// has it. The value does not depend on the order of the comparisons, so lanes take it in any
// grouping; a lane keeps its first best position, and of lanes tied on the best key the lowest
// position wins.
template <class T, bool Max, bool WithPos>
inline Key<T> ExtremeRun(const T *p, std::int64_t stride, std::int64_t n, std::int64_t *pos) noexcept {
    using K = Key<T>;
    if constexpr (std::is_floating_point_v<T>) {
        if (stride == 1 && n >= 2 * kKeyVectors * static_cast<std::int64_t>(NALVEX_REDUCE_VECTOR_BYTES / sizeof(T)))
            return ExtremeRunVectors<T, Max, WithPos>(p, n, pos);
    }
    constexpr int kWidth = 16;
    K best = KeyFor<T, Max>(p[0]);
    std::int64_t at = 0, j = 1;
    if (stride == 1 && n >= 2 * kWidth) {
        K lane[kWidth], lanePos[kWidth];
        for (int l = 0; l < kWidth; ++l) {
            lane[l] = KeyFor<T, Max>(p[l]);
            lanePos[l] = l;
        }
        for (j = kWidth; j + kWidth <= n; j += kWidth) {
            for (int l = 0; l < kWidth; ++l) {
                const K k = KeyFor<T, Max>(p[j + l]);
                if constexpr (WithPos) {
                    const bool better = Better<K, Max>(k, lane[l]);
                    lane[l] = better ? k : lane[l];
                    lanePos[l] = better ? static_cast<K>(j + l) : lanePos[l];
                } else {
                    lane[l] = Max ? (k > lane[l] ? k : lane[l]) : (k < lane[l] ? k : lane[l]);
                }
            }
        }
        best = lane[0];
        at = lanePos[0];
        for (int l = 1; l < kWidth; ++l) {
            if (Better<K, Max>(lane[l], best) || (WithPos && lane[l] == best && lanePos[l] < at)) {
                best = lane[l];
                at = lanePos[l];
            }
        }
    }
    for (; j < n; ++j) {
        const K k = KeyFor<T, Max>(p[j * stride]);
        if (Better<K, Max>(k, best)) {
            best = k;
            at = j;
        }
    }
    if constexpr (WithPos) *pos = at;
    return best;
}

// ---- Walks ---------------------------------------------------------------------------------------

// Calls run(srcOffset, output, term) for every run along the last index of the plan, in row-major
// order (memory order of the source), with the output number and the number of the run's first
// term in its output's order. With split >= 0 the walk keeps to the positions [from, to) of that
// index (one before the last).
template <class Run>
inline void ForEachPlanRun(const ReducePlan &plan, int split, std::int64_t from, std::int64_t to, Run &&run) {
    const int outer = plan.order - 1;
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    for (int k = 0; k < outer; ++k) hi[k] = static_cast<int>(plan.extent[k] - 1);
    std::int64_t base[3] = {plan.base, 0, 0};
    if (split >= 0) {
        lo[split] = static_cast<int>(from);
        hi[split] = static_cast<int>(to - 1);
        base[0] += from * plan.step[split];
        base[1] += from * plan.outStep[split];
        base[2] += from * plan.termStep[split];
    }
    const std::int64_t *const steps[3] = {plan.step, plan.outStep, plan.termStep};
    ForEachInBox(outer, lo, hi, base, steps,
                 [&](const int *, const std::int64_t *at) { run(at[0], at[1], at[2]); });
}
template <class Run> inline void ForEachPlanRun(const ReducePlan &plan, Run &&run) {
    ForEachPlanRun(plan, -1, 0, 0, run);
}

// Calls run(srcOffset, term) for every run of the reduced indices of each output first..end-1,
// whose kept indices lie before them (kPerOutput), in order; then done(output).
template <class Run, class Done>
inline void ForEachOutputRuns(const ReducePlan &plan, std::int64_t first, std::int64_t end, Run &&run, Done &&done) {
    const int kept = plan.kept;
    const int inner = plan.order - 1 - kept;    // reduced indices walked around the last one
    int innerLo[MAX_TENSOR_ORDER] = {0}, innerHi[MAX_TENSOR_ORDER];
    for (int k = 0; k < inner; ++k) innerHi[k] = static_cast<int>(plan.extent[kept + k] - 1);
    const std::int64_t *const innerSteps[2] = {plan.step + kept, plan.termStep + kept};
    // The outputs are numbered in row-major order of the kept indices: those of the first one.
    std::int64_t idx[MAX_TENSOR_ORDER], offset = plan.base, rest = first;
    for (int k = kept - 1; k >= 0; --k) {
        idx[k] = rest % plan.extent[k];
        rest /= plan.extent[k];
        offset += idx[k] * plan.step[k];
    }
    for (std::int64_t o = first; o < end; ++o) {
        const std::int64_t innerBase[2] = {offset, 0};
        ForEachInBox(inner, innerLo, innerHi, innerBase, innerSteps,
                     [&](const int *, const std::int64_t *in) { run(in[0], in[1]); });
        done(o);
        for (int k = kept - 1; k >= 0; --k) {
            if (++idx[k] < plan.extent[k]) {
                offset += plan.step[k];
                break;
            }
            offset -= (plan.extent[k] - 1) * plan.step[k];
            idx[k] = 0;
        }
    }
}

inline bool InLanes(const ReduceSlice &slice, std::int64_t term) noexcept {
    const int lane = static_cast<int>(term % kLanes);
    return lane >= slice.laneBegin && lane < slice.laneEnd;
}

// Adds the terms of k runs of one lane into its accumulators, the runs in the order given and so
// in the lane's order of terms: the accumulators are read and written once for all k.
// The source is asked for `ahead` elements beyond each one read.
template <class T, bool Centred, int K>
inline void AddLaneRuns(double *ls, double *lc, const T *const *rows, std::int64_t n, const double *centres,
                        std::int64_t ahead) noexcept {
    std::int64_t j = 0;
    for (; j + kPerVector <= n; j += kPerVector) {
        if (j % kLanes == 0)
            for (int k = 0; k < K; ++k) __builtin_prefetch(rows[k] + j + ahead);
        VecD vs, vc, centre{};
        std::memcpy(&vs, ls + j, sizeof vs);
        std::memcpy(&vc, lc + j, sizeof vc);
        if constexpr (Centred) std::memcpy(&centre, centres + j, sizeof centre);
        for (int k = 0; k < K; ++k) {
            VecD x = LoadTerms(rows[k] + j);
            if constexpr (Centred) {
                x -= centre;
                x *= x;
            }
            NeumaierAdd(vs, vc, x);
        }
        std::memcpy(ls + j, &vs, sizeof vs);
        std::memcpy(lc + j, &vc, sizeof vc);
    }
    for (; j < n; ++j)
        for (int k = 0; k < K; ++k) NeumaierAdd(ls[j], lc[j], Term<T, Centred>(rows[k][j], Centred ? centres[j] : 0.0));
}

// The sums of a plan whose last index is kept (kColumn), into the lane-major accumulators s and c,
// for the slice's columns and lanes. Each run along the last index adds one term to each of its
// outputs, all in the same lane. Where the index before the last is reduced and the runs are
// contiguous, the runs of a block of kGroupRounds rounds are taken lane by lane, kGroupRounds runs
// of one lane at a time: each lane's terms still come in increasing order, and the accumulators
// are touched a quarter as often.
constexpr int kGroupRounds = 4;
template <class T, bool Centred>
void ColumnSums(const ReducePlan &plan, const T *data, const double *out, double *s, double *c,
                const ReduceSlice &slice) noexcept {
    const int order = plan.order;
    const std::int64_t last = plan.step[order - 1], m = plan.laneStride;
    const std::int64_t n = slice.end - slice.begin;
    // The slice's first column: sources from there, outputs and their centres too.
    data += slice.begin * last;
    s += slice.begin;
    c += slice.begin;
    out += slice.begin;
    std::int64_t ahead = kPrefetchAhead / sizeof(T);
    auto addRuns = [&](const T *const *rows, int k, std::int64_t o, std::int64_t term) {
        const int lane = static_cast<int>(term % kLanes);
        double *ls = s + lane * m + o, *lc = c + lane * m + o;
        switch (k) {
        case 1: AddLaneRuns<T, Centred, 1>(ls, lc, rows, n, out + o, ahead); break;
        default: AddLaneRuns<T, Centred, kGroupRounds>(ls, lc, rows, n, out + o, ahead); break;
        }
    };
    const bool grouped = last == 1 && order >= 2 && plan.termStep[order - 2] == 1 && plan.outStep[order - 2] == 0;
    if (!grouped) {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            if (!InLanes(slice, term)) return;
            const T *p = data + offset;
            if (last == 1) {
                addRuns(&p, 1, o, term);
                return;
            }
            double *ls = s + (term % kLanes) * m + o, *lc = c + (term % kLanes) * m + o;
            for (std::int64_t j = 0; j < n; ++j) NeumaierAdd(ls[j], lc[j], Term<T, Centred>(p[j * last], out[o + j]));
        });
        return;
    }
    // The walk of ForEachPlanRun with the index before the last stepped here.
    const int outer = order - 2;
    const std::int64_t rows = plan.extent[outer], rowStep = plan.step[outer];
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    for (int k = 0; k < outer; ++k) hi[k] = static_cast<int>(plan.extent[k] - 1);
    const std::int64_t base[3] = {plan.base, 0, 0};
    const std::int64_t *const steps[3] = {plan.step, plan.outStep, plan.termStep};
    constexpr std::int64_t kBlock = kGroupRounds * kLanes;
    // A slice of some lanes reads some rows of each block: unless its rows are long enough for
    // asking ahead within them, it asks for its rows of a later block, enough of them ahead to
    // cover the time that memory takes to answer.
    const int laneCount = slice.laneEnd - slice.laneBegin;
    if (laneCount < kLanes && n * static_cast<std::int64_t>(sizeof(T)) < 4 * static_cast<std::int64_t>(kPrefetchAhead)) {
        const std::int64_t ownBytes = kBlock * laneCount / kLanes * n * static_cast<std::int64_t>(sizeof(T));
        const std::int64_t blocks = (static_cast<std::int64_t>(kPrefetchAhead) + ownBytes - 1) / ownBytes;
        ahead = blocks * kBlock * rowStep;
    }
    ForEachInBox(outer, lo, hi, base, steps, [&](const int *, const std::int64_t *at) {
        const std::int64_t offset = at[0], o = at[1], term = at[2];
        std::int64_t i = 0;
        for (; i + kBlock <= rows; i += kBlock) {
            for (int l = 0; l < kLanes; ++l) {
                if (!InLanes(slice, term + i + l)) continue;
                const T *group[kGroupRounds];
                for (int k = 0; k < kGroupRounds; ++k) group[k] = data + offset + (i + l + k * kLanes) * rowStep;
                addRuns(group, kGroupRounds, o, term + i + l);
            }
        }
        for (; i < rows; ++i) {
            if (!InLanes(slice, term + i)) continue;
            const T *p = data + offset + i * rowStep;
            addRuns(&p, 1, o, term + i);
        }
    });
}

// The kernels below compute the slice's share of the reduction: kPerOutput its outputs into out,
// the other modes their accumulators in scratch (cleared beforehand, FinishReduction reads them).
template <class T, bool Centred>
void SumKernel(const ReducePlan &plan, const T *data, double *out, double *scratch, const ReduceSlice &slice) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.laneStride;
    if (plan.mode == ReduceMode::kPerOutput) {
        SumLanes acc;
        acc.Clear();
        double centre = Centred ? out[slice.begin] : 0.0;
        ForEachOutputRuns(
            plan, slice.begin, slice.end,
            [&](std::int64_t offset, std::int64_t term) { SumRun<T, Centred>(acc, data + offset, last, n, term, centre); },
            [&](std::int64_t o) {
                out[o] = LaneTotal(acc.s, acc.c, 1);
                acc.Clear();
                if (Centred && o + 1 < slice.end) centre = out[o + 1];
            });
        return;
    }
    // Lane-major accumulators: lane l of output o at s[l * m + o], its correction at c[l * m + o],
    // m the lanes' stride.
    double *s = scratch, *c = scratch + kLanes * m;
    if (plan.mode == ReduceMode::kColumn) {
        ColumnSums<T, Centred>(plan, data, out, s, c, slice);
        return;
    }
    ForEachPlanRun(plan, slice.split, slice.begin, slice.end, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
        SumLanes acc;
        for (int l = 0; l < kLanes; ++l) acc.s[l] = s[l * m + o], acc.c[l] = c[l * m + o];
        SumRun<T, Centred>(acc, data + offset, last, n, term, Centred ? out[o] : 0.0);
        for (int l = 0; l < kLanes; ++l) s[l * m + o] = acc.s[l], c[l * m + o] = acc.c[l];
    });
}

template <class T> void ProductKernel(const ReducePlan &plan, const T *data, double *out, double *scratch, const ReduceSlice &slice) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.laneStride;
    if (plan.mode == ReduceMode::kPerOutput) {
        double acc[kLanes];
        for (double &q : acc) q = 1.0;
        ForEachOutputRuns(
            plan, slice.begin, slice.end,
            [&](std::int64_t offset, std::int64_t term) { ProductRun<T>(acc, data + offset, last, n, term); },
            [&](std::int64_t o) {
                out[o] = LaneProduct(acc, 1);
                for (double &q : acc) q = 1.0;
            });
        return;
    }
    if (plan.mode == ReduceMode::kColumn) {
        const std::int64_t width = slice.end - slice.begin;
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            if (!InLanes(slice, term)) return;
            double *q = scratch + (term % kLanes) * m + o + slice.begin;
            const T *p = data + offset + slice.begin * last;
            for (std::int64_t j = 0; j < width; ++j) q[j] *= ElemTraits<T>::Load(p[j * last]);
        });
        return;
    }
    ForEachPlanRun(plan, slice.split, slice.begin, slice.end, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
        double acc[kLanes];
        for (int l = 0; l < kLanes; ++l) acc[l] = scratch[l * m + o];
        ProductRun<T>(acc, data + offset, last, n, term);
        for (int l = 0; l < kLanes; ++l) scratch[l * m + o] = acc[l];
    });
}

// Counts and extremes have no lanes: a kColumn slice of theirs takes every lane.
template <class T> void CountKernel(const ReducePlan &plan, const T *data, double *out, std::int64_t *counts, const ReduceSlice &slice) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    if (plan.mode == ReduceMode::kPerOutput) {
        std::int64_t count = 0;
        ForEachOutputRuns(
            plan, slice.begin, slice.end,
            [&](std::int64_t offset, std::int64_t) { count += CountRun<T>(data + offset, last, n); },
            [&](std::int64_t o) {
                out[o] = static_cast<double>(count);
                count = 0;
            });
        return;
    }
    if (plan.mode == ReduceMode::kColumn) {
        const std::int64_t width = slice.end - slice.begin;
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t) {
            const T *p = data + offset + slice.begin * last;
            std::int64_t *k = counts + o + slice.begin;
            for (std::int64_t j = 0; j < width; ++j) k[j] += p[j * last] != T(0);
        });
        return;
    }
    ForEachPlanRun(plan, slice.split, slice.begin, slice.end, [&](std::int64_t offset, std::int64_t o, std::int64_t) {
        counts[o] += CountRun<T>(data + offset, last, n);
    });
}

// The extreme of each output as a value, or with WithPos the number of its first term that has it.
template <class T, bool Max, bool WithPos>
void ExtremeKernel(const ReducePlan &plan, const T *data, double *out, std::int64_t *scratch, const ReduceSlice &slice) {
    using K = Key<T>;
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.outputs;
    if (plan.mode == ReduceMode::kPerOutput) {
        K best = 0;
        std::int64_t at = -1;
        ForEachOutputRuns(
            plan, slice.begin, slice.end,
            [&](std::int64_t offset, std::int64_t term) {
                std::int64_t pos = 0;
                const K k = ExtremeRun<T, Max, WithPos>(data + offset, last, n, &pos);
                // Runs come in the order of their terms: an equal key later on loses.
                if (at < 0 || Better<K, Max>(k, best)) best = k, at = term + pos;
            },
            [&](std::int64_t o) {
                out[o] = WithPos ? static_cast<double>(at) : KeyValue<T>(best);
                at = -1;
            });
        return;
    }
    // Per output its best key so far and the number of the term that first had it; every output
    // gets its first term from the first run that reaches it (term 0).
    std::int64_t *bestKeys = scratch, *bestAt = scratch + m;
    if (plan.mode == ReduceMode::kColumn) {
        const std::int64_t width = slice.end - slice.begin;
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            const T *p = data + offset + slice.begin * last;
            std::int64_t *b = bestKeys + o + slice.begin, *a = bestAt + o + slice.begin;
            if (term == 0) {
                for (std::int64_t j = 0; j < width; ++j) b[j] = KeyFor<T, Max>(p[j * last]), a[j] = 0;
                return;
            }
            for (std::int64_t j = 0; j < width; ++j) {
                const std::int64_t k = KeyFor<T, Max>(p[j * last]);
                const bool better = Better<std::int64_t, Max>(k, b[j]);
                b[j] = better ? k : b[j];
                if constexpr (WithPos) a[j] = better ? term : a[j];
            }
        });
        return;
    }
    ForEachPlanRun(plan, slice.split, slice.begin, slice.end, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
        std::int64_t pos = 0;
        const K k = ExtremeRun<T, Max, WithPos>(data + offset, last, n, &pos);
        if (term == 0 || Better<std::int64_t, Max>(k, bestKeys[o])) bestKeys[o] = k, bestAt[o] = term + pos;
    });
}

}  // namespace

// Runs the slice's share of the reduction of the plan over t's block: kPerOutput into out (one
// double per output), the other modes into the accumulators in scratch (ScratchBytes of them,
// cleared to the kernel's start), which FinishReduction turns into outputs once every slice is
// done. For the second pass of var, out holds the centres on entry. Slices of one reduction
// share scratch and out, each writing only its own outputs' (and lanes') places.
void RunReduction(const ReducePlan &plan, ReduceKernel kernel, const TensorRec *t, double *out, void *scratch,
                  const ReduceSlice &slice) noexcept {
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *data = reinterpret_cast<const T *>(t->data);
        auto *doubles = static_cast<double *>(scratch);
        auto *integers = static_cast<std::int64_t *>(scratch);
        switch (kernel) {
        case ReduceKernel::kSum: SumKernel<T, false>(plan, data, out, doubles, slice); break;
        case ReduceKernel::kCentredSquares: SumKernel<T, true>(plan, data, out, doubles, slice); break;
        case ReduceKernel::kProduct: ProductKernel<T>(plan, data, out, doubles, slice); break;
        case ReduceKernel::kCount: CountKernel<T>(plan, data, out, integers, slice); break;
        case ReduceKernel::kMin: ExtremeKernel<T, false, false>(plan, data, out, integers, slice); break;
        case ReduceKernel::kMax: ExtremeKernel<T, true, false>(plan, data, out, integers, slice); break;
        case ReduceKernel::kArgMin: ExtremeKernel<T, false, true>(plan, data, out, integers, slice); break;
        case ReduceKernel::kArgMax: ExtremeKernel<T, true, true>(plan, data, out, integers, slice); break;
        }
    });
}

// The outputs first..end-1 of a reduction that is not kPerOutput, from the accumulators that
// RunReduction left in scratch: lanes added (or multiplied) in lane order, counts, extremes.
void FinishReduction(const ReducePlan &plan, ReduceKernel kernel, int type, double *out, const void *scratch,
                     std::int64_t first, std::int64_t end) noexcept {
    const std::int64_t m = plan.outputs, stride = plan.laneStride;
    const auto *doubles = static_cast<const double *>(scratch);
    const auto *integers = static_cast<const std::int64_t *>(scratch);
    switch (kernel) {
    case ReduceKernel::kSum: case ReduceKernel::kCentredSquares:
        for (std::int64_t o = first; o < end; ++o) out[o] = LaneTotal(doubles + o, doubles + kLanes * stride + o, stride);
        return;
    case ReduceKernel::kProduct:
        for (std::int64_t o = first; o < end; ++o) out[o] = LaneProduct(doubles + o, stride);
        return;
    case ReduceKernel::kCount:
        for (std::int64_t o = first; o < end; ++o) out[o] = static_cast<double>(integers[o]);
        return;
    case ReduceKernel::kArgMin: case ReduceKernel::kArgMax:
        for (std::int64_t o = first; o < end; ++o) out[o] = static_cast<double>(integers[m + o]);
        return;
    case ReduceKernel::kMin: case ReduceKernel::kMax:
        break;
    }
    VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        for (std::int64_t o = first; o < end; ++o) out[o] = KeyValue<T>(static_cast<Key<T>>(integers[o]));
    });
}

}  // namespace NALVEX_REDUCE_KERNELS
}  // namespace nalvex
