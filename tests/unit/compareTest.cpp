// Comparisons of a cross-section with a scalar or another cross-section: every comparison code on
// each element type, NaNs, empty sections and tensors without elements, the shape messages, position
// lists with their component lists, byte masks of sections, and every type pair against a plain walk.

#include "unitSupport.hpp"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using unit::Cycle;
using unit::Iota;
using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// Checks the three kinds of answer a comparison can give: one truth value, a list of matching
// positions and a byte mask, each against a scalar and against a second section. Thin wrappers
// pass a section's bounds to the library, and the forms that answer through the interpreter get a
// marker text planted there first. Expected answers come from hand-written tables or from a slow
// walk that records one outcome per element, from which truth value, mask and position list are
// all derived. The calls share one interpreter result, so a test has to read it before it makes
// the next call.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The codes are single characters, with 'l' and 'g' standing for <= and >=. They are kept as int
// because the truth-value and list forms are given an int; the mask wrappers narrow them to char.
const int kCodes[] = {'<', '>', 'l', 'g', '=', '!'};

// Used in trace messages only. '<' and '>' are their own names, so they fall through to the
// default branch.
std::string CodeName(int code) {
    switch (code) {
    case 'l': return "<=";
    case 'g': return ">=";
    case '=': return "==";
    case '!': return "!=";
    default: return std::string(1, static_cast<char>(code));
    }
}

// v(i,j,k) = 100 i + 10 j + k for extents (2, 3, 4).
std::vector<double> Digits234() {
    // The last index runs fastest, so the values are in row-major order and each one spells its
    // own position: 112 sits at (1, 1, 2). This lets expected lists be read straight off the
    // values.
    std::vector<double> v;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) v.push_back(100 * i + 10 * j + k);
    return v;
}

// Reads only the first `order` entries of dims, so an order-0 tensor gives an empty vector and
// leftover entries beyond the order do not matter.
std::vector<int> DimsOf(const TensorRec *t) { return std::vector<int>(t->dims, t->dims + t->order); }

// The length -1 makes Tcl measure the text up to its terminating null.
void SetResult(const char *text) { Tcl_SetObjResult(testInterp, Tcl_NewStringObj(text, -1)); }

// The bounds of one cross-section of a tensor.
struct Section {
    // The extents describe the whole tensor, while lo and hi are inclusive bounds, one pair per
    // index. An index with lo equal to hi is fixed and drops out of the section's shape, and hi
    // below lo makes the section empty. Three empty vectors describe the single element of an
    // order-0 tensor.
    std::vector<int> extents, lo, hi;
};

// A mask record that the operation must describe in full: its fields start with other values.
struct MaskRecord : nalvex::TempTensor {
    // If a mask call left the type, order or extents alone, the tests would read a double tensor
    // of order 5 with extents of 9, which matches none of the expected masks.
    MaskRecord() : nalvex::TempTensor(ELEM_DOUBLE) {
        order = 5;
        for (int &d : dims) d = 9;
    }
};

// ---- Calls --------------------------------------------------------------------------------------

std::string CmpScalar(const TensorRec *t, const Section &s, int code, double x) {
    // With the marker in place, a call that returns TCL_OK without writing its answer cannot pass
    // on the text of an earlier call.
    SetResult("stale result");
    EXPECT_EQ(TensorCmpScalar(testInterp, t, s.lo.data(), s.hi.data(), code, x), TCL_OK);
    return Result();
}

// Returns the raw list text. It expects success, so tests of rejected components call the library
// function directly instead.
std::string ListScalar(const TensorRec *t, const Section &s, const std::vector<int> &components, int code,
                       double x) {
    // The marker matters most where no position matches: the library has to set an empty result
    // itself for the expected "" to be seen.
    SetResult("stale result");
    EXPECT_EQ(TensorListIndicesScalar(testInterp, t, s.lo.data(), s.hi.data(), components.data(),
                                      static_cast<int>(components.size()), code, x),
              TCL_OK)
        << Result();
    return Result();
}

// Hands back the status instead of checking it, since the tests of shapes and component numbers
// need the error return. The list or the error message is then read with Result().
int ListTensor(const TensorRec *t, const Section &s, const std::vector<int> &components, int code,
               const TensorRec *t2, const Section &s2) {
    SetResult("stale result");
    return TensorListIndicesTensor(testInterp, t, s.lo.data(), s.hi.data(), components.data(),
                                   static_cast<int>(components.size()), code, t2, s2.lo.data(), s2.hi.data());
}

// The status goes to the caller and the "1" or "0" stays in the interpreter result, so both the
// answers and the shape errors can be tested through this one wrapper.
int CmpTensor(const TensorRec *t, const Section &s, int code, const TensorRec *t2, const Section &s2) {
    SetResult("stale result");
    return TensorCmpTensor(testInterp, t, s.lo.data(), s.hi.data(), code, t2, s2.lo.data(), s2.hi.data());
}

// The argument order differs from the other tensor forms: both sections come first, then the code
// as a char, then the mask to fill.
int BoolTensor(const TensorRec *t, const Section &s, int code, const TensorRec *t2, const Section &s2,
               TensorRec *mask) {
    SetResult("stale result");
    return TensorBoolTensor(testInterp, t, s.lo.data(), s.hi.data(), t2, s2.lo.data(), s2.hi.data(),
                            static_cast<char>(code), mask);
}

// ASSERT_EQ needs a function returning void, so the mask comes back through the pointer. A failed
// assertion leaves only this helper; the calling test goes on and compares whatever the mask
// record then holds.
void BoolScalar(const TensorRec *t, const Section &s, int code, double x, TensorRec *mask) {
    ASSERT_EQ(TensorBoolScalar(testInterp, t, s.lo.data(), s.hi.data(), static_cast<char>(code), x, mask), TCL_OK)
        << Result();
}

// The interpreter result read as a position list whose entries have `n` components each.
std::vector<std::vector<int>> Positions(int n) {
    // The text is copied into an object of its own, because the Tcl calls below may write error
    // messages into the same interpreter result. The object must outlive the loop, since `entries`
    // points into the list it holds.
    nalvex::ObjRef list(Tcl_NewStringObj(Tcl_GetStringResult(testInterp), -1));
    Tcl_Size count;
    Tcl_Obj **entries;
    std::vector<std::vector<int>> out;
    if (Tcl_ListObjGetElements(testInterp, list.get(), &count, &entries) != TCL_OK) {
        ADD_FAILURE() << "not a list: " << Result();
        return out;
    }
    for (int e = 0; e < count; ++e) {
        std::vector<int> entry;
        // With one component the entries are plain integers rather than one-item lists, so the
        // entry itself serves as its only item. For several components the split below replaces
        // both `m` and `items`.
        Tcl_Size m = 1;
        Tcl_Obj **items = &entries[e];
        // An entry that is not a list counts as having no items. The size check then reports it
        // and the inner loop reads nothing.
        if (n > 1 && Tcl_ListObjGetElements(testInterp, entries[e], &m, &items) != TCL_OK) m = 0;
        EXPECT_EQ(m, n) << "entry " << Tcl_GetString(entries[e]);
        for (int i = 0; i < m; ++i) {
            // Stays -1 if the item is not an integer, so the entry keeps its length and the
            // failure is reported by the expectation below.
            int value = -1;
            EXPECT_EQ(Tcl_GetIntFromObj(testInterp, items[i], &value), TCL_OK);
            entry.push_back(value);
        }
        out.push_back(entry);
    }
    return out;
}

// ---- Reference walks ----------------------------------------------------------------------------
// The comparisons as defined: the first cross-section walked with the odometer (the second in step
// with it), each element read as a double, a NaN on either side failing every code but '!'.

bool Holds(int code, double a, double b) {
    // Handled before the switch so that the NaN rule is stated once for all codes: 1 != NaN holds,
    // while NaN == NaN and NaN <= NaN do not.
    if (std::isnan(a) || std::isnan(b)) return code == '!';
    switch (code) {
    case '<': return a < b;
    case '>': return a > b;
    case 'l': return a <= b;
    case 'g': return a >= b;
    case '=': return a == b;
    case '!': return a != b;
    }
    // Reached only for a code outside the six, which then holds for nothing.
    return false;
}

