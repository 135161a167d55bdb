// Cross-sections: parsing the script form into bounds (every message), and a section's value as a
// nested list with single-position indices dropped.

#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

using unit::Result;
using unit::TestTensor;
using unit::Text;

namespace {

// Checks two calls that meet at a pair of inclusive bound arrays, lo and hi: TensorGetSectionIndex
// fills them from text, and TensorPutSection reads them to build the interpreter's result. The two
// halves are tested apart, so the section tests write their bounds by hand, in the form the parser
// produces. Everything goes through the shared testInterp, whose result outlives a case; some
// tests overwrite it first so that an old value cannot match.
struct ParseCase {
    const char *section;
    std::vector<int> lo, hi;
};

TEST(TensorGetSectionIndex, BoundsOfEachItemForm) {
    // The data pointer stays null because parsing needs only the order and the extents. With
    // extents 3 and 4, the item * becomes 0 to 2 for the first index and 0 to 3 for the second.
    TensorRec t{ELEM_DOUBLE, 2, {3, 4}, nullptr};
    const ParseCase cases[] = {
        {"* *", {0, 0}, {2, 3}},
        {"* {1 2}", {0, 1}, {2, 2}},
        {"{1} *", {1, 0}, {1, 3}},
        {"2 3", {2, 3}, {2, 3}},
        {"{0 2} {3 3}", {0, 3}, {2, 3}},
        {"{ 1 } { 0  1 }", {1, 0}, {1, 1}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.section);
        int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER] = {0};
        ASSERT_EQ(TensorGetSectionIndex(testInterp, Text(c.section).get(), &t, lo, hi), TCL_OK) << Result();
        EXPECT_EQ(std::vector<int>(lo, lo + 2), c.lo);
        EXPECT_EQ(std::vector<int>(hi, hi + 2), c.hi);
    }
}

TEST(TensorGetSectionIndex, ZeroExtentAndOrderZero) {
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER] = {0};
    TensorRec empty{ELEM_INT, 2, {3, 0}, nullptr};
    ASSERT_EQ(TensorGetSectionIndex(testInterp, Text("* *").get(), &empty, lo, hi), TCL_OK);
    EXPECT_EQ(std::vector<int>(lo, lo + 2), (std::vector<int>{0, 0}));
    // A whole range runs from 0 to extent - 1, so extent 0 gives 0 to -1. That pair means an empty
    // range and is accepted, though its high end lies below its low end; the explicit position 0
    // below is refused, since no position exists.
    EXPECT_EQ(std::vector<int>(hi, hi + 2), (std::vector<int>{2, -1}));
    EXPECT_EQ(TensorGetSectionIndex(testInterp, Text("* 0").get(), &empty, lo, hi), TCL_ERROR);
    EXPECT_EQ(Result(), "low index 1 in tensor cross-section is out of range");

    TensorRec scalar{ELEM_INT, 0, {}, nullptr};
    // No index means no item: the empty text matches order 0, and even a lone * is one item too
    // many.
    EXPECT_EQ(TensorGetSectionIndex(testInterp, Text("").get(), &scalar, lo, hi), TCL_OK);
    EXPECT_EQ(TensorGetSectionIndex(testInterp, Text("*").get(), &scalar, lo, hi), TCL_ERROR);
    EXPECT_EQ(Result(), "order of cross-section does not match order of tensor");
}

struct ParseFailure {
    const char *section;
    const char *message;
};

