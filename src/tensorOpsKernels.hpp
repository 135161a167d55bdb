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

#include <cstdint>
#include <limits>
#include <type_traits>

#ifdef __AVX2__
#include <immintrin.h>
#endif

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

// ---- Integer arithmetic that gives the defined results exactly ---------------------------------
//
// The defined result of d op s is Store(double(d) op double(s)). For integer operands the exact
// value r = d op s is an integer, and whenever |r| <= 2^53 the double holds it exactly, so the
// result is Store(r) taken on an integer:
//   byte     r in [-32768, 32767] (Store's 16-bit intermediate) ? low 8 bits of r : 0
//   short    r in [-2^31, 2^31 - 1] (its 32-bit intermediate) ? low 16 bits of r : 0
//   int      r in [-2^31, 2^31 - 1] ? r : -2^31
//   unsigned low 32 bits of r (its 64-bit intermediate takes every |r| <= 2^53)
// When |r| > 2^53 the double is rounded, but rounding to nearest is monotonic and keeps 2^31 and
// -2^31 - 1 (both representable), so a rounded r is out of the byte, short and int windows exactly
// when r is: those stores give the same result from r as from the double. For unsigned the low
// bits of a rounded r differ, so an unsigned destination takes the integer path only where
// |r| <= 2^53 for every operand: never for a product with an int or unsigned source.
// Where every r of a pair of types lies inside the destination's window, the store keeps only the
// low bits: the plain wrapping arithmetic of the destination's width gives them (kWrap).
// Elsewhere r is computed in an integer type that holds every r and then checked (kChecked). A
// scalar takes the integer path when it is a whole number of 32 bits: then r lies in the window
// exactly for the d of one interval (each operator is monotonic in d), found once per call, and
// the wrapping arithmetic gives the result inside it. Division keeps the double path (a quotient
// is truncated exactly either way, but integer division is slower than the double one).
enum class IntWay { kNone, kWrap, kChecked };

template <class T> constexpr std::int64_t kLowest = std::numeric_limits<T>::lowest();
template <class T> constexpr std::int64_t kHighest = std::numeric_limits<T>::max();

// The window of r in which Store keeps the low bits of r (as above); the unsigned one reaches
// 2^53 only, as far as the integer path goes.
template <class D> struct IntWindow;
template <> struct IntWindow<std::uint8_t> { static constexpr std::int64_t kLo = -32768, kHi = 32767; };
template <> struct IntWindow<std::uint16_t> { static constexpr std::int64_t kLo = -2147483648LL, kHi = 2147483647; };
template <> struct IntWindow<std::int32_t> { static constexpr std::int64_t kLo = -2147483648LL, kHi = 2147483647; };
template <> struct IntWindow<std::uint32_t> {
    static constexpr std::int64_t kLo = -(std::int64_t{1} << 53), kHi = std::int64_t{1} << 53;
};

// The bounds of d op s for d in [dLo, dHi] and s in [sLo, sHi] (each of + - * takes its extremes at
// the corners); __int128 holds every product of two 32-bit values.
struct IntBounds {
    __int128 lo, hi;
};
constexpr IntBounds BoundsOf(int op, std::int64_t dLo, std::int64_t dHi, std::int64_t sLo, std::int64_t sHi) noexcept {
    const std::int64_t ds[2] = {dLo, dHi}, ss[2] = {sLo, sHi};
    IntBounds b = {0, 0};
    bool first = true;
    for (std::int64_t d : ds) {
        for (std::int64_t s : ss) {
            const __int128 r = op == '+' ? __int128{d} + s : op == '-' ? __int128{d} - s : __int128{d} * s;
            if (first || r < b.lo) b.lo = r;
            if (first || r > b.hi) b.hi = r;
            first = false;
        }
    }
    return b;
}

