// The blocked matrix kernel behind double tensor products and index-notation products must give
// bit for bit the plain walk: each element's products added in increasing order of the summation
// index, from +0.0, with a separate multiply and add. Inputs mix cancelling magnitudes, -0.0,
// infinities and NaN, so that any reordering, splitting or fusing of a sum shows.

#include "nalvexInt.hpp"
#include "tclSupport.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

std::vector<double> Awkward(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (gen() % 16) {
        case 0: v[i] = 1e16 * unit(gen); break;
        case 1: v[i] = -0.0; break;
        case 2: v[i] = 1e-300 * unit(gen); break;
        default: v[i] = unit(gen); break;
        }
    }
    return v;
}

// The definition: C[i][j] = sum over t, in order, of A(i,t) * B(t,j), from +0.0.
std::vector<double> Reference(std::int64_t m, std::int64_t n, std::int64_t k, const double *a, std::int64_t ar,
                              std::int64_t ac, const double *b, std::int64_t br, std::int64_t bc) {
    std::vector<double> c(static_cast<std::size_t>(m * n), 0.0);
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::int64_t t = 0; t < k; ++t) {
                const double product = a[i * ar + t * ac] * b[t * br + j * bc];
                sum = sum + product;
            }
            c[static_cast<std::size_t>(i * n + j)] = sum;
        }
    return c;
}

TEST(Gemm, MatchesThePlainWalkBitForBit) {
    struct Shape { std::int64_t m, n, k; bool transposeA, transposeB; };
    const Shape shapes[] = {
        {1, 1, 1, false, false},    {7, 9, 600, false, false},  {97, 130, 300, false, false},
        {200, 37, 513, true, false}, {64, 1030, 40, false, true}, {13, 8, 1000, true, true},
        {6, 8, 257, false, false},  {100, 100, 100, false, false}, {9, 16, 70, false, false},
        {11, 24, 300, true, false}, {64, 64, 64, false, false},
    };
    unsigned seed = 1;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << " . " << s.k << "x" << s.n
                                        << (s.transposeA ? " At" : "") << (s.transposeB ? " Bt" : ""));
        std::vector<double> a = Awkward(static_cast<std::size_t>(s.m * s.k), seed++);
        std::vector<double> b = Awkward(static_cast<std::size_t>(s.k * s.n), seed++);
        a[0] = std::numeric_limits<double>::infinity();
        b[b.size() / 2] = std::numeric_limits<double>::quiet_NaN();
        const std::int64_t ar = s.transposeA ? 1 : s.k, ac = s.transposeA ? s.m : 1;
        const std::int64_t br = s.transposeB ? 1 : s.n, bc = s.transposeB ? s.k : 1;
        const std::vector<double> expected = Reference(s.m, s.n, s.k, a.data(), ar, ac, b.data(), br, bc);
        std::vector<double> c(static_cast<std::size_t>(s.m * s.n), 0.0);
        nalvex::GemmAccumulate(s.m, s.n, s.k, a.data(), ar, ac, b.data(), br, bc, c.data(), s.n);
        EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
    }
}

// A narrow B (up to 16 columns) goes through a kernel of its own that reads A in place and masks
// the last columns: every width from 1 to 17, rows that fill no register block, A read by columns,
// C with rows longer than the product (what lies between must stay as it was) and holding values
// the products are added to.
TEST(Gemm, NarrowProductsAddToCInOrderAndTouchNothingElse) {
    unsigned seed = 500;
    for (std::int64_t n = 1; n <= 17; ++n)
        for (std::int64_t m : {1, 3, 5, 10})
            for (std::int64_t k : {std::int64_t{1}, std::int64_t{29}, 32768 / n})
                for (bool transposeA : {false, true}) {
                    SCOPED_TRACE(testing::Message() << m << "x" << k << " . " << k << "x" << n
                                                    << (transposeA ? " At" : ""));
                    const std::vector<double> a = Awkward(static_cast<std::size_t>(m * k), seed++);
                    const std::vector<double> b = Awkward(static_cast<std::size_t>(k * n), seed++);
                    const std::int64_t ar = transposeA ? 1 : k, ac = transposeA ? m : 1, ldc = n + 3;
                    std::vector<double> c = Awkward(static_cast<std::size_t>(m * ldc), seed++);
                    std::vector<double> expected = c;
                    for (std::int64_t i = 0; i < m; ++i)
                        for (std::int64_t t = 0; t < k; ++t)
                            for (std::int64_t j = 0; j < n; ++j) {
                                const double product = a[i * ar + t * ac] * b[t * n + j];
                                expected[i * ldc + j] = expected[i * ldc + j] + product;
                            }
                    nalvex::GemmAccumulate(m, n, k, a.data(), ar, ac, b.data(), n, 1, c.data(), ldc);
                    EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
                }
}