// One index with hi below lo is enough to empty the section, whatever the others span. With no
// indices at all the answer is false, because an order-0 tensor still has one element.
bool IsEmpty(const Section &s) {
    for (std::size_t k = 0; k < s.lo.size(); ++k)
        if (s.hi[k] < s.lo[k]) return true;
    return false;
}

// One entry of the reference walk. The index serves the position lists and the flag serves the
// masks and the truth value, so one walk gives the expected answer of all three forms.
struct Outcome {
    std::vector<int> index;  // of the first tensor
    bool holds;
};

// With t2 null the second operand is the scalar x.
std::vector<Outcome> ReferenceWalk(const TensorRec *t, const Section &s, int code, const TensorRec *t2,
                                   const Section &s2, double x) {
    std::vector<Outcome> out;
    // An empty walk stands for "no element compared". The bounds must be tested here because the
    // loop below visits the starting position before it looks at any bound.
    if (!t->data || (t2 && !t2->data) || IsEmpty(s)) return out;
    // Copies of the lower bounds serve as odometers, advanced in place. In the scalar case `j` is
    // set up from s2 but never advanced or used to read an element.
    std::vector<int> i = s.lo, j = s2.lo;
    // The body runs before the first advance, so an order-0 tensor, which has no index to step,
    // still yields its one element.
    do {
        // Going through the element's own type and then double keeps this walk free of any
        // type-specific code, so it can serve as the yardstick for every pair of element types.
        const double a = Nalvex_GetElemValue(Nalvex_GetElemPtr(t, i.data()), t->type);
        const double b = t2 ? Nalvex_GetElemValue(Nalvex_GetElemPtr(t2, j.data()), t2->type) : x;
        out.push_back({i, Holds(code, a, b)});
        // Both odometers step once per element, so elements pair up by walk order even if the
        // sections fix different indices. The caller must pass sections of equal shape: this break
        // would otherwise cut the walk short without a word.
        if (t2 && !Nalvex_NextIndex(t2->order, s2.lo.data(), s2.hi.data(), j.data())) break;
    } while (Nalvex_NextIndex(t->order, s.lo.data(), s.hi.data(), i.data()));
    return out;
}

// Stops at the first failure. An empty walk gives "1", the same answer the tests expect from the
// library for empty sections.
std::string AllHold(const std::vector<Outcome> &walk) {
    for (const Outcome &o : walk)
        if (!o.holds) return "0";
    return "1";
}

// The flags become 1.0 and 0.0 so that the result compares directly with the doubles that Values()
// reads from a byte mask.
std::vector<double> MaskOf(const std::vector<Outcome> &walk) {
    std::vector<double> out;
    for (const Outcome &o : walk) out.push_back(o.holds);
    return out;
}

std::vector<std::vector<int>> PositionsOf(const std::vector<Outcome> &walk, const std::vector<int> &components) {
    std::vector<std::vector<int>> out;
    for (const Outcome &o : walk) {
        // An empty component list gives no entries at all, even for elements that match, instead
        // of one empty entry for each.
        if (!o.holds || components.empty()) continue;
        std::vector<int> entry;
        // Components pick indices in the order given and may repeat: for the position (1, 2), the
        // list {1, 0, 0} gives the entry {2, 1, 1}.
        for (int c : components) entry.push_back(o.index[c]);
        out.push_back(entry);
    }
    return out;
}

// The section shape of a cross-section, worked out from its bounds.
std::vector<int> ShapeOf(const Section &s) {
    // Fixed indices are left out: bounds (0, 1, 0) to (1, 1, 3) give the shape (2, 4). If every
    // index is fixed the shape is empty, that of a single element.
    std::vector<int> shape;
    for (std::size_t k = 0; k < s.lo.size(); ++k) {
        // One empty index turns the whole shape into the single extent 0, whatever was collected
        // before it. Empty sections of different orders therefore agree in shape.
        if (s.hi[k] < s.lo[k]) return {0};
        if (s.hi[k] > s.lo[k]) shape.push_back(s.hi[k] - s.lo[k] + 1);
    }
    return shape;
}

// ---- Fixtures -----------------------------------------------------------------------------------

// The 2 x 3 matrix ((1, 5, 2), (6, 0, 9)).
const std::vector<double> kMatrix = {1, 5, 2, 6, 0, 9};
// All of a 2 x 3 matrix. The upper bounds are inclusive, hence (1, 2) and not (2, 3).
const Section kWhole23 = {{2, 3}, {0, 0}, {1, 2}};
// Row 1 alone, a section of shape (3). In the matrix above it holds 6 0 9.
const Section kRow1 = {{2, 3}, {1, 0}, {1, 2}};

// ---- Every code on each element type --------------------------------------------------------------

template <class T> class CompareKernels : public testing::Test {
protected:
    // Turns the C++ type of the test instance into the run-time code that tensors carry. The tests
    // reach it through TestFixture because the fixture is a dependent base class there.
    static constexpr int type = nalvex::ElemTraits<T>::kCode;
};

TYPED_TEST_SUITE(CompareKernels, ElemCppTypes, ElemTypeNames);

// Runs a hand-written table through all six entry points, on a strided column and, for the tensor
// forms, against a contiguous row. The expected flags come from the table and not from the
// reference walk, so this test does not rest on that walk being right.
TYPED_TEST(CompareKernels, EveryCodeInEveryForm) {
    constexpr int type = TestFixture::type;
    struct Case {
        std::vector<double> a;
        int code;
        double b;                   // the scalar, and every element of the second operand
        std::vector<double> holds;  // per element of a
    } const cases[] = {
        {{1, 2, 3}, '<', 2, {1, 0, 0}},  {{1, 2, 3}, '>', 2, {0, 0, 1}}, {{1, 2, 3}, 'l', 2, {1, 1, 0}},
        {{1, 2, 3}, 'g', 2, {0, 1, 1}},  {{1, 2, 3}, '=', 2, {0, 1, 0}}, {{1, 2, 3}, '!', 2, {1, 0, 1}},
        {{3, 7, 1}, '>', 2, {1, 1, 0}},  {{3, 7, 1}, 'g', 1, {1, 1, 1}}, {{2, 2, 2}, '=', 2, {1, 1, 1}},
        {{2, 3, 9}, '!', 1, {1, 1, 1}},  {{2, 3, 9}, '<', 10, {1, 1, 1}}, {{2, 3, 9}, 'l', 9, {1, 1, 1}},
        {{2, 3, 9}, '>', 2.5, {0, 1, 1}}, {{2, 3, 9}, '<', 2.5, {1, 0, 0}},
    };
    // The section is column 1 of a 3 x 2 matrix, so that the walk is strided.
    const Section column = {{3, 2}, {0, 1}, {2, 1}};
    // The last two cases use 2.5 against integer types as well. 2 < 2.5 must hold, which it would
    // not if the scalar were first cut to 2 to fit the element type.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.a) << " " << CodeName(c.code) << " " << c.b);
        // Column 1 holds the case's values and column 0 holds -5 in the element type. A walk that
        // ignored the stride would read the filler: for 1 2 3 the first three stored elements are
        // -5, 1, -5.
        TestTensor t(type, {3, 2}, {-5, c.a[0], -5, c.a[1], -5, c.a[2]});
        // The all-elements answer is "0" as soon as one expected flag is 0.
        const std::string all = std::count(c.holds.begin(), c.holds.end(), 0.0) ? "0" : "1";
        std::vector<std::vector<int>> positions;
        // Positions are those in the tensor, so the fixed column index 1 appears in every entry: 1
        // 2 3 under '<' 2 gives the single entry {0, 1}.
        for (int i = 0; i < 3; ++i)
            if (c.holds[i]) positions.push_back({i, 1});

        EXPECT_EQ(CmpScalar(&t, column, c.code, c.b), all);
        ListScalar(&t, column, {0, 1}, c.code, c.b);
        EXPECT_EQ(Positions(2), positions);
        MaskRecord mask;
        BoolScalar(&t, column, c.code, c.b, &mask);
        EXPECT_EQ(mask.type, ELEM_BYTE);
        // The fixed column index is dropped, so the mask is a vector of 3 and not a 3 x 1 matrix.
        EXPECT_EQ(DimsOf(&mask), (std::vector<int>{3}));
        EXPECT_EQ(Values(&mask), c.holds);

        // The second operand: a row of a double matrix of another layout holding b.
        TestTensor other(ELEM_DOUBLE, {2, 3}, {7, 7, 7, c.b, c.b, c.b});
        // The other operand keeps 7s in row 0, and its section is a row while the first is a
        // column. Only the shapes, both (3), have to agree.
        EXPECT_EQ(CmpTensor(&t, column, c.code, &other, kRow1), TCL_OK) << Result();
        EXPECT_EQ(Result(), all);
        EXPECT_EQ(ListTensor(&t, column, {0, 1}, c.code, &other, kRow1), TCL_OK) << Result();
        EXPECT_EQ(Positions(2), positions);
        MaskRecord mask2;
        ASSERT_EQ(BoolTensor(&t, column, c.code, &other, kRow1, &mask2), TCL_OK) << Result();
        EXPECT_EQ(mask2.type, ELEM_BYTE);
        EXPECT_EQ(DimsOf(&mask2), (std::vector<int>{3}));
        EXPECT_EQ(Values(&mask2), c.holds);
    }
}