template <class D> constexpr IntWay WayOf(IntBounds b) noexcept {
    if (b.lo >= IntWindow<D>::kLo && b.hi <= IntWindow<D>::kHi) return IntWay::kWrap;
    // A wrapping unsigned result out of 2^53 is not the defined one; every other r is checked.
    if constexpr (std::is_same_v<D, std::uint32_t>) return IntWay::kNone;
    return b.lo >= kLowest<std::int64_t> && b.hi <= kHighest<std::int64_t> ? IntWay::kChecked : IntWay::kNone;
}

// The way of d op= s over whole element types D and S.
template <class D, class S> constexpr IntWay TensorIntWay(int op) noexcept {
    if constexpr (!std::is_integral_v<D> || !std::is_integral_v<S>) {
        return IntWay::kNone;
    } else {
        if (op != '+' && op != '-' && op != '*') return IntWay::kNone;
        return WayOf<D>(BoundsOf(op, kLowest<D>, kHighest<D>, kLowest<S>, kHighest<S>));
    }
}

// The scalars that the integer path takes: whole numbers of 32 bits (a negative zero is 0, which
// every integer Store gives from -0.0 too). NaN, the infinities and fractions keep the double path.
inline bool IntScalar(double value, std::int64_t *c) noexcept {
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) return false;
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) != value) return false;
    *c = whole;
    return true;
}

// The smallest of uint16, int32 and int64 that holds every r of the bounds.
template <IntBounds B> using CheckedInt = std::conditional_t<
    (B.lo >= 0 && B.hi <= 65535), std::uint16_t,
    std::conditional_t<(B.lo >= kLowest<std::int32_t> && B.hi <= kHighest<std::int32_t>), std::int32_t, std::int64_t>>;

// Store(r) for an exact r (as above), the tests that the type of r makes needless left out.
template <std::int64_t Lo, std::int64_t Hi, class R> inline bool InWindow(R r) noexcept {
    bool in = true;
    if constexpr (kLowest<R> < Lo) in = in && r >= static_cast<R>(Lo);
    if constexpr (kHighest<R> > Hi) in = in && r <= static_cast<R>(Hi);
    return in;
}
template <class D, class R> inline D StoreExact(R r) noexcept {
    constexpr D kOut = std::is_same_v<D, std::int32_t> ? kLowest<std::int32_t> : 0;
    return InWindow<IntWindow<D>::kLo, IntWindow<D>::kHi>(r) ? static_cast<D>(r) : kOut;
}

template <int Op, class R> inline R CombineOp(R d, R s) noexcept {
    if constexpr (Op == '+') return static_cast<R>(d + s);
    else if constexpr (Op == '-') return static_cast<R>(d - s);
    else return static_cast<R>(d * s);
}

// d op s in the destination's width, wrapping (the low bits of the exact r). uint32 arithmetic:
// the narrow types would be promoted to int, whose products can overflow.
template <int Op, class D> struct WrapOp {
    static D Apply(D d, std::uint32_t s) noexcept {
        return static_cast<D>(CombineOp<Op>(static_cast<std::uint32_t>(d), s));
    }
};

