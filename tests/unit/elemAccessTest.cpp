// Element layer: the exact conversion of every element type, value objects, allocation and its
// limits, the element count, element addresses, the index check and the odometer.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

using unit::Result;
using unit::TestTensor;
using unit::TypeName;

namespace {

// Pins down the element functions on small buffers and records whose correct bytes, counts and
// offsets are known beforehand. Conversions are checked as a store followed by a read, as a store
// inspected through a native variable, and as a read of a native variable, so that two matching
// mistakes cannot hide each other. The allocation tests follow a TensorRec from its extents
// through Nalvex_AllocData to Nalvex_FreeData, including what a refused call leaves behind. For
// the odometer, Walk drives Nalvex_NextIndex as a loop would and records the vectors visited and
// the final state.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double StoreAndRead(int type, double value) {
    unsigned char elem[8];
    // The filler is there so that a store covering too few bytes leaves 0xA5 in what is read back.
    // Eight bytes hold the widest element.
    std::memset(elem, 0xA5, sizeof elem);
    Nalvex_SetElemValue(elem, type, value);
    return Nalvex_GetElemValue(elem, type);
}

TEST(ElemSize, SizesByTypeCode) {
    EXPECT_EQ(Nalvex_ElemSize(ELEM_DOUBLE), 8);
    EXPECT_EQ(Nalvex_ElemSize(ELEM_FLOAT), 4);
    EXPECT_EQ(Nalvex_ElemSize(ELEM_INT), 4);
    EXPECT_EQ(Nalvex_ElemSize(ELEM_BYTE), 1);
    EXPECT_EQ(Nalvex_ElemSize(ELEM_SHORT), 2);
    EXPECT_EQ(Nalvex_ElemSize(ELEM_UNSIGNED), 4);
}

// One stored value and what it must become. A double can hold each value of all six element types
// exactly, so stored is compared with plain equality.
struct StoreCase {
    int type;
    double value;
    double stored;  // as read back through Nalvex_GetElemValue
};

