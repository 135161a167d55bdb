// Infinities and NaNs between elements and Tcl values: the bits a NaN word gives, the values of
// refused words left as they were (so that Tcl's reader still gives its first message), the fast
// path's NaNs, and the one NaN that every element NaN becomes as a Tcl value.

#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using unit::Result;
using unit::Text;

namespace {

std::uint64_t BitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double FromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

constexpr std::uint64_t kQuietNaN = 0x7ff8000000000000u;
constexpr std::uint64_t kSignedNaN = 0xfff8000000000000u;

TEST(NonFiniteWord, TakesTheWordsTclReadsAsInfinitiesOrNaNs) {
    struct Case {
        const char *word;
        std::uint64_t bits;
    } const cases[] = {
        {"NaN", kQuietNaN},
        {"nan", kQuietNaN},
        {"+NaN", kQuietNaN},
        {"-NaN", kSignedNaN},
        {" NaN ", kQuietNaN},
        {"NaN(1)", kQuietNaN | 1},          // the payload as Tcl's parser keeps it
        {"Inf", BitsOf(std::numeric_limits<double>::infinity())},
        {"Infinity", BitsOf(std::numeric_limits<double>::infinity())},
        {"-inf", BitsOf(-std::numeric_limits<double>::infinity())},
        {"\t-INFINITY\n", BitsOf(-std::numeric_limits<double>::infinity())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        double value = 0;
        EXPECT_TRUE(nalvex::GetNonFiniteWord(Text(c.word).get(), &value));
        EXPECT_EQ(BitsOf(value), c.bits);
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
        value = 0;
        EXPECT_EQ(nalvex::GetElemDouble(testInterp, Text(c.word).get(), &value), TCL_OK);
        EXPECT_EQ(BitsOf(value), c.bits);
        EXPECT_EQ(Result(), "before");
    }
}

TEST(NonFiniteWord, RefusesOtherWordsAndLeavesThemUnconverted) {
    // A number that overflows to an infinity is no word of one; a word is refused without being
    // converted, so that Tcl's integer reader still sees the text (and its octal hint) first.
    const char *const words[] = {"1e400", "-1e400", "08", "1.5", "0x10", "5", "nanx", "infx", "Infinit",
                                 "NaN(", "NaN(zz)", "NaN 1", "abc", ""};
    for (const char *word : words) {
        SCOPED_TRACE(word);
        nalvex::ObjRef wordObj = Text(word);
        double value = 42;
        EXPECT_FALSE(nalvex::GetNonFiniteWord(wordObj.get(), &value));
        EXPECT_EQ(wordObj.get()->typePtr, nullptr);
        EXPECT_EQ(value, 42);
    }
}

TEST(NonFiniteWord, RefusedWordGetsTclsOwnMessage) {
    double value;
#if TCL_MAJOR_VERSION < 9
    EXPECT_EQ(nalvex::GetElemDouble(testInterp, Text("08").get(), &value), TCL_ERROR);
    EXPECT_EQ(Result(), "expected floating-point number but got \"08\" (looks like invalid octal number)");
#else
    // Tcl 9 reads a leading zero as decimal: 08 is a number there, and the package takes it too.
    EXPECT_EQ(nalvex::GetElemDouble(testInterp, Text("08").get(), &value), TCL_OK);
    EXPECT_EQ(value, 8.0);
#endif
    EXPECT_EQ(nalvex::GetElemDouble(testInterp, Text("nanx").get(), &value), TCL_ERROR);
    EXPECT_EQ(Result(), "expected floating-point number but got \"nanx\"");
}

TEST(NonFiniteWord, IntegerTypesStoreThroughTheirConversion) {
    nalvex::TempTensor t(ELEM_INT);
    ASSERT_EQ(TensorGet(testInterp, Text("Inf -NaN 08x").get(), &t), TCL_ERROR);
    EXPECT_EQ(Result(), "expected integer but got \"08x\"");
    EXPECT_EQ(t.data, nullptr);
    ASSERT_EQ(TensorGet(testInterp, Text("Inf -NaN 7").get(), &t), TCL_OK);
    EXPECT_EQ(unit::Values(&t), (std::vector<double>{-2147483648.0, -2147483648.0, 7}));
}

TEST(NonFiniteList, FastPathKeepsTheBitsOfNaNsInDoubleValues) {
    // Items that already are doubles are read from their double rep, a NaN with its sign and
    // payload too, also as the one item of a level that the shape probe tests.
    const double signedNaN = FromBits(kSignedNaN | 5);
    nalvex::ObjRef listObj(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, listObj.get(), Tcl_NewDoubleObj(signedNaN));
    Tcl_ListObjAppendElement(nullptr, listObj.get(), Tcl_NewDoubleObj(-std::numeric_limits<double>::infinity()));
    nalvex::TempTensor t(ELEM_DOUBLE);
    ASSERT_EQ(TensorGet(testInterp, listObj.get(), &t), TCL_OK);
    ASSERT_EQ(t.order, 1);
    const double *data = reinterpret_cast<const double *>(t.data);
    EXPECT_EQ(BitsOf(data[0]), kSignedNaN | 5);
    EXPECT_EQ(data[1], -std::numeric_limits<double>::infinity());

    nalvex::ObjRef oneObj(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, oneObj.get(), Tcl_NewDoubleObj(signedNaN));
    nalvex::TempTensor scalar(ELEM_FLOAT);
    ASSERT_EQ(TensorGet(testInterp, oneObj.get(), &scalar), TCL_OK);
    EXPECT_EQ(scalar.order, 0);
    EXPECT_TRUE(std::isnan(unit::Values(&scalar)[0]));
}

TEST(NonFiniteList, EveryNaNBecomesTheValueNaN) {
    unit::TestTensor t(ELEM_DOUBLE, {2, 2},
                       {FromBits(kSignedNaN), FromBits(kQuietNaN | 0x1234), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::infinity()});
    ASSERT_EQ(TensorPut(testInterp, &t), TCL_OK);
    EXPECT_EQ(Result(), "{NaN NaN} {-Inf Inf}");
    nalvex::ObjRef elemObj(Nalvex_GetElemObj(t.data, ELEM_DOUBLE));
    EXPECT_STREQ(Tcl_GetString(elemObj.get()), "NaN");
    const float signedFloatNaN = -std::numeric_limits<float>::quiet_NaN();
    nalvex::ObjRef floatObj(Nalvex_GetElemObj(&signedFloatNaN, ELEM_FLOAT));
    EXPECT_STREQ(Tcl_GetString(floatObj.get()), "NaN");
}

}  // namespace
