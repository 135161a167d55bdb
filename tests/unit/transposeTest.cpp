// A square matrix is transposed in place, in blocks; every element width must arrive bit for bit
// where the definition puts it, for sizes on and off the block edges.

#include "tclSupport.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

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