TEST(SetElemValue, ConvertsByTypeRules) {
    // Byte, short and unsigned truncate to a wider signed integer and then keep the low bits. Byte
    // 300 gives 300 - 256 = 44, short 70000 gives 70000 - 65536 = 4464, and unsigned 1e10 gives
    // 10000000000 - 2 * 4294967296 = 1410065408. The range limit is that of the wider integer:
    // byte 33000 has low bits 232 but lies above 32767, so 0 is stored. Int has no wider step; out
    // of range it stores its minimum.
    const StoreCase cases[] = {
        {ELEM_DOUBLE, 1e300, 1e300},
        {ELEM_DOUBLE, -2.5, -2.5},
        {ELEM_DOUBLE, kInf, kInf},
        // float: nearest, ties to even; from halfway between FLT_MAX and 2^128 on, infinity
        {ELEM_FLOAT, 0.1, 0x1.99999ap-4},
        {ELEM_FLOAT, 0x1.000001p0, 1.0},
        {ELEM_FLOAT, 0x1.000003p0, 0x1.000004p0},
        {ELEM_FLOAT, 0x1.fffffep127, 0x1.fffffep127},
        {ELEM_FLOAT, 0x1.fffffefffffffp127, 0x1.fffffep127},
        {ELEM_FLOAT, 0x1.ffffffp127, kInf},
        {ELEM_FLOAT, -0x1.ffffffp127, -kInf},
        {ELEM_FLOAT, -0x1.fffffefffffffp127, -0x1.fffffep127},
        {ELEM_FLOAT, 1e39, kInf},
        {ELEM_FLOAT, -1e39, -kInf},
        {ELEM_FLOAT, std::numeric_limits<double>::max(), kInf},
        {ELEM_FLOAT, kInf, kInf},
        {ELEM_FLOAT, 0x1p-150, 0.0},
        {ELEM_FLOAT, 0x1.8p-150, 0x1p-149},
        // int: truncation toward zero; outside the 32-bit range -2147483648
        {ELEM_INT, 2.9, 2},
        {ELEM_INT, -2.9, -2},
        {ELEM_INT, 2147483647.9, 2147483647},
        {ELEM_INT, -2147483648.9, -2147483648.0},
        {ELEM_INT, 2147483648.0, -2147483648.0},
        {ELEM_INT, -2147483649.0, -2147483648.0},
        {ELEM_INT, 3e9, -2147483648.0},
        {ELEM_INT, -3e9, -2147483648.0},
        {ELEM_INT, kInf, -2147483648.0},
        {ELEM_INT, -kInf, -2147483648.0},
        // byte: truncated to 16 bits signed, low 8 bits kept; outside that range 0
        {ELEM_BYTE, 255.9, 255},
        {ELEM_BYTE, -0.7, 0},
        {ELEM_BYTE, -1, 255},
        {ELEM_BYTE, -1.5, 255},
        {ELEM_BYTE, 256, 0},
        {ELEM_BYTE, 300, 44},
        {ELEM_BYTE, 1e6, 0},
        {ELEM_BYTE, 32767.9, 255},
        {ELEM_BYTE, -32767.5, 1},
        {ELEM_BYTE, -32768.9, 0},
        {ELEM_BYTE, 32769, 0},
        {ELEM_BYTE, 33000, 0},
        {ELEM_BYTE, -40000, 0},
        {ELEM_BYTE, kInf, 0},
        // short: truncated to 32 bits signed, low 16 bits kept (read unsigned); outside that range 0
        {ELEM_SHORT, 65535, 65535},
        {ELEM_SHORT, -1, 65535},
        {ELEM_SHORT, 70000, 4464},
        {ELEM_SHORT, 65536, 0},
        {ELEM_SHORT, -65535.9, 1},
        {ELEM_SHORT, 2147483647.5, 65535},
        {ELEM_SHORT, -2147483647, 1},
        {ELEM_SHORT, -2147483648.5, 0},
        {ELEM_SHORT, 2147483649.0, 0},
        {ELEM_SHORT, -2147483649.0, 0},
        {ELEM_SHORT, 3e9, 0},
        {ELEM_SHORT, -kInf, 0},
        // unsigned: truncated to 64 bits signed, low 32 bits kept; outside that range 0
        {ELEM_UNSIGNED, -1, 4294967295.0},
        {ELEM_UNSIGNED, -0.7, 0},
        {ELEM_UNSIGNED, 3e9, 3000000000.0},
        {ELEM_UNSIGNED, 4294967295.0, 4294967295.0},
        {ELEM_UNSIGNED, 4294967296.0, 0},
        {ELEM_UNSIGNED, 4294967297.7, 1},
        {ELEM_UNSIGNED, 1e10, 1410065408.0},
        {ELEM_UNSIGNED, 9223372036854774784.0, 4294966272.0},
        {ELEM_UNSIGNED, -9223372036854773760.0, 2048},
        {ELEM_UNSIGNED, 9223372036854775808.0, 0},
        {ELEM_UNSIGNED, 1e19, 0},
        {ELEM_UNSIGNED, -1e19, 0},
        {ELEM_UNSIGNED, kInf, 0},
    };
    for (const StoreCase &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " stores " << std::hexfloat << c.value);
        EXPECT_EQ(StoreAndRead(c.type, c.value), c.stored);
    }
}

TEST(SetElemValue, NaNIntoEachType) {
    // NaN compares unequal to itself, so the two floating types need isnan. The integer types give
    // NaN the same result as a value out of range: the minimum for int, 0 for the others.
    EXPECT_TRUE(std::isnan(StoreAndRead(ELEM_DOUBLE, kNaN)));
    EXPECT_TRUE(std::isnan(StoreAndRead(ELEM_FLOAT, kNaN)));
    EXPECT_EQ(StoreAndRead(ELEM_INT, kNaN), -2147483648.0);
    EXPECT_EQ(StoreAndRead(ELEM_BYTE, kNaN), 0);
    EXPECT_EQ(StoreAndRead(ELEM_SHORT, kNaN), 0);
    EXPECT_EQ(StoreAndRead(ELEM_UNSIGNED, kNaN), 0);
}

TEST(SetElemValue, WritesOnlyTheElementsBytes) {
    // Each store covers exactly the element's size and leaves the bytes after it alone.
    const int types[] = {ELEM_DOUBLE, ELEM_FLOAT, ELEM_INT, ELEM_BYTE, ELEM_SHORT, ELEM_UNSIGNED};
    for (int type : types) {
        SCOPED_TRACE(TypeName(type));
        unsigned char buffer[16];
        std::memset(buffer, 0xA5, sizeof buffer);
        Nalvex_SetElemValue(buffer, type, 0.0);
        const int size = Nalvex_ElemSize(type);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i < size ? 0x00 : 0xA5) << "byte " << i;
    }
}

