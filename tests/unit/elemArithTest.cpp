// Element-wise arithmetic on integer elements against its definition (both values read as
// doubles, combined in double precision, stored with the destination's conversion): every pair of
// byte and short values, every byte and short value with the scalars near each edge, and the edge
// values of int and unsigned; through the package's entry points (the kernels the processor
// chose) and through the baseline kernels. Then the element-wise work cut into parts for several
// threads, bit for bit the same as on one.

#include "unitSupport.hpp"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace nalvex::baseKernels {
void RunCopy(TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
             std::int64_t end) noexcept;
void RunOpTensor(int op, TensorRec *dst, SectionRuns *dr, const TensorRec *src, SectionRuns *sr, std::int64_t begin,
                 std::int64_t end) noexcept;
void RunOpScalar(int op, TensorRec *t, SectionRuns *runs, double value, std::int64_t begin, std::int64_t end) noexcept;
}  // namespace nalvex::baseKernels

using nalvex::ElemTraits;
using nalvex::TempTensor;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const int kOps[] = {'+', '-', '*', '/'};

// The defined result of d op s (a zero divisor keeps d, as the operators do).
template <class D> D Defined(int op, D d, double s) {
    const double x = ElemTraits<D>::Load(d);
    switch (op) {
    case '+': return ElemTraits<D>::Store(x + s);
    case '-': return ElemTraits<D>::Store(x - s);
    case '*': return ElemTraits<D>::Store(x * s);
    }
    return s == 0.0 ? d : ElemTraits<D>::Store(x / s);
}

// A vector of n elements of type T, unfilled.
template <class T> struct Vec : TempTensor {
    explicit Vec(std::int64_t n) : TempTensor(ElemTraits<T>::kCode) {
        order = 1;
        dims[0] = static_cast<int>(n);
        EXPECT_EQ(nalvex::AllocDataUnfilled(testInterp, this), TCL_OK);
    }
    T *at() const { return reinterpret_cast<T *>(data); }
    std::int64_t size() const { return dims[0]; }
};

enum class Path { kChosen, kBaseline };

void OpTensor(Path path, int op, TensorRec *dst, const TensorRec *src) {
    int lo[1] = {0}, hi[1] = {dst->dims[0] - 1};
    if (path == Path::kChosen) {
        ASSERT_EQ(TensorOpTensor(testInterp, dst, lo, hi, op, src, lo, hi), TCL_OK);
        return;
    }
    nalvex::SectionRuns dr = nalvex::MergedRuns(dst, lo, hi), sr = nalvex::MergedRuns(src, lo, hi);
    nalvex::baseKernels::RunOpTensor(op, dst, &dr, src, &sr, 0, dst->dims[0]);
}

void OpScalar(Path path, int op, TensorRec *t, double value) {
    int lo[1] = {0}, hi[1] = {t->dims[0] - 1};
    if (path == Path::kChosen) {
        ASSERT_EQ(TensorOpScalar(testInterp, t, lo, hi, op, value), TCL_OK);
        return;
    }
    if (op == '/' && value == 0.0) return;
    nalvex::SectionRuns runs = nalvex::MergedRuns(t, lo, hi);
    nalvex::baseKernels::RunOpScalar(op, t, &runs, value, 0, t->dims[0]);
}

