// The running sums and products of TensorScan: each line along the scanned index taken in
// increasing order, bit-compared with a plain element-by-element reference on whole tensors and on
// strided cross-sections, along every index.

#include "unitSupport.hpp"
#include "nalvexInt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using unit::TestTensor;

namespace {

std::uint64_t Bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The reference: for every element of the section in row-major order, the element combined with
// the output one step back along the index (none at its first position).
std::vector<double> RefScan(const TensorRec *t, const nalvex::SectionGeometry &shape, int index, bool product) {
    std::int64_t n = 1, lineStep = 1;
    for (int p = 0; p < shape.order; ++p) n *= shape.dims[p];
    for (int p = shape.order - 1; p > index; --p) lineStep *= shape.dims[p];
    std::vector<double> out(static_cast<std::size_t>(n));
    const double *src = reinterpret_cast<const double *>(t->data);
    int idx[MAX_TENSOR_ORDER] = {};
    for (std::int64_t o = 0; o < n; ++o) {
        std::int64_t at = shape.base;
        for (int p = 0; p < shape.order; ++p) at += idx[p] * shape.step[p];
        const double x = src[at];
        out[o] = idx[index] == 0 ? x : product ? out[o - lineStep] * x : out[o - lineStep] + x;
        for (int p = shape.order - 1; p >= 0 && ++idx[p] == shape.dims[p]; --p) idx[p] = 0;
    }
    return out;
}

TEST(Scan, EveryIndexOfWholeTensorsAndSectionsMatchesTheSequentialOrder) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> dist(-1e6, 1e6);
    std::vector<double> values(4 * 6 * 7);
    for (double &v : values) v = dist(rng) * (rng() % 3 == 0 ? 1e-9 : 1.0);
    TestTensor t(ELEM_DOUBLE, {4, 6, 7}, values);
    const int whole[2][3] = {{0, 0, 0}, {3, 5, 6}};
    const int part[2][3] = {{1, 0, 2}, {3, 5, 5}};       // a section with strided runs
    const int plane[2][3] = {{2, 0, 0}, {2, 5, 6}};      // an index of one position drops out
    for (auto box : {whole, part, plane}) {
        nalvex::SectionGeometry shape;
        nalvex::DescribeSection(&t, box[0], box[1], &shape);
        for (int index = 0; index < shape.order; ++index)
            for (bool product : {false, true}) {
                const std::vector<double> expect = RefScan(&t, shape, index, product);
                std::vector<double> got(expect.size());
                nalvex::TensorScan(&t, shape, index, product, got.data());
                for (std::size_t i = 0; i < expect.size(); ++i)
                    ASSERT_EQ(Bits(expect[i]), Bits(got[i])) << "index " << index << " product " << product
                                                             << " output " << i;
            }
    }
}

}  // namespace
