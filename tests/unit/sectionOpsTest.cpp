// Section copy and element-wise arithmetic: section shapes, the shape-agreement messages, every
// operator code, division by zero, empty and single-element sections, overlapping sections within
// one tensor, and all source/destination type pairs checked against a plain element-by-element walk.

#include "unitSupport.hpp"
#include "elemTypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

using unit::Bytes;
using unit::CloneTensor;
using unit::Cycle;
using unit::Iota;
using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// Used as a divisor. NaN compares unequal to 0.0, so the division-by-zero rule does not apply to
// it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// v(i,j,k) = 100 i + 10 j + k for extents (2, 3, 4).
std::vector<double> Digits234() {
    // The last index runs fastest, so (i,j,k) lies at linear offset 12i + 4j + k and the digits of
    // a value spell out its position: 123 can come from (1,2,3) alone.
    std::vector<double> v;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) v.push_back(100 * i + 10 * j + k);
    return v;
}

// ---- Reference walks ----------------------------------------------------------------------------
// The operations as defined: both cross-sections walked with the odometer in step (the source
// advanced first, the walk ending when either wraps), one element read and one written per
// position through the element layer.

bool IsEmpty(int order, const int *lo, const int *hi) {
    // One index with hi below lo empties the whole section, whatever the others span. With order 0
    // the loop does not run and the answer is false, because an order-0 tensor still holds one
    // element.
    for (int k = 0; k < order; ++k)
        if (hi[k] < lo[k]) return true;
    return false;
}

void ReferenceOpTensor(TensorRec *dst, const int *dLo, const int *dHi, int op, const TensorRec *src,
                       const int *sLo, const int *sHi) {
    // The emptiness test has to come before the do loop, whose body runs once before
    // Nalvex_NextIndex looks at a bound; without it an empty section would still have its lo
    // element written. Testing the destination is enough as long as the caller passes sections of
    // equal shape.
    if (!dst->data || !src->data || IsEmpty(dst->order, dLo, dHi)) return;
    int di[MAX_TENSOR_ORDER], si[MAX_TENSOR_ORDER];
    std::copy(dLo, dLo + dst->order, di);
    std::copy(sLo, sLo + src->order, si);
    do {
        char *dp = Nalvex_GetElemPtr(dst, di);
        // Both operands are read as double and the result is converted once, when stored. An
        // integer destination therefore divides in floating point and then loses the fraction: 26
        // / 4 is 6.5, stored as 6.
        const double d = Nalvex_GetElemValue(dp, dst->type);
        const double s = Nalvex_GetElemValue(Nalvex_GetElemPtr(src, si), src->type);
        switch (op) {
        case 'c': Nalvex_SetElemValue(dp, dst->type, s); break;
        case '+': Nalvex_SetElemValue(dp, dst->type, d + s); break;
        case '-': Nalvex_SetElemValue(dp, dst->type, d - s); break;
        case '*': Nalvex_SetElemValue(dp, dst->type, d * s); break;
        // The comparison is false for 0.0 and -0.0, which leaves the destination as it was, and
        // true for NaN, which is divided by and stored.
        case '/': if (s != 0.0) Nalvex_SetElemValue(dp, dst->type, d / s); break;
        default: break;
        }
        // Sections of equal shape have equally many positions, so both odometers run out on the
        // same step, even if the tensors differ in order.
        if (!Nalvex_NextIndex(src->order, sLo, sHi, si)) break;
    } while (Nalvex_NextIndex(dst->order, dLo, dHi, di));
}

void ReferenceOpScalar(TensorRec *t, const int *lo, const int *hi, int op, double x) {
    // A scalar divisor is the same for every element, so zero is ruled out once here and the '/'
    // case below needs no test. The comparison holds for -0.0 too, but not for NaN.
    if (op == '/' && x == 0.0) return;
    if (!t->data || IsEmpty(t->order, lo, hi)) return;
    int idx[MAX_TENSOR_ORDER];
    std::copy(lo, lo + t->order, idx);
    do {
        char *p = Nalvex_GetElemPtr(t, idx);
        const double d = Nalvex_GetElemValue(p, t->type);
        switch (op) {
        case 'c': Nalvex_SetElemValue(p, t->type, x); break;
        case '+': Nalvex_SetElemValue(p, t->type, d + x); break;
        case '-': Nalvex_SetElemValue(p, t->type, d - x); break;
        case '*': Nalvex_SetElemValue(p, t->type, d * x); break;
        case '/': Nalvex_SetElemValue(p, t->type, d / x); break;
        default: break;
        }
    } while (Nalvex_NextIndex(t->order, lo, hi, idx));
}

// ---- TensorSectionDims --------------------------------------------------------------------------

struct ShapeCase {
    // Bounds are inclusive on both ends, so an index covers hi - lo + 1 positions and drops out of
    // the section shape when lo equals hi.
    std::vector<int> lo, hi;
    std::vector<int> dims;  // section dims; their number is the section order
    // Entry i names the tensor index that section index i comes from. For {0, 1, 0} .. {1, 1, 3}
    // the middle index has one position and drops out, which leaves dims {2, 4} and map {0, 2}.
    std::vector<int> map;
};

TEST(TensorSectionDims, KeepsIndicesWithMoreThanOnePosition) {
    // Bounds 0 .. 1 in all sixteen indices give two positions each, so none drops out: the dims
    // are all 2 and the map is the identity.
    const std::vector<int> zeros16(16, 0), ones16(16, 1), twos16(16, 2);
    std::vector<int> map16;
    for (int k = 0; k < 16; ++k) map16.push_back(k);
    const ShapeCase cases[] = {
        {{}, {}, {}, {}},
        {{1, 0}, {1, 3}, {4}, {1}},
        {{0, 2}, {3, 2}, {4}, {0}},
        {{0, 1, 0}, {1, 1, 3}, {2, 4}, {0, 2}},
        {{1, 0, 2}, {1, 4, 2}, {5}, {1}},
        {{2, 3}, {2, 3}, {}, {}},
        {zeros16, ones16, twos16, map16},
        // empty: the shape (0) and the map (0), wherever the empty index is
        {{0, 0}, {2, -1}, {0}, {0}},
        {{0, 0}, {-1, 3}, {0}, {0}},
        {{0, 1, 0}, {2, 1, -1}, {0}, {0}},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lo) + " .. " + testing::PrintToString(c.hi));
        // The -1 can equal no expected order, so a call that leaves secOrder unset fails the
        // comparison below.
        int secOrder = -1, secDims[MAX_TENSOR_ORDER], map[MAX_TENSOR_ORDER];
        TensorSectionDims(static_cast<int>(c.lo.size()), c.lo.data(), c.hi.data(), &secOrder, secDims, map);
        // This has to stop the test on failure, because the two checks after it use secOrder as
        // the length of the ranges they read from secDims and map.
        ASSERT_EQ(secOrder, static_cast<int>(c.dims.size()));
        EXPECT_EQ(std::vector<int>(secDims, secDims + secOrder), c.dims);
        EXPECT_EQ(std::vector<int>(map, map + secOrder), c.map);
    }
}

