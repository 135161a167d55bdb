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
        {6, 8, 257, false, false},  {100, 100, 100, false, false},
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

}  // namespace