// byte d *= c over the first elements of a contiguous run, a vector at a time where the processor
// has one (the count done). A 16-bit product's low byte is that of its low byte's product, so each
// 16-bit lane multiplies its even byte in place and its odd one with the even byte masked off
// (that product's high byte, the odd result, over a zero low byte). The compiler's own loop widens
// every byte to its lane and packs back; this one keeps the loop at the speed of the cache: the
// run's head goes element by element up to a 32-byte boundary, so that no store splits a cache
// line, then four vectors a step.
inline std::int64_t MulByteScalarRun(std::uint8_t *d, std::int64_t n, std::uint32_t c) noexcept {
    std::int64_t i = 0;
#ifdef __AVX2__
    constexpr std::int64_t kVector = 32, kStep = 4 * kVector;
    if (n < kStep) return 0;
    const std::int64_t head = static_cast<std::int64_t>(-reinterpret_cast<std::uintptr_t>(d) & (kVector - 1));
    for (; i < head; ++i) d[i] = static_cast<std::uint8_t>(d[i] * c);
    const __m256i k = _mm256_set1_epi16(static_cast<short>(c & 0xFF)), even = _mm256_set1_epi16(0xFF);
    const auto times = [&](__m256i a) noexcept {
        const __m256i lo = _mm256_and_si256(_mm256_mullo_epi16(a, k), even);
        return _mm256_or_si256(lo, _mm256_mullo_epi16(_mm256_andnot_si256(even, a), k));
    };
    for (; i + kStep <= n; i += kStep) {
        auto *p = reinterpret_cast<__m256i *>(d + i);
        const __m256i a0 = _mm256_load_si256(p), a1 = _mm256_load_si256(p + 1);
        const __m256i a2 = _mm256_load_si256(p + 2), a3 = _mm256_load_si256(p + 3);
        _mm256_store_si256(p, times(a0));
        _mm256_store_si256(p + 1, times(a1));
        _mm256_store_si256(p + 2, times(a2));
        _mm256_store_si256(p + 3, times(a3));
    }
    for (; i + kVector <= n; i += kVector) {
        auto *p = reinterpret_cast<__m256i *>(d + i);
        _mm256_store_si256(p, times(_mm256_load_si256(p)));
    }
#else
    (void)d, (void)n, (void)c;
#endif
    return i;
}

// WrapOp for a whole run of section op= c, with the vector part of a run where the compiler's
// loop falls short.
template <int Op, class D> struct WrapScalarOp : WrapOp<Op, D> {
    static std::int64_t Run(D *d, std::int64_t n, std::uint32_t c) noexcept {
        if constexpr (Op == '*' && std::is_same_v<D, std::uint8_t>) return MulByteScalarRun(d, n, c);
        else return (void)d, (void)n, (void)c, 0;
    }
};

// d op s computed exactly in R, then stored; the source is given in S (so that a 32-bit source
// widened to a 64-bit R makes a widening product, which vectorises).
template <int Op, class D, class R, class S = R> struct CheckedOp {
    static D Apply(D d, S s) noexcept { return StoreExact<D>(CombineOp<Op>(static_cast<R>(d), static_cast<R>(s))); }
};

// An int destination with a source that int holds, added or subtracted: the 32-bit sum wraps
// exactly when r leaves int's window, which the signs tell.
template <int Op> struct IntSumOp {
    static std::int32_t Apply(std::int32_t d, std::int32_t s) noexcept {
        const auto r = static_cast<std::int32_t>(CombineOp<Op>(static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(s)));
        const std::int32_t flip = Op == '+' ? (d ^ r) & (s ^ r) : (d ^ s) & (d ^ r);
        return flip < 0 ? kLowest<std::int32_t> : r;
    }
};

// The first elements of a contiguous run of int d *= int s, a vector at a time where the
// processor has one, leaving the rest (returned: the count done) to the element loop. Each 32-bit
// product is kept when its 64-bit product's high half is the sign of its low half (it fits), else
// it is -2^31 as for Apply.
inline std::int64_t MulIntRun(std::int32_t *d, const std::int32_t *s, std::int64_t n) noexcept {
    std::int64_t i = 0;
#ifdef __AVX2__
    const __m256i out = _mm256_set1_epi32(kLowest<std::int32_t>);
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        const __m256i lo = _mm256_mullo_epi32(a, b);
        const __m256i even = _mm256_mul_epi32(a, b);
        const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
        const __m256i hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
        const __m256i fits = _mm256_cmpeq_epi32(hi, _mm256_srai_epi32(lo, 31));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_blendv_epi8(out, lo, fits));
    }
#else
    (void)d, (void)s, (void)n;
#endif
    return i;
}