// ---- TensorCopySection --------------------------------------------------------------------------

TEST(TensorCopySection, RowIntoColumn) {
    // Row 1 of the source holds 5, 6, 7, 8. Column 2 of the 4 x 4 destination lies at offsets 4r +
    // 2, that is 2, 6, 10 and 14. Both sections reduce to the shape (4), although the varying
    // index is the second in one tensor and the first in the other.
    TestTensor src(ELEM_DOUBLE, {3, 4}, Iota(12));
    TestTensor dst(ELEM_DOUBLE, {4, 4});
    int sLo[2] = {1, 0}, sHi[2] = {1, 3}, dLo[2] = {0, 2}, dHi[2] = {3, 2};
    ASSERT_EQ(TensorCopySection(testInterp, &dst, dLo, dHi, &src, sLo, sHi), TCL_OK);
    std::vector<double> expected(16, 0);
    expected[2] = 5;
    expected[6] = 6;
    expected[10] = 7;
    expected[14] = 8;
    EXPECT_EQ(Values(&dst), expected);
}

TEST(TensorCopySection, SectionsOfThreeIndexTensors) {
    // Source (*, 1, *) of 2 x 3 x 4 and destination (1, *, {1 4}) of 4 x 2 x 5: both of shape (2, 4).
    TestTensor src(ELEM_INT, {2, 3, 4}, Digits234());
    TestTensor dst(ELEM_INT, {4, 2, 5});
    int sLo[3] = {0, 1, 0}, sHi[3] = {1, 1, 3}, dLo[3] = {1, 0, 1}, dHi[3] = {1, 1, 4};
    ASSERT_EQ(TensorCopySection(testInterp, &dst, dLo, dHi, &src, sLo, sHi), TCL_OK);
    std::vector<double> expected(40, 0);
    // Destination element (1, j, 1 + k) lies at offset 10 + 5j + 1 + k, so j = 0 starts at 11 and
    // j = 1 at 16. Source index i is paired with destination index j, and the source values are
    // 100i + 10 + k.
    for (int k = 0; k < 4; ++k) {
        expected[11 + k] = 10 + k;
        expected[16 + k] = 110 + k;
    }
    EXPECT_EQ(Values(&dst), expected);
}

TEST(TensorCopySection, SingleElementAcrossOrders) {
    // A single element has section order 0 whatever the order of its tensor, so elements of
    // tensors of order 3, 1 and 0 can be copied into one another. The value 123 passes through
    // short, double and byte and back to short, and fits all of them.
    TestTensor src(ELEM_SHORT, {2, 3, 4}, Digits234());
    int sIdx[3] = {1, 2, 3};
    TestTensor vec(ELEM_DOUBLE, {5});
    int vIdx[1] = {4};
    ASSERT_EQ(TensorCopySection(testInterp, &vec, vIdx, vIdx, &src, sIdx, sIdx), TCL_OK);
    EXPECT_EQ(Values(&vec), (std::vector<double>{0, 0, 0, 0, 123}));

    TestTensor scalar(ELEM_BYTE, {});
    // An order-0 tensor has no bounds to give. The array has one entry because C++ has no arrays
    // of length zero.
    int none[1] = {0};
    ASSERT_EQ(TensorCopySection(testInterp, &scalar, none, none, &vec, vIdx, vIdx), TCL_OK);
    EXPECT_EQ(Values(&scalar), (std::vector<double>{123}));
    int first[3] = {0, 0, 0};
    ASSERT_EQ(TensorCopySection(testInterp, &src, first, first, &scalar, none, none), TCL_OK);
    EXPECT_EQ(Values(&src)[0], 123);
}

TEST(TensorCopySection, ConvertsToDestinationType) {
    // Storing into an integer type drops the fraction toward zero, so -2.9 becomes -2 and not -3.
    // The byte destination then keeps the value modulo 256: -1 gives 255, -2 gives 254 and 300
    // gives 300 - 256 = 44.
    TestTensor src(ELEM_DOUBLE, {4}, {2.7, -1, -2.9, 300});
    int lo[1] = {0}, hi[1] = {3};
    TestTensor toInt(ELEM_INT, {4});
    ASSERT_EQ(TensorCopySection(testInterp, &toInt, lo, hi, &src, lo, hi), TCL_OK);
    EXPECT_EQ(Values(&toInt), (std::vector<double>{2, -1, -2, 300}));
    TestTensor toByte(ELEM_BYTE, {4});
    ASSERT_EQ(TensorCopySection(testInterp, &toByte, lo, hi, &src, lo, hi), TCL_OK);
    EXPECT_EQ(Values(&toByte), (std::vector<double>{2, 255, 254, 44}));
    // Short and unsigned sources are read unsigned.
    TestTensor shorts(ELEM_SHORT, {4}, {-1, 40000, 1, 2});
    // The destination is double so that the value read from the short shows unchanged: the stored
    // -1 comes back as 65535. A 16-bit destination would hold the same bits whether the source was
    // read signed or unsigned.
    TestTensor toDouble(ELEM_DOUBLE, {4});
    ASSERT_EQ(TensorCopySection(testInterp, &toDouble, lo, hi, &shorts, lo, hi), TCL_OK);
    EXPECT_EQ(Values(&toDouble), (std::vector<double>{65535, 40000, 1, 2}));
}

// ---- Shape agreement ----------------------------------------------------------------------------