// Reads the stored element through a native variable, not through Nalvex_GetElemValue, so that an
// error shared by store and read would show. It also fixes the in-memory format as the machine's
// own integers and floats.
TEST(SetElemValue, StoresNativeRepresentation) {
    std::uint16_t s;
    Nalvex_SetElemValue(&s, ELEM_SHORT, -1);
    EXPECT_EQ(s, 0xFFFF);
    std::int32_t i;
    Nalvex_SetElemValue(&i, ELEM_INT, -5.5);
    EXPECT_EQ(i, -5);
    std::uint32_t u;
    Nalvex_SetElemValue(&u, ELEM_UNSIGNED, 3e9);
    EXPECT_EQ(u, 3000000000u);
    std::uint8_t b;
    Nalvex_SetElemValue(&b, ELEM_BYTE, 300);
    EXPECT_EQ(b, 44);
    float f;
    Nalvex_SetElemValue(&f, ELEM_FLOAT, 0.1);
    EXPECT_EQ(f, 0.1f);
    double d;
    Nalvex_SetElemValue(&d, ELEM_DOUBLE, 0.1);
    EXPECT_EQ(d, 0.1);
}

// The counterpart for reading: the bytes come from plain C++ variables. The short 0x8000 tells the
// two readings apart, being 32768 unsigned but -32768 signed; int alone among the integer types
// keeps its sign.
TEST(GetElemValue, ReadsShortAndUnsignedAsUnsigned) {
    const std::uint16_t s = 0x8000;
    EXPECT_EQ(Nalvex_GetElemValue(&s, ELEM_SHORT), 32768);
    const std::uint32_t u = 0xFFFFFFFFu;
    EXPECT_EQ(Nalvex_GetElemValue(&u, ELEM_UNSIGNED), 4294967295.0);
    const std::int32_t i = -1;
    EXPECT_EQ(Nalvex_GetElemValue(&i, ELEM_INT), -1);
    const std::uint8_t b = 0xFF;
    EXPECT_EQ(Nalvex_GetElemValue(&b, ELEM_BYTE), 255);
    const float f = 0.1f;
    EXPECT_EQ(Nalvex_GetElemValue(&f, ELEM_FLOAT), 0x1.99999ap-4);  // widened exactly
}

struct ObjCase {
    int type;
    double value;      // stored with Nalvex_SetElemValue
    const char *text;  // string of the value object
    bool isInteger;
    int intValue;      // when isInteger
};

TEST(GetElemObj, MakesDoublesAndIntegers) {
    // A float is widened to double before it is printed, so 0.1 shows the float's own error as
    // 0.10000000149011612. Unsigned elements come out as signed 32-bit integers: 2147483648
    // becomes 2147483648 - 4294967296 = -2147483648. That minimum is written as -2147483647 - 1
    // because the literal 2147483648 does not fit an int.
    const ObjCase cases[] = {
        {ELEM_DOUBLE, 2, "2.0", false, 0},
        {ELEM_DOUBLE, -0.25, "-0.25", false, 0},
        {ELEM_FLOAT, 0.5, "0.5", false, 0},
        {ELEM_FLOAT, 0.1, "0.10000000149011612", false, 0},
        {ELEM_INT, -7, "-7", true, -7},
        {ELEM_BYTE, 255, "255", true, 255},
        {ELEM_SHORT, -1, "65535", true, 65535},
        {ELEM_UNSIGNED, 2147483647.0, "2147483647", true, 2147483647},
        {ELEM_UNSIGNED, 2147483648.0, "-2147483648", true, -2147483647 - 1},
        {ELEM_UNSIGNED, 4294967295.0, "-1", true, -1},
    };
    for (const ObjCase &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << c.value);
        unsigned char elem[8] = {0};
        Nalvex_SetElemValue(elem, c.type, c.value);
        Tcl_Obj *obj = Nalvex_GetElemObj(elem, c.type);
        ASSERT_NE(obj, nullptr);
        // The count is read before hold is built. Nalvex_GetElemObj hands over an object that
        // nobody has claimed yet, so the caller must take a reference to it or release it.
        EXPECT_EQ(obj->refCount, 0);
        nalvex::ObjRef hold(obj);
        EXPECT_STREQ(Tcl_GetString(obj), c.text);
        if (c.isInteger) {
            int v = 0;
            ASSERT_EQ(Tcl_GetIntFromObj(nullptr, obj, &v), TCL_OK);
            EXPECT_EQ(v, c.intValue);
        }
    }
}

