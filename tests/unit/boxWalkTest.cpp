// The box walk under every kernel that steps index vectors: the order of its visits (the
// odometer's), the offsets it keeps along the way through every carry, empty boxes, order 0, and a
// visit that ends the walk.

#include "tensorOpsWalk.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Index = std::vector<int>;
using Offsets = std::vector<std::int64_t>;

struct Visits {
    std::vector<Index> indices;
    std::vector<Offsets> offsets;
    bool finished = false;
};

template <int N>
Visits Walk(const Index &lo, const Index &hi, const std::int64_t (&base)[N], const std::int64_t *const (&step)[N]) {
    Visits v;
    const int order = static_cast<int>(lo.size());
    v.finished = nalvex::ForEachInBox(order, lo.data(), hi.data(), base, step,
                                      [&](const int *idx, const std::int64_t *at) {
                                          v.indices.emplace_back(idx, idx + order);
                                          v.offsets.emplace_back(at, at + N);
                                      });
    return v;
}

TEST(BoxWalk, VisitsRowMajorWithOffsetsThroughEveryCarry) {
    // A 2 x 2 x 2 box inside a 3 x 2 x 4 tensor (steps 8, 4, 1), and a second walk whose steps
    // run backwards along the first index and stand still along the second.
    const std::int64_t tensorStep[3] = {8, 4, 1}, otherStep[3] = {-1, 0, 5};
    const Visits v = Walk({1, 0, 2}, {2, 1, 3}, {10, 100}, {tensorStep, otherStep});
    EXPECT_TRUE(v.finished);
    EXPECT_EQ(v.indices, (std::vector<Index>{{1, 0, 2}, {1, 0, 3}, {1, 1, 2}, {1, 1, 3},
                                             {2, 0, 2}, {2, 0, 3}, {2, 1, 2}, {2, 1, 3}}));
    EXPECT_EQ(v.offsets, (std::vector<Offsets>{{10, 100}, {11, 105}, {14, 100}, {15, 105},
                                               {18, 99}, {19, 104}, {22, 99}, {23, 104}}));
}

TEST(BoxWalk, SinglePositionIndicesStayPut) {
    const std::int64_t step[3] = {6, 3, 1};
    const Visits v = Walk({0, 2, 0}, {1, 2, 1}, {6}, {step});
    EXPECT_EQ(v.indices, (std::vector<Index>{{0, 2, 0}, {0, 2, 1}, {1, 2, 0}, {1, 2, 1}}));
    EXPECT_EQ(v.offsets, (std::vector<Offsets>{{6}, {7}, {12}, {13}}));
}

TEST(BoxWalk, OrderZeroIsVisitedOnce) {
    const std::int64_t step[1] = {99};
    const Visits v = Walk({}, {}, {42}, {step});
    EXPECT_TRUE(v.finished);
    EXPECT_EQ(v.indices, (std::vector<Index>{{}}));
    EXPECT_EQ(v.offsets, (std::vector<Offsets>{{42}}));
}