// The same for byte d *= byte s: each product (below 2^16) in a 16-bit lane, kept in its low 8
// bits when it is below 2^15, else 0 (the products that leave Store's 16-bit window).
inline std::int64_t MulByteRun(std::uint8_t *d, const std::uint8_t *s, std::int64_t n) noexcept {
    std::int64_t i = 0;
#ifdef __AVX2__
    const __m256i zero = _mm256_setzero_si256(), low = _mm256_set1_epi16(0xFF);
    const auto product = [&](__m256i a, __m256i b) noexcept {
        const __m256i p = _mm256_mullo_epi16(a, b);
        return _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpgt_epi16(zero, p), p), low);
    };
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        const __m256i lo = product(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
        const __m256i hi = product(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i), _mm256_packus_epi16(lo, hi));
    }
#else
    (void)d, (void)s, (void)n;
#endif
    return i;
}

// The integer element operation of d op= s for element types D and S (and the type the source
// value is given in), when TensorIntWay says there is one.
template <class D, class S, int Op> struct TensorIntOp {
    static constexpr IntWay kWay = TensorIntWay<D, S>(Op);
    static constexpr IntBounds kBounds = BoundsOf(Op, kLowest<D>, kHighest<D>, kLowest<S>, kHighest<S>);
    static constexpr bool kSum32 = std::is_same_v<D, std::int32_t> && Op != '*' && kHighest<S> <= kHighest<std::int32_t>;
    using R = std::conditional_t<kWay == IntWay::kWrap || kWay == IntWay::kNone, std::uint32_t,
                                 std::conditional_t<kSum32, std::int32_t, CheckedInt<kBounds>>>;
    // The vector part of a contiguous run, where there is one (the count done).
    static std::int64_t Run(D *d, const S *s, std::int64_t n) noexcept {
        if constexpr (std::is_same_v<D, std::int32_t> && std::is_same_v<S, std::int32_t> && Op == '*')
            return MulIntRun(d, s, n);
        else if constexpr (std::is_same_v<D, std::uint8_t> && std::is_same_v<S, std::uint8_t> && Op == '*')
            return MulByteRun(d, s, n);
        else return (void)d, (void)s, (void)n, 0;
    }
    static D Apply(D d, S s) noexcept {
        if constexpr (kWay == IntWay::kWrap) return WrapOp<Op, D>::Apply(d, static_cast<std::uint32_t>(s));
        else if constexpr (kSum32) return IntSumOp<Op>::Apply(d, static_cast<std::int32_t>(s));
        else return CheckedOp<Op, D, R>::Apply(d, static_cast<R>(s));
    }
};

// Source element as the value combined with, and as stored by a plain copy. Within one type a
// copy moves the element unchanged (the double round trip is exact for every type but float, whose
// only difference is that it would quiet a signalling NaN).
template <class D, class S> inline D CopyElem(S s) noexcept {
    if constexpr (std::is_same_v<D, S>) return s;
    else return ElemTraits<D>::Store(ElemTraits<S>::Load(s));
}

// The kernels below run the elements begin..end-1 of the walks' row-major order (a part of the
// whole walk).
template <class D, class S> void CopyKernel(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr,
                                            std::int64_t begin, std::int64_t end) noexcept {
    D *dBase = reinterpret_cast<D *>(dst->data);
    const S *sBase = reinterpret_cast<const S *>(src->data);
    SectionRuns *walks[2] = {dr, sr};
    ForEachRunInRange(walks, begin, end, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        D *d = dBase + offset[0];
        const S *s = sBase + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = CopyElem<D>(s[i]);
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = CopyElem<D>(s[i * stride[1]]);
        }
    });
}

// Op::Apply(d, value of s) over both walks; Value reads a source element as Op takes it.
template <class D, class S, class Op, class Value>
void PairKernel(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
                std::int64_t end, Value value) noexcept {
    D *dBase = reinterpret_cast<D *>(dst->data);
    const S *sBase = reinterpret_cast<const S *>(src->data);
    SectionRuns *walks[2] = {dr, sr};
    ForEachRunInRange(walks, begin, end, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        D *d = dBase + offset[0];
        const S *s = sBase + offset[1];
        if (stride[0] == 1 && stride[1] == 1) {
            std::int64_t i = 0;
            if constexpr (requires { Op::Run(d, s, n); }) i = Op::Run(d, s, n);
            for (; i < n; ++i) d[i] = Op::Apply(d[i], value(s[i]));
        } else {
            for (std::int64_t i = 0; i < n; ++i) {
                D &e = d[i * stride[0]];
                e = Op::Apply(e, value(s[i * stride[1]]));
            }
        }
    });
}

