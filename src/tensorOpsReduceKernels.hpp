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
// term in its output's order.
template <class Run> inline void ForEachPlanRun(const ReducePlan &plan, Run &&run) {
    const int outer = plan.order - 1;
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    for (int k = 0; k < outer; ++k) hi[k] = static_cast<int>(plan.extent[k] - 1);
    const std::int64_t base[3] = {plan.base, 0, 0};
    const std::int64_t *const steps[3] = {plan.step, plan.outStep, plan.termStep};
    ForEachInBox(outer, lo, hi, base, steps,
                 [&](const int *, const std::int64_t *at) { run(at[0], at[1], at[2]); });
}

// Calls run(srcOffset, term) for every run of the reduced indices of one output, whose kept
// indices lie before them (plan.keptLeading), in order; then done(output).
template <class Run, class Done> inline void ForEachOutputRuns(const ReducePlan &plan, Run &&run, Done &&done) {
    const int kept = plan.kept;
    const int inner = plan.order - 1 - kept;    // reduced indices walked around the last one
    int keptLo[MAX_TENSOR_ORDER] = {0}, keptHi[MAX_TENSOR_ORDER];
    for (int k = 0; k < kept; ++k) keptHi[k] = static_cast<int>(plan.extent[k] - 1);
    int innerLo[MAX_TENSOR_ORDER] = {0}, innerHi[MAX_TENSOR_ORDER];
    for (int k = 0; k < inner; ++k) innerHi[k] = static_cast<int>(plan.extent[kept + k] - 1);
    const std::int64_t outerBase[2] = {plan.base, 0};
    const std::int64_t *const outerSteps[2] = {plan.step, plan.outStep};
    const std::int64_t *const innerSteps[2] = {plan.step + kept, plan.termStep + kept};
    ForEachInBox(kept, keptLo, keptHi, outerBase, outerSteps, [&](const int *, const std::int64_t *at) {
        const std::int64_t innerBase[2] = {at[0], 0};
        ForEachInBox(inner, innerLo, innerHi, innerBase, innerSteps,
                     [&](const int *, const std::int64_t *in) { run(in[0], in[1]); });
        done(at[1]);
    });
}