struct Side {
    // One operand of a section operation: its element type, the tensor's extents and the inclusive
    // bounds of the section taken from it.
    int type;
    std::vector<int> extents, lo, hi;
};

// The message is compared with the whole interpreter result, so its wording, index number and
// extents all have to match exactly.
struct MismatchCase {
    Side dst, src;
    const char *message;
};

TEST(ShapeAgreement, MessagesAndNothingWritten) {
    const MismatchCase cases[] = {
        {{ELEM_DOUBLE, {3}, {0}, {2}}, {ELEM_DOUBLE, {3, 2}, {0, 0}, {2, 1}},
         "destination section order (1) does not match source section order (2)"},
        {{ELEM_INT, {2, 2}, {1, 1}, {1, 1}}, {ELEM_INT, {4}, {0}, {3}},
         "destination section order (0) does not match source section order (1)"},
        {{ELEM_DOUBLE, {3, 4}, {0, 0}, {2, 3}}, {ELEM_BYTE, {3, 5}, {0, 0}, {2, 4}},
         "dimension of index 1 of destination tensor section (=4) is not equal to corresponding "
         "dimension of source tensor section (=5)"},
        // positions of the section shape, not index numbers of either tensor
        {{ELEM_SHORT, {2, 3, 4}, {0, 1, 0}, {1, 1, 3}}, {ELEM_SHORT, {2, 5}, {0, 0}, {1, 4}},
         "dimension of index 1 of destination tensor section (=4) is not equal to corresponding "
         "dimension of source tensor section (=5)"},
        {{ELEM_FLOAT, {4, 3}, {0, 1}, {3, 1}}, {ELEM_FLOAT, {2, 5}, {1, 0}, {1, 4}},
         "dimension of index 0 of destination tensor section (=4) is not equal to corresponding "
         "dimension of source tensor section (=5)"},
        // an empty side against a non-empty one, in both roles
        {{ELEM_DOUBLE, {0}, {0}, {-1}}, {ELEM_DOUBLE, {5}, {0}, {4}},
         "dimension of index 0 of destination tensor section (=0) is not equal to corresponding "
         "dimension of source tensor section (=5)"},
        {{ELEM_DOUBLE, {5}, {0}, {4}}, {ELEM_DOUBLE, {3, 0}, {0, 0}, {2, -1}},
         "dimension of index 0 of destination tensor section (=5) is not equal to corresponding "
         "dimension of source tensor section (=0)"},
        {{ELEM_UNSIGNED, {3, 0}, {0, 0}, {2, -1}}, {ELEM_UNSIGNED, {}, {}, {}},
         "destination section order (1) does not match source section order (0)"},
    };
    // The code 'x' is no operator, yet it has to fail in the same way: shapes are checked whatever
    // the code is, and an unknown code is accepted quietly only when the shapes agree.
    const int ops[] = {'c', '+', '/', 'x'};
    for (const MismatchCase &c : cases) {
        SCOPED_TRACE(c.message);
        TestTensor src(c.src.type, c.src.extents, Cycle({1, 2, 3}, 30));
        TestTensor dst(c.dst.type, c.dst.extents, Cycle({7, 8}, 30));
        // The snapshot covers the whole tensor, so a write outside the section would show as well
        // as one inside it.
        const std::vector<unsigned char> before = Bytes(&dst);
        // A marker goes into the interpreter result first, so that the message compared below must
        // come from this call. The operator loop repeats this for the same reason: each call there
        // expects the text the previous one left behind.
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
        EXPECT_EQ(TensorCopySection(testInterp, &dst, c.dst.lo.data(), c.dst.hi.data(), &src, c.src.lo.data(),
                                    c.src.hi.data()),
                  TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(Bytes(&dst), before);
        for (int op : ops) {
            SCOPED_TRACE(testing::Message() << "op " << static_cast<char>(op));
            Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
            EXPECT_EQ(TensorOpTensor(testInterp, &dst, c.dst.lo.data(), c.dst.hi.data(), op, &src,
                                     c.src.lo.data(), c.src.hi.data()),
                      TCL_ERROR);
            EXPECT_EQ(Result(), c.message);
            EXPECT_EQ(Bytes(&dst), before);
        }
    }
}

// An empty section has the shape (0) wherever its empty index is and whatever the tensor's order.
// A section of a 3 x 0 tensor therefore agrees with one of a vector, and the calls return TCL_OK
// instead of reporting different orders.
TEST(ShapeAgreement, EmptySectionsMatchAndChangeNothing) {
    struct Case {
        Side dst, src;
    } const cases[] = {
        {{ELEM_DOUBLE, {3, 0}, {0, 0}, {2, -1}}, {ELEM_INT, {0}, {0}, {-1}}},
        // empty cross-sections of tensors that hold elements: the walk must not touch lo
        {{ELEM_DOUBLE, {3, 4}, {0, 2}, {2, 1}}, {ELEM_INT, {2, 2}, {1, 1}, {0, 1}}},
        {{ELEM_BYTE, {3, 4}, {1, 1}, {0, 3}}, {ELEM_BYTE, {5}, {0}, {-1}}},
    };
    const int ops[] = {'c', '+', '-', '*', '/'};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dst.extents) + " <- " + testing::PrintToString(c.src.extents));
        TestTensor src(c.src.type, c.src.extents, Cycle({1, 2, 3}, 30));
        TestTensor dst(c.dst.type, c.dst.extents, Cycle({7, 8}, 30));
        const std::vector<unsigned char> before = Bytes(&dst);
        EXPECT_EQ(TensorCopySection(testInterp, &dst, c.dst.lo.data(), c.dst.hi.data(), &src, c.src.lo.data(),
                                    c.src.hi.data()),
                  TCL_OK);
        EXPECT_EQ(Bytes(&dst), before);
        for (int op : ops) {
            EXPECT_EQ(TensorOpTensor(testInterp, &dst, c.dst.lo.data(), c.dst.hi.data(), op, &src,
                                     c.src.lo.data(), c.src.hi.data()),
                      TCL_OK);
            EXPECT_EQ(Bytes(&dst), before);
        }
    }
}

// ---- TensorOpScalar -----------------------------------------------------------------------------