template <class D, class S, class Op> void OpTensorKernel(TensorRec *dst, SectionRuns *dr, const TensorRec *src,
                                                          SectionRuns *sr, std::int64_t begin, std::int64_t end) noexcept {
    PairKernel<D, S, Op>(dst, dr, src, sr, begin, end, [](S s) noexcept { return ElemTraits<S>::Load(s); });
}

template <class D, class S, int Op> void IntTensorKernel(TensorRec *dst, SectionRuns *dr, const TensorRec *src,
                                                         SectionRuns *sr, std::int64_t begin, std::int64_t end) noexcept {
    PairKernel<D, S, TensorIntOp<D, S, Op>>(dst, dr, src, sr, begin, end, [](S s) noexcept { return s; });
}

// Op::Apply(d, value) over one walk.
template <class T, class Op, class V> void OpScalarKernel(TensorRec *t, SectionRuns *runs, V value, std::int64_t begin,
                                                          std::int64_t end) noexcept {
    T *base = reinterpret_cast<T *>(t->data);
    SectionRuns *walks[1] = {runs};
    ForEachRunInRange(walks, begin, end, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        T *d = base + offset[0];
        if (stride[0] == 1) {
            std::int64_t i = 0;
            if constexpr (requires { Op::Run(d, n, value); }) i = Op::Run(d, n, value);
            for (; i < n; ++i) d[i] = Op::Apply(d[i], value);
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = Op::Apply(d[i * stride[0]], value);
        }
    });
}

template <class T> void FillKernel(TensorRec *t, SectionRuns *runs, T value, std::int64_t begin, std::int64_t end) noexcept {
    T *base = reinterpret_cast<T *>(t->data);
    SectionRuns *walks[1] = {runs};
    ForEachRunInRange(walks, begin, end, [=](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        T *d = base + offset[0];
        if (stride[0] == 1) {
            for (std::int64_t i = 0; i < n; ++i) d[i] = value;
        } else {
            for (std::int64_t i = 0; i < n; ++i) d[i * stride[0]] = value;
        }
    });
}

// floor(a / b) and ceil(a / b) for b != 0.
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return q * b != a && (a < 0) != (b < 0) ? q - 1 : q;
}
inline std::int64_t CeilDiv(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return q * b != a && (a < 0) == (b < 0) ? q + 1 : q;
}

// A scalar c combined with a destination element d: r = d op c lies in the window of D exactly
// for d in lo..hi (op is monotonic in d), where the wrapping arithmetic gives the stored result;
// every other d stores what Store gives out of the window.
template <class D> struct IntScalarPlan {
    D lo, hi;
    std::uint32_t c;                        // c modulo 2^32, for the wrapping arithmetic
    bool all;                               // every element of D lies in lo..hi
};

template <int Op, class D> struct IntervalOp {
    static D Apply(D d, IntScalarPlan<D> plan) noexcept {
        constexpr D kOut = std::is_same_v<D, std::int32_t> ? kLowest<std::int32_t> : 0;
        const D r = WrapOp<Op, D>::Apply(d, plan.c);
        return d >= plan.lo && d <= plan.hi ? r : kOut;
    }
};