// Adds the terms of k runs of one lane into its accumulators, the runs in the order given and so
// in the lane's order of terms: the accumulators are read and written once for all k.
template <class T, bool Centred, int K>
inline void AddLaneRuns(double *ls, double *lc, const T *const *rows, std::int64_t n, const double *centres) noexcept {
    std::int64_t j = 0;
    for (; j + kPerVector <= n; j += kPerVector) {
        if (j % kLanes == 0)
            for (int k = 0; k < K; ++k) __builtin_prefetch(rows[k] + j + kPrefetchAhead / sizeof(T));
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

// The sums of a plan whose last index is kept (kColumn), into the lane-major accumulators s and c.
// Each run along the last index adds one term to each of its outputs, all in the same lane. Where
// the index before the last is reduced and the runs are contiguous, the runs of a block of
// kGroupRounds rounds are taken lane by lane, kGroupRounds runs of one lane at a time: each
// lane's terms still come in increasing order, and the accumulators are touched a quarter as often.
constexpr int kGroupRounds = 4;
template <class T, bool Centred>
void ColumnSums(const ReducePlan &plan, const T *data, const double *out, double *s, double *c) noexcept {
    const int order = plan.order;
    const std::int64_t n = plan.extent[order - 1], last = plan.step[order - 1], m = plan.outputs;
    auto addRuns = [&](const T *const *rows, int k, std::int64_t o, std::int64_t term) {
        const int lane = static_cast<int>(term % kLanes);
        double *ls = s + lane * m + o, *lc = c + lane * m + o;
        switch (k) {
        case 1: AddLaneRuns<T, Centred, 1>(ls, lc, rows, n, out + o); break;
        default: AddLaneRuns<T, Centred, kGroupRounds>(ls, lc, rows, n, out + o); break;
        }
    };
    const bool grouped = last == 1 && order >= 2 && plan.termStep[order - 2] == 1 && plan.outStep[order - 2] == 0;
    if (!grouped) {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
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
    ForEachInBox(outer, lo, hi, base, steps, [&](const int *, const std::int64_t *at) {
        const std::int64_t offset = at[0], o = at[1], term = at[2];
        std::int64_t i = 0;
        for (; i + kBlock <= rows; i += kBlock) {
            for (int l = 0; l < kLanes; ++l) {
                const T *group[kGroupRounds];
                for (int k = 0; k < kGroupRounds; ++k) group[k] = data + offset + (i + l + k * kLanes) * rowStep;
                addRuns(group, kGroupRounds, o, term + i + l);
            }
        }
        for (; i < rows; ++i) {
            const T *p = data + offset + i * rowStep;
            addRuns(&p, 1, o, term + i);
        }
    });
}

template <class T, bool Centred> void SumKernel(const ReducePlan &plan, const T *data, double *out, double *scratch) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.outputs;
    if (plan.mode == ReduceMode::kPerOutput) {
        SumLanes acc;
        acc.Clear();
        double centre = Centred ? out[0] : 0.0;
        ForEachOutputRuns(
            plan, [&](std::int64_t offset, std::int64_t term) { SumRun<T, Centred>(acc, data + offset, last, n, term, centre); },
            [&](std::int64_t o) {
                out[o] = LaneTotal(acc.s, acc.c, 1);
                acc.Clear();
                if (Centred && o + 1 < m) centre = out[o + 1];
            });
        return;
    }
    // Lane-major accumulators: lane l of output o at s[l * m + o], its correction at c[l * m + o].
    double *s = scratch, *c = scratch + kLanes * m;
    for (std::int64_t i = 0; i < 2 * kLanes * m; ++i) scratch[i] = 0.0;
    if (plan.mode == ReduceMode::kColumn) {
        ColumnSums<T, Centred>(plan, data, out, s, c);
    } else {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            SumLanes acc;
            for (int l = 0; l < kLanes; ++l) acc.s[l] = s[l * m + o], acc.c[l] = c[l * m + o];
            SumRun<T, Centred>(acc, data + offset, last, n, term, Centred ? out[o] : 0.0);
            for (int l = 0; l < kLanes; ++l) s[l * m + o] = acc.s[l], c[l * m + o] = acc.c[l];
        });
    }
    for (std::int64_t o = 0; o < m; ++o) out[o] = LaneTotal(s + o, c + o, m);
}

template <class T> void ProductKernel(const ReducePlan &plan, const T *data, double *out, double *scratch) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.outputs;
    if (plan.mode == ReduceMode::kPerOutput) {
        double acc[kLanes];
        for (double &q : acc) q = 1.0;
        ForEachOutputRuns(
            plan, [&](std::int64_t offset, std::int64_t term) { ProductRun<T>(acc, data + offset, last, n, term); },
            [&](std::int64_t o) {
                out[o] = LaneProduct(acc, 1);
                for (double &q : acc) q = 1.0;
            });
        return;
    }
    for (std::int64_t i = 0; i < kLanes * m; ++i) scratch[i] = 1.0;
    if (plan.mode == ReduceMode::kColumn) {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            double *q = scratch + (term % kLanes) * m + o;
            const T *p = data + offset;
            for (std::int64_t j = 0; j < n; ++j) q[j] *= ElemTraits<T>::Load(p[j * last]);
        });
    } else {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            double acc[kLanes];
            for (int l = 0; l < kLanes; ++l) acc[l] = scratch[l * m + o];
            ProductRun<T>(acc, data + offset, last, n, term);
            for (int l = 0; l < kLanes; ++l) scratch[l * m + o] = acc[l];
        });
    }
    for (std::int64_t o = 0; o < m; ++o) out[o] = LaneProduct(scratch + o, m);
}

template <class T> void CountKernel(const ReducePlan &plan, const T *data, double *out, std::int64_t *counts) {
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.outputs;
    if (plan.mode == ReduceMode::kPerOutput) {
        std::int64_t count = 0;
        ForEachOutputRuns(
            plan, [&](std::int64_t offset, std::int64_t) { count += CountRun<T>(data + offset, last, n); },
            [&](std::int64_t o) {
                out[o] = static_cast<double>(count);
                count = 0;
            });
        return;
    }
    for (std::int64_t o = 0; o < m; ++o) counts[o] = 0;
    if (plan.mode == ReduceMode::kColumn) {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t) {
            const T *p = data + offset;
            std::int64_t *k = counts + o;
            for (std::int64_t j = 0; j < n; ++j) k[j] += p[j * last] != T(0);
        });
    } else {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t) {
            counts[o] += CountRun<T>(data + offset, last, n);
        });
    }
    for (std::int64_t o = 0; o < m; ++o) out[o] = static_cast<double>(counts[o]);
}

