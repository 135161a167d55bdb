// The element transforms and the numeric array export through the C interface: the apply table
// (its defaults, registration, replacement, unknown names), minmax, saturate, substitute, sequence
// and apply over the six element types on strided sections, copying into an array variable, and
// when Nalvex_GetDoubleArray and Nalvex_GetFloatArray share a tensor's block and when they copy.

#include "unitSupport.hpp"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <set>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

using unit::Bytes;
using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// Needs its own handling in comparisons, since a NaN is unequal even to itself; SameValues and the
// isnan branches below exist for that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bounds of one cross-section.
struct Box {
    // One entry per dimension, and both bounds are inclusive. A dimension whose hi is below its lo
    // makes the section empty: lo {1, 2} with hi {0, 2} covers no row. Vectors without entries are
    // the bounds of an order 0 tensor, though the first minmax table also reads them as "use the
    // whole tensor".
    std::vector<int> lo, hi;
};

// The whole of a tensor of these extents.
Box Whole(const std::vector<int> &extents) {
    // An extent of 0 gives the range 0..-1, so a tensor without elements yields an empty section
    // without a special case. No extents at all yields empty vectors, which fit order 0.
    Box b;
    for (int e : extents) {
        b.lo.push_back(0);
        b.hi.push_back(e - 1);
    }
    return b;
}

// Plants a known text before a call, so that a later look at the result tells whether the call
// replaced it or left it alone.
void SetResult(const char *text) { Tcl_SetObjResult(testInterp, Tcl_NewStringObj(text, -1)); }

// The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
// After a failed script the test goes on, and the returned string is then Tcl's error message.
std::string Eval(const char *script) {
    EXPECT_EQ(Tcl_Eval(testInterp, script), TCL_OK) << script << ": " << Result();
    return Result();
}

// Equal element for element, a NaN matching a NaN.
testing::AssertionResult SameValues(const std::vector<double> &actual, const std::vector<double> &expected) {
    // Sizes are compared first, as the loop indexes both vectors by the length of actual. The ==
    // takes 0.0 and -0.0 as equal, so tests that care about the sign of zero compare Bytes
    // instead.
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i)
        same = actual[i] == expected[i] || (std::isnan(actual[i]) && std::isnan(expected[i]));
    if (same) return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " where "
                                       << testing::PrintToString(expected) << " was expected";
}

// Plants a stale result first, so that a call which reports success without setting a result
// cannot pass on the text of an earlier one. The flag goes through as given, which lets a test try
// values other than 0 and 1.
std::string MinMax(const TensorRec *t, const Box &b, int withIndices) {
    SetResult("stale result");
    EXPECT_EQ(TensorMinMax(testInterp, t, b.lo.data(), b.hi.data(), withIndices), TCL_OK);
    return Result();
}

// Changes the tensor in place and hands back the status unchecked, because some tests expect
// TCL_ERROR. Callers that need success assert it themselves and print Result() on failure.
int Apply(TensorRec *t, const Box &b, const char *name) {
    SetResult("stale result");
    return TensorApplyFunc(testInterp, t, b.lo.data(), b.hi.data(), name);
}

// The array variable the put tests write, read back as name-value pairs sorted by name.
constexpr const char *kArray = "unitPutArray";

// Tcl's array get promises no order, so the pairs are sorted with a stride of 2 that keeps each
// value behind its name. The sort is by text, which would put an index of 10 before 2; expected
// strings must follow that. An array that was never created reads as an empty list.
std::string ArrayText() {
    const std::string script = std::string("lsort -stride 2 -index 0 [array get ") + kArray + "]";
    return Eval(script.c_str());
}

// Puts the elements of the box that meet the condition into a fresh array and returns its text.
std::string Put(const TensorRec *t, const Box &b, int condition, double x, std::vector<int> offsets = {}) {
    // Drops leftovers of an earlier call, else old elements would mix with the new ones. The
    // status is ignored, as the variable may well not exist.
    Tcl_UnsetVar(testInterp, kArray, 0);
    // There must be one offset for each dimension. The vector is taken by value so that it can be
    // filled up with zeros here, which lets a test leave the offsets out.
    offsets.resize(t->order);
    nalvex::ObjRef nameObj(Tcl_NewStringObj(kArray, -1));
    TensorPutIntoArray(testInterp, t, b.lo.data(), b.hi.data(), nameObj.get(), condition, x, offsets.data());
    std::string text = ArrayText();
    Tcl_UnsetVar(testInterp, kArray, 0);
    return text;
}

// Three functions with exactly representable results for the inputs used here, so the tests can
// compare with == and tell from the values which function ran.
double Twice(double x) { return 2 * x; }
double PlusOne(double x) { return x + 1; }
double Negate(double x) { return -x; }

// ---- The apply table ------------------------------------------------------------------------------

TEST(ApplyTable, TheFifteenDefaults) {
    // Each function at 0.5 and at -0.25 (where sqrt, log and log10 give NaN).
    struct Case {
        const char *name;
        double atHalf, atMinusQuarter;
    } const cases[] = {
        {"sin", 0.479425538604203, -0.24740395925452294},   {"cos", 0.8775825618903728, 0.9689124217106447},
        {"tan", 0.5463024898437905, -0.25534192122103627},  {"asin", 0.5235987755982989, -0.25268025514207865},
        {"acos", 1.0471975511965979, 1.8234765819369754},   {"atan", 0.4636476090008061, -0.24497866312686414},
        {"sinh", 0.5210953054937474, -0.2526123168081683},  {"cosh", 1.1276259652063807, 1.0314130998795732},
        {"tanh", 0.46211715726000974, -0.24491866240370913}, {"sqrt", 0.7071067811865476, kNaN},
        {"exp", 1.6487212707001282, 0.7788007830714049},    {"log", -0.6931471805599453, kNaN},
        {"log10", -0.3010299956639812, kNaN},               {"floor", 0, -1},
        {"fabs", 0.5, 0.25},
    };
    // A fresh tensor for each name, because apply overwrites its input and the next function must
    // again start from 0.5 and -0.25.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor t(ELEM_DOUBLE, {2}, {0.5, -0.25});
        ASSERT_EQ(Apply(&t, Whole({2}), c.name), TCL_OK) << Result();
        const std::vector<double> v = Values(&t);
        EXPECT_DOUBLE_EQ(v[0], c.atHalf);
        // EXPECT_DOUBLE_EQ fails when both sides are NaN, so an expected NaN has to be tested with
        // isnan.
        if (std::isnan(c.atMinusQuarter)) EXPECT_TRUE(std::isnan(v[1])) << v[1];
        else EXPECT_DOUBLE_EQ(v[1], c.atMinusQuarter);
    }
}