TEST(TensorOpScalar, DivisionByZeroChangesNothing) {
    // Both signs of zero have to count as zero. Otherwise the double elements would turn into
    // infinities, and the int elements into whatever an infinity converts to.
    for (double zero : {0.0, -0.0}) {
        TestTensor d(ELEM_DOUBLE, {2, 3}, {1, 2, 3, 4, 5, 6});
        TestTensor i(ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6});
        int lo[2] = {0, 0}, hi[2] = {1, 2};
        EXPECT_EQ(TensorOpScalar(testInterp, &d, lo, hi, '/', zero), TCL_OK);
        EXPECT_EQ(TensorOpScalar(testInterp, &i, lo, hi, '/', zero), TCL_OK);
        EXPECT_EQ(Values(&d), Iota(6));
        EXPECT_EQ(Values(&i), Iota(6));
    }
}

TEST(TensorOpScalar, NaNDivisorDivides) {
    TestTensor d(ELEM_DOUBLE, {3}, {1, 2, 3});
    TestTensor i(ELEM_INT, {3}, {1, 2, 3});
    TestTensor b(ELEM_BYTE, {3}, {1, 2, 3});
    // The section leaves out element 0, which has to keep its 1 in all three tensors.
    int lo[1] = {1}, hi[1] = {2};
    ASSERT_EQ(TensorOpScalar(testInterp, &d, lo, hi, '/', kNaN), TCL_OK);
    ASSERT_EQ(TensorOpScalar(testInterp, &i, lo, hi, '/', kNaN), TCL_OK);
    ASSERT_EQ(TensorOpScalar(testInterp, &b, lo, hi, '/', kNaN), TCL_OK);
    const std::vector<double> dv = Values(&d);
    EXPECT_EQ(dv[0], 1);
    // NaN is unequal to itself, so these two elements are tested with isnan and not by comparing
    // vectors.
    EXPECT_TRUE(std::isnan(dv[1]) && std::isnan(dv[2]));
    // A NaN stored into an int is expected as -2147483648. The byte result below, 0, equals the
    // low eight bits of that same value.
    EXPECT_EQ(Values(&i), (std::vector<double>{1, -2147483648.0, -2147483648.0}));
    EXPECT_EQ(Values(&b), (std::vector<double>{1, 0, 0}));
}

TEST(TensorOpScalar, OtherCodesLeaveElements) {
    // The near misses matter most: 'C' differs from 'c' in case alone, and 256 + '+' has the low
    // byte of '+', so it would act as an addition if the code were narrowed to a char before being
    // compared.
    const int codes[] = {'x', '=', '<', 'l', '!', 'C', 0, -1, 256 + '+'};
    for (int op : codes) {
        SCOPED_TRACE(op);
        TestTensor t(ELEM_SHORT, {2, 3}, {1, 2, 3, 4, 5, 6});
        int lo[2] = {0, 0}, hi[2] = {1, 2};
        EXPECT_EQ(TensorOpScalar(testInterp, &t, lo, hi, op, 2.0), TCL_OK);
        EXPECT_EQ(Values(&t), Iota(6));
    }
}

TEST(TensorOpScalar, NullTensorAndEmptySection) {
    int lo[2] = {0, 0}, hi[2] = {1, 1};
    // A null tensor is a successful no-op, also with a zero divisor, and the third call shows that
    // this path gets by without an interpreter.
    EXPECT_EQ(TensorOpScalar(testInterp, nullptr, lo, hi, '+', 1.0), TCL_OK);
    EXPECT_EQ(TensorOpScalar(testInterp, nullptr, lo, hi, '/', 0.0), TCL_OK);
    EXPECT_EQ(TensorOpScalar(nullptr, nullptr, lo, hi, 'c', 1.0), TCL_OK);

    TestTensor t(ELEM_INT, {3, 4}, Iota(12));
    // The first index covers three positions and the second, 2 .. 1, covers none. The section is
    // empty although the tensor holds twelve elements, and assigning 99 would show if the lo
    // element were touched.
    int eLo[2] = {0, 2}, eHi[2] = {2, 1};
    EXPECT_EQ(TensorOpScalar(testInterp, &t, eLo, eHi, 'c', 99.0), TCL_OK);
    EXPECT_EQ(TensorOpScalar(testInterp, &t, eLo, eHi, '+', 99.0), TCL_OK);
    EXPECT_EQ(Values(&t), Iota(12));

    // Here the tensor itself has no elements, so the return code is all there is to check.
    TestTensor none(ELEM_INT, {3, 0});
    int nLo[2] = {0, 0}, nHi[2] = {2, -1};
    EXPECT_EQ(TensorOpScalar(testInterp, &none, nLo, nHi, '+', 1.0), TCL_OK);
}

TEST(TensorOpScalar, AssignStoresTheConvertedScalar) {
    struct Case {
        // The stored column is what reads back as double after conversion to the type: 300.5 drops
        // to 300 and then 300 - 256 = 44 in a byte, 70000 - 65536 = 4464 in a short, and 2.7
        // becomes the nearest float, 0x1.59999ap+1.
        int type;
        double value, stored;
    } const cases[] = {
        {ELEM_DOUBLE, -1, -1}, {ELEM_FLOAT, -1, -1}, {ELEM_INT, -1, -1},
        {ELEM_BYTE, -1, 255}, {ELEM_SHORT, -1, 65535}, {ELEM_UNSIGNED, -1, 4294967295.0},
        {ELEM_DOUBLE, 2.7, 2.7}, {ELEM_FLOAT, 2.7, 0x1.59999ap+1}, {ELEM_INT, 2.7, 2},
        {ELEM_BYTE, 300.5, 44}, {ELEM_SHORT, 70000, 4464}, {ELEM_UNSIGNED, 3e9, 3e9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " = " << c.value);
        TestTensor t(c.type, {3, 2}, {1, 2, 3, 4, 5, 6});
        // Column 1 of a 3 x 2 tensor is offsets 1, 3 and 5, so written and untouched elements
        // alternate and a wrong step would hit a neighbour.
        int lo[2] = {0, 1}, hi[2] = {2, 1};
        ASSERT_EQ(TensorOpScalar(testInterp, &t, lo, hi, 'c', c.value), TCL_OK);
        EXPECT_EQ(Values(&t), (std::vector<double>{1, c.stored, 3, c.stored, 5, c.stored}));
    }
}