// The plan of section op= c for an integer destination; false when the double path must run (an
// unsigned destination some of whose results would leave 2^53).
template <class D, int Op> bool PlanIntScalar(std::int64_t c, IntScalarPlan<D> *plan) noexcept {
    constexpr std::int64_t kLo = IntWindow<D>::kLo, kHi = IntWindow<D>::kHi;
    std::int64_t lo = kLowest<D>, hi = kHighest<D>;
    if constexpr (Op == '+') {
        lo = kLo - c, hi = kHi - c;
    } else if constexpr (Op == '-') {
        lo = kLo + c, hi = kHi + c;
    } else if (c > 0) {
        lo = CeilDiv(kLo, c), hi = FloorDiv(kHi, c);
    } else if (c < 0) {
        lo = CeilDiv(kHi, c), hi = FloorDiv(kLo, c);
    }
    plan->all = lo <= kLowest<D> && hi >= kHighest<D>;
    if (std::is_same_v<D, std::uint32_t> && !plan->all) return false;
    lo = lo < kLowest<D> ? kLowest<D> : lo;
    hi = hi > kHighest<D> ? kHighest<D> : hi;
    if (lo > hi) lo = 1, hi = 0;            // no element stays in the window
    plan->lo = static_cast<D>(lo);
    plan->hi = static_cast<D>(hi);
    plan->c = static_cast<std::uint32_t>(c);
    return true;
}

// The integer path of section op= c for an integer destination, true when it ran.
template <class T, int Op> bool IntScalarKernel(TensorRec *t, SectionRuns *runs, std::int64_t c, std::int64_t begin,
                                                std::int64_t end) noexcept {
    IntScalarPlan<T> plan;
    if (!PlanIntScalar<T, Op>(c, &plan)) return false;
    if (plan.all) OpScalarKernel<T, WrapScalarOp<Op, T>>(t, runs, plan.c, begin, end);
    else OpScalarKernel<T, IntervalOp<Op, T>>(t, runs, plan, begin, end);
    return true;
}

}  // namespace

// dst section = src section, each element converted to the destination type.
void RunCopy(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
             std::int64_t end) noexcept {
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            CopyKernel<typename decltype(dTag)::type, typename decltype(sTag)::type>(dst, dr, src, sr, begin, end);
        });
    });
}

// dst section op= src section, for op one of '+' '-' '*' '/'.
void RunOpTensor(int op, TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
                 std::int64_t end) noexcept {
    VisitElemType(dst->type, [&](auto dTag) {
        VisitElemType(src->type, [&](auto sTag) {
            using D = typename decltype(dTag)::type;
            using S = typename decltype(sTag)::type;
            VisitArithOp<D, true>(op, [&](auto opTag) {
                using Op = typename decltype(opTag)::type;
                constexpr int kCode = std::is_same_v<Op, AddOp<D>> ? '+' : std::is_same_v<Op, SubOp<D>> ? '-'
                                    : std::is_same_v<Op, MulOp<D>> ? '*' : '/';
                if constexpr (TensorIntWay<D, S>(kCode) != IntWay::kNone)
                    IntTensorKernel<D, S, kCode>(dst, dr, src, sr, begin, end);
                else
                    OpTensorKernel<D, S, Op>(dst, dr, src, sr, begin, end);
            });
        });
    });
}

// section op= value, for op 'c' (assign) or one of '+' '-' '*' '/' (a zero divisor excluded).
void RunOpScalar(int op, TensorRec *t, SectionRuns *runs, double value, std::int64_t begin, std::int64_t end) noexcept {
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        if (op == 'c') {
            FillKernel<T>(t, runs, ElemTraits<T>::Store(value), begin, end);
            return;
        }
        if constexpr (std::is_integral_v<T>) {
            std::int64_t c;
            if (IntScalar(value, &c)) {
                if (op == '+' && IntScalarKernel<T, '+'>(t, runs, c, begin, end)) return;
                if (op == '-' && IntScalarKernel<T, '-'>(t, runs, c, begin, end)) return;
                if (op == '*' && IntScalarKernel<T, '*'>(t, runs, c, begin, end)) return;
            }
        }
        VisitArithOp<T, false>(op, [&](auto opTag) {
            OpScalarKernel<T, typename decltype(opTag)::type>(t, runs, value, begin, end);
        });
    });
}

}  // namespace NALVEX_KERNELS
}  // namespace nalvex