TEST(ApplyTable, ResultsAreStoredWithTheElementTypesConversion) {
    // The function works on doubles and its result is then converted for storing. Integers drop
    // the fraction: sqrt(10) = 3.16 becomes 3, and cos(3) = -0.99 becomes 0. The minus infinity of
    // log(0) lands on the smallest int, exp(250) leaves 0 in a byte, and exp(100), about 2.7e43,
    // is past the float range and becomes infinity. The unsigned case would give no 65535 if
    // 4294967295 were read as -1.
    struct Case {
        int type;
        const char *name;
        std::vector<double> values, expected;
    } const cases[] = {
        {ELEM_INT, "sqrt", {10, 17}, {3, 4}},
        {ELEM_INT, "log", {0, 1}, {-2147483648.0, 0}},
        {ELEM_DOUBLE, "log", {0, 1}, {-kInf, 0}},
        {ELEM_DOUBLE, "sqrt", {-1, 4}, {kNaN, 2}},
        {ELEM_BYTE, "exp", {2, 250}, {7, 0}},
        {ELEM_SHORT, "cos", {0, 3}, {1, 0}},
        {ELEM_UNSIGNED, "sqrt", {4294967295.0, 16}, {65535, 4}},
        {ELEM_FLOAT, "exp", {100, 0}, {kInf, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << c.name);
        TestTensor t(c.type, {2}, c.values);
        ASSERT_EQ(Apply(&t, Whole({2}), c.name), TCL_OK) << Result();
        EXPECT_TRUE(SameValues(Values(&t), c.expected));
    }
}

TEST(ApplyTable, RegisteredNamesJoinTheDefaults) {
    // The registration takes no interpreter and outlasts this test, so the names start with "unit"
    // to stay clear of the defaults and of names that other tests expect to be unknown.
    Nalvex_AddApplyFunc("unitTwice", Twice);
    TestTensor t(ELEM_DOUBLE, {2}, {1.5, -1.75});
    ASSERT_EQ(Apply(&t, Whole({2}), "unitTwice"), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{3, -3.5}));

    // A second and a third registration keep the earlier names and the defaults.
    Nalvex_AddApplyFunc("unitPlusOne", PlusOne);
    Nalvex_AddApplyFunc("unitNegate", Negate);
    for (const char *name : {"unitNegate", "unitPlusOne", "unitTwice", "fabs", "sqrt"})
        ASSERT_EQ(Apply(&t, Whole({2}), name), TCL_OK) << name << ": " << Result();
    // (3, -3.5) -> (-3, 3.5) -> (-2, 4.5) -> (-4, 9) -> (4, 9) -> (2, 3).
    EXPECT_EQ(Values(&t), (std::vector<double>{2, 3}));
}

TEST(ApplyTable, TheNameIsCopiedIntoTheTable) {
    // A writable array, so that the caller's text can change after the registration. The new text
    // has the same ten characters plus terminator and fits exactly. A table that kept the pointer
    // would fail both checks: the old name would be gone and the new one found.
    char name[] = "unitCopied";
    Nalvex_AddApplyFunc(name, Twice);
    std::strcpy(name, "unitOther!");
    TestTensor t(ELEM_INT, {1}, {21});
    EXPECT_EQ(Apply(&t, Whole({1}), "unitCopied"), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{42}));
    EXPECT_EQ(Apply(&t, Whole({1}), "unitOther!"), TCL_ERROR);
}

TEST(ApplyTable, ARegistrationReplacesAnEarlierFunctionOfTheSameName) {
    // Other tests need the square root back, whatever happens here.
    struct RestoreSqrt {
        // Runs also when an ASSERT leaves the test early. The parameter type of
        // Nalvex_AddApplyFunc picks the double overload of std::sqrt.
        ~RestoreSqrt() { Nalvex_AddApplyFunc("sqrt", std::sqrt); }
    } restore;
    Nalvex_AddApplyFunc("sqrt", Negate);
    TestTensor t(ELEM_DOUBLE, {2}, {4, 9});
    ASSERT_EQ(Apply(&t, Whole({2}), "sqrt"), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{-4, -9}));

    // Registering the true function again is part of the test: a name can be replaced more than
    // once, and the last registration counts. The destructor above then repeats it harmlessly.
    Nalvex_AddApplyFunc("sqrt", std::sqrt);
    TestTensor u(ELEM_DOUBLE, {2}, {16, 81});
    ASSERT_EQ(Apply(&u, Whole({2}), "sqrt"), TCL_OK) << Result();
    EXPECT_EQ(Values(&u), (std::vector<double>{4, 9}));

    // The same rule for a name that is not a default. The tensor holds (4, 9) by now, so PlusOne
    // gives (5, 10), where the first registration, Twice, would have given (8, 18).
    Nalvex_AddApplyFunc("unitReplaced", Twice);
    Nalvex_AddApplyFunc("unitReplaced", PlusOne);
    ASSERT_EQ(Apply(&u, Whole({2}), "unitReplaced"), TCL_OK) << Result();
    EXPECT_EQ(Values(&u), (std::vector<double>{5, 10}));
}

TEST(ApplyTable, UnknownNameFailsAndChangesNothing) {
    // A name registered with a null function counts as unknown and gives the same message as one
    // never registered. "SQRT" shows that case matters, and cbrt that a C library function is not
    // found just because it exists.
    Nalvex_AddApplyFunc("unitNull", nullptr);
    for (const char *name : {"cbrt", "unitNull", "SQRT", ""}) {
        SCOPED_TRACE(name);
        TestTensor t(ELEM_INT, {2, 2}, {1, 8, 27, 64});
        // Taken as raw bytes, so that a failed call which had converted and stored even one
        // element would show.
        const std::vector<unsigned char> before = Bytes(&t);
        EXPECT_EQ(Apply(&t, Whole({2, 2}), name), TCL_ERROR);
        EXPECT_EQ(Result(), std::string("unknown function \"") + name + "\" in tensor apply");
        EXPECT_EQ(Bytes(&t), before);
    }
}