// The same four bytes yield 4294967295 as a double and -1 as an object, so code that switches from
// one function to the other changes its results for unsigned values from 2147483648 up.
TEST(GetElemObj, UnsignedDiffersFromGetElemValue) {
    const std::uint32_t u = 4294967295u;
    EXPECT_EQ(Nalvex_GetElemValue(&u, ELEM_UNSIGNED), 4294967295.0);
    nalvex::ObjRef obj(Nalvex_GetElemObj(&u, ELEM_UNSIGNED));
    int v = 0;
    ASSERT_EQ(Tcl_GetIntFromObj(nullptr, obj.get(), &v), TCL_OK);
    EXPECT_EQ(v, -1);
}

// ---- Allocation --------------------------------------------------------------------------------

TensorRec Describe(int type, std::initializer_list<int> extents) {
    TensorRec t{type, static_cast<int>(extents.size()), {}, nullptr};
    int k = 0;
    for (int e : extents) t.dims[k++] = e;
    return t;
}

// The product of no extents is 1, so an order-0 tensor owns one element, unlike a tensor with a
// zero extent. Its address is the block itself whatever the index array holds; the 7 would move
// the pointer if it were used.
TEST(AllocData, OrderZeroHasOneZeroElement) {
    const int types[] = {ELEM_DOUBLE, ELEM_FLOAT, ELEM_INT, ELEM_BYTE, ELEM_SHORT, ELEM_UNSIGNED};
    for (int type : types) {
        SCOPED_TRACE(TypeName(type));
        nalvex::TempTensor t(type);
        ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
        ASSERT_NE(t.data, nullptr);
        EXPECT_EQ(Nalvex_NElements(&t), 1);
        int unused[1] = {7};
        EXPECT_EQ(Nalvex_GetElemPtr(&t, unused), t.data);
        EXPECT_EQ(unit::Bytes(&t), std::vector<unsigned char>(Nalvex_ElemSize(type), 0));
    }
}

TEST(AllocData, BlockIsZeroFilled) {
    // Dirty a block of the same size first, so that a reused block would show.
    for (int round = 0; round < 2; ++round) {
        // Both rounds ask for 5 * 7 * 8 = 280 bytes. The zero check has to come before the memset,
        // and the block is released while still dirty, for the second round to mean anything.
        TensorRec rec = Describe(ELEM_DOUBLE, {5, 7});
        ASSERT_EQ(Nalvex_AllocData(testInterp, &rec), TCL_OK);
        ASSERT_NE(rec.data, nullptr);
        EXPECT_EQ(unit::Bytes(&rec), std::vector<unsigned char>(5 * 7 * 8, 0));
        std::memset(rec.data, 0x5A, 5 * 7 * 8);
        Nalvex_FreeData(&rec);
        EXPECT_EQ(rec.data, nullptr);
    }
}

TEST(AllocData, AnyZeroExtentGivesNull) {
    // A zero extent settles the count even where the other factors multiply past the limit, as in
    // the last case. Success with a null block is therefore normal, and callers must go by the
    // return code, not the pointer.
    const std::vector<std::vector<int>> cases = {{0}, {3, 0, 2}, {0, 2147483647, 2147483647}};
    for (const auto &extents : cases) {
        SCOPED_TRACE(testing::PrintToString(extents));
        nalvex::TempTensor t(ELEM_INT);
        t.order = static_cast<int>(extents.size());
        for (int k = 0; k < t.order; ++k) t.dims[k] = extents[k];
        ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
        EXPECT_EQ(t.data, nullptr);
        EXPECT_EQ(Nalvex_NElements(&t), 0);
    }
}

struct AllocFailure {
    int type;
    std::vector<int> extents;
    const char *message;
};