TEST(TensorOpScalar, ResultsStoredWithTypeConversion) {
    struct Case {
        // The result is computed first and converted after. For a byte, 250 + 10 = 260 is stored
        // as 4 and 3 - 5 = -2 as 254; for an int, -7 / 2 = -3.5 drops to -3; for a short, 300 *
        // 300 = 90000 is stored as 90000 - 65536 = 24464; for a float, 6e38 is beyond the range
        // and becomes infinity.
        int type;
        double element;
        int op;
        double value, stored;
    } const cases[] = {
        {ELEM_BYTE, 250, '+', 10, 4},
        {ELEM_BYTE, 3, '-', 5, 254},
        {ELEM_INT, 2147483647, '+', 1, -2147483648.0},
        {ELEM_INT, -7, '/', 2, -3},
        {ELEM_UNSIGNED, 0, '-', 1, 4294967295.0},
        {ELEM_UNSIGNED, 3e9, '/', 2, 1.5e9},  // read unsigned
        {ELEM_SHORT, 40000, '/', 2, 20000},   // read unsigned
        {ELEM_SHORT, 300, '*', 300, 24464},
        {ELEM_FLOAT, 1, '/', 3, 0x1.555556p-2},
        {ELEM_FLOAT, 3e38, '*', 2, std::numeric_limits<double>::infinity()},
        {ELEM_DOUBLE, 1, '/', 3, 1.0 / 3.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << c.element << " "
                                        << static_cast<char>(c.op) << " " << c.value);
        TestTensor t(c.type, {}, {c.element});
        int none[1] = {0};
        ASSERT_EQ(TensorOpScalar(testInterp, &t, none, none, c.op, c.value), TCL_OK);
        EXPECT_EQ(Values(&t), (std::vector<double>{c.stored}));
    }
}

// ---- TensorOpTensor -----------------------------------------------------------------------------

TEST(TensorOpTensor, DestinationComesFirst) {
    // Neither operator commutes, so swapped operands would show. The division works on the results
    // of the subtraction: 9 / 1, 18 / 2 and 26 / 4 = 6.5, which the int destination stores as 6.
    TestTensor dst(ELEM_INT, {3}, {10, 20, 30});
    TestTensor src(ELEM_DOUBLE, {3}, {1, 2, 4});
    int lo[1] = {0}, hi[1] = {2};
    ASSERT_EQ(TensorOpTensor(testInterp, &dst, lo, hi, '-', &src, lo, hi), TCL_OK);
    EXPECT_EQ(Values(&dst), (std::vector<double>{9, 18, 26}));
    ASSERT_EQ(TensorOpTensor(testInterp, &dst, lo, hi, '/', &src, lo, hi), TCL_OK);
    EXPECT_EQ(Values(&dst), (std::vector<double>{9, 9, 6}));
}

TEST(TensorOpTensor, ZeroSourceElementsKeepTheDestination) {
    TestTensor dst(ELEM_DOUBLE, {5}, {10, 20, 30, 40, 50});
    TestTensor src(ELEM_DOUBLE, {5}, {2, 0, -0.0, 4, kNaN});
    int lo[1] = {0}, hi[1] = {4};
    ASSERT_EQ(TensorOpTensor(testInterp, &dst, lo, hi, '/', &src, lo, hi), TCL_OK);
    const std::vector<double> v = Values(&dst);
    // The first four elements are compared apart from the last, since a vector holding a NaN does
    // not equal another one.
    EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 4), (std::vector<double>{5, 20, 30, 10}));
    EXPECT_TRUE(std::isnan(v[4]));  // a NaN is no zero

    // The zero test is made per element on the source value: 100 and 9 stay, 200 / 3 = 66.67 is
    // stored as 66, and 7 / -2 = -3.5 drops to -3, which a byte holds as 253.
    TestTensor bytes(ELEM_BYTE, {2, 2}, {100, 200, 7, 9});
    TestTensor ints(ELEM_INT, {2, 2}, {0, 3, -2, 0});
    int lo2[2] = {0, 0}, hi2[2] = {1, 1};
    ASSERT_EQ(TensorOpTensor(testInterp, &bytes, lo2, hi2, '/', &ints, lo2, hi2), TCL_OK);
    EXPECT_EQ(Values(&bytes), (std::vector<double>{100, 66, 253, 9}));
}

TEST(TensorOpTensor, OtherCodesLeaveElements) {
    // The shapes agree here, so an unknown code gives TCL_OK and no change; with shapes that
    // disagree it gives an error. The source is all nines, so applying any of the known operators
    // would alter the destination.
    const int codes[] = {'x', '=', '>', 'g', 0, 'C', -'+'};
    for (int op : codes) {
        SCOPED_TRACE(op);
        TestTensor dst(ELEM_FLOAT, {2, 2}, {1, 2, 3, 4});
        TestTensor src(ELEM_INT, {2, 2}, {9, 9, 9, 9});
        int lo[2] = {0, 0}, hi[2] = {1, 1};
        EXPECT_EQ(TensorOpTensor(testInterp, &dst, lo, hi, op, &src, lo, hi), TCL_OK);
        EXPECT_EQ(Values(&dst), Iota(4));
    }
}

// ---- Overlapping cross-sections within one tensor -----------------------------------------------

TEST(Overlap, StridedWalkReadsWhatItWrote) {
    // Column 0 of a 4 x 4 matrix into row 1: the pair (1,1) <- (1,0) reads the value just written.
    TestTensor t(ELEM_DOUBLE, {4, 4}, Iota(16));
    // The source offsets are 0, 4, 8, 12 and the destination offsets 4, 5, 6, 7. Step 0 writes 1
    // to offset 4, and step 1 reads offset 4 and so copies that 1, not the 5 that was there.
    // Gathering the source in a buffer first would store 5 and break the element-by-element rule.
    int sLo[2] = {0, 0}, sHi[2] = {3, 0}, dLo[2] = {1, 0}, dHi[2] = {1, 3};
    ASSERT_EQ(TensorCopySection(testInterp, &t, dLo, dHi, &t, sLo, sHi), TCL_OK);
    std::vector<double> expected = Iota(16);
    expected[4] = 1;
    expected[5] = 1;
    expected[6] = 9;
    expected[7] = 13;
    EXPECT_EQ(Values(&t), expected);
}