// Compares the three scalar forms with the reference walk over contiguous, strided, single-element
// and order-0 sections. The walk reads the elements back from the tensor, so the expected answers
// already include whatever conversion storing a value such as -1 or NaN in an integer type brings.
TYPED_TEST(CompareKernels, ScalarFormsMatchReference) {
    constexpr int type = TestFixture::type;
    // Mixes repeated small values with negatives, fractions, NaN and the largest values of 8, 16
    // and 32 unsigned bits, so that narrower types hold something other than the number written
    // here.
    const std::vector<double> pool = {1, 2, 2, 3, kNaN, -1, 0, 255, 65535, 4294967295.0, 2.5, 0.1, 7, 1e10, -0.5, 300};
    const Section sections[] = {
        {{2, 3, 4}, {0, 0, 0}, {1, 2, 3}}, {{2, 3, 4}, {0, 1, 0}, {1, 1, 3}}, {{2, 3, 4}, {1, 0, 2}, {1, 2, 2}},
        {{2, 3, 4}, {0, 1, 1}, {1, 2, 2}}, {{2, 3, 4}, {1, 2, 3}, {1, 2, 3}}, {{5, 9}, {1, 0}, {4, 8}},
        {{5, 9}, {0, 3}, {4, 3}},          {{}, {}, {}},
    };
    // 0.10000000149011612 is the float nearest to 0.1 written as a double. It equals a float
    // element that was set from 0.1, while the scalar 0.1 does not.
    const double scalars[] = {2, 2.5, -1, 0, kNaN, 255, 0.1, 4294967295.0, 0.10000000149011612};
    for (const Section &s : sections) {
        // Fifty values are enough for the largest tensor here, 5 x 9 = 45 elements.
        TestTensor t(type, s.extents, Cycle(pool, 50));
        std::vector<int> components;  // the indices in reverse, then index 0 again
        for (int k = t.order - 1; k >= 0; --k) components.push_back(k);
        // An order-0 tensor has no index 0, so its component list must stay empty. For order 3 the
        // list is {2, 1, 0, 0}.
        if (t.order > 0) components.push_back(0);
        for (int code : kCodes) {
            for (double x : scalars) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(s.lo) << ".." << testing::PrintToString(s.hi)
                                                << " " << CodeName(code) << " " << x);
                // With a null second tensor the walk compares with x. The section is passed again
                // only to fill the parameter.
                const std::vector<Outcome> walk = ReferenceWalk(&t, s, code, nullptr, s, x);
                EXPECT_EQ(CmpScalar(&t, s, code, x), AllHold(walk));
                ListScalar(&t, s, components, code, x);
                EXPECT_EQ(Positions(static_cast<int>(components.size())), PositionsOf(walk, components));
                MaskRecord mask;
                BoolScalar(&t, s, code, x, &mask);
                EXPECT_EQ(DimsOf(&mask), ShapeOf(s));
                EXPECT_EQ(Values(&mask), MaskOf(walk));
            }
        }
    }
}

// Fixes how a stored value is read back. The short and unsigned cases expect unsigned values: -1
// stored as a short equals 65535. A byte keeps 300 modulo 256, which is 44, and an int cuts 2.9 to
// 2. A float 0.1 widens to 0.10000000149011612, so it is greater than the double 0.1 and not equal
// to it.
TEST(Comparisons, ElementsAreReadAsTheirType) {
    struct Case {
        int type;
        double stored;  // stored with the type's conversion
        int code;
        double x;
        bool holds;
    } const cases[] = {
        {ELEM_SHORT, -1, '=', 65535, true},
        {ELEM_SHORT, 40000, '>', 0, true},
        {ELEM_UNSIGNED, 4294967295.0, '>', 2147483647, true},
        {ELEM_UNSIGNED, -1, '=', 4294967295.0, true},
        {ELEM_BYTE, -1, '=', 255, true},
        {ELEM_BYTE, 300, '=', 44, true},
        {ELEM_INT, -2147483648.0, '<', -2147483647, true},
        {ELEM_INT, 2.9, '=', 2, true},
        {ELEM_FLOAT, 0.1, '=', 0.1, false},
        {ELEM_FLOAT, 0.1, '>', 0.1, true},
        {ELEM_FLOAT, 0.1, '=', 0.10000000149011612, true},
        {ELEM_DOUBLE, 0.1, '=', 0.1, true},
    };
    const Section one = {{}, {}, {}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << c.stored << " " << CodeName(c.code) << " " << c.x);
        // One element of order 0 suffices, since only the conversion is under test and not the
        // walk.
        TestTensor t(c.type, {}, {c.stored});
        EXPECT_EQ(CmpScalar(&t, one, c.code, c.x), c.holds ? "1" : "0");
        // The section below picks one element of this two-element vector. Its only index is fixed,
        // so its shape is empty and agrees with the order-0 operand.
        TestTensor other(ELEM_DOUBLE, {2}, {c.x, c.x});
        const Section first = {{2}, {0}, {0}};
        ASSERT_EQ(CmpTensor(&t, one, c.code, &other, first), TCL_OK) << Result();
        EXPECT_EQ(Result(), c.holds ? "1" : "0");
        // and in the role of the second operand, compared the other way round
        const int swapped = c.code == '<' ? '>' : c.code == '>' ? '<' : c.code;
        // x < y becomes y > x, while equality reads the same both ways. The swap leaves 'l' and
        // 'g' as they are, so the table has to keep to '<', '>' and '='.
        ASSERT_EQ(CmpTensor(&other, first, swapped, &t, one), TCL_OK) << Result();
        EXPECT_EQ(Result(), c.holds ? "1" : "0");
    }
}