// A negative extent is refused even beside a zero. Next comes the count, where 65536 * 32768 =
// 2147483648 is one too many, and below Tcl 9 the size, where 536870912 doubles of 8 bytes make
// 4294967296. The count goes before the size: 1073741824 by 2 doubles breaks both limits and gets
// the message about elements. The product 4^16 would wrap to 0 in 32 bits and pass for an empty
// tensor.
TEST(AllocData, RefusesBadCountsAndHugeBlocks) {
    const std::vector<int> sixteenFours(16, 4);  // 4^16 = 2^32 elements
    const AllocFailure cases[] = {
        {ELEM_DOUBLE, {3, -2}, "Number of tensor elements is negative!"},
        {ELEM_BYTE, {-1}, "Number of tensor elements is negative!"},
        {ELEM_INT, {2, 3, -4}, "Number of tensor elements is negative!"},
        // Any negative extent is refused, also where the product of the extents is not negative.
        {ELEM_DOUBLE, {-2, -3}, "Number of tensor elements is negative!"},
        {ELEM_INT, {0, -1}, "Number of tensor elements is negative!"},
        {ELEM_BYTE, {65536, 32768}, "tensor has too many elements (the limit is 2147483647)"},
        {ELEM_BYTE, {46341, 46341}, "tensor has too many elements (the limit is 2147483647)"},
        {ELEM_BYTE, sixteenFours, "tensor has too many elements (the limit is 2147483647)"},
        {ELEM_DOUBLE, {1073741824, 2}, "tensor has too many elements (the limit is 2147483647)"},
#if TCL_MAJOR_VERSION < 9
        // Tcl 9 takes these blocks (largeBlockTest.cpp).
        {ELEM_DOUBLE, {536870912}, "tensor of 4294967296 bytes is too large (the limit is 4294967295 bytes)"},
        {ELEM_INT, {1024, 1024, 1024}, "tensor of 4294967296 bytes is too large (the limit is 4294967295 bytes)"},
        {ELEM_UNSIGNED, {2, 536870912}, "tensor of 4294967296 bytes is too large (the limit is 4294967295 bytes)"},
        {ELEM_DOUBLE, {2147483647}, "tensor of 17179869176 bytes is too large (the limit is 4294967295 bytes)"},
#endif
    };
    // A refused call leaves the record's block pointer as it came (here a sentinel, never freed),
    // in the zero-filled form and in the unfilled one alike.
    using Allocate = int (*)(Tcl_Interp *, TensorRec *);
    const Allocate allocators[] = {Nalvex_AllocData, nalvex::AllocDataUnfilled};
    for (const Allocate allocate : allocators) {
        for (const AllocFailure &c : cases) {
            SCOPED_TRACE(testing::Message() << TypeName(c.type) << " " << testing::PrintToString(c.extents)
                                            << (allocate == Nalvex_AllocData ? "" : " unfilled"));
            char sentinel = 0;
            TensorRec t{c.type, static_cast<int>(c.extents.size()), {}, &sentinel};
            for (int k = 0; k < t.order; ++k) t.dims[k] = c.extents[k];
            // Neighbouring cases expect the same message, so a result left by the last one would
            // otherwise hide a call that sets none.
            Tcl_SetObjResult(testInterp, Tcl_NewStringObj("before", -1));
            EXPECT_EQ(allocate(testInterp, &t), TCL_ERROR);
            EXPECT_EQ(Result(), c.message);
            EXPECT_EQ(t.data, &sentinel);
        }
    }
}

TEST(AllocData, RecordCanBeAllocatedAgainAfterRelease) {
    TestTensor t(ELEM_SHORT, {2, 2}, {1, 2, 3, 4});
    Nalvex_FreeData(&t);
    EXPECT_EQ(t.data, nullptr);
    Nalvex_FreeData(&t);  // releasing a released record is harmless
    EXPECT_EQ(t.data, nullptr);
    // The extent changes only once the old block is gone. The new block then has 3 * 2 = 6
    // elements, all zero, with nothing of the earlier 1 to 4.
    t.dims[0] = 3;
    ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
    EXPECT_EQ(unit::Values(&t), std::vector<double>(6, 0.0));
}

TEST(AllocData, LeavesABlockAlreadyHeldToTheCaller) {
    TestTensor t(ELEM_INT, {2}, {5, 6});
    // A plain copy of the record, so both point at one block. Nalvex_AllocData then overwrites
    // t.data without releasing what was there, which leaves old as the only holder and obliges
    // this test to free it.
    TensorRec old = t;
    ASSERT_EQ(Nalvex_AllocData(testInterp, &t), TCL_OK);
    EXPECT_NE(t.data, old.data);
    EXPECT_EQ(unit::Values(&old), (std::vector<double>{5, 6}));  // still intact, still ours
    Nalvex_FreeData(&old);  // a block released twice would show under ASan
}