// ---- Per element type -----------------------------------------------------------------------------

template <class T> class SectionKernels : public testing::Test {
protected:
    // Typed tests reach these constants as TestFixture::type and TestFixture::floating, because
    // the fixture is a dependent base there.
    static constexpr int type = nalvex::ElemTraits<T>::kCode;
    static constexpr bool floating = std::is_floating_point_v<T>;
};

TYPED_TEST_SUITE(SectionKernels, ElemCppTypes, ElemTypeNames);

// Two result lists serve all the element types. The integer results stay within 0 .. 255, so a
// byte holds them too, and the floating ones, such as 12.5 and 9.75, are exact in float as well as
// in double.
struct ScalarCase {
    int op;
    double value;
    std::vector<double> floating, integer;  // the section's new values for each kind of type
};

TYPED_TEST(SectionKernels, ScalarOperatorsOnColumnAndRows) {
    constexpr int type = TestFixture::type;
    const std::vector<double> start = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    // Column 1 of the 3 x 4 matrix: elements 1, 5, 9 (20, 60, 100).
    const ScalarCase column[] = {
        {'+', 3, {23, 63, 103}, {23, 63, 103}},
        {'-', 3, {17, 57, 97}, {17, 57, 97}},
        {'*', 2, {40, 120, 200}, {40, 120, 200}},
        {'/', 8, {2.5, 7.5, 12.5}, {2, 7, 12}},
        {'c', 9.75, {9.75, 9.75, 9.75}, {9, 9, 9}},
    };
    for (const ScalarCase &c : column) {
        SCOPED_TRACE(testing::Message() << "column " << static_cast<char>(c.op) << " " << c.value);
        TestTensor t(type, {3, 4}, start);
        // Consecutive elements of this section lie four apart, which makes it the strided
        // counterpart of the contiguous rows tested further down.
        int lo[2] = {0, 1}, hi[2] = {2, 1};
        ASSERT_EQ(TensorOpScalar(testInterp, &t, lo, hi, c.op, c.value), TCL_OK);
        const std::vector<double> &section = TestFixture::floating ? c.floating : c.integer;
        std::vector<double> expected = start;
        expected[1] = section[0];
        expected[5] = section[1];
        expected[9] = section[2];
        EXPECT_EQ(Values(&t), expected);
    }
    // Rows 1 and 2: one contiguous run of eight elements (50 .. 120).
    const ScalarCase rows[] = {
        {'+', 3, {53, 63, 73, 83, 93, 103, 113, 123}, {53, 63, 73, 83, 93, 103, 113, 123}},
        {'/', 8, {6.25, 7.5, 8.75, 10, 11.25, 12.5, 13.75, 15}, {6, 7, 8, 10, 11, 12, 13, 15}},
        {'*', 0.5, {25, 30, 35, 40, 45, 50, 55, 60}, {25, 30, 35, 40, 45, 50, 55, 60}},
    };
    for (const ScalarCase &c : rows) {
        SCOPED_TRACE(testing::Message() << "rows " << static_cast<char>(c.op) << " " << c.value);
        TestTensor t(type, {3, 4}, start);
        int lo[2] = {1, 0}, hi[2] = {2, 3};
        ASSERT_EQ(TensorOpScalar(testInterp, &t, lo, hi, c.op, c.value), TCL_OK);
        // Row 0 lies outside the section and keeps its values; the eight results for rows 1 and 2
        // follow it directly in row-major order.
        std::vector<double> expected = {10, 20, 30, 40};
        const std::vector<double> &section = TestFixture::floating ? c.floating : c.integer;
        expected.insert(expected.end(), section.begin(), section.end());
        EXPECT_EQ(Values(&t), expected);
    }
}

TYPED_TEST(SectionKernels, ScalarOperatorsMatchElementWalk) {
    constexpr int type = TestFixture::type;
    // Many of these values do not fit the narrower types, among them the negative ones, 70000 and
    // 3e9, so the starting elements already differ by type. The expected result comes from the
    // reference walk and not from a table.
    const std::vector<double> pool = {-300.7, 2.9, -1, 0, 255.9, 70000, 3e9, -0.5, 7, 1e6, 0.1, 65535};
    // The sections are, in order, a whole tensor, two separate runs of four, a column with step 4,
    // a 2 x 2 x 2 box, a single element, and four full rows that form one run of 36 elements.
    struct Section {
        std::vector<int> extents, lo, hi;
    } const sections[] = {
        {{2, 3, 4}, {0, 0, 0}, {1, 2, 3}},
        {{2, 3, 4}, {0, 1, 0}, {1, 1, 3}},
        {{2, 3, 4}, {1, 0, 2}, {1, 2, 2}},
        {{2, 3, 4}, {0, 1, 1}, {1, 2, 2}},
        {{2, 3, 4}, {1, 2, 3}, {1, 2, 3}},
        {{5, 9}, {1, 0}, {4, 8}},
    };
    const int ops[] = {'c', '+', '-', '*', '/'};
    const double values[] = {2.5, -3, 1e10, 0.5, -0.75};
    for (const Section &s : sections) {
        for (int op : ops) {
            for (double x : values) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(s.lo) << ".."
                                                << testing::PrintToString(s.hi) << " "
                                                << static_cast<char>(op) << " " << x);
                TestTensor t(type, s.extents, Cycle(pool, 45));
                // The clone has to be taken before either operation, so that both start from
                // identical bytes.
                CloneTensor expected(&t);
                ReferenceOpScalar(&expected, s.lo.data(), s.hi.data(), op, x);
                ASSERT_EQ(TensorOpScalar(testInterp, &t, s.lo.data(), s.hi.data(), op, x), TCL_OK);
                // Comparing bytes covers the elements outside the section, tells -0.0 from 0.0,
                // and lets equal NaN patterns match, which a comparison of values would not.
                EXPECT_EQ(Bytes(&t), Bytes(&expected));
            }
        }
    }
}

// Copies (or combines) positions [from, from + n) of a vector into [to, to + n) of the same vector,
// once with each function that assigns.
enum class Via { Copy, OpAssign };

