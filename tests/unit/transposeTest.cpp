// A square matrix is transposed in place, in blocks; every element width must arrive bit for bit
// where the definition puts it, for sizes on and off the block edges.

#include "nalvexInt.hpp"
#include "tclSupport.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

TEST(Transpose, SquareMatricesOfEveryWidthAndSize) {
    const int types[] = {ELEM_DOUBLE, ELEM_FLOAT, ELEM_SHORT, ELEM_BYTE};
    for (int type : types)
        for (int n : {1, 2, 7, 8, 9, 16, 31, 64, 100}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << n << " x " << n);
            nalvex::TempTensor t(type);
            t.order = 2;
            t.dims[0] = t.dims[1] = n;
            ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
            const int size = Nalvex_ElemSize(type);
            std::vector<unsigned char> before(static_cast<std::size_t>(n) * n * size);
            for (std::size_t b = 0; b < before.size(); ++b) before[b] = static_cast<unsigned char>(b * 37 + b / 251);
            std::memcpy(t.data, before.data(), before.size());
            const int perm[2] = {1, 0};
            ASSERT_EQ(TensorPermuteIndices(testInterp, &t, perm, 2), TCL_OK);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    ASSERT_EQ(0, std::memcmp(t.data + (static_cast<std::size_t>(i) * n + j) * size,
                                             before.data() + (static_cast<std::size_t>(j) * n + i) * size, size))
                        << "element " << i << "," << j;
        }
}

// Large enough to be shared among the threads, with extents off the block and tile edges: the
// square in place, a tiled transpose into a new block, and permutations of three indices with
// and without a tile. Every thread count puts each element's bytes where the definition says.
TEST(Transpose, EveryThreadCountMovesTheSameBytes) {
    struct Case {
        int type;
        std::vector<int> dims, perm;
    } const cases[] = {
        {ELEM_DOUBLE, {777, 777}, {1, 0}},      {ELEM_BYTE, {777, 777}, {1, 0}},
        {ELEM_DOUBLE, {601, 1001}, {1, 0}},     {ELEM_SHORT, {40, 150, 131}, {2, 0, 1}},
        {ELEM_FLOAT, {40, 150, 131}, {1, 0, 2}}, {ELEM_DOUBLE, {40, 150, 131}, {2, 1, 0}},
    };
    for (const Case &c : cases) {
        const int order = static_cast<int>(c.dims.size()), size = Nalvex_ElemSize(c.type);
        std::size_t count = 1;
        for (int d : c.dims) count *= static_cast<std::size_t>(d);
        std::vector<unsigned char> before(count * size);
        for (std::size_t b = 0; b < before.size(); ++b) before[b] = static_cast<unsigned char>(b * 37 + b / 251);
        // The expected block: destination element j holds source element i with j[k] = i[perm[k]].
        std::vector<unsigned char> expected(before.size());
        std::vector<int> newDims(order), j(order, 0);
        for (int k = 0; k < order; ++k) newDims[k] = c.dims[c.perm[k]];
        for (std::size_t at = 0; at < count; ++at) {
            std::vector<int> i(order);
            for (int k = 0; k < order; ++k) i[c.perm[k]] = j[k];
            std::size_t from = 0;
            for (int k = 0; k < order; ++k) from = from * c.dims[k] + i[k];
            std::memcpy(&expected[at * size], &before[from * size], size);
            for (int k = order - 1; k >= 0 && ++j[k] == newDims[k]; --k) j[k] = 0;
        }
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << testing::PrintToString(c.dims) << " by "
                                            << testing::PrintToString(c.perm) << ", " << threads << " threads");
            ThreadCountScope scope(threads);
            nalvex::TempTensor t(c.type);
            t.order = order;
            std::copy(c.dims.begin(), c.dims.end(), t.dims);
            ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
            std::memcpy(t.data, before.data(), before.size());
            ASSERT_EQ(TensorPermuteIndices(testInterp, &t, c.perm.data(), order), TCL_OK);
            EXPECT_EQ(std::vector<int>(t.dims, t.dims + order), newDims);
            EXPECT_TRUE(std::memcmp(t.data, expected.data(), expected.size()) == 0);
        }
    }
}