// The extreme of each output as a value, or with WithPos the number of its first term that has it.
template <class T, bool Max, bool WithPos>
void ExtremeKernel(const ReducePlan &plan, const T *data, double *out, std::int64_t *scratch) {
    using K = Key<T>;
    const std::int64_t n = plan.extent[plan.order - 1], last = plan.step[plan.order - 1];
    const std::int64_t m = plan.outputs;
    auto finish = [](K best, std::int64_t at) { return WithPos ? static_cast<double>(at) : KeyValue<T>(best); };
    if (plan.mode == ReduceMode::kPerOutput) {
        K best = 0;
        std::int64_t at = -1;
        ForEachOutputRuns(
            plan,
            [&](std::int64_t offset, std::int64_t term) {
                std::int64_t pos = 0;
                const K k = ExtremeRun<T, Max, WithPos>(data + offset, last, n, &pos);
                // Runs come in the order of their terms: an equal key later on loses.
                if (at < 0 || Better<K, Max>(k, best)) best = k, at = term + pos;
            },
            [&](std::int64_t o) {
                out[o] = finish(best, at);
                at = -1;
            });
        return;
    }
    // Per output its best key so far and the number of the term that first had it; every output
    // gets its first term from the first run that reaches it (term 0).
    std::int64_t *bestKeys = scratch, *bestAt = scratch + m;
    if (plan.mode == ReduceMode::kColumn) {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            const T *p = data + offset;
            std::int64_t *b = bestKeys + o, *a = bestAt + o;
            if (term == 0) {
                for (std::int64_t j = 0; j < n; ++j) b[j] = KeyFor<T, Max>(p[j * last]), a[j] = 0;
                return;
            }
            for (std::int64_t j = 0; j < n; ++j) {
                const std::int64_t k = KeyFor<T, Max>(p[j * last]);
                const bool better = Better<std::int64_t, Max>(k, b[j]);
                b[j] = better ? k : b[j];
                if constexpr (WithPos) a[j] = better ? term : a[j];
            }
        });
    } else {
        ForEachPlanRun(plan, [&](std::int64_t offset, std::int64_t o, std::int64_t term) {
            std::int64_t pos = 0;
            const K k = ExtremeRun<T, Max, WithPos>(data + offset, last, n, &pos);
            if (term == 0 || Better<std::int64_t, Max>(k, bestKeys[o])) bestKeys[o] = k, bestAt[o] = term + pos;
        });
    }
    for (std::int64_t o = 0; o < m; ++o) out[o] = finish(static_cast<K>(bestKeys[o]), bestAt[o]);
}

}  // namespace

// Runs the reduction of the plan over t's block into out (one double per output); scratch holds
// plan.scratchBytes. For the second pass of var, out holds the centres on entry.
void RunReduction(const ReducePlan &plan, ReduceKernel kernel, const TensorRec *t, double *out, void *scratch) noexcept {
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *data = reinterpret_cast<const T *>(t->data);
        auto *doubles = static_cast<double *>(scratch);
        auto *integers = static_cast<std::int64_t *>(scratch);
        switch (kernel) {
        case ReduceKernel::kSum: SumKernel<T, false>(plan, data, out, doubles); break;
        case ReduceKernel::kCentredSquares: SumKernel<T, true>(plan, data, out, doubles); break;
        case ReduceKernel::kProduct: ProductKernel<T>(plan, data, out, doubles); break;
        case ReduceKernel::kCount: CountKernel<T>(plan, data, out, integers); break;
        case ReduceKernel::kMin: ExtremeKernel<T, false, false>(plan, data, out, integers); break;
        case ReduceKernel::kMax: ExtremeKernel<T, true, false>(plan, data, out, integers); break;
        case ReduceKernel::kArgMin: ExtremeKernel<T, false, true>(plan, data, out, integers); break;
        case ReduceKernel::kArgMax: ExtremeKernel<T, true, true>(plan, data, out, integers); break;
        }
    });
}

}  // namespace NALVEX_REDUCE_KERNELS
}  // namespace nalvex