// Index-notation products lay the matrices over tensors whose rows and columns are several of
// their indices, in any order; each element must still add its products in the lexicographic
// order of the shared indices.
TEST(Gemm, ProductOverSeveralIndicesPerSideMatchesTheWalk) {
    struct Side { std::vector<int> extent; std::vector<std::int64_t> step; };
    struct Case { const char *what; std::vector<int> dimsA, dimsB; Side aRows, aCols, bRows, bCols; };
    // A(i,j,k) * B(j,l) into T(i,k,l): A {40 30 20}, B {30 17}.
    // A(i,s,k,t) * B(t,l,s) into T(i,k,l): A {11 13 7 9}, B {9 10 13}, shared s then t.
    // A(i,j) * B(j,k) with 3 x 2 by 2 x 2: small enough for the plain loop.
    const Case cases[] = {
        {"rows i,k shared j", {40, 30, 20}, {30, 17},
         {{40, 20}, {600, 1}}, {{30}, {20}}, {{30}, {17}}, {{17}, {1}}},
        {"shared s,t apart and reversed in B", {11, 13, 7, 9}, {9, 10, 13},
         {{11, 7}, {819, 9}}, {{13, 9}, {63, 1}}, {{13, 9}, {1, 130}}, {{10}, {13}}},
        {"small", {3, 2}, {2, 2}, {{3}, {2}}, {{2}, {1}}, {{2}, {2}}, {{2}, {1}}},
    };
    unsigned seed = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto count = [](const std::vector<int> &dims) {
            std::size_t n = 1;
            for (int d : dims) n *= static_cast<std::size_t>(d);
            return n;
        };
        std::vector<double> a = Awkward(count(c.dimsA), seed++), b = Awkward(count(c.dimsB), seed++);
        a[1] = std::numeric_limits<double>::infinity();
        b[2] = std::numeric_limits<double>::quiet_NaN();
        // Offsets of each side in the order its indices are walked, the last fastest.
        auto offsets = [](const Side &side) {
            std::vector<std::int64_t> out{0};
            for (std::size_t d = 0; d < side.extent.size(); ++d) {
                std::vector<std::int64_t> next;
                for (std::int64_t base : out)
                    for (int x = 0; x < side.extent[d]; ++x) next.push_back(base + x * side.step[d]);
                out.swap(next);
            }
            return out;
        };
        const auto ar = offsets(c.aRows), ac = offsets(c.aCols), br = offsets(c.bRows), bc = offsets(c.bCols);
        ASSERT_EQ(ac.size(), br.size());
        std::vector<double> expected(ar.size() * bc.size());
        for (std::size_t i = 0; i < ar.size(); ++i)
            for (std::size_t j = 0; j < bc.size(); ++j) {
                double sum = 0.0;
                for (std::size_t t = 0; t < ac.size(); ++t) {
                    const double product = a[ar[i] + ac[t]] * b[br[t] + bc[j]];
                    sum = sum + product;
                }
                expected[i * bc.size() + j] = sum;
            }
        auto axis = [](const Side &side) {
            nalvex::MatrixAxis out;
            for (std::size_t d = 0; d < side.extent.size(); ++d) out.Add(side.extent[d], side.step[d]);
            return out;
        };
        std::vector<double> got(expected.size(), 0.0);
        ASSERT_TRUE(nalvex::GemmAccumulateAxes(a.data(), axis(c.aRows), axis(c.aCols), b.data(), axis(c.bRows),
                                               axis(c.bCols), got.data()));
        EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), sizeof(double) * got.size()));
    }
}