struct CountCase {
    std::vector<int> extents;
    int count;
};

TEST(NElements, ProductOfExtents) {
    // Nalvex_NElements takes no interpreter, so it can leave no message here and callers must test
    // for -1 before using the count. It covers negative extents and overflow alike: 46341 * 46341
    // = 2147488281 is over the limit, while 2147483647 alone is still a valid count.
    const CountCase cases[] = {
        {{}, 1},
        {{5}, 5},
        {{2, 3, 4}, 24},
        {{3, 0}, 0},
        {std::vector<int>(16, 2), 65536},
        {{2147483647}, 2147483647},
        {{3, -2}, -1},
        {{65536, 32768}, -1},
        {{46341, 46341}, -1},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extents));
        TensorRec t{ELEM_BYTE, static_cast<int>(c.extents.size()), {}, nullptr};
        for (int k = 0; k < t.order; ++k) t.dims[k] = c.extents[k];
        EXPECT_EQ(Nalvex_NElements(&t), c.count);
    }
}

// ---- Element addresses and the index check ------------------------------------------------------

TEST(GetElemPtr, RowMajorOffsets) {
    // The offset is (i * 3 + j) * 4 + k, so (1,2,3) gives (1 * 3 + 2) * 4 + 3 = 23, the last of
    // the 24 elements.
    struct Case {
        int index[3];
        int offset;  // in elements, worked out by hand for extents (2, 3, 4)
    } const cases[] = {
        {{0, 0, 0}, 0}, {{0, 0, 3}, 3}, {{0, 1, 0}, 4}, {{0, 2, 1}, 9},
        {{1, 0, 0}, 12}, {{1, 2, 3}, 23},
        {{0, 0, 4}, 4},  // no bounds test: the last index runs on into the next row
    };
    const int types[] = {ELEM_DOUBLE, ELEM_BYTE, ELEM_SHORT};
    for (int type : types) {
        TestTensor t(type, {2, 3, 4});
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << TypeName(type) << " (" << c.index[0] << "," << c.index[1]
                                            << "," << c.index[2] << ")");
            EXPECT_EQ(Nalvex_GetElemPtr(&t, c.index) - t.data, c.offset * Nalvex_ElemSize(type));
        }
    }
}

// The lowest bad position is the one named: (-1,5) is wrong in both and reports 0. An index equal
// to its extent is already out of range, as 3 is in (1,3).
TEST(CheckIndex, NamesFirstOffendingPosition) {
    struct Case {
        int index[2];
        const char *message;  // nullptr: in range
    } const cases[] = {
        {{0, 0}, nullptr},
        {{1, 2}, nullptr},
        {{1, 3}, "tensor index 1 out of range"},
        {{0, -1}, "tensor index 1 out of range"},
        {{2, 0}, "tensor index 0 out of range"},
        {{-1, 5}, "tensor index 0 out of range"},
    };
    TensorRec t{ELEM_INT, 2, {2, 3}, nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.index[0] << "," << c.index[1] << ")");
        if (c.message) {
            EXPECT_EQ(Nalvex_CheckIndex(testInterp, &t, c.index), TCL_ERROR);
            EXPECT_EQ(Result(), c.message);
        } else {
            EXPECT_EQ(Nalvex_CheckIndex(testInterp, &t, c.index), TCL_OK);
        }
    }
}

TEST(CheckIndex, OrderZeroAlwaysPasses) {
    TensorRec t{ELEM_INT, 0, {}, nullptr};
    // With order 0 there is no position to check, so even 99 is accepted.
    int index[1] = {99};
    EXPECT_EQ(Nalvex_CheckIndex(testInterp, &t, index), TCL_OK);
}

// ---- The odometer -------------------------------------------------------------------------------

using Index = std::vector<int>;

// Every vector the usual loop visits: starts at `start`, steps while the odometer advances.
std::vector<Index> Walk(const Index &lo, const Index &hi, Index start, Index *after = nullptr) {
    std::vector<Index> seen;
    Index idx = start;
    // Stops a walk that never reports its end, after 100000 visits; the longest walk here has
    // 65536.
    int guard = 0;
    // The body runs before the first step, so start is visited even when the box is empty. A
    // return of 0 from Nalvex_NextIndex is the sole sign that the box is finished.
    do {
        seen.push_back(idx);
    } while (Nalvex_NextIndex(static_cast<int>(lo.size()), lo.data(), hi.data(), idx.data()) &&
             ++guard < 100000);
    if (after) *after = idx;
    return seen;
}