TEST(ApplyTable, AnEmptySectionSucceedsWithoutLookingAtTheName) {
    // No element means no function is needed, so even an unknown name gives TCL_OK. A script with
    // a misspelt name therefore gets its error only once the section has elements.
    TestTensor none(ELEM_DOUBLE, {2, 0});
    EXPECT_EQ(Apply(&none, Whole({2, 0}), "cbrt"), TCL_OK) << Result();

    // Here the tensor has elements and the section has none: rows 1..0 are empty although columns
    // 2..2 are not. One empty dimension is enough.
    TestTensor t(ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6});
    const std::vector<unsigned char> before = Bytes(&t);
    EXPECT_EQ(Apply(&t, {{1, 2}, {0, 2}}, "cbrt"), TCL_OK) << Result();
    EXPECT_EQ(Apply(&t, {{1, 2}, {0, 2}}, "sqrt"), TCL_OK) << Result();
    EXPECT_EQ(Bytes(&t), before);
}

// ---- minmax ---------------------------------------------------------------------------------------

// v(i,j,k) = 100 i + 10 j + k for extents (2, 3, 4).
std::vector<double> Digits234() {
    // Built with the last index running fastest, the order in which the block is laid out. Each
    // value spells its own position, so 112 is the element (1, 1, 2) and an expected text can be
    // checked by eye.
    std::vector<double> v;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) v.push_back(100 * i + 10 * j + k);
    return v;
}