// The double tensor product over every pair of summation positions of two 3-index tensors goes
// through the batched matrix kernel; it must equal the walk of its definition.
TEST(Gemm, TensorProductOfThreeIndexTensorsMatchesTheDefinition) {
    const int dimsA[3] = {9, 20, 11}, dimsB[3] = {20, 11, 9};
    for (int ia = 0; ia < 3; ++ia)
        for (int ib = 0; ib < 3; ++ib) {
            if (dimsA[ia] != dimsB[ib]) continue;
            SCOPED_TRACE(testing::Message() << "pair " << ia << " " << ib);
            nalvex::TempTensor a, b, result;
            a.order = b.order = 3;
            std::memcpy(a.dims, dimsA, sizeof dimsA);
            std::memcpy(b.dims, dimsB, sizeof dimsB);
            ASSERT_EQ(Nalvex_AllocData(testInterp, &a), TCL_OK);
            ASSERT_EQ(Nalvex_AllocData(testInterp, &b), TCL_OK);
            std::vector<double> va = Awkward(9 * 20 * 11, 40 + ia), vb = Awkward(20 * 11 * 9, 50 + ib);
            std::memcpy(a.data, va.data(), sizeof(double) * va.size());
            std::memcpy(b.data, vb.data(), sizeof(double) * vb.size());
            const TensorRec *operands[2] = {&a, &b};
            const int pair[2] = {ia, ib};
            ASSERT_EQ(TensorMultiply(testInterp, operands, pair, &result), TCL_OK);
            // Walk the result and sum its definition directly.
            int lo[4] = {0}, hi[4], r[4] = {0};
            for (int k = 0; k < 4; ++k) hi[k] = result.dims[k] - 1;
            do {
                int ai[3], bi[3];
                for (int k = 0, j = 0; k < 3; ++k) if (k != ia) ai[k] = r[j++];
                for (int k = 0, j = 2; k < 3; ++k) if (k != ib) bi[k] = r[j++];
                double sum = 0.0;
                for (int t = 0; t < dimsA[ia]; ++t) {
                    ai[ia] = t;
                    bi[ib] = t;
                    sum = sum + *reinterpret_cast<double *>(Nalvex_GetElemPtr(&a, ai)) *
                                    *reinterpret_cast<double *>(Nalvex_GetElemPtr(&b, bi));
                }
                const double got = *reinterpret_cast<double *>(Nalvex_GetElemPtr(&result, r));
                ASSERT_EQ(0, std::memcmp(&got, &sum, sizeof sum));
            } while (Nalvex_NextIndex(4, lo, hi, r));
        }
}

// The threads share a product by tiles of C and a batch by products, never a sum: every thread
// count gives the plain walk's bits. Shapes large enough to be split, with edge tiles on both
// sides, a single row or column, few rows over many columns (tiles split the columns), tiles
// narrower and lower than the blocks, a long summation of cancelling magnitudes, and a B packed
// for the parts in several groups of columns and of the summation (with a short summation, the
// groups of columns share one packing of A), and a shared A packed a summation block ahead of
// the tiles that use it.
TEST(Gemm, EveryThreadCountGivesTheSameBits) {
    ThreadCountScope scope;
    struct Shape { std::int64_t m, n, k; bool transposeA; };
    const Shape shapes[] = {
        {800, 1030, 300, false}, {2000, 1, 700, false}, {1, 5000, 300, false},
        {250, 40, 5000, true},   {700, 13, 97, false},    {20, 1030, 2100, false},
        {30, 2000, 300, false},  {300, 300, 600, true},   {6, 300000, 4, false},
        {50001, 10, 10, false},  {3001, 14, 2000, true},  {120, 700, 2500, false},
    };
    unsigned seed = 200;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << " . " << s.k << "x" << s.n);
        std::vector<double> a = Awkward(static_cast<std::size_t>(s.m * s.k), seed++);
        std::vector<double> b = Awkward(static_cast<std::size_t>(s.k * s.n), seed++);
        const std::int64_t ar = s.transposeA ? 1 : s.k, ac = s.transposeA ? s.m : 1;
        const std::vector<double> expected = Reference(s.m, s.n, s.k, a.data(), ar, ac, b.data(), s.n, 1);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            nalvex::SetThreadCount(threads);
            std::vector<double> c(expected.size(), 0.0);
            nalvex::GemmAccumulate(s.m, s.n, s.k, a.data(), ar, ac, b.data(), s.n, 1, c.data(), s.n);
            EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
            // Overwriting never reads C: the same bits over NaN.
            std::fill(c.begin(), c.end(), std::numeric_limits<double>::quiet_NaN());
            nalvex::GemmBatch overwrite;
            overwrite.overwrite = true;
            nalvex::GemmAccumulate(s.m, s.n, s.k, a.data(), ar, ac, b.data(), s.n, 1, c.data(), s.n, overwrite);
            EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
        }
    }
}