TEST(NextIndex, WalksRowMajorAndWrapsToLo) {
    Index after;
    EXPECT_EQ(Walk({0, 0}, {1, 2}, {0, 0}, &after),
              (std::vector<Index>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(after, (Index{0, 0}));

    EXPECT_EQ(Walk({1, 2}, {2, 3}, {1, 2}, &after),
              (std::vector<Index>{{1, 2}, {1, 3}, {2, 2}, {2, 3}}));
    EXPECT_EQ(after, (Index{1, 2}));
}

TEST(NextIndex, ReturnValues) {
    int lo[2] = {0, 0}, hi[2] = {1, 2};
    // The last index stands at its high end, so it falls back to 0 and carries into the first:
    // (0,2) becomes (1,0) and the call returns 1. From (1,2) both wrap, nothing is left to carry
    // into, and the result is 0.
    int idx[2] = {0, 2};
    EXPECT_EQ(Nalvex_NextIndex(2, lo, hi, idx), 1);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 0);
    idx[0] = 1;
    idx[1] = 2;
    EXPECT_EQ(Nalvex_NextIndex(2, lo, hi, idx), 0);
    EXPECT_EQ(idx[0], 0);
    EXPECT_EQ(idx[1], 0);
}

TEST(NextIndex, OrderZeroReturnsZeroUntouched) {
    // The 3 lies inside 1 to 5, so a step taken by mistake would turn it into 4. Returning 0 makes
    // the usual loop run once, which suits the single element of an order-0 tensor.
    int lo[1] = {1}, hi[1] = {5}, idx[1] = {3};
    EXPECT_EQ(Nalvex_NextIndex(0, lo, hi, idx), 0);
    EXPECT_EQ(idx[0], 3);
}

TEST(NextIndex, SinglePositionWrapsAtOnce) {
    Index after;
    EXPECT_EQ(Walk({3}, {3}, {3}, &after), (std::vector<Index>{{3}}));
    EXPECT_EQ(after, (Index{3}));
}

// In an empty box the loop still visits vectors that lie outside it, here (0,2) and (1,2) though
// the second index may not exceed 1. Code that walks a box in this way must rule out an empty one
// beforehand.
TEST(NextIndex, HighBelowLowWrapsThatPositionAtOnce) {
    Index after;
    // The last index has hi < lo: it is reset at every step, only the first one moves.
    EXPECT_EQ(Walk({0, 2}, {1, 1}, {0, 2}, &after), (std::vector<Index>{{0, 2}, {1, 2}}));
    EXPECT_EQ(after, (Index{0, 2}));
    // The first index has hi < lo: the walk ends when the last index wraps.
    EXPECT_EQ(Walk({2, 0}, {1, 1}, {2, 0}, &after), (std::vector<Index>{{2, 0}, {2, 1}}));
    EXPECT_EQ(after, (Index{2, 0}));
}

TEST(NextIndex, IndexBeyondHighWrapsToLo) {
    // The test against hi is not for equality: 5 is past 2, so the index resets to its low end 1
    // and carries, giving (1,1).
    int lo[2] = {0, 1}, hi[2] = {1, 2}, idx[2] = {0, 5};
    EXPECT_EQ(Nalvex_NextIndex(2, lo, hi, idx), 1);
    EXPECT_EQ(idx[0], 1);
    EXPECT_EQ(idx[1], 1);
}

TEST(NextIndex, LargestOrderVisitsEveryVectorOnceInOrder) {
    // Box of 16 indices with extents 2: the visits, read as binary numbers with the first index
    // most significant, count 0, 1, 2, ... 65535.
    Index lo(16, 0), hi(16, 1);
    Index after;
    std::vector<Index> seen = Walk(lo, hi, lo, &after);
    ASSERT_EQ(seen.size(), 65536u);
    for (std::size_t n = 0; n < seen.size(); ++n) {
        unsigned value = 0;
        // Appends one binary digit per index, so a vector ending in 1, 1 with zeros before it
        // reads as 3 and must be visit 3.
        for (int k = 0; k < 16; ++k) value = value * 2 + seen[n][k];
        if (value != n) {
            ADD_FAILURE() << "visit " << n << " was " << testing::PrintToString(seen[n]);
            break;
        }
    }
    EXPECT_EQ(after, lo);
}

}  // namespace