// Places NaN in the element, in the other operand and in both, for each code in every form. The
// int case shows that the rule also holds when the tensor's own type has no NaN.
TEST(Comparisons, NaNHoldsOnlyForNotEqual) {
    struct Case {
        const char *name;
        int type;
        double element, other;
    } const cases[] = {
        {"double NaN element", ELEM_DOUBLE, kNaN, 1},
        {"float NaN element", ELEM_FLOAT, kNaN, 1},
        {"NaN on both sides", ELEM_DOUBLE, kNaN, kNaN},
        {"NaN scalar or second element", ELEM_INT, 3, kNaN},
    };
    const Section whole = {{2}, {0}, {1}};
    for (const Case &c : cases) {
        for (int code : kCodes) {
            SCOPED_TRACE(testing::Message() << c.name << " " << CodeName(code));
            const bool holds = code == '!';
            TestTensor t(c.type, {2}, {c.element, c.element});
            TestTensor other(ELEM_DOUBLE, {2}, {c.other, c.other});
            EXPECT_EQ(CmpScalar(&t, whole, code, c.other), holds ? "1" : "0");
            // "0 1" is two entries of one component each, the positions 0 and 1, not one pair. The
            // empty text stands for no match.
            EXPECT_EQ(ListScalar(&t, whole, {0}, code, c.other), holds ? "0 1" : "");
            MaskRecord mask;
            BoolScalar(&t, whole, code, c.other, &mask);
            // The flag converts to 1.0 or 0.0, so this is a vector of two equal mask values.
            EXPECT_EQ(Values(&mask), std::vector<double>(2, holds));

            ASSERT_EQ(CmpTensor(&t, whole, code, &other, whole), TCL_OK);
            EXPECT_EQ(Result(), holds ? "1" : "0");
            ASSERT_EQ(ListTensor(&t, whole, {0}, code, &other, whole), TCL_OK);
            EXPECT_EQ(Result(), holds ? "0 1" : "");
            MaskRecord mask2;
            ASSERT_EQ(BoolTensor(&t, whole, code, &other, whole, &mask2), TCL_OK);
            EXPECT_EQ(Values(&mask2), std::vector<double>(2, holds));
        }
    }
}

// ---- Empty sections and tensors without elements --------------------------------------------------

TEST(Comparisons, EmptySectionsHoldEverywhereAndListNothing) {
    // Covers both ways of having nothing to compare: an extent of 0, and bounds that cross in a
    // tensor that does hold elements. The truth value is then 1 for every code, the list is empty
    // and the mask has the shape (0).
    const Section cases[] = {
        {{3, 0}, {0, 0}, {2, -1}},     // no element storage
        {{0}, {0}, {-1}},
        {{3, 4}, {0, 2}, {2, 1}},      // elements, but an empty cross-section
        {{2, 3, 4}, {1, 1, 0}, {0, 2, 3}},
    };
    for (const Section &s : cases) {
        TestTensor t(ELEM_INT, s.extents, Iota(24));
        TestTensor empty(ELEM_FLOAT, {0, 2});
        // The upper bound -1 is one below the lower bound 0, the way an extent of 0 looks with
        // inclusive bounds.
        const Section emptyWhole = {{0, 2}, {0, 0}, {-1, 1}};
        for (int code : kCodes) {
            SCOPED_TRACE(testing::Message() << testing::PrintToString(s.extents) << " "
                                            << testing::PrintToString(s.lo) << ".." << testing::PrintToString(s.hi)
                                            << " " << CodeName(code));
            // A NaN scalar would make every code but '!' fail on any element, so "1" here shows
            // that no element was compared.
            EXPECT_EQ(CmpScalar(&t, s, code, kNaN), "1");
            EXPECT_EQ(CmpScalar(&t, s, code, 5), "1");
            // components are not examined: 7 is out of range for every tensor here
            EXPECT_EQ(ListScalar(&t, s, {0, 7}, code, 5), "");
            EXPECT_EQ(ListScalar(&t, s, {-1}, '!', 5), "");
            MaskRecord mask;
            BoolScalar(&t, s, code, 5, &mask);
            EXPECT_EQ(mask.type, ELEM_BYTE);
            EXPECT_EQ(DimsOf(&mask), (std::vector<int>{0}));
            // A mask of shape (0) has no elements, and the record is expected to carry no storage
            // for them.
            EXPECT_EQ(mask.data, nullptr);

            // against the empty section of another tensor, in both roles
            EXPECT_EQ(CmpTensor(&t, s, code, &empty, emptyWhole), TCL_OK) << Result();
            EXPECT_EQ(Result(), "1");
            EXPECT_EQ(CmpTensor(&empty, emptyWhole, code, &t, s), TCL_OK) << Result();
            EXPECT_EQ(Result(), "1");
            EXPECT_EQ(ListTensor(&t, s, {0, 7}, code, &empty, emptyWhole), TCL_OK) << Result();
            EXPECT_EQ(Result(), "");
            EXPECT_EQ(ListTensor(&empty, emptyWhole, {0}, code, &t, s), TCL_OK) << Result();
            EXPECT_EQ(Result(), "");
            MaskRecord mask2;
            ASSERT_EQ(BoolTensor(&t, s, code, &empty, emptyWhole, &mask2), TCL_OK) << Result();
            EXPECT_EQ(mask2.type, ELEM_BYTE);
            EXPECT_EQ(DimsOf(&mask2), (std::vector<int>{0}));
            EXPECT_EQ(mask2.data, nullptr);
        }
    }
}

// Shows that elements outside the section have no say and that one failing element at the very end
// is still found.
TEST(Comparisons, AllElementFormsLookOnlyAtTheSection) {
    // A 3 x 4 matrix of 9s whose column 1 holds 5s; B's row 2 holds the same 5s.
    TestTensor t(ELEM_DOUBLE, {3, 4}, {9, 5, 9, 9, 9, 5, 9, 9, 9, 5, 9, 9});
    TestTensor b(ELEM_SHORT, {3, 3}, {1, 1, 1, 1, 1, 1, 5, 5, 5});
    const Section column = {{3, 4}, {0, 1}, {2, 1}}, whole = {{3, 4}, {0, 0}, {2, 3}};
    const Section bRow = {{3, 3}, {2, 0}, {2, 2}};
    // The same scalar gives "1" for the column of 5s and "0" for the whole matrix just below,
    // where the 9s take part.
    EXPECT_EQ(CmpScalar(&t, column, '=', 5), "1");
    EXPECT_EQ(CmpScalar(&t, whole, '=', 5), "0");
    EXPECT_EQ(CmpScalar(&t, whole, 'g', 5), "1");
    ASSERT_EQ(CmpTensor(&t, column, '=', &b, bRow), TCL_OK);
    EXPECT_EQ(Result(), "1");
    // only the last element of the walk fails
    int last[2] = {2, 1};
    // Overwrites (2, 1), the last element of the column in walk order. A walk that ended one
    // element early would still answer "1" to the equality below.
    Nalvex_SetElemValue(Nalvex_GetElemPtr(&t, last), ELEM_DOUBLE, 5.5);
    EXPECT_EQ(CmpScalar(&t, column, '=', 5), "0");
    // The column is now 5, 5, 5.5, so <= 5.5 holds right up to the boundary value.
    EXPECT_EQ(CmpScalar(&t, column, 'l', 5.5), "1");
    ASSERT_EQ(CmpTensor(&t, column, '=', &b, bRow), TCL_OK);
    EXPECT_EQ(Result(), "0");
    ASSERT_EQ(CmpTensor(&t, column, 'g', &b, bRow), TCL_OK);
    EXPECT_EQ(Result(), "1");
}

// ---- Shape agreement ------------------------------------------------------------------------------

