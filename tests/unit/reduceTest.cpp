// The defined order of the reductions' sums and products: a plain reference of that order (terms
// in row-major order of the reduced indices, round-robin into 8 lanes, Neumaier's compensation in
// each lane and across them) bit-compared with TensorReduce on contiguous, strided and interleaved
// walks, for every element type, whole tensors and cross-sections.

#include "unitSupport.hpp"
#include "nalvexInt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::TestTensor;

namespace {

void RefNeumaier(double &s, double &c, double x) {
    const double t = s + x;
    if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
    else c += (x - t) + s;
    s = t;
}

double RefSum(const std::vector<double> &terms) {
    double s[8] = {}, c[8] = {};
    for (std::size_t i = 0; i < terms.size(); ++i) RefNeumaier(s[i % 8], c[i % 8], terms[i]);
    double total = 0, correction = 0;
    for (int l = 0; l < 8; ++l) RefNeumaier(total, correction, s[l]);
    for (int l = 0; l < 8; ++l) correction += c[l];
    return std::isfinite(total) ? total + correction : total;
}

double RefProduct(const std::vector<double> &terms) {
    double q[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < terms.size(); ++i) q[i % 8] *= terms[i];
    double product = q[0];
    for (int l = 1; l < 8; ++l) product *= q[l];
    return product;
}

std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The terms of each output: the section walked element by element in row-major order, each element
// appended to its output's list, so that each list is in row-major order of the reduced indices.
std::vector<std::vector<double>> TermsByOutput(const TensorRec *t, const nalvex::SectionGeometry &shape,
                                               const bool *reduced) {
    std::int64_t outputs = 1;
    for (int p = 0; p < shape.order; ++p)
        if (!reduced[p]) outputs *= shape.dims[p];
    std::vector<std::vector<double>> terms(static_cast<std::size_t>(outputs));
    int idx[MAX_TENSOR_ORDER] = {0};
    std::int64_t count = 1;
    for (int p = 0; p < shape.order; ++p) count *= shape.dims[p];
    for (std::int64_t e = 0; e < count; ++e) {
        // idx: the section-shape position of element e.
        std::int64_t rest = e, offset = shape.base, out = 0;
        for (int p = shape.order - 1; p >= 0; --p) {
            idx[p] = static_cast<int>(rest % shape.dims[p]);
            rest /= shape.dims[p];
        }
        for (int p = 0; p < shape.order; ++p) {
            offset += idx[p] * shape.step[p];
            if (!reduced[p]) out = out * shape.dims[p] + idx[p];
        }
        terms[out].push_back(Nalvex_GetElemValue(t->data + offset * Nalvex_ElemSize(t->type), t->type));
    }
    return terms;
}

struct Case {
    std::vector<int> dims;
    std::vector<int> lo, hi;          // empty: the whole tensor
    std::vector<int> reduced;         // positions in the section shape
};

const Case kCases[] = {
    {{1003}, {}, {}, {0}},                          // one contiguous run, lanes in rounds and a tail
    {{37, 29}, {}, {}, {1}},                        // row sums
    {{37, 29}, {}, {}, {0}},                        // column sums: a row of outputs per run
    {{7, 5, 11}, {}, {}, {0, 2}},                   // a kept index between reduced ones
    {{7, 5, 11}, {}, {}, {0, 1}},
    {{7, 5, 11}, {}, {}, {0, 1, 2}},
    {{6, 9, 13}, {1, 0, 3}, {5, 8, 3}, {0}},        // last index fixed: strided runs
    {{6, 9, 13}, {1, 0, 3}, {5, 8, 3}, {1}},
    {{6, 9, 13}, {0, 2, 1}, {5, 7, 12}, {0, 2}},    // a box inside the tensor
    {{4, 3, 70}, {}, {}, {2}},
};

template <class T> class ReduceOrderTest : public testing::Test {};
TYPED_TEST_SUITE(ReduceOrderTest, ElemCppTypes, ElemTypeNames);

TYPED_TEST(ReduceOrderTest, SumsAndProductsFollowTheDefinedOrderBitForBit) {
    using T = TypeParam;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "dims " << testing::PrintToString(c.dims) << " reduced "
                                        << testing::PrintToString(c.reduced) << " lo "
                                        << testing::PrintToString(c.lo));
        std::size_t n = 1;
        for (int d : c.dims) n *= d;
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (std::is_floating_point_v<T>) {
                // Large terms over many decades, each cancelled exactly by the next, among small ones:
                // sums far smaller than their terms, whose compensated result still depends on the
                // grouping, so that any other order shows.
                const int scale = std::is_same_v<T, float> ? 30 : 60;
                if (i % 3 == 0) values[i] = std::ldexp(unit(rng), static_cast<int>(rng() % scale));
                else if (i % 3 == 1) values[i] = -values[i - 1];
                else values[i] = std::ldexp(unit(rng), -static_cast<int>(rng() % scale));
            } else {
                values[i] = static_cast<double>(rng() % 200);
            }
        }
        TestTensor t(nalvex::ElemTraits<T>::kCode, c.dims, values);
        int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
        nalvex::WholeSection(&t, lo, hi);
        for (std::size_t k = 0; k < c.lo.size(); ++k) lo[k] = c.lo[k], hi[k] = c.hi[k];
        nalvex::SectionGeometry shape;
        nalvex::DescribeSection(&t, lo, hi, &shape);
        nalvex::ReduceSpec spec;
        for (int p : c.reduced) spec.reduced[p] = true;
        const auto terms = TermsByOutput(&t, shape, spec.reduced);
        std::vector<double> out(terms.size());
        for (nalvex::ReduceOp op : {nalvex::ReduceOp::kSum, nalvex::ReduceOp::kProduct, nalvex::ReduceOp::kVar}) {
            spec.op = op;
            ASSERT_EQ(nalvex::TensorReduce(testInterp, &t, shape, spec, out.data()), TCL_OK);
            for (std::size_t o = 0; o < terms.size(); ++o) {
                double want;
                if (op == nalvex::ReduceOp::kSum) {
                    want = RefSum(terms[o]);
                } else if (op == nalvex::ReduceOp::kProduct) {
                    want = RefProduct(terms[o]);
                } else {
                    const double mean = RefSum(terms[o]) / static_cast<double>(terms[o].size());
                    std::vector<double> squares;
                    for (double x : terms[o]) squares.push_back((x - mean) * (x - mean));
                    want = RefSum(squares) / static_cast<double>(terms[o].size());
                }
                ASSERT_EQ(Bits(out[o]), Bits(want)) << "output " << o << " of op " << static_cast<int>(op)
                                                    << ": " << out[o] << " vs " << want;
            }
        }
    }
}

TEST(ReduceOrder, InfiniteSumsSkipTheCorrection) {
    TestTensor t(ELEM_DOUBLE, {10}, {1e308, 1e308, 1, 2, 3, 4, 5, 6, 7, 8});
    int lo[1], hi[1];
    nalvex::WholeSection(&t, lo, hi);
    nalvex::SectionGeometry shape;
    nalvex::DescribeSection(&t, lo, hi, &shape);
    nalvex::ReduceSpec spec;
    spec.reduced[0] = true;
    double out = 0;
    ASSERT_EQ(nalvex::TensorReduce(testInterp, &t, shape, spec, &out), TCL_OK);
    // Lanes 0 and 1 hold 1e308 + 7 and 1e308 + 8: their sum overflows.
    EXPECT_EQ(out, HUGE_VAL);
}

}  // namespace