TEST(BoxWalk, EmptyBoxIsNeverVisited) {
    const std::int64_t step[3] = {1, 1, 1};
    const struct {
        Index lo, hi;
    } cases[] = {
        {{0, 0, 0}, {-1, 2, 2}}, {{0, 0, 0}, {2, -1, 2}}, {{0, 0, 0}, {2, 2, -1}}, {{3, 0, 0}, {2, 2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "lo " << testing::PrintToString(c.lo) << " hi "
                                        << testing::PrintToString(c.hi));
        const Visits v = Walk(c.lo, c.hi, {0}, {step});
        EXPECT_TRUE(v.finished);
        EXPECT_TRUE(v.indices.empty());
    }
}

TEST(BoxWalk, LargestOrderFollowsTheOdometer) {
    // Extents of 1, 2 and 3 with lo off 0; the offsets are checked against the sum they stand for.
    Index lo(MAX_TENSOR_ORDER), hi(MAX_TENSOR_ORDER);
    std::int64_t step[MAX_TENSOR_ORDER];
    for (int k = 0; k < MAX_TENSOR_ORDER; ++k) {
        lo[k] = k % 3;
        hi[k] = lo[k] + (k % 5 == 0 ? 0 : k % 5 == 1 ? 2 : 1);
        step[k] = (k % 2 ? -1 : 1) * (std::int64_t{1} << k);
    }
    const Visits v = Walk(lo, hi, {7}, {step});
    ASSERT_TRUE(v.finished);
    Index idx = lo;
    std::size_t n = 0;
    do {
        ASSERT_LT(n, v.indices.size());
        ASSERT_EQ(v.indices[n], idx) << "visit " << n;
        std::int64_t expected = 7;
        for (int k = 0; k < MAX_TENSOR_ORDER; ++k) expected += (idx[k] - lo[k]) * step[k];
        ASSERT_EQ(v.offsets[n][0], expected) << "visit " << n;
        ++n;
    } while (Nalvex_NextIndex(MAX_TENSOR_ORDER, lo.data(), hi.data(), idx.data()));
    EXPECT_EQ(n, v.indices.size());
    EXPECT_EQ(n, std::size_t{3 * 3 * 3} * (1 << 9));  // three indices of 3 positions, nine of 2
}

TEST(BoxWalk, AVisitReturningFalseEndsTheWalk) {
    const int lo[2] = {0, 0}, hi[2] = {2, 2};
    const std::int64_t step[2] = {3, 1};
    std::vector<std::int64_t> seen;
    const bool finished = nalvex::ForEachInBox(2, lo, hi, {0}, {step}, [&](const int *, const std::int64_t *at) {
        seen.push_back(at[0]);
        return at[0] < 4;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

    seen.clear();
    EXPECT_TRUE(nalvex::ForEachInBox(2, lo, hi, {0}, {step}, [&](const int *, const std::int64_t *at) {
        seen.push_back(at[0]);
        return true;
    }));
    EXPECT_EQ(seen.size(), 9u);
}

}  // namespace

// Parts of a walk, each given its range, visit together exactly what the whole walk visits, in
// its order, for cuts inside runs, on their edges and across several levels.
TEST(BoxWalk, RangesOfAWalkJoinToTheWholeWalk) {
    nalvex::SectionRuns a, b;
    a.levels = b.levels = 3;
    const std::int64_t counts[3] = {3, 4, 5}, aStride[3] = {100, 10, 1}, bStride[3] = {-7, 40, 2};
    for (int k = 0; k < 3; ++k) {
        a.count[k] = b.count[k] = counts[k];
        a.stride[k] = aStride[k];
        b.stride[k] = bStride[k];
    }
    a.base = 11;
    b.base = 50;
    nalvex::SectionRuns *walks[2] = {&a, &b};
    ASSERT_EQ(nalvex::RunElements(a), 60);
    auto elements = [&](auto &&walk) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        walk([&](const std::int64_t *offsets, const std::int64_t *strides, std::int64_t n) {
            for (std::int64_t i = 0; i < n; ++i) out.emplace_back(offsets[0] + i * strides[0], offsets[1] + i * strides[1]);
        });
        return out;
    };
    const auto whole = elements([&](auto &&run) { nalvex::ForEachRun(walks, run); });
    ASSERT_EQ(whole.size(), 60u);
    for (const std::vector<std::int64_t> &cuts : {std::vector<std::int64_t>{0, 60}, {0, 1, 60}, {0, 5, 20, 60},
                                                  {0, 3, 7, 23, 59, 60}, {0, 13, 13, 41, 60}}) {
        std::vector<std::pair<std::int64_t, std::int64_t>> joined;
        for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
            const auto part = elements([&](auto &&run) { nalvex::ForEachRunInRange(walks, cuts[p], cuts[p + 1], run); });
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_EQ(joined, whole);
    }
}
