// List conversion: lists of extents, tensors built from nested lists (shape inference, element
// conversion per type, every failure and the record it leaves) and tensors put as nested lists.

#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using unit::Result;
using unit::TestTensor;
using unit::Text;
using unit::TypeName;
using unit::Values;

namespace {

// ---- TensorGetDims ------------------------------------------------------------------------------

TEST(TensorGetDims, ReadsExtents) {
    // The edges of what is accepted: an empty list is order 0 and no error, an extent may be 0,
    // and sixteen extents are the most a list may hold.
    struct Case {
        const char *list;
        std::vector<int> extents;
    } const cases[] = {
        {"", {}},
        {"0 3", {0, 3}},
        {"2 3 4", {2, 3, 4}},
        {"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 16", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // The count starts at -1, which no list can give, so a call that never wrote it cannot
        // pass for the empty list's 0.
        int count = -1, dims[MAX_TENSOR_ORDER];
        ASSERT_EQ(TensorGetDims(testInterp, Text(c.list).get(), &count, dims), TCL_OK);
        // Checked with ASSERT because the next line uses count as the end of a range in dims; a
        // wrong count would read outside the array.
        ASSERT_EQ(count, static_cast<int>(c.extents.size()));
        EXPECT_EQ(std::vector<int>(dims, dims + count), c.extents);
    }
}

TEST(TensorGetDims, Failures) {
    struct Case {
        const char *list;
        const char *message;
        // The count is the length of the list, not the number of items converted: "3 x" leaves 2
        // although only its first item is an integer.
        int count;  // the out count afterwards
    } const cases[] = {
        // 17 items are refused before any item is converted
        {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "too many tensor indices", 17},
        {"a b c d e f g h i j k l m n o p q", "too many tensor indices", 17},
        {"3 -1 2", "negative tensor indices not allowed", 3},
        {"3 x", "expected integer but got \"x\"", 2},
        {"2.5", "expected integer but got \"2.5\"", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        int count = -1, dims[MAX_TENSOR_ORDER];
        EXPECT_EQ(TensorGetDims(testInterp, Text(c.list).get(), &count, dims), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(count, c.count);
    }
}

// Items are converted and stored in order, so the 3 is already in dims when -1 is refused. The
// array starts as zeros, hence the 3 can only come from this call.
TEST(TensorGetDims, NegativeExtentKeepsThoseBeforeIt) {
    int count = -1, dims[MAX_TENSOR_ORDER] = {0};
    EXPECT_EQ(TensorGetDims(testInterp, Text("3 -1 2").get(), &count, dims), TCL_ERROR);
    EXPECT_EQ(dims[0], 3);
}

// The unclosed brace makes the text no list at all, so there is no length to report; the count is
// therefore not checked here.
TEST(TensorGetDims, NotAList) {
    int count = -1, dims[MAX_TENSOR_ORDER];
    EXPECT_EQ(TensorGetDims(testInterp, Text("{1 2").get(), &count, dims), TCL_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
}

// ---- TensorGet ----------------------------------------------------------------------------------

struct GetCase {
    // One successful conversion. The elements are listed with the last index running fastest and
    // held as doubles, which represent every value of the integer element types exactly.
    int type;
    const char *value;
    std::vector<int> extents;
    std::vector<double> elements;
};

// The ASSERT macros return from this helper only, so a failing case does not stop the caller's
// loop; they also require the helper to return void. The order is asserted before it bounds the
// range read from dims.
void ExpectGet(const GetCase &c) {
    SCOPED_TRACE(testing::Message() << TypeName(c.type) << " {" << c.value << "}");
    nalvex::TempTensor t(c.type);
    ASSERT_EQ(TensorGet(testInterp, Text(c.value).get(), &t), TCL_OK) << Result();
    ASSERT_EQ(t.order, static_cast<int>(c.extents.size()));
    EXPECT_EQ(std::vector<int>(t.dims, t.dims + t.order), c.extents);
    EXPECT_EQ(Values(&t), c.elements);
}

// One number gives order 0, braced or not, and an empty value gives order 0 with the element 0. An
// outer extent of 1 survives only when its single item is not itself a number: "{1 2}" has extents
// 1 and 2, while "{5}" has none.
TEST(TensorGet, InfersOrderAndExtents) {
    const GetCase cases[] = {
        {ELEM_DOUBLE, "1 2 3", {3}, {1, 2, 3}},
        {ELEM_DOUBLE, "{1 2} {3 4} {5 6}", {3, 2}, {1, 2, 3, 4, 5, 6}},
        {ELEM_DOUBLE, "{1 2}", {1, 2}, {1, 2}},  // an outer extent of 1
        {ELEM_DOUBLE, "{{1 2 3} {4 5 6}} {{7 8 9} {10 11 12}}", {2, 2, 3},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {ELEM_DOUBLE, "5", {}, {5}},
        {ELEM_DOUBLE, "{5}", {}, {5}},
        {ELEM_DOUBLE, "", {}, {0}},
        {ELEM_INT, " 7 ", {}, {7}},
    };
    for (const GetCase &c : cases) ExpectGet(c);
}

// Integers wrap modulo the width of the element: as a byte 300 becomes 300 - 256 = 44 and -1
// becomes 255; as a short 70000 becomes 70000 - 65536 = 4464 and -70000 becomes 131072 - 70000 =
// 61072. A float rounds 0.1 to its nearest value and turns 1e39, beyond its range, into infinity.
TEST(TensorGet, ConvertsItemsByType) {
    const GetCase cases[] = {
        {ELEM_DOUBLE, "{1 -1} {300 2.5}", {2, 2}, {1, -1, 300, 2.5}},
        {ELEM_FLOAT, "{1 -1} {300 2.5}", {2, 2}, {1, -1, 300, 2.5}},
        {ELEM_INT, "{1 -1} {300 2}", {2, 2}, {1, -1, 300, 2}},
        {ELEM_BYTE, "{1 -1} {300 2}", {2, 2}, {1, 255, 44, 2}},
        {ELEM_SHORT, "{1 -1} {300 2}", {2, 2}, {1, 65535, 300, 2}},
        {ELEM_UNSIGNED, "{1 -1} {300 2}", {2, 2}, {1, 4294967295.0, 300, 2}},
        {ELEM_BYTE, "256 -1", {2}, {0, 255}},
        {ELEM_SHORT, "70000 -70000", {2}, {4464, 61072}},
        {ELEM_UNSIGNED, "4294967295 -2147483648", {2}, {4294967295.0, 2147483648.0}},
        {ELEM_FLOAT, "0.1 1e39", {2}, {0x1.99999ap-4, std::numeric_limits<double>::infinity()}},
        {ELEM_DOUBLE, "0.1 1e39", {2}, {0.1, 1e39}},
    };
    for (const GetCase &c : cases) ExpectGet(c);
}

// Text of `levels` nested one-item lists around the list "1 2".
std::string Nested(int levels) {
    // The innermost list has two items so that it counts as an index of its own. Nested(0) is thus
    // order 1, and Nested(n) is order n + 1: 15 wrappings give order 16, the last one accepted.
    std::string text = "1 2";
    for (int i = 0; i < levels; ++i) text = "{" + text + "}";
    return text;
}

TEST(TensorGet, SixteenLevelsAreTheLimit) {
    nalvex::TempTensor t(ELEM_INT);
    ASSERT_EQ(TensorGet(testInterp, Text(Nested(15).c_str()).get(), &t), TCL_OK) << Result();
    ASSERT_EQ(t.order, 16);
    for (int k = 0; k < 15; ++k) EXPECT_EQ(t.dims[k], 1) << "index " << k;
    EXPECT_EQ(t.dims[15], 2);
    EXPECT_EQ(Values(&t), (std::vector<double>{1, 2}));

    nalvex::TempTensor deeper(ELEM_INT);
    // Only the address of this variable matters: it is neither null nor a block, so any write to
    // the data field would show.
    char sentinel;
    deeper.data = &sentinel;
    // EXPECT and not ASSERT from here on: the test must reach the reset of the data field below,
    // or the destructor of the TempTensor would release a pointer to a stack variable.
    EXPECT_EQ(TensorGet(testInterp, Text(Nested(16).c_str()).get(), &deeper), TCL_ERROR);
    EXPECT_EQ(Result(), "Maximum tensor order exceeded");
    EXPECT_EQ(deeper.data, &sentinel);  // failed before allocating: the field is untouched
    deeper.data = nullptr;
}

struct GetFailure {
    int type;
    const char *value;
    const char *message;
};

// The shape comes from the first item of each level, and later rows are held against it while the
// block is filled. "{1 2} {3}" is taken as 2 by 2, and the row {3} then comes up one item short.
TEST(TensorGet, FailuresAfterAllocationLeaveNoBlock) {
    const GetFailure cases[] = {
        {ELEM_DOUBLE, "{1 2} {3}", "incorrect number of items in row of tensor"},
        {ELEM_DOUBLE, "{1 2} 3", "incorrect number of items in row of tensor"},
        {ELEM_INT, "{1 2 3} {4 5}", "incorrect number of items in row of tensor"},
        {ELEM_BYTE, "{{1 2} {3 4}} {{5 6} {7}}", "incorrect number of items in row of tensor"},
        // {{7}} is inferred as one element at one index, whose item {7} is no number
        {ELEM_DOUBLE, "{{7}}", "expected floating-point number but got \"{7}\""},
        {ELEM_DOUBLE, "1 x", "expected floating-point number but got \"x\""},
        {ELEM_FLOAT, "1 x", "expected floating-point number but got \"x\""},
        {ELEM_INT, "1.5", "expected integer but got \"1.5\""},
        {ELEM_INT, "1 1.5", "expected integer but got \"1.5\""},
        {ELEM_BYTE, "2 1.5", "expected integer but got \"1.5\""},
        {ELEM_SHORT, "1e3 4", "expected integer but got \"1e3\""},
        {ELEM_UNSIGNED, "{1 2} {3 x}", "expected integer but got \"x\""},
    };
    for (const GetFailure &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " {" << c.value << "}");
        nalvex::TempTensor t(c.type);
        EXPECT_EQ(TensorGet(testInterp, Text(c.value).get(), &t), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        // The pointer must be null and not merely released, since the TempTensor releases whatever
        // it still holds when it leaves the scope.
        EXPECT_EQ(t.data, nullptr);
    }
}

TEST(TensorGet, ValueThatIsNoListFailsBeforeAllocating) {
    // The top level, and a level reached while inferring the shape.
    nalvex::ObjRef deep(Tcl_NewListObj(0, nullptr));
    // The outer list is built by appending objects, so it is itself well formed and only its first
    // item is no list. That item is the one the shape is inferred from, which is why the failure
    // comes before any allocation.
    Tcl_ListObjAppendElement(nullptr, deep.get(), Tcl_NewStringObj("{a b", -1));
    Tcl_ListObjAppendElement(nullptr, deep.get(), Tcl_NewStringObj("1 2", -1));
    nalvex::ObjRef top(Tcl_NewStringObj("{1 2", -1));
    for (Tcl_Obj *value : {top.get(), deep.get()}) {
        SCOPED_TRACE(Tcl_GetString(value));
        nalvex::TempTensor t(ELEM_DOUBLE);
        char sentinel;
        t.data = &sentinel;
        EXPECT_EQ(TensorGet(testInterp, value, &t), TCL_ERROR);
        EXPECT_EQ(Result(), "unmatched open brace in list");
        EXPECT_EQ(t.data, &sentinel);
        t.data = nullptr;
    }
}

// The same broken item as above, but in second place: "1 2" has already settled the shape as 2 by
// 2, so the error comes up while the rows are being filled and the block has to be given back.
TEST(TensorGet, RowThatIsNoListReleasesTheBlock) {
    nalvex::ObjRef value(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, value.get(), Tcl_NewStringObj("1 2", -1));
    Tcl_ListObjAppendElement(nullptr, value.get(), Tcl_NewStringObj("{a b", -1));
    nalvex::TempTensor t(ELEM_DOUBLE);
    EXPECT_EQ(TensorGet(testInterp, value.get(), &t), TCL_ERROR);
    EXPECT_EQ(Result(), "unmatched open brace in list");
    EXPECT_EQ(t.data, nullptr);
}

TEST(TensorGet, NumberProbeLeavesResultAlone) {
    // The one-item probe of a non-number must not leave a conversion message behind on success.
    Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
    // The outer level of "{1 2}" has a single item, "1 2", so the probe runs on it and fails
    // before the item is taken as a row.
    nalvex::TempTensor t(ELEM_DOUBLE);
    ASSERT_EQ(TensorGet(testInterp, Text("{1 2}").get(), &t), TCL_OK);
    EXPECT_EQ(Result(), "before");
}

TEST(TensorGet, IgnoresAndKeepsAnExistingBlock) {
    TestTensor t(ELEM_INT, {3}, {7, 8, 9});
    // Kept because TensorGet overwrites the data field without releasing what it held; afterwards
    // this is the only pointer to the first block. As that block is still allocated, the new one
    // cannot share its address.
    char *old = t.data;
    ASSERT_EQ(TensorGet(testInterp, Text("1 2").get(), &t), TCL_OK);
    EXPECT_NE(t.data, old);
    EXPECT_EQ(Values(&t), (std::vector<double>{1, 2}));
    // The old block still belongs to the caller: release it (a double release would show under ASan).
    TensorRec oldRec{ELEM_INT, 1, {3}, old};
    EXPECT_EQ(Values(&oldRec), (std::vector<double>{7, 8, 9}));
    Nalvex_FreeData(&oldRec);
}

// ---- TensorPut ----------------------------------------------------------------------------------

struct PutCase {
    int type;
    std::vector<int> extents;
    std::vector<double> elements;
    const char *list;
};

// Order 0 and a vector of one element both come out as a bare value, while {1, 2} keeps its inner
// braces. An unsigned element is put as the signed integer of the same bits, so 4294967295 reads
// -1; a short is not, and its -1 reads 65535. With an extent of 0 the levels outside it still
// show: {2, 0} gives two empty lists, {0, 2} an empty result.
TEST(TensorPut, NestedListsAndSingleValues) {
    const PutCase cases[] = {
        {ELEM_INT, {}, {5}, "5"},
        {ELEM_DOUBLE, {}, {2.5}, "2.5"},
        {ELEM_DOUBLE, {}, {2}, "2.0"},
        {ELEM_FLOAT, {2}, {0.5, -3}, "0.5 -3.0"},
        {ELEM_INT, {1}, {7}, "7"},
        {ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6}, "{1 2 3} {4 5 6}"},
        {ELEM_BYTE, {1, 2}, {1, 2}, "{1 2}"},
        {ELEM_SHORT, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, -1}, "{{1 2} {3 4}} {{5 6} {7 65535}}"},
        {ELEM_UNSIGNED, {3}, {4294967295.0, 2147483648.0, 1}, "-1 -2147483648 1"},
        {ELEM_DOUBLE, {2, 0}, {}, "{} {}"},
        {ELEM_DOUBLE, {0, 2}, {}, ""},
        {ELEM_INT, {2, 1, 0}, {}, "{{}} {{}}"},
    };
    for (const PutCase &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << testing::PrintToString(c.extents));
        nalvex::TempTensor t(c.type);
        t.order = static_cast<int>(c.extents.size());
        for (int k = 0; k < t.order; ++k) t.dims[k] = c.extents[k];
        // The order and extents must be set first, as the block is sized from them. For a shape
        // without elements the loop below makes no pass, so the data pointer is not used.
        ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
        for (std::size_t i = 0; i < c.elements.size(); ++i)
            Nalvex_SetElemValue(t.data + i * Nalvex_ElemSize(c.type), c.type, c.elements[i]);
        // A leftover result would be visible even where the expected text is empty, as for extents
        // {0, 2}.
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
        EXPECT_EQ(TensorPut(testInterp, &t), TCL_OK);
        EXPECT_EQ(Result(), c.list);
    }
}

// Putting a tensor as a list loses an extent when there is only one element: the vector gives "7",
// which reads back as a single value of order 0. Code that needs the extent has to carry it
// separately.
TEST(TensorPut, OneElementVectorReadsBackAsOrderZero) {
    TestTensor v(ELEM_INT, {1}, {7});
    ASSERT_EQ(TensorPut(testInterp, &v), TCL_OK);
    nalvex::ObjRef listObj(Tcl_GetObjResult(testInterp));
    nalvex::TempTensor back(ELEM_INT);
    ASSERT_EQ(TensorGet(testInterp, listObj.get(), &back), TCL_OK);
    EXPECT_EQ(back.order, 0);
    EXPECT_EQ(Values(&back), (std::vector<double>{7}));
}

TEST(TensorPut, RoundTripThroughTensorGet) {
    TestTensor t(ELEM_DOUBLE, {2, 3, 2}, {1, -2.5, 3, 4, 5e10, 6, 7, 8, 9, 10, 0.1, -0.0});
    ASSERT_EQ(TensorPut(testInterp, &t), TCL_OK);
    nalvex::ObjRef listObj(Tcl_GetObjResult(testInterp));
    nalvex::TempTensor back(ELEM_DOUBLE);
    ASSERT_EQ(TensorGet(testInterp, listObj.get(), &back), TCL_OK);
    ASSERT_EQ(back.order, 3);
    EXPECT_EQ(std::vector<int>(back.dims, back.dims + 3), (std::vector<int>{2, 3, 2}));
    // Compared as bytes because == holds 0.0 and -0.0 equal; the last element, -0.0, has to come
    // back with its sign, and 0.1 with every bit.
    EXPECT_EQ(unit::Bytes(&back), unit::Bytes(&t));
}

}  // namespace