// Every d of `ds` with every s of `ss`, each operator, both paths, against the definition.
template <class D, class S> void CheckPairs(const std::vector<D> &ds, const std::vector<S> &ss) {
    const std::int64_t n = static_cast<std::int64_t>(ds.size() * ss.size());
    Vec<D> start(n), dst(n);
    Vec<S> src(n);
    std::int64_t i = 0;
    for (D d : ds)
        for (S s : ss) start.at()[i] = d, src.at()[i] = s, ++i;
    std::vector<D> defined(n);
    for (int op : kOps) {
        for (std::int64_t k = 0; k < n; ++k) defined[k] = Defined<D>(op, start.at()[k], ElemTraits<S>::Load(src.at()[k]));
        for (Path path : {Path::kChosen, Path::kBaseline}) {
            std::memcpy(dst.at(), start.at(), sizeof(D) * n);
            OpTensor(path, op, &dst, &src);
            std::int64_t wrong = 0;
            for (std::int64_t k = 0; k < n; ++k) {
                const D want = defined[k];
                if (dst.at()[k] != want && ++wrong <= 3)
                    ADD_FAILURE() << nalvex::ElemTraits<D>::kCode << " " << static_cast<char>(op) << "= "
                                  << ElemTraits<S>::kCode << ": " << +start.at()[k] << " op " << +src.at()[k]
                                  << " gives " << +dst.at()[k] << ", defined " << +want
                                  << (path == Path::kChosen ? "" : " (baseline)");
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Every d of `ds` with each scalar, each operator, both paths, against the definition (a NaN
// result compared by its bits; integer results have none).
template <class D> void CheckScalars(const std::vector<D> &ds, const std::vector<double> &scalars) {
    const std::int64_t n = static_cast<std::int64_t>(ds.size());
    Vec<D> t(n);
    for (Path path : {Path::kChosen, Path::kBaseline}) {
        for (int op : kOps) {
            for (double c : scalars) {
                std::memcpy(t.at(), ds.data(), sizeof(D) * n);
                OpScalar(path, op, &t, c);
                std::int64_t wrong = 0;
                for (std::int64_t k = 0; k < n; ++k) {
                    const D want = (op == '/' && c == 0.0) ? ds[k] : Defined<D>(op, ds[k], c);
                    if (std::memcmp(&t.at()[k], &want, sizeof(D)) != 0 && ++wrong <= 3)
                        ADD_FAILURE() << ElemTraits<D>::kCode << " " << static_cast<char>(op) << "= scalar " << c
                                      << ": " << +ds[k] << " gives " << +t.at()[k] << ", defined " << +want
                                      << (path == Path::kChosen ? "" : " (baseline)");
                }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

template <class T> std::vector<T> AllValues() {
    std::vector<T> v;
    for (std::int64_t x = std::numeric_limits<T>::min(); x <= std::numeric_limits<T>::max(); ++x)
        v.push_back(static_cast<T>(x));
    return v;
}

// Values where the arithmetic changes its ways: 0, ±1, the limits of each type, the squares'
// roots of 2^31, 2^32, 2^53 and 2^63, 2^24 ± 1 and the powers of two around them, each stored
// with T's conversion (so that an out-of-range value lands where the type puts it).
template <class T> std::vector<T> EdgeValues() {
    const double raw[] = {0, 1, -1, 2, -2, 3, -3, 7, 127, 128, 129, 255, 256, 32767, 32768, 32769, -32768, -32769,
                          46340, 46341, -46340, -46341, 65535, 65536, 65537, 2097151, 2097152, 2097153, 16777215,
                          16777216, 16777217, 94906265, 94906266, 2147483646, 2147483647, -2147483647, -2147483648.0,
                          3037000499.0, 3037000500.0, 4294967295.0};
    std::vector<T> v;
    for (double x : raw) {
        // The unsigned and int conversions of a negative or too-large value are their own
        // definitions; only values the type holds are taken, the rest by their wrapped form.
        const double wrapped = std::fmod(std::fmod(x, 4294967296.0) + 4294967296.0, 4294967296.0);
        const double held = std::is_signed_v<T> && wrapped >= 2147483648.0 ? wrapped - 4294967296.0 : wrapped;
        const auto value = static_cast<T>(static_cast<std::int64_t>(held));
        if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
    }
    return v;
}

// Scalars at every edge of the integer ways: whole numbers near the windows of each store and
// near 2^21, 2^31, 2^32 and 2^53, and those that keep the double path (fractions, -0.0, NaN, the
// infinities, past 32 bits).
std::vector<double> EdgeScalars() {
    std::vector<double> v;
    for (int c = -300; c <= 300; ++c) v.push_back(c);
    for (double c : {32511.0, 32512.0, 32513.0, 32767.0, 32768.0, 32769.0, 33023.0, 33024.0, 65535.0, 65536.0,
                     65537.0, 2097151.0, 2097152.0, 2097153.0, 16777216.0, 2147418112.0, 2147483647.0, 2147483648.0,
                     4294967295.0, 4294967296.0, 9007199254740992.0, 9007199254740993.0, 1e300}) {
        v.push_back(c);
        v.push_back(-c);
    }
    v.push_back(-2147483648.0);
    v.push_back(-2147483649.0);
    for (double c : {0.5, -0.5, 2.5, -2.5, 3.0000000000000004, 1e-300, -0.0, kNaN, kInf, -kInf}) v.push_back(c);
    return v;
}

}  // namespace

// ---- Integer arithmetic against its definition ------------------------------------------------

TEST(ElemArith, EveryPairOfByteAndShortValues) {
    const auto bytes = AllValues<std::uint8_t>();
    const auto shorts = AllValues<std::uint16_t>();
    CheckPairs<std::uint8_t, std::uint8_t>(bytes, bytes);
    CheckPairs<std::uint8_t, std::uint16_t>(bytes, shorts);
    CheckPairs<std::uint16_t, std::uint8_t>(shorts, bytes);
    // Every short destination value with a sample of short sources: all below 600, all of the top
    // 600, those around 2^15, and a stride across the rest.
    std::vector<std::uint16_t> sample;
    for (int s = 0; s < 65536; ++s)
        if (s < 600 || s >= 65536 - 600 || (s >= 32700 && s < 32840) || s % 251 == 0) sample.push_back(s);
    CheckPairs<std::uint16_t, std::uint16_t>(shorts, sample);
}

TEST(ElemArith, ByteAndShortSourcesIntoWideAndWideIntoNarrow) {
    const auto bytes = AllValues<std::uint8_t>();
    const auto shorts = AllValues<std::uint16_t>();
    const auto ints = EdgeValues<std::int32_t>();
    const auto uns = EdgeValues<std::uint32_t>();
    CheckPairs<std::uint8_t, std::int32_t>(bytes, ints);
    CheckPairs<std::uint8_t, std::uint32_t>(bytes, uns);
    CheckPairs<std::uint16_t, std::int32_t>(shorts, ints);
    CheckPairs<std::uint16_t, std::uint32_t>(shorts, uns);
    CheckPairs<std::int32_t, std::uint8_t>(ints, bytes);
    CheckPairs<std::int32_t, std::uint16_t>(ints, shorts);
    CheckPairs<std::uint32_t, std::uint8_t>(uns, bytes);
    CheckPairs<std::uint32_t, std::uint16_t>(uns, shorts);
}

TEST(ElemArith, EdgeValuesOfIntAndUnsigned) {
    const auto ints = EdgeValues<std::int32_t>();
    const auto uns = EdgeValues<std::uint32_t>();
    CheckPairs<std::int32_t, std::int32_t>(ints, ints);
    CheckPairs<std::int32_t, std::uint32_t>(ints, uns);
    CheckPairs<std::uint32_t, std::int32_t>(uns, ints);
    CheckPairs<std::uint32_t, std::uint32_t>(uns, uns);
}

TEST(ElemArith, EveryByteAndShortValueWithEdgeScalars) {
    const auto scalars = EdgeScalars();
    CheckScalars(AllValues<std::uint8_t>(), scalars);
    CheckScalars(AllValues<std::uint16_t>(), scalars);
}

TEST(ElemArith, IntAndUnsignedEdgeValuesWithEdgeScalars) {
    auto scalars = EdgeScalars();
    for (double c : {46340.0, 46341.0, -46341.0, 94906265.0, 94906266.0, 3037000499.0}) scalars.push_back(c);
    CheckScalars(EdgeValues<std::int32_t>(), scalars);
    CheckScalars(EdgeValues<std::uint32_t>(), scalars);
}

// The vector loops take a run's head element by element up to an aligned address, then several
// vectors a step, then single vectors, then the tail: every start and length around those edges,
// the section's neighbours left alone. A source section starts at its own offset, so that its
// alignment differs from the destination's. Without a scalar, the source is a tensor of type S.
namespace {
template <class D, class S = D> void CheckRunEdges(int op, std::optional<double> scalar) {
    constexpr int kSize = 700;
    Vec<D> start(kSize), t(kSize);
    Vec<S> src(kSize);
    for (int i = 0; i < kSize; ++i) {
        start.at()[i] = static_cast<D>(i * 37 + 11);
        src.at()[i] = static_cast<S>(i * 13 + 5);
    }
    for (int first = 0; first < 70; ++first) {
        for (int len : {1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 159, 160, 161, 255, 256, 257, 300, 513}) {
            const int sFirst = (first * 7) % 40;
            std::memcpy(t.at(), start.at(), sizeof(D) * kSize);
            int lo[1] = {first}, hi[1] = {first + len - 1}, sLo[1] = {sFirst}, sHi[1] = {sFirst + len - 1};
            if (scalar) ASSERT_EQ(TensorOpScalar(testInterp, &t, lo, hi, op, *scalar), TCL_OK);
            else ASSERT_EQ(TensorOpTensor(testInterp, &t, lo, hi, op, &src, sLo, sHi), TCL_OK);
            std::int64_t wrong = 0;
            for (int i = 0; i < kSize; ++i) {
                const bool inside = i >= first && i < first + len;
                const double s = scalar ? *scalar : inside ? ElemTraits<S>::Load(src.at()[i - first + sFirst]) : 0;
                const D want = inside ? Defined<D>(op, start.at()[i], s) : start.at()[i];
                if (t.at()[i] != want && ++wrong <= 3)
                    ADD_FAILURE() << static_cast<char>(op) << "= over " << first << ".." << first + len - 1
                                  << ": element " << i << " is " << +t.at()[i] << ", defined " << +want;
            }
            ASSERT_EQ(wrong, 0);
        }
    }
}
}  // namespace

TEST(ElemArith, VectorLoopEdges) {
    for (double c : {3.0, 128.0, -1.0, -128.0}) {
        SCOPED_TRACE(c);
        CheckRunEdges<std::uint8_t>('*', c);
    }
}

// ---- Parts on several threads ------------------------------------------------------------------

namespace {

// A matrix of rows x cols of T whose values mix magnitudes and signs (so that any change of
// order or pairing shows), with NaNs, infinities and -0.0 among the floating ones.
template <class T> void FillMixed(TempTensor *t, int rows, int cols, unsigned seed) {
    t->type = ElemTraits<T>::kCode;
    t->order = 2;
    t->dims[0] = rows;
    t->dims[1] = cols;
    ASSERT_EQ(nalvex::AllocDataUnfilled(testInterp, t), TCL_OK);
    T *p = reinterpret_cast<T *>(t->data);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::int64_t i = 0; i < std::int64_t{rows} * cols; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const double mag = std::ldexp(static_cast<double>(x % 1000003) - 500001.0, static_cast<int>(x >> 58) - 20);
        double v = mag;
        if (i % 9973 == 0) v = kNaN;
        if (i % 7919 == 0) v = -0.0;
        if (i % 10007 == 0) v = i % 2 ? kInf : -kInf;
        if constexpr (std::is_floating_point_v<T>) p[i] = static_cast<T>(v);
        else p[i] = static_cast<T>(static_cast<std::int64_t>(x >> 20));
    }
}

std::vector<unsigned char> BytesOf(const TensorRec *t) {
    std::int64_t n = 1;
    for (int k = 0; k < t->order; ++k) n *= t->dims[k];
    return std::vector<unsigned char>(t->data, t->data + n * Nalvex_ElemSize(t->type));
}

// The bytes that run(dst) leaves in a fresh copy of `start`, with the given thread count.
template <class Run> std::vector<unsigned char> After(int threads, const TensorRec *start, Run run) {
    ThreadCountScope scope(threads);
    TempTensor copy(start->type);
    int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
    nalvex::WholeSection(start, lo, hi);
    EXPECT_EQ(nalvex::CopySectionOut(testInterp, start, lo, hi, &copy), TCL_OK);
    run(&copy);
    return BytesOf(&copy);
}

}  // namespace

TEST(ElemArithThreads, EveryOperatorAndCopySameBitsForEveryThreadCount) {
    // 1200 x 1400 elements: several parts for every type, cut in the middle of rows; the section
    // (columns 1..1098, every row) makes strided runs whose parts start inside a row.
    constexpr int kRows = 1200, kCols = 1400;
    TempTensor dd(ELEM_DOUBLE), ds(ELEM_DOUBLE), ff(ELEM_FLOAT), ii(ELEM_INT), is(ELEM_INT), bb(ELEM_BYTE);
    FillMixed<double>(&dd, kRows, kCols, 1);
    FillMixed<double>(&ds, kRows, kCols, 2);
    FillMixed<float>(&ff, kRows, kCols, 3);
    FillMixed<std::int32_t>(&ii, kRows, kCols, 4);
    FillMixed<std::int32_t>(&is, kRows, kCols, 5);
    FillMixed<std::uint8_t>(&bb, kRows, kCols, 6);
    const int wholeLo[2] = {0, 0}, wholeHi[2] = {kRows - 1, kCols - 1};
    const int partLo[2] = {0, 1}, partHi[2] = {kRows - 1, kCols - 2};
    struct Case {
        const char *what;
        const TensorRec *start, *src;
        int op;                                   // 0: a copy
        double scalar;                            // used when src is null
        bool section;
    };
    const Case cases[] = {
        {"double += double", &dd, &ds, '+', 0, false},   {"double -= double section", &dd, &ds, '-', 0, true},
        {"double *= float", &dd, &ff, '*', 0, false},    {"double /= int", &dd, &ii, '/', 0, false},
        {"double *= scalar", &dd, nullptr, '*', 2.5, false}, {"double += scalar section", &dd, nullptr, '+', 1e-3, true},
        {"double = scalar", &dd, nullptr, 'c', -0.0, true},  {"int += int", &ii, &is, '+', 0, false},
        {"int *= int section", &ii, &is, '*', 0, true},  {"int *= scalar", &ii, nullptr, '*', -3, false},
        {"int /= scalar", &ii, nullptr, '/', 7, false},  {"byte *= scalar", &bb, nullptr, '*', 200, false},
        {"byte += int", &bb, &ii, '+', 0, true},         {"double = int (copy)", &dd, &ii, 0, 0, false},
        {"int = double (copy)", &ii, &dd, 0, 0, true},   {"byte = float (copy)", &bb, &ff, 0, 0, false},
        {"float = double (copy)", &ff, &dd, 0, 0, false}, {"byte *= scalar section", &bb, nullptr, '*', 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int *lo = c.section ? partLo : wholeLo, *hi = c.section ? partHi : wholeHi;
        auto run = [&](TensorRec *dst) {
            if (!c.src) ASSERT_EQ(TensorOpScalar(testInterp, dst, lo, hi, c.op, c.scalar), TCL_OK);
            else if (c.op == 0) ASSERT_EQ(TensorCopySection(testInterp, dst, lo, hi, c.src, lo, hi), TCL_OK);
            else ASSERT_EQ(TensorOpTensor(testInterp, dst, lo, hi, c.op, c.src, lo, hi), TCL_OK);
        };
        const auto one = After(1, c.start, run);
        EXPECT_NE(one, BytesOf(c.start));
        for (int threads : {2, 3, 8}) EXPECT_TRUE(After(threads, c.start, run) == one) << threads << " threads";
    }
}

TEST(ElemArithThreads, CopyWithinOneBlockKeepsTheRowMajorWalk) {
    // Each element reads the one before it, already written: the value of the first element runs
    // through the whole vector only when the walk goes in order.
    constexpr int kCount = 600000;
    for (int threads : {1, 8}) {
        ThreadCountScope scope(threads);
        Vec<double> v(kCount);
        for (int i = 0; i < kCount; ++i) v.at()[i] = i;
        int dLo[1] = {1}, dHi[1] = {kCount - 1}, sLo[1] = {0}, sHi[1] = {kCount - 2};
        ASSERT_EQ(TensorOpTensor(testInterp, &v, dLo, dHi, '+', &v, sLo, sHi), TCL_OK);
        // v[i] = sum of 0..i, every partial sum exact in double.
        bool exact = true;
        for (int i = 0; i < kCount && exact; ++i) exact = v.at()[i] == 0.5 * i * (i + 1.0);
        EXPECT_TRUE(exact) << threads << " threads";
    }
}