TEST(Comparisons, ShapeMessages) {
    // The two forms word the extent message differently, down to the place of a space and a
    // parenthesis, so each case keeps both texts. Both are compared exactly.
    struct Case {
        Section first, second;
        const char *cmpMessage, *listMessage;
    } const cases[] = {
        {{{3}, {0}, {2}}, {{3, 2}, {0, 0}, {2, 1}},
         "tensor section order (1) does not match order of tensor being compared to (2)",
         "tensor section order (1) does not match order of tensor being compared to (2)"},
        {{{2, 2}, {1, 1}, {1, 1}}, {{3}, {0}, {2}},
         "tensor section order (0) does not match order of tensor being compared to (1)",
         "tensor section order (0) does not match order of tensor being compared to (1)"},
        {{{3, 4}, {0, 0}, {2, 3}}, {{3, 5}, {0, 0}, {2, 4}},
         "dimension of index 1 of tensor section (=4 ) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)",
         "dimension of index 1) of tensor section (=4) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)"},
        // positions count in the section shape, not in either tensor's indices
        {{{2, 3, 4}, {0, 1, 0}, {1, 1, 3}}, {{2, 5}, {0, 0}, {1, 4}},
         "dimension of index 1 of tensor section (=4 ) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)",
         "dimension of index 1) of tensor section (=4) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)"},
        {{{4, 3}, {0, 1}, {3, 1}}, {{2, 5}, {1, 0}, {1, 4}},
         "dimension of index 0 of tensor section (=4 ) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)",
         "dimension of index 0) of tensor section (=4) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)"},
        {{{0}, {0}, {-1}}, {{5}, {0}, {4}},
         "dimension of index 0 of tensor section (=0 ) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)",
         "dimension of index 0) of tensor section (=0) is not equal to corresponding dimension of tensor section "
         "being compared to (=5)"},
        {{{5}, {0}, {4}}, {{3, 4}, {0, 2}, {2, 1}},
         "dimension of index 0 of tensor section (=5 ) is not equal to corresponding dimension of tensor section "
         "being compared to (=0)",
         "dimension of index 0) of tensor section (=5) is not equal to corresponding dimension of tensor section "
         "being compared to (=0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmpMessage);
        // The values do not matter, since each call here is expected to fail on the shapes.
        // Twenty-four are enough for the largest tensor, 2 x 3 x 4.
        TestTensor t(ELEM_DOUBLE, c.first.extents, Iota(24));
        TestTensor t2(ELEM_INT, c.second.extents, Iota(24));
        for (int code : {'=', '<'}) {
            EXPECT_EQ(CmpTensor(&t, c.first, code, &t2, c.second), TCL_ERROR);
            EXPECT_EQ(Result(), c.cmpMessage);
            EXPECT_EQ(ListTensor(&t, c.first, {0}, code, &t2, c.second), TCL_ERROR);
            EXPECT_EQ(Result(), c.listMessage);
            // the shapes are checked before the components
            EXPECT_EQ(ListTensor(&t, c.first, {9}, code, &t2, c.second), TCL_ERROR);
            EXPECT_EQ(Result(), c.listMessage);
            MaskRecord mask;
            // The mask form has one message for every mismatch, of order or of extent.
            EXPECT_EQ(BoolTensor(&t, c.first, code, &t2, c.second, &mask), TCL_ERROR);
            EXPECT_EQ(Result(), "Tensors in \"boolean\" comparison must be the same size");
            // A refused comparison must leave the mask record without storage.
            EXPECT_EQ(mask.data, nullptr);
        }
    }
}

// ---- Position lists ---------------------------------------------------------------------------------

TEST(TensorListIndices, ComponentLists) {
    // The matrix is compared with 4 throughout, so the matches are 5 at (0, 1), 6 at (1, 0) and 9
    // at (1, 2). Column 1 holds 5 and 0, and the single element is the 9.
    const Section column1 = {{2, 3}, {0, 1}, {1, 1}}, element = {{2, 3}, {1, 2}, {1, 2}};
    struct Case {
        const Section *section;
        std::vector<int> components;
        const char *list;
    } const cases[] = {
        {&kWhole23, {0, 1}, "{0 1} {1 0} {1 2}"},
        {&kWhole23, {1}, "1 0 2"},
        {&kWhole23, {0}, "0 1 1"},
        {&kWhole23, {1, 0}, "{1 0} {0 1} {2 1}"},
        {&kWhole23, {0, 0}, "{0 0} {1 1} {1 1}"},
        {&kWhole23, {1, 1, 0}, "{1 1 0} {0 0 1} {2 2 1}"},
        {&kWhole23, {}, ""},
        // absolute positions in the tensor, not offsets within the section
        {&kRow1, {0, 1}, "{1 0} {1 2}"},
        {&kRow1, {1}, "0 2"},
        {&column1, {0, 1}, "{0 1}"},
        {&element, {0, 1}, "{1 2}"},
        {&element, {1}, "2"},
    };
    TestTensor t(ELEM_DOUBLE, {2, 3}, kMatrix);
    // Rows 1 and 2 hold 4s between rows of 0s. A walk that strayed into the outer rows would list
    // extra positions, as 1 > 0 and 2 > 0 hold where 1 > 4 and 2 > 4 do not.
    TestTensor other(ELEM_INT, {4, 3}, {0, 0, 0, 4, 4, 4, 4, 4, 4, 0, 0, 0});
    const Section otherRows = {{4, 3}, {1, 0}, {2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.section->lo) << ".."
                                        << testing::PrintToString(c.section->hi) << " components "
                                        << testing::PrintToString(c.components));
        EXPECT_EQ(ListScalar(&t, *c.section, c.components, '>', 4), c.list);
        // the same with a tensor of 4s: whole rows for the whole matrix, else its leading positions
        Section s2 = otherRows;
        const std::vector<int> shape = ShapeOf(*c.section);
        // A section of n elements is matched with columns 0 to n - 1 of row 1: for column 1 of the
        // matrix, n is 2 and the upper bound is (1, 1).
        if (shape.size() == 1) s2 = {{4, 3}, {1, 0}, {1, shape[0] - 1}};
        // Both indices are fixed, which gives the empty shape that a single element needs.
        if (shape.empty()) s2 = {{4, 3}, {1, 1}, {1, 1}};
        ASSERT_EQ(ListTensor(&t, *c.section, c.components, '>', &other, s2), TCL_OK) << Result();
        EXPECT_EQ(Result(), c.list);
    }
}

TEST(TensorListIndices, StridedSectionOfAThreeIndexTensor) {
    TestTensor t(ELEM_SHORT, {2, 3, 4}, Digits234());
    const Section s = {{2, 3, 4}, {0, 1, 1}, {1, 2, 2}};  // elements 11 12 21 22 111 112 121 122
    // The six values above 20 are 21, 22, 111, 112, 121 and 122, and each entry can be read off
    // its value's digits: 21 is {0 2 1}.
    EXPECT_EQ(ListScalar(&t, s, {0, 1, 2}, '>', 20), "{0 2 1} {0 2 2} {1 1 1} {1 1 2} {1 2 1} {1 2 2}");
    EXPECT_EQ(ListScalar(&t, s, {2}, '>', 20), "1 2 1 2 1 2");
    // 11, 12 and 21 match. Keeping the last index and then the first turns (0, 1, 1) and (0, 2, 1)
    // into the same entry {1 0}, and both stay in the list.
    EXPECT_EQ(ListScalar(&t, s, {2, 0}, 'l', 21), "{1 0} {2 0} {1 0}");
}