TEST(TransformMinMax, ValuesAndPositions) {
    // The walk starts with the first element as both extremes and replaces them on a strict
    // comparison. That explains the ties, which keep the earlier position, and the NaNs: a
    // comparison with NaN is false, so a later one never gets in and a first one never gets out.
    // Values are printed as doubles for integer types too, and positions are those in the tensor,
    // not in the section.
    struct Case {
        const char *what;
        int type;
        std::vector<int> extents;
        std::vector<double> values;
        Box box;  // empty: the whole tensor
        const char *extremes, *positions;
    } const cases[] = {
        {"ordinary", ELEM_DOUBLE, {5}, {3, 1, 4, 1, 5}, {}, "1.0 5.0", "{1} {4}"},
        {"ties keep the first", ELEM_DOUBLE, {4}, {2, 7, 2, 7}, {}, "2.0 7.0", "{0} {1}"},
        {"all equal", ELEM_INT, {3}, {4, 4, 4}, {}, "4.0 4.0", "{0} {0}"},
        {"falling", ELEM_INT, {3}, {5, 4, 3}, {}, "3.0 5.0", "{2} {0}"},
        {"minimum after the maximum", ELEM_INT, {3}, {2, 9, 1}, {}, "1.0 9.0", "{2} {1}"},
        {"NaN never replaces", ELEM_DOUBLE, {5}, {3, kNaN, 1, kNaN, 5}, {}, "1.0 5.0", "{2} {4}"},
        {"NaN first stays", ELEM_DOUBLE, {3}, {kNaN, 3, 1}, {}, "NaN NaN", "{0} {0}"},
        {"integers as doubles", ELEM_INT, {2, 3}, {1, 5, 2, 6, 0, 9}, {}, "0.0 9.0", "{1 1} {1 2}"},
        {"a column", ELEM_INT, {2, 3}, {1, 5, 2, 6, 0, 9}, {{0, 2}, {1, 2}}, "2.0 9.0", "{0 2} {1 2}"},
        {"a row", ELEM_SHORT, {2, 3}, {1, 5, 2, 7, 3, 4}, {{1, 0}, {1, 2}}, "3.0 7.0", "{1 1} {1 0}"},
        {"a strided block", ELEM_INT, {2, 3, 4}, Digits234(), {{1, 1, 2}, {1, 2, 3}}, "112.0 123.0",
         "{1 1 2} {1 2 3}"},
        {"unsigned read as unsigned", ELEM_UNSIGNED, {2}, {4294967295.0, 1}, {}, "1.0 4294967295.0", "{1} {0}"},
        {"order 0", ELEM_INT, {}, {7}, {}, "7.0 7.0", "{} {}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestTensor t(c.type, c.extents, c.values);
        // Order 0 takes this path as well, and Whole then gives back empty bounds again, which is
        // what such a tensor needs.
        const Box box = c.box.lo.empty() ? Whole(c.extents) : c.box;
        EXPECT_EQ(MinMax(&t, box, 0), c.extremes);
        EXPECT_EQ(MinMax(&t, box, 1), c.positions);
        EXPECT_EQ(MinMax(&t, box, 7), c.positions);  // any non-zero flag asks for positions
    }
}

TEST(TransformMinMax, EmptySectionsAndTensorsWithoutElements) {
    struct Case {
        // With nothing to look at, the result is a minimum of 1.0 above a maximum of 0.0, an
        // impossible pair that a script can recognise, and each position is -1 once per dimension.
        std::vector<int> extents;
        Box box;
        const char *positions;
    } const cases[] = {
        {{0}, {{0}, {-1}}, "{-1} {-1}"},
        {{2, 0}, {{0, 0}, {1, -1}}, "{-1 -1} {-1 -1}"},
        {{2, 3}, {{0, 2}, {1, 1}}, "{-1 -1} {-1 -1}"},
        {{2, 3, 4}, {{1, 0, 0}, {0, 2, 3}}, "{-1 -1 -1} {-1 -1 -1}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extents));
        // The 24 values suit the largest case, 2 x 3 x 4; the smaller tensors are given more than
        // they have elements. A stray read of the block would bring a 5 into the result.
        TestTensor t(ELEM_INT, c.extents, std::vector<double>(24, 5));
        EXPECT_EQ(MinMax(&t, c.box, 0), "1.0 0.0");
        EXPECT_EQ(MinMax(&t, c.box, 1), c.positions);
    }
}

// ---- Saturate, substitute, sequence and apply over the element types ------------------------------

// A 3 x 4 tensor whose section rows 1..2, columns 1..2 holds `inside` in walk order and whose other
// elements alternate 0 and 99, so that a kernel leaving the section shows at once.
const Box kInner = {{1, 1}, {2, 2}};

// Takes four values in walk order, the last index running fastest.
std::vector<double> Embed(const std::vector<double> &inside) {
    std::vector<double> v(12);
    // Flat positions of the section in rows of four: row 1 starts at 4, so columns 1 and 2 are 5
    // and 6; row 2 starts at 8, giving 9 and 10. The gap between 6 and 9 is what makes the section
    // strided.
    const int at[4] = {5, 6, 9, 10};
    for (int k = 0, next = 0; k < 12; ++k) {
        // The test of next comes first because at has no fifth entry once all four values are
        // placed.
        if (next < 4 && at[next] == k) v[k] = inside[next++];
        else v[k] = k % 2 ? 99 : 0;
    }
    return v;
}

template <class T> class TransformKernels : public testing::Test {
protected:
    // Links the C++ type of the typed suite to the code the C interface takes, so each test below
    // runs once per element type.
    static constexpr int type = nalvex::ElemTraits<T>::kCode;
    static constexpr bool isDouble = std::is_same_v<T, double>;
    static constexpr bool isFloat = std::is_same_v<T, float>;
    static constexpr bool isByte = std::is_same_v<T, std::uint8_t>;

    // What the type stores for the double v: itself, the nearest float, or the integer part.
    static double Kept(double v, float nearest, double integral) {
        // The float literal is passed separately, as 10.7f widened to double differs from 10.7 and
        // the tests compare exactly. With (10.7, 10.7f, 10) a double tensor expects 10.7, a float
        // tensor the widened 10.7f, and the integer types 10.
        return isDouble ? v : isFloat ? static_cast<double>(nearest) : integral;
    }
};

TYPED_TEST_SUITE(TransformKernels, ElemCppTypes, ElemTypeNames);

TYPED_TEST(TransformKernels, SaturateStoresTheBoundsWithTheTypesConversion) {
    // The bounds are compared before conversion: 1 lies below 2.5 and 9 above 7.5, while 5 and 7
    // are inside and stay. An integer tensor then stores 2, which is below the bound that was
    // asked for.
    TestTensor t(TestFixture::type, {3, 4}, Embed({1, 5, 9, 7}));
    TensorSaturate(&t, kInner.lo.data(), kInner.hi.data(), 2.5, 7.5);
    EXPECT_EQ(Values(&t), Embed({TestFixture::Kept(2.5, 2.5f, 2), 5, TestFixture::Kept(7.5, 7.5f, 7), 7}));
}

TYPED_TEST(TransformKernels, SubstituteMapsThroughTheTable) {
    // Elements serve as indices into the three entries: 0, 1 and 2 pick their own, and 5, past the
    // end, takes the last.
    TestTensor t(TestFixture::type, {3, 4}, Embed({0, 1, 2, 5}));
    const double table[] = {10.7, 20, 300};
    TensorSubst(&t, kInner.lo.data(), kInner.hi.data(), 3, table);
    // A byte keeps the low eight bits of 300, that is 300 - 256 = 44.
    const double last = TestFixture::isByte ? 44 : 300;
    EXPECT_EQ(Values(&t), Embed({TestFixture::Kept(10.7, 10.7f, 10), 20, last, last}));
}

TYPED_TEST(TransformKernels, SequenceNumbersInWalkOrder) {
    // Equal starting values, so each number in the result must come from the call. Counting
    // follows the section, not the block: position 9 gets 2 although two elements outside the
    // section lie before it.
    TestTensor t(TestFixture::type, {3, 4}, Embed({7, 7, 7, 7}));
    TensorSequ(&t, kInner.lo.data(), kInner.hi.data());
    EXPECT_EQ(Values(&t), Embed({0, 1, 2, 3}));
}

TYPED_TEST(TransformKernels, ApplyReplacesEveryElementOfTheSection) {
    TestTensor t(TestFixture::type, {3, 4}, Embed({2, 9, 16, 100}));
    ASSERT_EQ(Apply(&t, kInner, "sqrt"), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), Embed({TestFixture::Kept(1.4142135623730951, 1.4142135623730951f, 1), 3, 4, 10}));
}

TYPED_TEST(TransformKernels, MinMaxLooksOnlyAtTheSection) {
    // The 0 and 99 around the section would become the extremes if the walk strayed outside.
    // Within it the 1 occurs twice, and (1, 2) comes before (2, 2).
    TestTensor t(TestFixture::type, {3, 4}, Embed({5, 1, 9, 1}));
    EXPECT_EQ(MinMax(&t, kInner, 0), "1.0 9.0");
    EXPECT_EQ(MinMax(&t, kInner, 1), "{1 2} {2 1}");
}

// ---- Saturate, substitute and sequence: the edges ----------------------------------------------------

TEST(TransformSaturate, NaNStaysAndTheLowerBoundIsTestedFirst) {
    // Both comparisons with a NaN are false, so it passes through unchanged.
    TestTensor t(ELEM_DOUBLE, {4}, {1, 5, 9, kNaN});
    // The temporaries that Whole returns live until the end of this statement, so their pointers
    // are valid for the call but must not be kept in a variable.
    TensorSaturate(&t, Whole({4}).lo.data(), Whole({4}).hi.data(), 2, 8);
    EXPECT_TRUE(SameValues(Values(&t), {2, 5, 8, kNaN}));

    // With the bounds crossed, each element takes at most one replacement. 1 and 5 are below 8 and
    // become 8, with no second test against 2; 9 is not below 8 but above 2, so it becomes 2.
    TestTensor reversed(ELEM_DOUBLE, {4}, {1, 5, 9, kNaN});
    TensorSaturate(&reversed, Whole({4}).lo.data(), Whole({4}).hi.data(), 8, 2);
    EXPECT_TRUE(SameValues(Values(&reversed), {8, 8, 2, kNaN}));
}

TEST(TransformSubst, BelowZeroPastTheEndFractionsAndNaN) {
    // Fractions are cut, so 1.9 picks entry 1. Anything below zero takes the first entry and
    // anything past the end the last. 1e300 and the infinities have no defined conversion to int,
    // so they cover a range test that has to come before the conversion. A NaN has no entry and
    // stays.
    const std::vector<double> values = {-1, 0, 1.9, 2, 3, 7, kNaN, 1e300, -kInf, kInf, -0.5};
    const int n = static_cast<int>(values.size());
    TestTensor t(ELEM_DOUBLE, {n}, values);
    const double table[] = {10, 20, 30};
    TensorSubst(&t, Whole({n}).lo.data(), Whole({n}).hi.data(), 3, table);
    EXPECT_TRUE(SameValues(Values(&t), {10, 10, 20, 30, 30, 30, kNaN, 30, 10, 30, 10}));
}

TEST(TransformSubst, ATableInTheTargetsOwnBlockShowsEntriesAlreadyReplaced) {
    TestTensor t(ELEM_DOUBLE, {3}, {2, 0, 1});
    // The table is read while it is being overwritten, so the result depends on the last element
    // being handled first. A copy of the table taken beforehand would give (1, 2, 0) instead.
    TensorSubst(&t, Whole({3}).lo.data(), Whole({3}).hi.data(), 3, reinterpret_cast<const double *>(t.data));
    // (2, 0, 1) -> t[2] = 1 -> (1, 0, 1) -> t[0] = 1 -> (1, 1, 1) -> t[1] = 1.
    EXPECT_EQ(Values(&t), (std::vector<double>{1, 1, 1}));
}

TEST(TransformSubst, AnEmptyTableLeavesTheElementsUnchanged) {
    // A zero-length block: the sanitizer build catches any read of it.
    std::unique_ptr<double[]> none(new double[0]);
    // Without entries there is no first or last one to fall back on, so -1 and 7 stay as well.
    // Both a null and a non-null pointer are tried, as the count alone must decide.
    for (const double *table : {static_cast<const double *>(nullptr), static_cast<const double *>(none.get())}) {
        TestTensor t(ELEM_INT, {2, 2}, {-1, 0, 3, 7});
        const std::vector<unsigned char> before = Bytes(&t);
        TensorSubst(&t, Whole({2, 2}).lo.data(), Whole({2, 2}).hi.data(), 0, table);
        EXPECT_EQ(Bytes(&t), before);
    }
}

TEST(TransformSequ, ByteElementsWrapAfter255) {
    // 300 elements are enough to pass 255 once: number 256 is stored as 0, and the last, number
    // 299, as 299 - 256 = 43.
    TestTensor t(ELEM_BYTE, {300});
    TensorSequ(&t, Whole({300}).lo.data(), Whole({300}).hi.data());
    const std::vector<double> v = Values(&t);
    EXPECT_EQ(std::vector<double>(v.begin() + 254, v.begin() + 258), (std::vector<double>{254, 255, 0, 1}));
    EXPECT_EQ(v[299], 43);
}

TEST(TransformSections, OrderZeroTensors) {
    // Order 0 still means one element, and the bounds may be null because there is no dimension to
    // read them for. Each step works on the value left by the one before: 5 is numbered 0, raised
    // to the lower bound 2, and then picks entry 2, which is 30.
    TestTensor t(ELEM_DOUBLE, {}, {5});
    const int *none = nullptr;
    TensorSequ(&t, none, none);
    EXPECT_EQ(Values(&t), (std::vector<double>{0}));
    TensorSaturate(&t, none, none, 2, 3);
    EXPECT_EQ(Values(&t), (std::vector<double>{2}));
    const double table[] = {10, 20, 30};
    TensorSubst(&t, none, none, 3, table);
    EXPECT_EQ(Values(&t), (std::vector<double>{30}));
    // With no indices to join, the element's name is the empty string, which the list shows as
    // braces.
    EXPECT_EQ(Put(&t, {}, 0, 0), "{} 30.0");
}

TEST(TransformSections, EmptySectionsChangeNothing) {
    const double table[] = {10, 20, 30};
    TestTensor t(ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6});
    const std::vector<unsigned char> before = Bytes(&t);
    // One box is empty in its rows, 1..0, the other in its columns, 2..1, so an empty range is
    // tried in the outer and in the inner dimension.
    for (const Box &b : {Box{{1, 0}, {0, 2}}, Box{{0, 2}, {1, 1}}}) {
        TensorSaturate(&t, b.lo.data(), b.hi.data(), 3, 4);
        TensorSubst(&t, b.lo.data(), b.hi.data(), 3, table);
        TensorSequ(&t, b.lo.data(), b.hi.data());
        EXPECT_EQ(Put(&t, b, 0, 0), "");
    }
    EXPECT_EQ(Bytes(&t), before);

    // A tensor without a block: nothing may touch it.
    TestTensor none(ELEM_INT, {0, 3});
    const Box b = Whole({0, 3});
    TensorSaturate(&none, b.lo.data(), b.hi.data(), 3, 4);
    TensorSubst(&none, b.lo.data(), b.hi.data(), 3, table);
    TensorSequ(&none, b.lo.data(), b.hi.data());
    EXPECT_EQ(Put(&none, b, 0, 0), "");
    // A tensor with an extent of 0 has a null data pointer, and the calls must not have given it a
    // block.
    EXPECT_EQ(none.data, nullptr);
}