// The bounds are inclusive, hence the - 1. The operator code is ignored for Via::Copy. A failed
// ASSERT leaves this helper alone, and the calling test goes on to its own checks.
void ShiftWithin(TensorRec *v, int from, int to, int n, int op, Via via) {
    int sLo[1] = {from}, sHi[1] = {from + n - 1}, dLo[1] = {to}, dHi[1] = {to + n - 1};
    if (via == Via::Copy)
        ASSERT_EQ(TensorCopySection(testInterp, v, dLo, dHi, v, sLo, sHi), TCL_OK);
    else
        ASSERT_EQ(TensorOpTensor(testInterp, v, dLo, dHi, op, v, sLo, sHi), TCL_OK);
}

TYPED_TEST(SectionKernels, OverlappingCopyReadsNewValues) {
    constexpr int type = TestFixture::type;
    // The values 1 .. 37 fit every element type, so one expected list serves them all.
    const int n = 37;
    for (Via via : {Via::Copy, Via::OpAssign}) {
        for (int shift : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << (via == Via::Copy ? "copy" : "op c") << " shift " << shift);
            // Forward: each written element is read again `shift` steps later, so the first
            // `shift` values repeat along the vector.
            TestTensor fwd(type, {n}, Iota(n));
            ShiftWithin(&fwd, 0, shift, n - shift, 'c', via);
            std::vector<double> expected;
            // With shift 3 the vector becomes 1, 2, 3, 1, 2, 3 and so on: position 3 receives the
            // 1 from position 0, and position 6 then reads that copied 1.
            for (int i = 0; i < n; ++i) expected.push_back(i % shift + 1);
            EXPECT_EQ(Values(&fwd), expected);
            // Backward: every source element is read before it is overwritten.
            TestTensor back(type, {n}, Iota(n));
            ShiftWithin(&back, shift, 0, n - shift, 'c', via);
            expected.clear();
            // The last `shift` elements are not written and keep i + 1. With shift 3, position 0
            // gets 4, position 33 gets 37, and positions 34 .. 36 still hold 35 .. 37.
            for (int i = 0; i < n; ++i) expected.push_back(i < n - shift ? i + shift + 1 : i + 1);
            EXPECT_EQ(Values(&back), expected);
        }
    }
}

TYPED_TEST(SectionKernels, OverlappingSumsReadNewValues) {
    constexpr int type = TestFixture::type;
    // The largest running sum is 20 * 21 / 2 = 210, which a byte still holds. Anything above n =
    // 22 would pass 255 and need a separate expectation for bytes.
    const int n = 20;
    // v[i] = i + 1; v[1..] += v[..n-2] element by element gives the running sums (i+1)(i+2)/2.
    TestTensor fwd(type, {n}, Iota(n));
    // The walk adds the sum just written: v[1] = 2 + 1 = 3, then v[2] = 3 + 3 = 6. Reading the old
    // values instead would give 5 for v[2].
    ShiftWithin(&fwd, 0, 1, n - 1, '+', Via::OpAssign);
    std::vector<double> expected;
    for (int i = 0; i < n; ++i) expected.push_back((i + 1) * (i + 2) / 2);
    EXPECT_EQ(Values(&fwd), expected);
    // v[..n-2] += v[1..]: each source element is still the old one, v[i] + v[i+1] = 2i + 3.
    TestTensor back(type, {n}, Iota(n));
    ShiftWithin(&back, 1, 0, n - 1, '+', Via::OpAssign);
    expected.clear();
    // The last element is only a source here, so it keeps its value n.
    for (int i = 0; i < n; ++i) expected.push_back(i < n - 1 ? 2 * i + 3 : n);
    EXPECT_EQ(Values(&back), expected);
}

TYPED_TEST(SectionKernels, OverlappingBlocksOfAMatrix) {
    constexpr int type = TestFixture::type;
    const std::vector<double> start = Iota(20);  // 4 x 5, row r holds 5r+1 .. 5r+5
    {
        SCOPED_TRACE("rows 0..2 into rows 1..3");
        TestTensor t(type, {4, 5}, start);
        int sLo[2] = {0, 0}, sHi[2] = {2, 4}, dLo[2] = {1, 0}, dHi[2] = {3, 4};
        ASSERT_EQ(TensorCopySection(testInterp, &t, dLo, dHi, &t, sLo, sHi), TCL_OK);
        // By the time source row 1 is read it already holds row 0, and the same goes for row 2, so
        // row 0 ends up in all four rows.
        EXPECT_EQ(Values(&t), Cycle({1, 2, 3, 4, 5}, 20));
    }
    {
        SCOPED_TRACE("columns 0..3 into columns 1..4");
        TestTensor t(type, {4, 5}, start);
        int sLo[2] = {0, 0}, sHi[2] = {3, 3}, dLo[2] = {0, 1}, dHi[2] = {3, 4};
        ASSERT_EQ(TensorOpTensor(testInterp, &t, dLo, dHi, 'c', &t, sLo, sHi), TCL_OK);
        std::vector<double> expected;
        // Within a row each column is read just after being overwritten, so the row's first value,
        // 5r + 1, spreads across all five columns. Column 0 is not written, so the next row starts
        // from its own value.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 5; ++c) expected.push_back(5 * r + 1);
        EXPECT_EQ(Values(&t), expected);
    }
    {
        SCOPED_TRACE("columns 1..4 minus columns 0..3");
        TestTensor t(type, {4, 5}, start);
        int sLo[2] = {0, 0}, sHi[2] = {3, 3}, dLo[2] = {0, 1}, dHi[2] = {3, 4};
        ASSERT_EQ(TensorOpTensor(testInterp, &t, dLo, dHi, '-', &t, sLo, sHi), TCL_OK);
        // Row r: a, b-a, c-(b-a), d-(c-b+a), e-(d-c+b-a) with a = 5r+1, b = a+1, ...: a, 1, a+1, 2, a+2.
        std::vector<double> expected;
        // Row 0 goes from 1, 2, 3, 4, 5 to 1, 1, 2, 2, 3. All the results are positive, so the
        // unsigned types expect the same numbers as the others.
        for (int r = 0; r < 4; ++r) {
            const double a = 5 * r + 1;
            for (double x : {a, 1.0, a + 1, 2.0, a + 2}) expected.push_back(x);
        }
        EXPECT_EQ(Values(&t), expected);
    }
}