// The pairs are 6 with 5, 0 with 1 and 9 with 9, so each of >, < and = holds once. The positions
// listed belong to the first operand: all lie in row 1 of `a`, although `b` is walked down a
// column.
TEST(TensorListIndices, RowAgainstAColumnOfAnotherTensor) {
    TestTensor a(ELEM_DOUBLE, {2, 3}, kMatrix);                // row 1: 6 0 9
    TestTensor b(ELEM_UNSIGNED, {3, 2}, {5, 7, 1, 8, 9, 3});    // column 0: 5 1 9
    const Section column0 = {{3, 2}, {0, 0}, {2, 0}};
    struct Case {
        int code;
        std::vector<int> components;
        const char *list;
    } const cases[] = {
        {'>', {0, 1}, "{1 0}"},
        {'g', {0, 1}, "{1 0} {1 2}"},
        {'!', {1}, "0 1"},
        {'=', {1, 0}, "{2 1}"},
        {'<', {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(CodeName(c.code));
        ASSERT_EQ(ListTensor(&a, kRow1, c.components, c.code, &b, column0), TCL_OK) << Result();
        EXPECT_EQ(Result(), c.list);
    }
    // the column of a against the start of its own row 0: (5, 0) against (1, 5)
    const Section aColumn1 = {{2, 3}, {0, 1}, {1, 1}}, aRow0 = {{2, 3}, {0, 0}, {0, 1}};
    // Both operands are the same tensor, and their sections share the element at (0, 1). 5 > 1
    // holds and 0 > 5 does not, which leaves the one position (0, 1).
    ASSERT_EQ(ListTensor(&a, aColumn1, {0, 1}, '>', &a, aRow0), TCL_OK) << Result();
    EXPECT_EQ(Result(), "{0 1}");
}

// An order-0 tensor has no index to name, so the list is empty although 5 = 5 holds. The truth
// value at the end shows that the element was compared and did match.
TEST(TensorListIndices, OrderZeroTensor) {
    TestTensor t(ELEM_INT, {}, {5});
    TestTensor u(ELEM_BYTE, {}, {5});
    const Section none = {{}, {}, {}};
    EXPECT_EQ(ListScalar(&t, none, {}, '=', 5), "");
    ASSERT_EQ(ListTensor(&t, none, {}, '=', &u, none), TCL_OK) << Result();
    EXPECT_EQ(Result(), "");
    EXPECT_EQ(CmpScalar(&t, none, '=', 5), "1");
}

TEST(TensorListIndices, ComponentOutOfRange) {
    TestTensor t(ELEM_DOUBLE, {2, 3}, kMatrix);
    TestTensor wide(ELEM_DOUBLE, {3, 2, 3}, Iota(18));
    TestTensor scalar(ELEM_DOUBLE, {}, {5});
    const Section wideRow = {{3, 2, 3}, {0, 0, 0}, {0, 0, 2}}, none = {{}, {}, {}};
    // For an order of 2 the valid components are 0 and 1. The longer lists begin with valid ones,
    // so a single bad component further on has to refuse the whole list.
    const std::vector<int> bad[] = {{2}, {-1}, {0, 5}, {1, 0, 2}};
    for (const std::vector<int> &components : bad) {
        SCOPED_TRACE(testing::PrintToString(components));
        SetResult("stale result");
        // Called directly because the list wrapper expects success.
        EXPECT_EQ(TensorListIndicesScalar(testInterp, &t, kWhole23.lo.data(), kWhole23.hi.data(), components.data(),
                                          static_cast<int>(components.size()), '>', 4),
                  TCL_ERROR);
        EXPECT_EQ(Result(), "tensor index component number out of range");
        // in the tensor form the first tensor's order counts, even where no element matches
        EXPECT_EQ(ListTensor(&t, kRow1, components, '<', &wide, wideRow), TCL_ERROR);
        EXPECT_EQ(Result(), "tensor index component number out of range");
    }
    SetResult("stale result");
    const int zero = 0;
    // With order 0 there is no valid component, so even 0 is refused.
    EXPECT_EQ(TensorListIndicesScalar(testInterp, &scalar, none.lo.data(), none.hi.data(), &zero, 1, '=', 5),
              TCL_ERROR);
    EXPECT_EQ(Result(), "tensor index component number out of range");
}

// ---- Masks ----------------------------------------------------------------------------------------

TEST(TensorBoolScalar, MasksOfSections) {
    // Each row gives the mask's extents besides its values, so a mask with the right elements in
    // the wrong shape fails as well. For columns 1 and 2 the section is (5 2) and (0 9), and <= 2
    // gives 0 1 1 0 with extents (2, 2).
    struct Case {
        const char *name;
        Section section;
        int code;
        double x;
        std::vector<int> dims;
        std::vector<double> mask;
    } const cases[] = {
        {"whole matrix", kWhole23, '>', 4, {2, 3}, {0, 1, 0, 1, 0, 1}},
        {"row 1", kRow1, '>', 4, {3}, {1, 0, 1}},
        {"column 1", {{2, 3}, {0, 1}, {1, 1}}, '>', 4, {2}, {1, 0}},
        {"part of row 0", {{2, 3}, {0, 0}, {0, 1}}, '>', 3, {2}, {0, 1}},
        {"part of row 0, <", {{2, 3}, {0, 0}, {0, 1}}, '<', 3, {2}, {1, 0}},
        {"one element", {{2, 3}, {1, 0}, {1, 0}}, '>', 4, {}, {1}},
        {"columns 1 and 2", {{2, 3}, {0, 1}, {1, 2}}, 'l', 2, {2, 2}, {0, 1, 1, 0}},
    };
    TestTensor t(ELEM_FLOAT, {2, 3}, kMatrix);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MaskRecord mask;
        BoolScalar(&t, c.section, c.code, c.x, &mask);
        EXPECT_EQ(mask.type, ELEM_BYTE);
        EXPECT_EQ(DimsOf(&mask), c.dims);
        EXPECT_EQ(Values(&mask), c.mask);
    }
}

TEST(TensorBoolScalar, StridedSectionsOfAThreeIndexTensor) {
    TestTensor t(ELEM_UNSIGNED, {2, 3, 4}, Digits234());
    // Two records, because the two sections have masks of different order: the block keeps all
    // three indices, the column only the middle one.
    MaskRecord block, column;
    BoolScalar(&t, {{2, 3, 4}, {0, 1, 1}, {1, 2, 2}}, '>', 20, &block);  // 11 12 21 22 111 112 121 122
    EXPECT_EQ(DimsOf(&block), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(Values(&block), (std::vector<double>{0, 0, 1, 1, 1, 1, 1, 1}));
    BoolScalar(&t, {{2, 3, 4}, {1, 0, 2}, {1, 2, 2}}, 'g', 112, &column);  // 102 112 122
    // The first and last indices are fixed at 1 and 2, which leaves the three elements along the
    // middle index.
    EXPECT_EQ(DimsOf(&column), (std::vector<int>{3}));
    EXPECT_EQ(Values(&column), (std::vector<double>{0, 1, 1}));
}

TEST(TensorBoolTensor, TensorOfAnotherTypeAndLayout) {
    // The second operand: the section (1..2, *, 1) of a 4 x 3 x 2 int tensor, rows (2 5 3) and (6 1 9).
    TestTensor a(ELEM_DOUBLE, {2, 3}, kMatrix);
    TestTensor b(ELEM_INT, {4, 3, 2});
    const double rows[2][3] = {{2, 5, 3}, {6, 1, 9}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            // Writes only where the last index is 1, so neighbours in the section lie two elements
            // apart in storage and its second row starts six after the first.
            int idx[3] = {i + 1, j, 1};
            Nalvex_SetElemValue(Nalvex_GetElemPtr(&b, idx), ELEM_INT, rows[i][j]);
        }
    // Fixing the last of three indices leaves the shape (2, 3), which agrees with the whole matrix
    // `a`.
    const Section bSection = {{4, 3, 2}, {1, 0, 1}, {2, 2, 1}};
    struct Case {
        int code;
        std::vector<double> mask;
    } const cases[] = {
        {'<', {1, 0, 1, 0, 1, 0}}, {'>', {0, 0, 0, 0, 0, 0}}, {'g', {0, 1, 0, 1, 0, 1}},
        {'=', {0, 1, 0, 1, 0, 1}}, {'!', {1, 0, 1, 0, 1, 0}}, {'l', {1, 1, 1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(CodeName(c.code));
        MaskRecord mask;
        ASSERT_EQ(BoolTensor(&a, kWhole23, c.code, &b, bSection, &mask), TCL_OK) << Result();
        EXPECT_EQ(mask.type, ELEM_BYTE);
        EXPECT_EQ(DimsOf(&mask), (std::vector<int>{2, 3}));
        EXPECT_EQ(Values(&mask), c.mask);
    }
    // the mask takes the first section's shape: a line of a 3-index tensor against a column
    TestTensor line(ELEM_BYTE, {2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 3});
    MaskRecord mask;
    // The line holds 1 5 3 and the section of `b` holds 2 5 3, so >= gives 0 1 1.
    ASSERT_EQ(BoolTensor(&line, {{2, 2, 3}, {1, 1, 0}, {1, 1, 2}}, 'g', &b, {{4, 3, 2}, {1, 0, 1}, {1, 2, 1}}, &mask),
              TCL_OK)
        << Result();
    EXPECT_EQ(DimsOf(&mask), (std::vector<int>{3}));
    EXPECT_EQ(Values(&mask), (std::vector<double>{0, 1, 1}));
}

// ---- All type pairs ---------------------------------------------------------------------------------

struct PairGeometry {
    // Both sections of a geometry must have the same shape, the fixed indices left out. The tests
    // assert success, and the reference walk pairs elements only as far as both sections reach.
    const char *name;
    Section first, second;
};

const PairGeometry kGeometries[] = {
    {"row against column", {{3, 4}, {1, 0}, {1, 3}}, {{4, 4}, {0, 2}, {3, 2}}},
    {"column against row", {{5, 4}, {0, 1}, {4, 1}}, {{3, 5}, {2, 0}, {2, 4}}},
    {"3-index sections", {{2, 3, 4}, {0, 1, 0}, {1, 1, 3}}, {{4, 2, 5}, {1, 0, 1}, {1, 1, 4}}},
    {"3-index blocks", {{3, 3, 4}, {0, 1, 1}, {2, 2, 2}}, {{4, 3, 2}, {1, 0, 0}, {3, 1, 1}}},
    {"whole, contiguous", {{4, 9}, {0, 0}, {3, 8}}, {{4, 9}, {0, 0}, {3, 8}}},
    {"part rows against whole rows", {{5, 7}, {2, 1}, {4, 6}}, {{4, 6}, {1, 0}, {3, 5}}},
    {"single element against order 0", {{2, 3, 4}, {1, 2, 3}, {1, 2, 3}}, {{}, {}, {}}},
};

// The two pools have different lengths, 18 and 16, so as they repeat the same values do not keep
// meeting each other.
const std::vector<double> kFirstPool = {1, 2, 3, 2, kNaN, -1, 0, 255, 65535, 4294967295.0, 2.5, 0.1,
                                        7, 1e10, -0.5, 300, 2, 1};
const std::vector<double> kSecondPool = {2, 2, 1, 3, 1, 7, kNaN, 0, 255, -1, 2.5, 3, 65535, 0.1, 2, 4294967295.0};

// The parameter is a pair of element type codes, for the first and the second operand.
class CompareTypePairs : public testing::TestWithParam<std::tuple<int, int>> {};

// Runs the three tensor forms over every geometry and code for one pair of types and compares each
// with the reference walk.
TEST_P(CompareTypePairs, TensorFormsMatchReference) {
    const int t1 = std::get<0>(GetParam()), t2 = std::get<1>(GetParam());
    for (const PairGeometry &g : kGeometries) {
        // The second phase starts the first pool elsewhere while the second pool stays put, so
        // different values meet at the same positions.
        for (int phase : {0, 3}) {
            TestTensor a(t1, g.first.extents, Cycle(kFirstPool, 100, phase));
            TestTensor b(t2, g.second.extents, Cycle(kSecondPool, 100));
            std::vector<int> components;
            // The indices in reverse, then index 0 again, which gives {2, 1, 0, 0} for order 3.
            // Adding the 0 without a test is valid because the first tensor of each geometry has
            // at least two indices.
            for (int k = a.order - 1; k >= 0; --k) components.push_back(k);
            components.push_back(0);
            for (int code : kCodes) {
                SCOPED_TRACE(testing::Message() << g.name << ", phase " << phase << ", " << CodeName(code));
                // The last argument is the scalar, which the walk ignores when it is given a
                // second tensor.
                const std::vector<Outcome> walk = ReferenceWalk(&a, g.first, code, &b, g.second, 0);
                ASSERT_EQ(CmpTensor(&a, g.first, code, &b, g.second), TCL_OK) << Result();
                EXPECT_EQ(Result(), AllHold(walk));
                ASSERT_EQ(ListTensor(&a, g.first, components, code, &b, g.second), TCL_OK) << Result();
                EXPECT_EQ(Positions(static_cast<int>(components.size())), PositionsOf(walk, components));
                MaskRecord mask;
                ASSERT_EQ(BoolTensor(&a, g.first, code, &b, g.second, &mask), TCL_OK) << Result();
                EXPECT_EQ(mask.type, ELEM_BYTE);
                EXPECT_EQ(DimsOf(&mask), ShapeOf(g.first));
                EXPECT_EQ(Values(&mask), MaskOf(walk));
            }
        }
    }
}

TEST_P(CompareTypePairs, EqualSectionsHoldForEveryElement) {
    // Small integers are exact in every type, so equal values give 1 from every all-elements form.
    const int t1 = std::get<0>(GetParam()), t2 = std::get<1>(GetParam());
    // Column 1 holds 1 2 3 among 9s, and row 0 of `b` holds the same three values.
    TestTensor a(t1, {3, 4}, {9, 1, 9, 9, 9, 2, 9, 9, 9, 3, 9, 9});
    TestTensor b(t2, {2, 3}, {1, 2, 3, 0, 0, 0});
    const Section column = {{3, 4}, {0, 1}, {2, 1}}, row = {{2, 3}, {0, 0}, {0, 2}};
    for (int code : {'=', 'l', 'g'}) {
        SCOPED_TRACE(CodeName(code));
        ASSERT_EQ(CmpTensor(&a, column, code, &b, row), TCL_OK) << Result();
        EXPECT_EQ(Result(), "1");
    }
    for (int code : {'<', '>', '!'}) {
        SCOPED_TRACE(CodeName(code));
        ASSERT_EQ(CmpTensor(&a, column, code, &b, row), TCL_OK) << Result();
        EXPECT_EQ(Result(), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, CompareTypePairs, unit::AllTypePairs(), unit::TypePairName{"_with_"});

// ---- Vector loops and worker threads --------------------------------------------------------------

// Values at the edges of the comparisons: signed zeros and NaNs, infinities, the smallest
// numbers, neighbours of 1, and 0.1 as a double and as the float nearest to it.
const std::vector<double> kEdgePool = {
    0.0, -0.0, kNaN, -kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 5e-324, -5e-324, 0.1, 0.10000000149011612, -1, 3.5,
    1e308, 2, 0.0, -0.0,
};

// The bounds are inclusive, as in a section. The values must be those read back from the tensor,
// so that a float tensor is judged by its rounded elements.
std::vector<double> MaskByDefinition(const std::vector<double> &values, std::size_t first, std::size_t last,
                                     int code, double x) {
    std::vector<double> mask;
    for (std::size_t i = first; i <= last; ++i) mask.push_back(Holds(code, values[i], x));
    return mask;
}

// The vector loops take double and float runs in blocks, from any starting position, against a
// scalar or a section of the same type; the elements before the first block and after the last
// take the plain loop.
TEST(TensorBoolScalar, VectorLoopsAgreeWithTheOperatorsOnEdgeValues) {
    const double scalars[] = {0.0, -0.0, kNaN, 1.0, 0.1, std::numeric_limits<double>::infinity(), 5e-324};
    // The pool loses some of its edges in float: the neighbours of 1 round to 1 and 5e-324 becomes
    // 0. The expected masks are built from the stored values, so they follow that rounding.
    for (int type : {ELEM_DOUBLE, ELEM_FLOAT}) {
        TestTensor t(type, {203}, Cycle(kEdgePool, 203));
        TestTensor u(type, {203}, Cycle(kEdgePool, 203, 5));   // edge values paired five apart
        const std::vector<double> values = Values(&t), others = Values(&u);
        for (int first : {0, 1, 3, 5}) {
            // Lengths just below, at and just above 16 and 32 are tried beside short and long
            // ones. The longest just fits: from start 5, 198 elements end at index 202, the last
            // of 203.
            for (int length : {1, 2, 15, 16, 17, 31, 32, 33, 64, 117, 198}) {
                const int last = first + length - 1;
                for (int code : kCodes) {
                    SCOPED_TRACE(testing::Message() << TypeName(type) << " " << first << ".." << last << " "
                                                    << CodeName(code) << " tensor");
                    // Worked out with plain operators on the values read back, element by element,
                    // before the library compares the same two ranges.
                    std::vector<double> pairs;
                    for (int i = first; i <= last; ++i) pairs.push_back(Holds(code, values[i], others[i]));
                    MaskRecord pairMask;
                    ASSERT_EQ(BoolTensor(&t, {{203}, {first}, {last}}, code, &u, {{203}, {first}, {last}}, &pairMask),
                              TCL_OK)
                        << Result();
                    EXPECT_EQ(Values(&pairMask), pairs);
                    for (double x : scalars) {
                        SCOPED_TRACE(testing::Message() << TypeName(type) << " " << first << ".." << last << " "
                                                        << CodeName(code) << " " << x);
                        MaskRecord mask;
                        BoolScalar(&t, {{203}, {first}, {last}}, code, x, &mask);
                        const std::vector<double> expected = MaskByDefinition(values, first, last, code, x);
                        EXPECT_EQ(Values(&mask), expected);
                        // The scalar's expected truth value comes from the mask: it is 1 when the
                        // mask has no 0 in it.
                        const bool all = std::find(expected.begin(), expected.end(), 0.0) == expected.end();
                        EXPECT_EQ(CmpScalar(&t, {{203}, {first}, {last}}, code, x), all ? "1" : "0");
                    }
                }
            }
        }
    }
}

// Sections long enough to be shared among threads, cut so that runs end inside parts: every
// thread count gives the same masks and answers as the operators.
TEST(Comparisons, SameResultsForEveryThreadCount) {
    constexpr int kRow = 140003;
    TestTensor a(ELEM_DOUBLE, {3, kRow}, Cycle(kEdgePool, 3 * kRow));
    // A float operand with its pool shifted by seven makes the tensor comparisons mix two types
    // and puts different edge values side by side.
    TestTensor b(ELEM_FLOAT, {3, kRow}, Cycle(kEdgePool, 3 * kRow, 7));
    const std::vector<double> aValues = Values(&a), bValues = Values(&b);
    const Section sections[] = {
        {{3, kRow}, {0, 0}, {2, kRow - 1}},   // one run
        {{3, kRow}, {0, 1}, {2, kRow - 2}},   // three runs, each of two parts' worth
    };
    for (const Section &s : sections) {
        // The section's elements in walk order.
        std::vector<double> aSection, bSection;
        for (int i = s.lo[0]; i <= s.hi[0]; ++i)
            for (int j = s.lo[1]; j <= s.hi[1]; ++j) {
                // The factor of type size_t comes first so that the whole offset is computed in
                // that type. The rows lie one after another, kRow elements apart.
                aSection.push_back(aValues[std::size_t{1} * i * kRow + j]);
                bSection.push_back(bValues[std::size_t{1} * i * kRow + j]);
            }
        for (int code : kCodes) {
            // Built once per code, outside the loop over thread counts, so each count is held
            // against the same expected masks.
            std::vector<double> scalarMask, tensorMask;
            for (std::size_t i = 0; i < aSection.size(); ++i) {
                // Comparing with 0.0 makes the signed zeros count: -0.0 equals 0.0, so it fails
                // both '<' and '!'.
                scalarMask.push_back(Holds(code, aSection[i], 0.0));
                tensorMask.push_back(Holds(code, aSection[i], bSection[i]));
            }
            for (int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(s.lo) << " " << CodeName(code) << " "
                                                << threads << " threads");
                // Declared before the calls, so it is alive for all the work of this round and
                // ends with it.
                ThreadCountScope scope(threads);
                MaskRecord mask, mask2;
                BoolScalar(&a, s, code, 0.0, &mask);
                EXPECT_EQ(Values(&mask), scalarMask);
                ASSERT_EQ(BoolTensor(&a, s, code, &b, s, &mask2), TCL_OK) << Result();
                EXPECT_EQ(Values(&mask2), tensorMask);
            }
        }
    }
    // Position lists of long sections are written in pieces by the threads: the text is that of
    // the list that Tcl makes of the entries, character for character.
    const std::vector<std::vector<int>> componentLists = {{1}, {1, 0, 1}};
    for (const Section &s : sections) {
        for (const std::vector<int> &components : componentLists) {
            // Nearly every element for the whole tensor, a scattered few for the other section.
            for (int code : {&s == &sections[0] ? '!' : '<'}) {
                // One pass over the section fills both lists, the first for the scalar 0.0 and the
                // second for the tensor `b`. Under '!' 15 of the 19 pool values match the scalar
                // form, under '<' only three: minus infinity, -5e-324 and -1.
                nalvex::ObjRef scalarList(Tcl_NewListObj(0, nullptr)), tensorList(Tcl_NewListObj(0, nullptr));
                for (int i = s.lo[0]; i <= s.hi[0]; ++i)
                    for (int j = s.lo[1]; j <= s.hi[1]; ++j) {
                        const int index[2] = {i, j};
                        const double x = aValues[std::size_t{1} * i * kRow + j];
                        const double y = bValues[std::size_t{1} * i * kRow + j];
                        Tcl_Obj *entry = nullptr;
                        if (components.size() == 1) {
                            // A single component is written as a bare integer and several as a
                            // sublist, the form the library's lists are expected to have.
                            entry = Tcl_NewIntObj(index[components[0]]);
                        } else {
                            entry = Tcl_NewListObj(0, nullptr);
                            for (int c : components) Tcl_ListObjAppendElement(nullptr, entry, Tcl_NewIntObj(index[c]));
                        }
                        // A new Tcl object starts without an owner. This reference keeps the entry
                        // alive through both appends and releases it if neither list took it.
                        nalvex::ObjRef held(entry);
                        if (Holds(code, x, 0.0)) Tcl_ListObjAppendElement(nullptr, scalarList.get(), entry);
                        if (Holds(code, x, y)) Tcl_ListObjAppendElement(nullptr, tensorList.get(), entry);
                    }
                // Tcl turns the list into text here, once for all thread counts.
                const std::string expectScalar = Tcl_GetString(scalarList.get());
                const std::string expectTensor = Tcl_GetString(tensorList.get());
                for (int threads : {1, 2, 3, 8}) {
                    SCOPED_TRACE(testing::Message() << "list " << testing::PrintToString(components) << " "
                                                    << testing::PrintToString(s.lo) << " " << CodeName(code) << " "
                                                    << threads << " threads");
                    ThreadCountScope scope(threads);
                    // Compares with == inside EXPECT_TRUE, so a mismatch reports only the trace
                    // and does not print two texts with many thousands of entries.
                    EXPECT_TRUE(ListScalar(&a, s, components, code, 0.0) == expectScalar);
                    ASSERT_EQ(ListTensor(&a, s, components, code, &b, s), TCL_OK) << Result();
                    EXPECT_TRUE(Result() == expectTensor);
                }
            }
        }
    }
    // One element that fails, at the start, inside a later part, or at the end, is found by
    // every thread count; without it everything holds.
    TestTensor ones(ELEM_DOUBLE, {3 * kRow}, std::vector<double>(3 * kRow, 1.0));
    TestTensor twos(ELEM_DOUBLE, {3 * kRow}, std::vector<double>(3 * kRow, 2.0));
    const Section whole = {{3 * kRow}, {0}, {3 * kRow - 1}};
    // Writes straight into the tensor's storage as doubles, which its ELEM_DOUBLE type allows. One
    // element can then be changed without building the long tensor again.
    double *elems = reinterpret_cast<double *>(ones.data);
    // -1 stands for no failing element. The others are the first element, index 280017 and the
    // last, index 420008.
    for (int at : {-1, 0, 2 * kRow + 11, 3 * kRow - 1}) {
        // NaN fails '<' against both 1.5 and the 2s, so one write serves the scalar and the tensor
        // call.
        if (at >= 0) elems[at] = kNaN;
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "NaN at " << at << ", " << threads << " threads");
            ThreadCountScope scope(threads);
            EXPECT_EQ(CmpScalar(&ones, whole, '<', 1.5), at < 0 ? "1" : "0");
            ASSERT_EQ(CmpTensor(&ones, whole, '<', &twos, whole), TCL_OK);
            EXPECT_EQ(Result(), at < 0 ? "1" : "0");
        }
        // Puts the 1.0 back so that the next round has exactly one failing element.
        if (at >= 0) elems[at] = 1.0;
    }
}

}  // namespace