// A batch: many small products shared whole (packed and plain ones), and a few large ones each
// shared by rows; products of several indices per side through their offset tables, writing
// over C rather than adding to it.
TEST(Gemm, BatchesGiveTheSameBitsForEveryThreadCount) {
    ThreadCountScope scope;
    struct Shape { std::int64_t count, m, n, k; };
    const Shape shapes[] = {{300, 20, 24, 30}, {500, 3, 2, 4}, {3, 400, 300, 200}};
    unsigned seed = 300;
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << s.count << " of " << s.m << "x" << s.k << " . " << s.k << "x" << s.n);
        // The batch index between the rows and the columns of A, B shared by pairs of products.
        const std::int64_t aSize = s.m * s.count * s.k, bSize = s.k * s.n * ((s.count + 1) / 2);
        std::vector<double> a = Awkward(static_cast<std::size_t>(aSize), seed++);
        std::vector<double> b = Awkward(static_cast<std::size_t>(bSize), seed++);
        std::vector<std::int64_t> aOffset, bOffset, cOffset;
        std::vector<double> expected(static_cast<std::size_t>(s.count * s.m * s.n));
        for (std::int64_t p = 0; p < s.count; ++p) {
            aOffset.push_back(p * s.k);
            bOffset.push_back(p / 2 * s.k * s.n);
            cOffset.push_back(p * s.m * s.n);
            const std::vector<double> one = Reference(s.m, s.n, s.k, a.data() + aOffset[p], s.count * s.k, 1,
                                                      b.data() + bOffset[p], s.n, 1);
            std::copy(one.begin(), one.end(), expected.begin() + cOffset[p]);
        }
        const nalvex::GemmBatch batch{s.count, aOffset.data(), bOffset.data(), cOffset.data()};
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            nalvex::SetThreadCount(threads);
            std::vector<double> c(expected.size(), 0.0);
            nalvex::GemmAccumulate(s.m, s.n, s.k, a.data(), s.count * s.k, 1, b.data(), s.n, 1, c.data(), s.n, batch);
            EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
            // The same batch with the rows of A as a side of two indices.
            nalvex::MatrixAxis aRows, aCols, bRows, bCols;
            aRows.Add(static_cast<int>(s.m), s.count * s.k);
            aRows.Add(1, 1);
            aCols.Add(static_cast<int>(s.k), 1);
            bRows.Add(static_cast<int>(s.k), s.n);
            bCols.Add(static_cast<int>(s.n), 1);
            std::fill(c.begin(), c.end(), std::numeric_limits<double>::quiet_NaN());
            nalvex::GemmBatch overwrite = batch;
            overwrite.overwrite = true;
            ASSERT_TRUE(nalvex::GemmAccumulateAxes(a.data(), aRows, aCols, b.data(), bRows, bCols, c.data(), overwrite));
            EXPECT_EQ(0, std::memcmp(c.data(), expected.data(), sizeof(double) * c.size()));
        }
    }
}

}  // namespace