// ---- Copying into an array variable ---------------------------------------------------------------

TEST(TransformPutIntoArray, NamesAreTheIndexVectorsPlusTheOffsets) {
    // Condition 3 with 2 keeps the elements greater than 2, here 3 and 4 in row 1. An offset is
    // added to its own index and may be negative: row 1 with -3 becomes -2, columns 0 and 1 with
    // 10 become 10 and 11.
    TestTensor t(ELEM_INT, {2, 2}, {1, 2, 3, 4});
    const Box whole = Whole({2, 2});
    EXPECT_EQ(Put(&t, whole, 0, 0), "0,0 1 0,1 2 1,0 3 1,1 4");
    EXPECT_EQ(Put(&t, whole, 3, 2), "1,0 3 1,1 4");
    EXPECT_EQ(Put(&t, whole, 3, 2, {1, 1}), "2,1 3 2,2 4");
    EXPECT_EQ(Put(&t, whole, 3, 2, {-3, 10}), "-2,10 3 -2,11 4");
}

TEST(TransformPutIntoArray, ConditionsByCode) {
    TestTensor t(ELEM_DOUBLE, {4}, {1, 2, 3, kNaN});
    const Box whole = Whole({4});
    struct Case {
        // The codes read from the expectations: 0 takes all, 1 equal, 2 not equal, 3 greater, 4
        // greater or equal, 5 less, 6 less or equal, and the codes outside that range tried here
        // take nothing. A NaN, as element or as operand, passes 0 and 2 alone, since it is unequal
        // to everything and has no order.
        int code;
        double x;
        const char *elements;
    } const cases[] = {
        {0, 2, "0 1.0 1 2.0 2 3.0 3 NaN"}, {1, 2, "1 2.0"},         {2, 2, "0 1.0 2 3.0 3 NaN"},
        {3, 2, "2 3.0"},                   {4, 2, "1 2.0 2 3.0"},   {5, 2, "0 1.0"},
        {6, 2, "0 1.0 1 2.0"},             {7, 2, ""},              {-1, 2, ""},
        {1, kNaN, ""},                     {2, kNaN, "0 1.0 1 2.0 2 3.0 3 NaN"},
        {4, kNaN, ""},                     {0, kNaN, "0 1.0 1 2.0 2 3.0 3 NaN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " against " << c.x);
        EXPECT_EQ(Put(&t, whole, c.code, c.x), c.elements);
    }
}

TEST(TransformPutIntoArray, ValueObjectsOfEachType) {
    struct Case {
        // Unsigned values from 2147483648 up come out as the int with the same 32 bits: 4294967295
        // - 4294967296 = -1. Bytes and shorts fit an int and stay positive, 65535 included.
        // Floating types keep a decimal point, as in 2.0.
        int type;
        double value;
        const char *element;
    } const cases[] = {
        {ELEM_UNSIGNED, 4294967295.0, "0 -1"}, {ELEM_UNSIGNED, 2147483648.0, "0 -2147483648"},
        {ELEM_UNSIGNED, 2147483647, "0 2147483647"}, {ELEM_SHORT, 65535, "0 65535"},
        {ELEM_BYTE, 255, "0 255"},              {ELEM_INT, -3, "0 -3"},
        {ELEM_FLOAT, 0.5, "0 0.5"},             {ELEM_DOUBLE, 2, "0 2.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << c.value);
        TestTensor t(c.type, {1}, {c.value});
        EXPECT_EQ(Put(&t, Whole({1}), 0, 0), c.element);
    }
    // The condition reads the element as unsigned; the array gets the negative integer.
    TestTensor u(ELEM_UNSIGNED, {2}, {4294967295.0, 7});
    EXPECT_EQ(Put(&u, Whole({2}), 3, 4294967294.0), "0 -1");
}

TEST(TransformPutIntoArray, SectionsGiveAbsoluteNames) {
    TestTensor t(ELEM_INT, {2, 3, 4}, Digits234());
    // The names keep the positions in the whole tensor, so the first element is 1,1,2 and not
    // 0,0,0. An offset of -2 on the last index moves the names to start at 0 there, while the
    // condition still picks by value.
    const Box block = {{1, 1, 2}, {1, 2, 3}};
    EXPECT_EQ(Put(&t, block, 0, 0), "1,1,2 112 1,1,3 113 1,2,2 122 1,2,3 123");
    EXPECT_EQ(Put(&t, block, 5, 120, {0, 0, -2}), "1,1,0 112 1,1,1 113");
}

TEST(TransformPutIntoArray, AScalarVariableIsSkippedSilently) {
    // Tcl refuses to set an array element in a variable that holds a plain value. Put cannot be
    // used here, because it unsets its own variable first and would never meet a scalar.
    Tcl_SetVar(testInterp, "unitPutScalar", "keep", 0);
    TestTensor t(ELEM_INT, {2}, {1, 2});
    nalvex::ObjRef nameObj(Tcl_NewStringObj("unitPutScalar", -1));
    const int offsets[1] = {0};
    SetResult("stale result");
    TensorPutIntoArray(testInterp, &t, Whole({2}).lo.data(), Whole({2}).hi.data(), nameObj.get(), 0, 0, offsets);
    // The planted text is still there, so the refusal leaves no error message behind.
    EXPECT_EQ(Result(), "stale result");
    EXPECT_STREQ(Tcl_GetVar(testInterp, "unitPutScalar", 0), "keep");
    Tcl_UnsetVar(testInterp, "unitPutScalar", 0);
}

// ---- Numeric array export -------------------------------------------------------------------------

// A tensor made by the create command, so that Nalvex_Lookup finds it; deleted with the scope.
struct ScriptTensor {
    // The name goes into the script as it is, so it must be a single Tcl word.
    std::string name;
    // Borrowed from the Tcl command, which owns the tensor; it dangles once the command is
    // deleted.
    TensorRec *rec = nullptr;
    ScriptTensor(const char *tensorName, const std::string &options) : name(tensorName) {
        const std::string script = "nalvex::create " + name + " " + options;
        Eval(script.c_str());
        rec = Nalvex_Lookup(testInterp, name.c_str());
        // A constructor cannot use ASSERT, so the failure is recorded and rec stays null. A test
        // that reads rec has to check it first.
        if (!rec) ADD_FAILURE() << "no tensor " << name;
    }
    ScriptTensor(const ScriptTensor &) = delete;
    ScriptTensor &operator=(const ScriptTensor &) = delete;
    // Frees the name too, which lets a loop create a tensor of the same name again in its next
    // round.
    ~ScriptTensor() { Tcl_DeleteCommand(testInterp, name.c_str()); }
};

// Two overloads with the same shape, so that Export can pick the C function through the type of
// its pointer.
int GetArray(const char *string, double **array, int *length, int *mustFree) {
    return Nalvex_GetDoubleArray(testInterp, string, array, length, mustFree);
}
int GetArray(const char *string, float **array, int *length, int *mustFree) {
    return Nalvex_GetFloatArray(testInterp, string, array, length, mustFree);
}

// The outputs of one call, starting with values that no call gives.
template <class T> struct Export {
    // Gives array a place to point to that no call can return. As array points into the object
    // itself, a copy would point into the original, which is one reason copying is disabled.
    T marker[1] = {-12345};
    T *array = marker;
    int length = -5, mustFree = -5;
    int code = -1;

    // The member initialisers have run by the time the body starts, so the call meets the marker
    // values and what it leaves untouched can be told apart.
    explicit Export(const char *string) { code = GetArray(string, &array, &length, &mustFree); }
    Export(const Export &) = delete;
    Export &operator=(const Export &) = delete;
    ~Export() {
        // A copy belongs to the caller and goes back to Tcl's allocator. A shared block stays with
        // its tensor, and after a failure array may still be the marker, so neither may be freed.
        if (code == TCL_OK && mustFree == 1) Tcl_Free(reinterpret_cast<char *>(array));
    }
    // Valid after a successful call alone, because length starts at -5. A null array with length 0
    // gives an empty vector.
    std::vector<T> Elements() const { return std::vector<T>(array, array + length); }
    bool Untouched() const { return array == marker && length == -5 && mustFree == -5; }
};

template <class T> class NumericArrayExport : public testing::Test {
protected:
    static constexpr int type = nalvex::ElemTraits<T>::kCode;
};

using ExportTypes = testing::Types<double, float>;
TYPED_TEST_SUITE(NumericArrayExport, ExportTypes, ElemTypeNames);

TYPED_TEST(NumericArrayExport, SharesItsOwnTypeAndCopiesEveryOther) {
    using T = TypeParam;
    const float floatInf = std::numeric_limits<float>::infinity();
    struct Case {
        int type;
        const char *initial;
        // Expected values for both variants, each with the conversion already made. 16777217 is
        // 2^24 + 1, which a float cannot hold, so it becomes 16777216; 1e39 exceeds the float
        // range and becomes infinity. Shorts, bytes and unsigned elements are read without a sign,
        // so -1 in a short is 65535.
        std::vector<double> asDouble;
        std::vector<float> asFloat;
    } const cases[] = {
        {ELEM_DOUBLE, "{0.1 -2.5 16777217 1e39}", {0.1, -2.5, 16777217, 1e39}, {0.1f, -2.5f, 16777216.0f, floatInf}},
        {ELEM_FLOAT, "{0.1 -2.5}", {static_cast<double>(0.1f), -2.5}, {0.1f, -2.5f}},
        {ELEM_INT, "{-7 2147483647}", {-7, 2147483647}, {-7, 2147483648.0f}},
        {ELEM_BYTE, "{255 0}", {255, 0}, {255, 0}},
        {ELEM_SHORT, "{-1 1}", {65535, 1}, {65535, 1}},
        {ELEM_UNSIGNED, "{-1 3}", {4294967295.0, 3}, {4294967296.0f, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(TypeName(c.type));
        ScriptTensor v("unitExport", std::string("-type ") + TypeName(c.type) + " -initial " + c.initial);
        ASSERT_NE(v.rec, nullptr);
        const std::vector<unsigned char> before = Bytes(v.rec);
        Export<T> out("unitExport");
        ASSERT_EQ(out.code, TCL_OK) << Result();
        if (c.type == TestFixture::type) {
            EXPECT_EQ(out.mustFree, 0);
            // Sharing means the very address of the tensor's block, so the array is usable just as
            // long as the tensor keeps that block.
            EXPECT_EQ(reinterpret_cast<char *>(out.array), v.rec->data);
        } else {
            EXPECT_EQ(out.mustFree, 1);
            EXPECT_NE(reinterpret_cast<char *>(out.array), v.rec->data);
        }
        // The branch must be chosen at compile time, since a vector of doubles cannot be compared
        // with a vector of floats.
        if constexpr (std::is_same_v<T, double>) EXPECT_EQ(out.Elements(), c.asDouble);
        else EXPECT_EQ(out.Elements(), c.asFloat);
        EXPECT_EQ(Bytes(v.rec), before);
    }
}

TYPED_TEST(NumericArrayExport, VectorsOfExtentZero) {
    using T = TypeParam;
    ScriptTensor same("unitExport", std::string("-type ") + TypeName(TestFixture::type) + " -size {0}");
    Export<T> shared("unitExport");
    EXPECT_EQ(shared.code, TCL_OK) << Result();
    EXPECT_EQ(shared.length, 0);
    EXPECT_EQ(shared.mustFree, 0);
    EXPECT_EQ(shared.array, nullptr);

    // A second name, as both tensors are alive at once. Int differs from either exported type, so
    // this one is copied, and mustFree is 1 although there are no elements: the caller has to
    // release by the flag, not by the length.
    ScriptTensor other("unitExportInt", "-type int -size {0}");
    Export<T> copied("unitExportInt");
    EXPECT_EQ(copied.code, TCL_OK) << Result();
    EXPECT_EQ(copied.length, 0);
    EXPECT_EQ(copied.mustFree, 1);
}

TYPED_TEST(NumericArrayExport, ANameOfATensorIsTheTensorEvenIfItReadsAsNumbers) {
    using T = TypeParam;
    // Read as a list, "7" would give one element, 7, in a copy to be freed. The elements 1 and 2
    // and a mustFree of 0 show that tensor names are looked up first.
    ScriptTensor v("7", std::string("-type ") + TypeName(TestFixture::type) + " -initial {1 2}");
    Export<T> out("7");
    ASSERT_EQ(out.code, TCL_OK) << Result();
    EXPECT_EQ(out.Elements(), (std::vector<T>{1, 2}));
    EXPECT_EQ(out.mustFree, 0);
}

TYPED_TEST(NumericArrayExport, ListsAreCopied) {
    using T = TypeParam;
    // Items may be written in any form Tcl reads as a number, hexadecimal included: 0x10 is 16. A
    // list is always copied, so mustFree is 1.
    Export<T> out("1 2.5 3e2 0x10 -4");
    ASSERT_EQ(out.code, TCL_OK) << Result();
    EXPECT_EQ(out.mustFree, 1);
    EXPECT_EQ(out.Elements(), (std::vector<T>{1, 2.5, 300, 16, -4}));

    Export<T> empty("");
    EXPECT_EQ(empty.code, TCL_OK) << Result();
    EXPECT_EQ(empty.length, 0);
}

TEST(NumericArrayRounding, TheFloatVariantRoundsListItemsToTheNearestFloat) {
    // Floats near 2^24 are 2 apart, so both odd numbers are ties and go to the even neighbour:
    // 16777217 down to 16777216, 16777219 up to 16777220. -1e39 becomes minus infinity and 1e-50
    // becomes 0.
    Export<float> out("0.1 16777217 16777219 -1e39 1e-50");
    ASSERT_EQ(out.code, TCL_OK) << Result();
    EXPECT_EQ(out.Elements(), (std::vector<float>{0.1f, 16777216.0f, 16777220.0f,
                                                  -std::numeric_limits<float>::infinity(), 0.0f}));
}

TYPED_TEST(NumericArrayExport, Failures) {
    using T = TypeParam;
    // Orders 2 and 0, on either side of the 1 that is required. The matrix has the exported type
    // and the scalar may not, so the order is checked whether the block could be shared or not.
    ScriptTensor matrix("unitExportMatrix", std::string("-type ") + TypeName(TestFixture::type) + " -size {2 2}");
    ScriptTensor scalar("unitExportScalar", "-type int -initial 5");
    for (const char *name : {"unitExportMatrix", "unitExportScalar"}) {
        SCOPED_TRACE(name);
        SetResult("stale result");
        Export<T> out(name);
        EXPECT_EQ(out.code, TCL_ERROR);
        EXPECT_EQ(Result(), "array must be order 1 tensor");
        EXPECT_TRUE(out.Untouched());
    }
    {
        // The text fails as a list before any item is read, so the outputs keep their marker
        // values.
        Export<T> out("{1 2");
        EXPECT_EQ(out.code, TCL_ERROR);
        EXPECT_EQ(Result(), "unmatched open brace in list");
        EXPECT_TRUE(out.Untouched());
    }
    // A bad item: the copy is already released, and nothing is left for the caller to release.
    struct BadList {
        const char *list, *message;
    } const badLists[] = {
        {"1 x", "expected floating-point number but got \"x\""},
        {"x", "expected floating-point number but got \"x\""},
        {"1 2 {}", "expected floating-point number but got \"\""},
    };
    for (const BadList &c : badLists) {
        SCOPED_TRACE(c.list);
        Export<T> out(c.list);
        EXPECT_EQ(out.code, TCL_ERROR);
        // Unlike the failures above, a bad item is found after the copy was begun, so mustFree has
        // been written. The test therefore checks for 0 here and does not ask for untouched
        // outputs.
        EXPECT_EQ(out.mustFree, 0);
        EXPECT_EQ(Result(), c.message);
    }
}

// ---- Apply on the worker threads ----------------------------------------------------------------

// The package's functions give, for every thread count, each element's own value bit for bit:
// NaNs from the domain errors and signed zeros included. A strided section cuts the walk into
// runs that end inside parts, and the elements outside it stay.
TEST(ApplyTable, DefaultsGiveTheSameBitsForEveryThreadCount) {
    // Three rows make 300009 elements. The section leaves out the first two columns, so each row
    // is a run of 100001 elements, a length that does not divide evenly among 2, 3 or 8 threads.
    constexpr int kRow = 100003;
    const std::vector<double> pool = {-0.0, 0.0, -1.5, 2.25, kNaN, 700, -745.5, 1e-310, 0.5, -3, 1e300, 3.14159};
    const Box section = {{0, 2}, {2, kRow - 1}};
    for (const char *name : {"exp", "sin", "log", "sqrt", "floor"}) {
        // Fetches the same function that apply will find, so the expected block is computed one
        // element at a time without the code under test.
        double (*func)(double) = nalvex::LookupApplyFunc(name);
        ASSERT_NE(func, nullptr);
        for (int type : {ELEM_DOUBLE, ELEM_FLOAT}) {
            TestTensor original(type, {3, kRow}, unit::Cycle(pool, 3 * kRow));
            // The expected block: the function of each element of the section, through the
            // element type's store.
            unit::CloneTensor expected(&original);
            for (int i = 0; i < 3; ++i)
                for (int j = 2; j < kRow; ++j) {
                    // The flat index times the element size gives a byte offset into the block;
                    // starting from a size_t keeps the product from being computed in int.
                    char *p = expected.data + (std::size_t{1} * i * kRow + j) * Nalvex_ElemSize(type);
                    if (type == ELEM_DOUBLE) {
                        double *d = reinterpret_cast<double *>(p);
                        *d = func(*d);
                    } else {
                        // A float is widened for the call and the result narrowed by the type's
                        // own store, the same path apply must take for the bits to agree.
                        float *f = reinterpret_cast<float *>(p);
                        *f = nalvex::ElemTraits<float>::Store(func(*f));
                    }
                }
            for (int threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(testing::Message() << name << " on " << TypeName(type) << ", " << threads << " threads");
                ThreadCountScope scope(threads);
                // A fresh copy for each thread count, because apply works in place and a second
                // round would otherwise transform its own results.
                unit::CloneTensor t(&original);
                ASSERT_EQ(Apply(&t, section, name), TCL_OK) << Result();
                // Compares bytes, so NaNs match only with the same bits and -0.0 differs from 0.0.
                // The untouched columns are covered as well.
                EXPECT_TRUE(Bytes(&t) == Bytes(&expected));
            }
        }
    }
}

// A registered function is a plain pointer and cannot carry state, so the set has to be global.
// The lock keeps the set intact even if the function were called from several threads, which then
// shows as a failed check instead of a data race.
std::mutex callerMutex;
std::set<std::thread::id> callers;
double NoteCaller(double x) {
    std::lock_guard<std::mutex> lock(callerMutex);
    callers.insert(std::this_thread::get_id());
    return x + 1;
}

// Nothing asks a registered function to be safe on several threads: it runs on the caller's.
TEST(ApplyTable, RegisteredFunctionsRunOnTheCallingThread) {
    Nalvex_AddApplyFunc("unitNoteCaller", NoteCaller);
    ThreadCountScope scope(8);
    TestTensor t(ELEM_DOUBLE, {400000});
    // The set outlives the test, so ids from an earlier run in the same process have to go first.
    callers.clear();
    ASSERT_EQ(Apply(&t, {{0}, {399999}}, "unitNoteCaller"), TCL_OK) << Result();
    // Exactly one id is expected: an empty set would mean the function was never called, a second
    // id that a worker called it. Eight threads and 400000 elements leave room for the work to be
    // shared out.
    EXPECT_EQ(callers, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(Values(&t), std::vector<double>(400000, 1.0));
}

}  // namespace