TYPED_TEST(SectionKernels, DivisionKeepsElementsWhereSourceIsZero) {
    constexpr int type = TestFixture::type;
    TestTensor dst(type, {2, 4}, {10, 20, 30, 40, 50, 60, 70, 80});
    // The divisors are column 0: 2, 0, 5, 0. The nines in column 1 would show up in the result if
    // the source were walked without its step of two.
    TestTensor src(type, {4, 2}, {2, 9, 0, 9, 5, 9, 0, 9});
    int dLo[2] = {1, 0}, dHi[2] = {1, 3}, sLo[2] = {0, 0}, sHi[2] = {3, 0};
    ASSERT_EQ(TensorOpTensor(testInterp, &dst, dLo, dHi, '/', &src, sLo, sHi), TCL_OK);
    // Row 1 becomes 50 / 2 = 25, 60 kept, 70 / 5 = 14 and 80 kept. The quotients are whole, so
    // integer and floating types agree.
    EXPECT_EQ(Values(&dst), (std::vector<double>{10, 20, 30, 40, 25, 60, 14, 80}));
}

// ---- All source and destination type pairs ----------------------------------------------------

struct Geometry {
    // The two sections of an entry must have the same shape, since the test expects TCL_OK for all
    // of them. The tensors around them may differ in extents and order.
    const char *name;
    std::vector<int> dstExtents, dstLo, dstHi, srcExtents, srcLo, srcHi;
};

// The entries pair strided and contiguous walks in both roles. In "whole rows into part rows" both
// sections are 3 x 6, but the source is one run of 18 elements and the destination has a gap after
// every six.
const Geometry kGeometries[] = {
    {"row into column", {4, 4}, {0, 2}, {3, 2}, {3, 4}, {1, 0}, {1, 3}},
    {"column into row", {3, 5}, {2, 0}, {2, 4}, {5, 4}, {0, 1}, {4, 1}},
    {"3-index sections", {4, 2, 5}, {1, 0, 1}, {1, 1, 4}, {2, 3, 4}, {0, 1, 0}, {1, 1, 3}},
    {"3-index blocks", {3, 3, 4}, {0, 1, 1}, {2, 2, 2}, {4, 3, 2}, {1, 0, 0}, {3, 1, 1}},
    {"whole, contiguous", {4, 9}, {0, 0}, {3, 8}, {4, 9}, {0, 0}, {3, 8}},
    {"whole rows into part rows", {5, 7}, {2, 1}, {4, 6}, {4, 6}, {1, 0}, {3, 5}},
    {"part rows into whole rows", {4, 6}, {1, 0}, {3, 5}, {5, 7}, {2, 1}, {4, 6}},
    {"single element into order 0", {}, {}, {}, {2, 3, 4}, {1, 2, 3}, {1, 2, 3}},
};

// Values beyond a type's range test the conversions: -2147483649 is one below the smallest int,
// and 1e39 becomes infinity in a float. Both zeros test the division rule, and fractions such as
// 0.1 and -0.5 become further zero divisors once an integer source has dropped them.
const std::vector<double> kSourcePool = {-300.7, 2.9,  -1,  0,    255.9, 70000, 3e9,  -0.5,  7,
                                         1e6,    0.1,  -2147483649.0, 4294967295.0, 2.5, -0.0,
                                         1e-3,   65535, -7.25, 1e39, 12};
// This pool has 16 values and the source pool 20, so walking both in parallel pairs each value
// with several partners; the pairs repeat only after 80 steps.
const std::vector<double> kDestPool = {5,      -7.5, 100, 65535, 1e10, 0,    -1,  3.75,
                                       250,    -40000, 1e20, 0.3, 2,   -2.5, 17,  4294967295.0};

class TypePairs : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TypePairs, CopyAndArithmeticMatchElementWalk) {
    // The tuple gives the destination type first and the source type second.
    const int dstType = std::get<0>(GetParam()), srcType = std::get<1>(GetParam());
    // The '%' is no operator code: the reference walk leaves the destination alone for it, and
    // TensorOpTensor has to do the same and still return TCL_OK.
    const int ops[] = {'c', '+', '-', '*', '/', '%'};
    for (const Geometry &g : kGeometries) {
        const int *dstLo = g.dstLo.data(), *dstHi = g.dstHi.data();
        const int *srcLo = g.srcLo.data(), *srcHi = g.srcHi.data();
        for (int op : ops) {
            SCOPED_TRACE(testing::Message() << g.name << ", op " << static_cast<char>(op));
            // Both tensors are built anew for each operator, so no result feeds into the next one.
            // The 100 values are more than enough for the largest tensor in the table, which has
            // 40 elements.
            TestTensor src(srcType, g.srcExtents, Cycle(kSourcePool, 100));
            TestTensor dst(dstType, g.dstExtents, Cycle(kDestPool, 100));
            CloneTensor expected(&dst);
            ReferenceOpTensor(&expected, dstLo, dstHi, op, &src, srcLo, srcHi);
            ASSERT_EQ(TensorOpTensor(testInterp, &dst, dstLo, dstHi, op, &src, srcLo, srcHi), TCL_OK)
                << Result();
            EXPECT_EQ(Bytes(&dst), Bytes(&expected));
        }
        SCOPED_TRACE(testing::Message() << g.name << ", copy");
        TestTensor src(srcType, g.srcExtents, Cycle(kSourcePool, 100));
        TestTensor dst(dstType, g.dstExtents, Cycle(kDestPool, 100));
        CloneTensor expected(&dst);
        // A section copy is held to the same reference as the 'c' operator, so the two functions
        // must leave identical bytes for each geometry and type pair.
        ReferenceOpTensor(&expected, dstLo, dstHi, 'c', &src, srcLo, srcHi);
        ASSERT_EQ(TensorCopySection(testInterp, &dst, dstLo, dstHi, &src, srcLo, srcHi), TCL_OK)
            << Result();
        EXPECT_EQ(Bytes(&dst), Bytes(&expected));
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, TypePairs, unit::AllTypePairs(), unit::TypePairName{"_from_"});

}  // namespace