TEST(TensorGetSectionIndex, EveryMessage) {
    TensorRec t{ELEM_DOUBLE, 2, {3, 4}, nullptr};
    const ParseFailure cases[] = {
        {"{1 2", "unmatched open brace in list"},
        {"1", "order of cross-section does not match order of tensor"},
        {"1 2 3", "order of cross-section does not match order of tensor"},
        {"", "order of cross-section does not match order of tensor"},
        {"{} 1", "each item in a tensor cross-section must have one or two elements"},
        {"1 {0 1 2}", "each item in a tensor cross-section must have one or two elements"},
        {"x *", "expected integer but got \"x\""},
        {"{1 x} *", "expected integer but got \"x\""},
        {"1.5 *", "expected integer but got \"1.5\""},
        // only an item that is exactly one asterisk is the whole range
        {"** 1", "expected integer but got \"**\""},
        {"{* *} 1", "expected integer but got \"*\""},
        {"{ *} 1", "expected integer but got \"*\""},
        {"\"\\{a\" 1", "unmatched open brace in list"},
        {"3 0", "low index 0 in tensor cross-section is out of range"},
        {"-1 0", "low index 0 in tensor cross-section is out of range"},
        {"0 4", "low index 1 in tensor cross-section is out of range"},
        {"0 {-1 2}", "low index 1 in tensor cross-section is out of range"},
        {"{0 3} *", "high index 0 in tensor cross-section is out of range"},
        {"0 {1 -1}", "high index 1 in tensor cross-section is out of range"},
        {"{2 1} *", "for index 0 of tensor cross-section, high index is less than low index"},
        {"* {3 0}", "for index 1 of tensor cross-section, high index is less than low index"},
        // the first failing item decides
        {"{0 3} 9", "high index 0 in tensor cross-section is out of range"},
    };
    for (const ParseFailure &c : cases) {
        SCOPED_TRACE(c.section);
        // The bounds start out uninitialised since each case must fail, and nothing reads them
        // afterwards.
        int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
        EXPECT_EQ(TensorGetSectionIndex(testInterp, Text(c.section).get(), &t, lo, hi), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
    }
}

// ---- TensorPutSection ---------------------------------------------------------------------------

struct PutSectionCase {
    std::vector<int> lo, hi;
    const char *list;
};

TEST(TensorPutSection, DropsSinglePositionIndices) {
    // Rows are {1 2}, {3 4} and {5 6}. Bounds (0,0) to (2,0) hold the second index at one
    // position, so it disappears and column 0 comes back flat as 1 3 5; when both are held, the
    // bare element 4 is left.
    TestTensor m(ELEM_INT, {3, 2}, {1, 2, 3, 4, 5, 6});
    const PutSectionCase cases[] = {
        {{1, 0}, {1, 1}, "3 4"},
        {{1, 1}, {1, 1}, "4"},
        {{0, 0}, {2, 0}, "1 3 5"},
        {{1, 0}, {2, 1}, "{3 4} {5 6}"},
        {{0, 0}, {2, 1}, "{1 2} {3 4} {5 6}"},
        {{0, 0}, {0, 1}, "1 2"},  // a one-row section is a flat list
    };
    for (const PutSectionCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lo) + " .. " + testing::PrintToString(c.hi));
        // The marker makes a call that returns TCL_OK without setting a result fail the
        // comparison.
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
        ASSERT_EQ(TensorPutSection(testInterp, &m, c.lo.data(), c.hi.data()), TCL_OK);
        EXPECT_EQ(Result(), c.list);
    }
}

TEST(TensorPutSection, ThreeIndicesKeepTheType) {
    std::vector<double> v;
    // The digits of each value spell its index, so 111.0 sits at (1,1,1). The last index must run
    // fastest to match the storage order.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) v.push_back(100 * i + 10 * j + k);
    TestTensor t(ELEM_DOUBLE, {2, 3, 4}, v);
    const PutSectionCase cases[] = {
        {{0, 1, 1}, {1, 1, 2}, "{11.0 12.0} {111.0 112.0}"},
        {{1, 0, 3}, {1, 2, 3}, "103.0 113.0 123.0"},
        {{0, 2, 0}, {0, 2, 0}, "20.0"},
    };
    for (const PutSectionCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lo) + " .. " + testing::PrintToString(c.hi));
        ASSERT_EQ(TensorPutSection(testInterp, &t, c.lo.data(), c.hi.data()), TCL_OK);
        EXPECT_EQ(Result(), c.list);
    }
}

TEST(TensorPutSection, UnsignedAndShortElements) {
    // Column 0 holds 4294967295 and 2. An unsigned element is written as a signed 32-bit integer,
    // so the first appears as -1, whereas the short -1 further down appears as its unsigned value
    // 65535.
    TestTensor u(ELEM_UNSIGNED, {2, 2}, {4294967295.0, 1, 2, 3});
    int lo[2] = {0, 0}, hi[2] = {1, 0};
    ASSERT_EQ(TensorPutSection(testInterp, &u, lo, hi), TCL_OK);
    EXPECT_EQ(Result(), "-1 2");
    TestTensor s(ELEM_SHORT, {2, 2}, {1, -1, 2, 3});
    int lo2[2] = {0, 1}, hi2[2] = {0, 1};
    ASSERT_EQ(TensorPutSection(testInterp, &s, lo2, hi2), TCL_OK);
    EXPECT_EQ(Result(), "65535");
}

TEST(TensorPutSection, EmptySectionIsTheEmptyList) {
    // The whole of a 2 x 0 tensor has the section shape (0): an empty list, not two empty rows.
    TestTensor t(ELEM_DOUBLE, {2, 0});
    int lo[2] = {0, 0}, hi[2] = {1, -1};
    ASSERT_EQ(TensorPutSection(testInterp, &t, lo, hi), TCL_OK);
    EXPECT_EQ(Result(), "");
    int lo1[2] = {1, 0}, hi1[2] = {1, -1};
    // The call above already left an empty result, so without the marker this check would also
    // pass if the second call set nothing.
    Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
    ASSERT_EQ(TensorPutSection(testInterp, &t, lo1, hi1), TCL_OK);
    EXPECT_EQ(Result(), "");
}

TEST(TensorPutSection, OrderZeroTensor) {
    TestTensor t(ELEM_FLOAT, {}, {0.5});
    // C++ has no zero-length arrays, so one slot serves for both bounds; with order 0 there is no
    // index to look up in it.
    int none[1] = {0};
    ASSERT_EQ(TensorPutSection(testInterp, &t, none, none), TCL_OK);
    EXPECT_EQ(Result(), "0.5");
}

}  // namespace
