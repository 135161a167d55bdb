// The sorts along one index against a plain reference of their order (std::stable_sort of the
// positions, numbers ascending, -0.0 equal to +0.0, every NaN after every number): positions and
// elements bit for bit, on short lines (sorted by comparison), long ones (by radix) and strided
// ones, for every element type.

#include "unitSupport.hpp"
#include "nalvexInt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::TestTensor;

namespace {

// a before b in the sort order.
bool RefBefore(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

template <class T> class SortAlong : public testing::Test {};
TYPED_TEST_SUITE(SortAlong, ElemCppTypes, ElemTypeNames);

TYPED_TEST(SortAlong, MatchesTheStableOrderOnShortLongAndStridedLines) {
    using T = TypeParam;
    constexpr int kType = nalvex::ElemTraits<T>::kCode;
    constexpr bool kFloating = std::is_floating_point_v<T>;
    std::mt19937 rng(17);
    // Few distinct values, so that ties are everywhere; the floating types add zeros of both signs,
    // infinities and NaNs of both signs and another payload.
    std::vector<T> pool;
    for (int v : {0, 1, 2, 3, 100, 200, 255}) pool.push_back(static_cast<T>(v));
    if constexpr (std::is_signed_v<T>) {
        pool.push_back(static_cast<T>(-1));
        pool.push_back(std::numeric_limits<T>::lowest());
    }
    pool.push_back(std::numeric_limits<T>::max());
    if constexpr (kFloating) {
        pool.push_back(static_cast<T>(-0.0));
        pool.push_back(static_cast<T>(0.5));
        pool.push_back(std::numeric_limits<T>::infinity());
        pool.push_back(-std::numeric_limits<T>::infinity());
        pool.push_back(std::numeric_limits<T>::quiet_NaN());
        pool.push_back(-std::numeric_limits<T>::quiet_NaN());
        T payload;
        std::uint64_t bits = sizeof(T) == 8 ? 0x7ff8000000000123ull : 0x7fc00123ull;
        std::memcpy(&payload, &bits, sizeof payload);
        pool.push_back(payload);
    }
    struct Shape {
        int rows, cols, axis;
    };
    for (const Shape shape : {Shape{3, 40, 1}, Shape{3, 1500, 1}, Shape{1300, 3, 0}, Shape{2, 511, 1},
                              Shape{2, 512, 1}}) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols << " along " << shape.axis);
        TestTensor t(kType, {shape.rows, shape.cols});
        T *elems = reinterpret_cast<T *>(t.data);
        const int n = shape.rows * shape.cols;
        for (int i = 0; i < n; ++i) elems[i] = pool[rng() % pool.size()];
        nalvex::SectionGeometry geometry;
        int lo[2], hi[2];
        nalvex::WholeSection(&t, lo, hi);
        nalvex::DescribeSection(&t, lo, hi, &geometry);
        TestTensor sorted(kType, {shape.rows, shape.cols});
        TestTensor positions(ELEM_INT, {shape.rows, shape.cols});
        ASSERT_EQ(nalvex::TensorSortAlong(testInterp, &t, geometry, shape.axis, false, kType, sorted.data), TCL_OK);
        ASSERT_EQ(nalvex::TensorSortAlong(testInterp, &t, geometry, shape.axis, true, ELEM_INT, positions.data),
                  TCL_OK);
        const int lines = shape.axis ? shape.rows : shape.cols, length = shape.axis ? shape.cols : shape.rows;
        for (int line = 0; line < lines; ++line) {
            // Element j of the line sits at offset(j) in all three tensors.
            auto offset = [&](int j) { return shape.axis ? line * shape.cols + j : j * shape.cols + line; };
            std::vector<int> order(length);
            for (int j = 0; j < length; ++j) order[j] = j;
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return RefBefore(static_cast<double>(elems[offset(a)]), static_cast<double>(elems[offset(b)]));
            });
            const auto *got = reinterpret_cast<const std::int32_t *>(positions.data);
            const T *values = reinterpret_cast<const T *>(sorted.data);
            for (int j = 0; j < length; ++j) {
                ASSERT_EQ(got[offset(j)], order[j]) << "line " << line << ", position " << j;
                ASSERT_EQ(std::memcmp(&values[offset(j)], &elems[offset(order[j])], sizeof(T)), 0)
                    << "line " << line << ", element " << j;
            }
        }
    }
}

TEST(SortResult, StoresThroughTheResultTypesConversion) {
    TestTensor t(ELEM_DOUBLE, {5}, {2.75, -1.5, 300.0, 0.25, -0.0});
    nalvex::SectionGeometry geometry;
    int lo[1], hi[1];
    nalvex::WholeSection(&t, lo, hi);
    nalvex::DescribeSection(&t, lo, hi, &geometry);
    TestTensor out(ELEM_BYTE, {5});
    ASSERT_EQ(nalvex::TensorSortAlong(testInterp, &t, geometry, 0, false, ELEM_BYTE, out.data), TCL_OK);
    const std::uint8_t want[] = {255, 0, 0, 2, 44};     // -1.5 truncates to -1, 300 keeps its low byte
    EXPECT_EQ(std::memcmp(out.data, want, sizeof want), 0);
}

}  // namespace
