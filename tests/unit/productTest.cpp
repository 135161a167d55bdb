// Contraction, tensor product and outer product: result types, orders and extents for general index
// positions, every message and the order limit, empty operands, integer products that wrap, double
// sums in index order, and every type pair checked bit for bit against plain reference walks.

#include "unitSupport.hpp"
#include "elemTypes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using unit::Bytes;
using unit::Cycle;
using unit::Iota;
using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// Copies just the first order entries of the fixed dims array, so values left beyond them never
// enter a comparison. An order-0 tensor gives an empty vector, which is what the dot product cases
// expect as {}.
std::vector<int> DimsOf(const TensorRec *t) { return std::vector<int>(t->dims, t->dims + t->order); }

// Describes `out` with the type and extents, and takes its block.
void Allocate(TensorRec *out, int type, const std::vector<int> &extents) {
    out->type = type;
    out->order = static_cast<int>(extents.size());
    // Only the entries below order are written, so extents must not hold more than
    // MAX_TENSOR_ORDER numbers; nothing here checks that.
    for (int k = 0; k < out->order; ++k) out->dims[k] = extents[k];
    // A fatal assertion leaves this function only, not its caller. The reference constructors
    // therefore test data themselves before they walk the block.
    ASSERT_EQ(Nalvex_AllocData(testInterp, out), TCL_OK) << Result();
}

// Fills inclusive bounds for Nalvex_NextIndex. An extent of 4 gives 0..3, and an extent of 0 gives
// hi = -1, below lo. For order 0 nothing is written, and the caller's arrays must have room for
// t->order entries.
void WholeBounds(const TensorRec *t, int *lo, int *hi) {
    for (int k = 0; k < t->order; ++k) {
        lo[k] = 0;
        hi[k] = t->dims[k] - 1;
    }
}

// ---- Reference walks ----------------------------------------------------------------------------
// The operations as defined: the result index vector walked with the odometer, each operand's index
// vector built from it, the sum taken over t in increasing order in double, one element access per
// read and one store per result element.

// One term of a product sum: int and unsigned pairs multiply in 32 bits and wrap, every other pair
// multiplies the values read as doubles.
double ProductTerm(const TensorRec *a, const int *ai, const TensorRec *b, const int *bi) {
    // Each index vector must be complete and in range for its own tensor. The callers fill the
    // free positions from the result index and the summed position with t before they call this.
    const char *pa = Nalvex_GetElemPtr(a, ai), *pb = Nalvex_GetElemPtr(b, bi);
    if (a->type == b->type && a->type == ELEM_INT) {
        std::int32_t x, y;
        std::memcpy(&x, pa, 4);
        std::memcpy(&y, pb, 4);
        // The product is formed in 64 bits, where two 32-bit factors cannot overflow, and then cut
        // to its low 32 bits through unsigned types, so no signed overflow occurs. 50000 * 50000 =
        // 2500000000 becomes 2500000000 - 2^32 = -1794967296.
        const std::uint64_t wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(x) * y);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    }
    if (a->type == b->type && a->type == ELEM_UNSIGNED) {
        std::uint32_t x, y;
        std::memcpy(&x, pa, 4);
        std::memcpy(&y, pb, 4);
        // Widening x first makes the multiplication a 64-bit one, and the cast keeps the remainder
        // modulo 2^32: 4294967295 * 3 = 12884901885 becomes 4294967293.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * y);
    }
    // Short and byte pairs come here too, even when both types are equal, so their products are
    // not wrapped term by term. Only the store of the finished sum narrows them.
    return Nalvex_GetElemValue(pa, a->type) * Nalvex_GetElemValue(pb, b->type);
}

// Computes the expected product while it is constructed, and is itself a TensorRec that the tests
// can compare. ia and ib must be valid and the two summed extents equal, since nothing is checked
// here; the tests build it only after Multiply has returned TCL_OK.
struct ReferenceProduct : nalvex::TempTensor {
    ReferenceProduct(const TensorRec *a, const TensorRec *b, int ia, int ib) {
        std::vector<int> extents;
        // The result's extents are the free ones of a in their order, then the free ones of b. {3,
        // 2, 4} and {2, 5, 3} summed over 0 and 2 give {2, 4} followed by {2, 5}.
        for (int k = 0; k < a->order; ++k)
            if (k != ia) extents.push_back(a->dims[k]);
        for (int k = 0; k < b->order; ++k)
            if (k != ib) extents.push_back(b->dims[k]);
        Allocate(this, a->type == b->type ? a->type : ELEM_DOUBLE, extents);
        // The loop below handles one index vector before it tests the bounds, so a record without
        // a block has to leave here.
        if (!data) return;
        // r must start at all zeros, the lower bound of every index, because Nalvex_NextIndex
        // advances from the position it is given.
        int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER], r[MAX_TENSOR_ORDER] = {0};
        WholeBounds(this, lo, hi);
        do {
            int ai[MAX_TENSOR_ORDER], bi[MAX_TENSOR_ORDER], p = 0;
            // p is not reset between the two loops, so b continues in r where a stopped. For {3,
            // 2, 4} and {2, 5, 3} over 0 and 2, a reads (t, r0, r1) and b reads (r2, r3, t). The 0
            // written at ia and ib is a placeholder that the sum loop replaces.
            for (int k = 0; k < a->order; ++k) ai[k] = k == ia ? 0 : r[p++];
            for (int k = 0; k < b->order; ++k) bi[k] = k == ib ? 0 : r[p++];
            double sum = 0;
            // With a summed extent of 0 this loop does not run, and each result element is stored
            // as the empty sum 0.
            for (int t = 0; t < a->dims[ia]; ++t) {
                ai[ia] = t;
                bi[ib] = t;
                sum += ProductTerm(a, ai, b, bi);
            }
            // The sum stays in double until this one store, so rounding or narrowing to the result
            // type happens once per element and not once per term.
            Nalvex_SetElemValue(Nalvex_GetElemPtr(this, r), type, sum);
        } while (Nalvex_NextIndex(order, lo, hi, r));
    }
};

// Sums the elements at which all the listed indices are equal, for each setting of the others. The
// list must be non-empty, in range and of equal extents: the first entry alone supplies the
// summation range. The result is ELEM_DOUBLE for every source type.
struct ReferenceContraction : nalvex::TempTensor {
    ReferenceContraction(const TensorRec *src, const std::vector<int> &indices) {
        std::vector<int> extents;
        std::vector<bool> contracted(src->order, false);
        // Marking positions makes the result shape independent of the list's order, so (0 2) and
        // (2 0) describe the same contraction.
        for (int i : indices) contracted[i] = true;
        for (int k = 0; k < src->order; ++k)
            if (!contracted[k]) extents.push_back(src->dims[k]);
        Allocate(this, ELEM_DOUBLE, extents);
        if (!data) return;
        int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER], r[MAX_TENSOR_ORDER] = {0};
        WholeBounds(this, lo, hi);
        do {
            int s[MAX_TENSOR_ORDER], p = 0;
            // Uncontracted positions take the result index in order. For a 3-index source over (0
            // 2), s starts as (0, r0, 0) and the sum loop then visits (t, r0, t).
            for (int k = 0; k < src->order; ++k) s[k] = contracted[k] ? 0 : r[p++];
            double sum = 0;
            for (int t = 0; t < src->dims[indices[0]]; ++t) {
                // Every contracted position gets the same t, so the walk follows the diagonal.
                // With a single index this is a plain sum along it.
                for (int i : indices) s[i] = t;
                sum += Nalvex_GetElemValue(Nalvex_GetElemPtr(src, s), src->type);
            }
            Nalvex_SetElemValue(Nalvex_GetElemPtr(this, r), ELEM_DOUBLE, sum);
        } while (Nalvex_NextIndex(order, lo, hi, r));
    }
};

// Multiplies every element of a by every element of b. The result's order is the sum of the two
// orders, which must fit in MAX_TENSOR_ORDER for the index arrays below.
struct ReferenceOuter : nalvex::TempTensor {
    ReferenceOuter(const TensorRec *a, const TensorRec *b) {
        std::vector<int> extents = DimsOf(a), second = DimsOf(b);
        extents.insert(extents.end(), second.begin(), second.end());
        Allocate(this, ELEM_DOUBLE, extents);
        if (!data) return;
        int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER], r[MAX_TENSOR_ORDER] = {0};
        WholeBounds(this, lo, hi);
        do {
            const double x = Nalvex_GetElemValue(Nalvex_GetElemPtr(a, r), a->type);
            // One index vector serves both operands: the first a->order entries address a and the
            // rest address b. An order-0 a uses none of them, so b then starts at r itself.
            const double y = Nalvex_GetElemValue(Nalvex_GetElemPtr(b, r + a->order), b->type);
            Nalvex_SetElemValue(Nalvex_GetElemPtr(this, r), ELEM_DOUBLE, x * y);
        } while (Nalvex_NextIndex(order, lo, hi, r));
    }
};

// Packs the operands and their summation indices into the two-element arrays TensorMultiply takes.
// ia belongs to a and ib to b. The return code is passed on unchecked, so the failure tests can
// use the same helper.
int Multiply(const TensorRec *a, const TensorRec *b, int ia, int ib, TensorRec *result) {
    const TensorRec *const operands[2] = {a, b};
    const int pair[2] = {ia, ib};
    return TensorMultiply(testInterp, operands, pair, result);
}

int Outer(const TensorRec *a, const TensorRec *b, TensorRec *result) {
    const TensorRec *const operands[2] = {a, b};
    return TensorOuterProduct(testInterp, operands, result);
}

// The length comes from the vector, so the list and its count cannot disagree. An empty vector
// passes a length of 0, which the failure cases use to reach the empty-list message.
int Contract(const TensorRec *src, const std::vector<int> &indices, TensorRec *result) {
    return TensorContract(testInterp, src, static_cast<int>(indices.size()), indices.data(), result);
}

// A result record that the operation must describe in full: its fields start with other values.
struct ResultRecord : nalvex::TempTensor {
    ResultRecord() : nalvex::TempTensor(ELEM_SHORT) {
        order = 3;
        // Fills the whole dims array and not just the three in use, so an extent that an operation
        // fails to write shows as 7 at any order up to the limit.
        for (int &d : dims) d = 7;
    }
};

// An order-n tensor whose extents are 1 except those given as (index, extent) pairs.
std::vector<int> Ones(int n, std::initializer_list<std::pair<int, int>> extents) {
    // Each given index must be below n. Ones(9, {{0, 2}, {8, 3}}) is 2, 1, ..., 1, 3: order 9 but
    // only six elements, so the tests reach the order limit with small blocks.
    std::vector<int> v(n, 1);
    for (const auto &[k, e] : extents) v[k] = e;
    return v;
}

// The -errorcode of the interpreter's current error.
std::string ErrorCode() {
    // The options dictionary is a new object, so a reference is held for as long as its entries
    // are used.
    nalvex::ObjRef options(Tcl_GetReturnOptions(testInterp, TCL_ERROR));
    Tcl_Obj *code = nullptr;
    nalvex::ObjRef key(Tcl_NewStringObj("-errorcode", -1));
    // A missing key is not an error for Tcl_DictObjGet: it returns TCL_OK and leaves a null value.
    // Both conditions are therefore needed before code is read.
    if (Tcl_DictObjGet(testInterp, options.get(), key.get(), &code) != TCL_OK || !code) return "(none)";
    // The value belongs to the dictionary, so its text is copied into the returned string while
    // options still holds the dictionary.
    return Tcl_GetString(code);
}

// ---- TensorMultiply -----------------------------------------------------------------------------

struct ProductShape {
    const char *name;
    std::vector<int> a, b;
    int ia, ib;
    // The expected extents are written out by hand, so a mistake shared by the operation and the
    // reference walk would still show.
    std::vector<int> dims;
};

// The two order-16 rows sit exactly at the limit: 9 + 9 - 2 and 8 + 10 - 2 are both 16. In the
// second, index 9 of B becomes index 15 of the result, because seven free indices of A come before
// it and the summed index 4 of B drops out.
const ProductShape kProductShapes[] = {
    {"matrix product", {2, 3}, {3, 4}, 1, 0, {2, 4}},
    {"transpose times matrix", {3, 2}, {3, 4}, 0, 0, {2, 4}},
    {"matrix times transpose", {2, 3}, {4, 3}, 1, 1, {2, 4}},
    {"dot product", {5}, {5}, 0, 0, {}},
    {"matrix times vector", {2, 3}, {3}, 1, 0, {2}},
    {"vector times matrix", {3}, {3, 4}, 0, 0, {4}},
    {"first index with last", {3, 2, 4}, {2, 5, 3}, 0, 2, {2, 4, 2, 5}},
    {"middle indices", {2, 6, 3}, {4, 6, 2}, 1, 1, {2, 3, 4, 2}},
    {"last index with middle", {2, 3, 4}, {5, 4, 2}, 2, 1, {2, 3, 5, 2}},
    {"vector with a 3-index tensor", {5}, {2, 5, 3}, 0, 1, {2, 3}},
    {"order 16", Ones(9, {{0, 2}, {8, 3}}), Ones(9, {{0, 3}, {8, 2}}), 8, 0,
     Ones(16, {{0, 2}, {15, 2}})},
    {"order 16, inner indices", Ones(8, {{2, 2}, {5, 3}}), Ones(10, {{4, 3}, {9, 2}}), 5, 4,
     Ones(16, {{2, 2}, {15, 2}})},
};

TEST(TensorMultiply, ResultOrderAndExtents) {
    for (const ProductShape &c : kProductShapes) {
        SCOPED_TRACE(c.name);
        TestTensor a(ELEM_DOUBLE, c.a, Iota(200));
        TestTensor b(ELEM_DOUBLE, c.b, Iota(200, -50));
        ResultRecord result;
        ASSERT_EQ(Multiply(&a, &b, c.ia, c.ib, &result), TCL_OK) << Result();
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), c.dims);
        ReferenceProduct expected(&a, &b, c.ia, c.ib);
        // The bytes are compared rather than the values, so a difference in the last bit of a
        // double also fails.
        EXPECT_EQ(Bytes(&result), Bytes(&expected));
    }
}

TEST(TensorMultiply, ResultTypeIsTheCommonTypeElseDouble) {
    // Both loops run over the numeric type codes, so they reach every element type only while
    // ELEM_DOUBLE and ELEM_UNSIGNED are the first and last of consecutive codes.
    for (int ta = ELEM_DOUBLE; ta <= ELEM_UNSIGNED; ++ta) {
        for (int tb = ELEM_DOUBLE; tb <= ELEM_UNSIGNED; ++tb) {
            SCOPED_TRACE(testing::Message() << TypeName(ta) << " x " << TypeName(tb));
            TestTensor a(ta, {2, 3}, Iota(6));
            TestTensor b(tb, {3, 4}, Iota(12));
            ResultRecord result;
            ASSERT_EQ(Multiply(&a, &b, 1, 0, &result), TCL_OK) << Result();
            EXPECT_EQ(result.type, ta == tb ? ta : ELEM_DOUBLE);
            // One list serves every pair because the sums are whole numbers no larger than 128,
            // which each type stores exactly. The first is 1*1 + 2*5 + 3*9 = 38 and the last is
            // 4*4 + 5*8 + 6*12 = 128.
            EXPECT_EQ(Values(&result), (std::vector<double>{38, 44, 50, 56, 83, 98, 113, 128}));
        }
    }
}

// Expected values are worked by hand, without the reference walk. In the first case element (0, 0)
// is 1*1 + 4*3 = 13; in the 3-index case C(0,0,0,0) is 1*1 + 5*2 = 11 and C(0,0,1,0) is 1*3 + 5*4
// = 23; in the order-16 case the first element is 1*1 + 2*3 + 3*5 = 22.
TEST(TensorMultiply, WorkedExamples) {
    struct Case {
        const char *name;
        std::vector<int> a;
        std::vector<double> aValues;
        std::vector<int> b;
        std::vector<double> bValues;
        int ia, ib;
        std::vector<int> dims;
        std::vector<double> values;
    } const cases[] = {
        {"transpose of A times B", {2, 3}, {1, 2, 3, 4, 5, 6}, {2, 2}, {1, 2, 3, 4}, 0, 0, {3, 2},
         {13, 18, 17, 24, 21, 30}},
        {"dot product", {3}, {1, 2, 3}, {3}, {4, 5, 6}, 0, 0, {}, {32}},
        // C(i,j,k,l) = sum over t of A(t,i,j) B(k,l,t)
        {"index 0 of A with index 2 of B", {2, 2, 2}, Iota(8), {2, 1, 2}, Iota(4), 0, 2, {2, 2, 2, 1},
         {11, 23, 14, 30, 17, 37, 20, 44}},
        {"order 16", Ones(9, {{0, 2}, {8, 3}}), Iota(6), Ones(9, {{0, 3}, {8, 2}}), Iota(6), 8, 0,
         Ones(16, {{0, 2}, {15, 2}}), {22, 28, 49, 64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor a(ELEM_INT, c.a, c.aValues);
        TestTensor b(ELEM_INT, c.b, c.bValues);
        ResultRecord result;
        ASSERT_EQ(Multiply(&a, &b, c.ia, c.ib, &result), TCL_OK) << Result();
        EXPECT_EQ(result.type, ELEM_INT);
        EXPECT_EQ(DimsOf(&result), c.dims);
        EXPECT_EQ(Values(&result), c.values);
    }
}

// One record is passed as both operands, each with its own summation index, so the two must be
// walked independently. The first element is row 0 times column 0: 1*1 + 2*3 = 7.
TEST(TensorMultiply, SameTensorAsBothOperands) {
    TestTensor a(ELEM_FLOAT, {2, 2}, {1, 2, 3, 4});
    ResultRecord result;
    ASSERT_EQ(Multiply(&a, &a, 1, 0, &result), TCL_OK) << Result();
    EXPECT_EQ(result.type, ELEM_FLOAT);
    EXPECT_EQ(Values(&result), (std::vector<double>{7, 10, 15, 22}));
}

TEST(TensorMultiply, ProductsOfEachTypePair) {
    // Dot products of two short vectors: the rule for forming each product, then the store.
    struct Case {
        int ta;
        std::vector<double> a;
        int tb;
        std::vector<double> b;
        // The value read back after the store, so it shows both the product rule and the
        // conversion. For floats, 4097 * 4097 = 16785409 needs 25 bits: kept in double, adding
        // -16785408 leaves 1, while rounding the product to single precision first would leave 0.
        double stored;
    } const cases[] = {
        // 32-bit int products wrap before they are summed: 2^32 wraps to 0, 2^31 to -2^31
        {ELEM_INT, {65536, 1}, ELEM_INT, {65536, 5}, 5},
        {ELEM_INT, {65536, 1}, ELEM_INT, {32768, -1}, -2147483648.0},  // -2^31 - 1 is out of range
        {ELEM_INT, {50000, 1}, ELEM_INT, {50000, 0}, -1794967296},
        // the sum is taken in double: beyond the 32-bit range it stores the most negative int
        {ELEM_INT, {2000000000, 2000000000}, ELEM_INT, {1, 1}, -2147483648.0},
        {ELEM_UNSIGNED, {65536, 7}, ELEM_UNSIGNED, {65536, 1}, 7},
        {ELEM_UNSIGNED, {4294967295.0, 0}, ELEM_UNSIGNED, {3, 0}, 4294967293.0},
        {ELEM_UNSIGNED, {3e9, 3e9}, ELEM_UNSIGNED, {1, 1}, 1705032704},           // 6e9 stored mod 2^32
        {ELEM_UNSIGNED, {4294967295.0, 4294967295.0}, ELEM_UNSIGNED, {4294967295.0, 4294967295.0}, 2},
        // the same elements of other types do not wrap
        {ELEM_DOUBLE, {65536, 1}, ELEM_DOUBLE, {65536, 5}, 4294967301.0},
        {ELEM_INT, {65536, 1}, ELEM_DOUBLE, {65536, 5}, 4294967301.0},
        {ELEM_INT, {65536, 1}, ELEM_UNSIGNED, {65536, 5}, 4294967301.0},
        {ELEM_UNSIGNED, {4294967295.0, 0}, ELEM_DOUBLE, {2, 0}, 8589934590.0},
        {ELEM_INT, {-1, 0}, ELEM_UNSIGNED, {4294967295.0, 0}, -4294967295.0},
        // short and byte elements multiply as unsigned values in double; the store then wraps
        {ELEM_SHORT, {65535, 0}, ELEM_SHORT, {2, 0}, 65534},
        {ELEM_SHORT, {65535, 0}, ELEM_DOUBLE, {65535, 0}, 4294836225.0},
        {ELEM_BYTE, {255, 200}, ELEM_BYTE, {100, 1}, 100},     // 25700 stores 25700 mod 256
        {ELEM_BYTE, {255, 0}, ELEM_BYTE, {255, 0}, 0},         // 65025 is beyond the signed 16-bit range
        {ELEM_BYTE, {255, 0}, ELEM_DOUBLE, {255, 0}, 65025},
        // float products are exact in double; only the final sum is rounded to single precision
        {ELEM_FLOAT, {4097, 1}, ELEM_FLOAT, {4097, -16785408}, 1},
        {ELEM_FLOAT, {16777216, 1, 1}, ELEM_FLOAT, {1, 1, 1}, 16777218},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << TypeName(c.ta) << " " << testing::PrintToString(c.a) << " . "
                                        << TypeName(c.tb) << " " << testing::PrintToString(c.b));
        const int n = static_cast<int>(c.a.size());
        TestTensor a(c.ta, {n}, c.a);
        TestTensor b(c.tb, {n}, c.b);
        ResultRecord result;
        ASSERT_EQ(Multiply(&a, &b, 0, 0, &result), TCL_OK) << Result();
        // A dot product has no free indices, so the result has order 0 and still holds one
        // element.
        EXPECT_EQ(result.order, 0);
        EXPECT_EQ(Values(&result), (std::vector<double>{c.stored}));
    }
}

TEST(TensorMultiply, DoubleSumsRunInIndexOrder) {
    // 1e16 + 1 rounds back to 1e16 (ties to even), so only the order t = 0, 1, 2, ... gives 1 here.
    struct Case {
        std::vector<double> a;
        // For {1e16, 1, 1, -1e16, 1, 1} the first two ones are each lost against 1e16, the
        // cancellation gives 0, and the last two make 2. Adding neighbouring ones together first
        // would keep them and give 4.
        double sum;
    } const cases[] = {
        {{1e16, 1, -1e16, 1}, 1},
        {{1, -1e16, 1, 1e16}, 0},
        {{1e16, 1, 1, -1e16, 1, 1}, 2},
        {{1, 1, 1e16, -1e16}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a));
        const int n = static_cast<int>(c.a.size());
        TestTensor row(ELEM_DOUBLE, {n}, c.a);
        // Multiplying by ones leaves each term equal to the element itself, so only the order of
        // the additions can change the result.
        TestTensor ones(ELEM_DOUBLE, {n}, std::vector<double>(n, 1));
        ResultRecord dot;
        ASSERT_EQ(Multiply(&row, &ones, 0, 0, &dot), TCL_OK) << Result();
        EXPECT_EQ(Values(&dot), (std::vector<double>{c.sum}));
        // the same sums as columns of a matrix product: A (2 x n) times B (n x 3)
        TestTensor a(ELEM_DOUBLE, {2, n});
        TestTensor b(ELEM_DOUBLE, {n, 3});
        for (int t = 0; t < n; ++t) {
            // Only row 1 of A gets the test values. Row 0 must stay zero, so a sum that mixes rows
            // changes the first three results.
            int ai[2] = {1, t};
            Nalvex_SetElemValue(Nalvex_GetElemPtr(&a, ai), ELEM_DOUBLE, c.a[t]);
            for (int k = 0; k < 3; ++k) {
                int bi[2] = {t, k};
                Nalvex_SetElemValue(Nalvex_GetElemPtr(&b, bi), ELEM_DOUBLE, 1);
            }
        }
        ResultRecord product;
        ASSERT_EQ(Multiply(&a, &b, 1, 0, &product), TCL_OK) << Result();
        // Each of the three columns must give the same sum as the dot product, so handling several
        // columns together must still add t = 0, 1, 2, ... within each one.
        EXPECT_EQ(Values(&product), (std::vector<double>{0, 0, 0, c.sum, c.sum, c.sum}));
    }
}

TEST(TensorMultiply, ExtentZero) {
    struct Case {
        const char *name;
        int type;
        std::vector<int> a, b;
        int ia, ib;
        std::vector<int> dims;
        // A zero extent on a free index leaves a result with no elements and a null data pointer.
        // A zero extent at the summation index leaves the result's elements in place, each an
        // empty sum that must be stored as 0.
        bool hasData;
    } const cases[] = {
        {"outside the summation index of A", ELEM_INT, {0, 3}, {3, 2}, 1, 0, {0, 2}, false},
        {"outside the summation index of B", ELEM_DOUBLE, {2, 3}, {3, 0}, 1, 0, {2, 0}, false},
        {"outside, 3 indices", ELEM_BYTE, {2, 3, 4}, {4, 0, 5}, 2, 0, {2, 3, 0, 5}, false},
        {"at the summation index", ELEM_INT, {2, 0}, {0, 3}, 1, 0, {2, 3}, true},
        {"at the summation index, mixed types", ELEM_UNSIGNED, {0, 2}, {3, 0}, 0, 1, {2, 3}, true},
        {"empty dot product", ELEM_FLOAT, {0}, {0}, 0, 0, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor a(c.type, c.a, Iota(30));
        // Only the ELEM_UNSIGNED case gets a different type for B, which makes it the mixed pair
        // whose result is double.
        TestTensor b(c.type == ELEM_UNSIGNED ? ELEM_DOUBLE : c.type, c.b, Iota(30));
        ResultRecord result;
        ASSERT_EQ(Multiply(&a, &b, c.ia, c.ib, &result), TCL_OK) << Result();
        EXPECT_EQ(DimsOf(&result), c.dims);
        EXPECT_EQ(result.type, a.type == b.type ? a.type : ELEM_DOUBLE);
        if (c.hasData) {
            ASSERT_NE(result.data, nullptr);
            // Every element must be written as zero. The block cannot be left as allocated just
            // because there is nothing to add.
            EXPECT_EQ(Values(&result), std::vector<double>(unit::CountOf(&result), 0));
        } else {
            EXPECT_EQ(result.data, nullptr);
        }
    }
}

TEST(TensorMultiply, FailuresAllocateNothing) {
    struct Case {
        std::vector<int> a, b;
        int ia, ib;
        // Several rows break more than one rule, so the message also fixes the order of the
        // checks. Orders 9 and 10 give 9 + 10 - 2 = 17, one past the limit, yet with a bad index
        // number the index message must win.
        const char *message;
    } const cases[] = {
        {{2, 3}, {3, 4}, 2, 0, "Index # out of range for first tensor"},
        {{2, 3}, {3, 4}, -1, 0, "Index # out of range for first tensor"},
        {{}, {3}, 0, 0, "Index # out of range for first tensor"},
        {{2, 3}, {3, 4}, 1, 2, "Index # out of range for second tensor"},
        {{3}, {3, 4}, 0, -1, "Index # out of range for second tensor"},
        {{2, 3}, {3, 4}, 5, 5, "Index # out of range for first tensor"},
        // index numbers are checked before the order of the result and the summation extents
        {Ones(9, {}), Ones(10, {}), 9, 0, "Index # out of range for first tensor"},
        {Ones(9, {}), Ones(10, {}), 0, 10, "Index # out of range for second tensor"},
        {{2, 3}, {4, 4}, 1, 2, "Index # out of range for second tensor"},
        {Ones(9, {}), Ones(10, {}), 0, 0, "Order of tensor product exceeds limit"},
        {Ones(16, {}), Ones(3, {}), 4, 1, "Order of tensor product exceeds limit"},
        {{3, 2}, {3, 4}, 1, 0,
         "extent of summation index of first tensor (=2) is not equal to extent of summation index of "
         "second tensor (=3)"},
        {{2, 5, 0}, {4, 2}, 2, 1,
         "extent of summation index of first tensor (=0) is not equal to extent of summation index of "
         "second tensor (=2)"},
        {{7}, {0, 3}, 0, 0,
         "extent of summation index of first tensor (=7) is not equal to extent of summation index of "
         "second tensor (=0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.message << ", orders " << c.a.size() << " and " << c.b.size());
        TestTensor a(ELEM_DOUBLE, c.a, Iota(30));
        TestTensor b(ELEM_DOUBLE, c.b, Iota(30));
        ResultRecord result;
        // An earlier result and error code are planted so that a failure that sets no message of
        // its own is noticed.
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("stale result", -1));
        Tcl_SetErrorCode(testInterp, "STALE", nullptr);
        EXPECT_EQ(Multiply(&a, &b, c.ia, c.ib, &result), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        // ResultRecord sets no data pointer itself, so a non-null one here would mean a block was
        // taken before the checks had finished.
        EXPECT_EQ(result.data, nullptr);
        // a bad index number clears the interpreter result before failing: the stale error code
        // gives way to the package's own
        if (std::string(c.message).rfind("Index #", 0) == 0) {
            EXPECT_EQ(ErrorCode(), "NALVEX INDEX RANGE");
        }
    }
}

// ---- TensorContract -----------------------------------------------------------------------------

TEST(TensorContract, WorkedExamples) {
    // T(a,b,c) = 100 a + 10 b + c on 3 x 2 x 3
    std::vector<double> digits;
    // The values are pushed with the last index running fastest, the storage order of the tensor.
    // Contracting (0 2) at b = 0 adds T(0,0,0) + T(1,0,1) + T(2,0,2) = 0 + 101 + 202 = 303, and b
    // = 1 adds 10 to each term, giving 333.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 3; ++c) digits.push_back(100 * a + 10 * b + c);
    struct Case {
        const char *name;
        int type;
        std::vector<int> extents;
        std::vector<double> values;
        std::vector<int> indices;
        std::vector<int> dims;
        // Elements are read by their own type and summed as doubles. A short stored from -1 reads
        // as 65535, so that diagonal is 131070, and two ints of 2147483647 add up to 4294967294
        // without wrapping.
        std::vector<double> expected;
    } const cases[] = {
        {"trace", ELEM_INT, {3, 3}, Iota(9), {0, 1}, {}, {15}},
        {"trace, indices in reverse", ELEM_BYTE, {3, 3}, Iota(9), {1, 0}, {}, {15}},
        {"(0 2) of a 3-index tensor", ELEM_SHORT, {3, 2, 3}, digits, {0, 2}, {2}, {303, 333}},
        {"(2 0) of a 3-index tensor", ELEM_FLOAT, {3, 2, 3}, digits, {2, 0}, {2}, {303, 333}},
        {"(1 2) of a 3-index tensor", ELEM_UNSIGNED, {2, 3, 3}, Iota(18), {1, 2}, {2}, {15, 42}},
        {"all three indices", ELEM_DOUBLE, {2, 2, 2}, Iota(8), {0, 1, 2}, {}, {9}},
        {"one index: a sum over it", ELEM_INT, {2, 3}, Iota(6), {1}, {2}, {6, 15}},
        {"one index of a vector", ELEM_INT, {4}, Iota(4), {0}, {}, {10}},
        {"order-16 source", ELEM_DOUBLE, Ones(16, {{0, 2}, {7, 3}, {15, 3}}), Iota(18), {7, 15},
         Ones(14, {{0, 2}}), {15, 42}},
        // the sum runs over t in increasing order, in double
        {"double diagonal", ELEM_DOUBLE, {4, 4}, {1e16, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1e16, 0, 0, 0, 0, 1},
         {0, 1}, {}, {1}},
        {"unsigned read unsigned", ELEM_UNSIGNED, {2, 2}, {4294967295.0, 0, 0, 4294967295.0},
         {0, 1}, {}, {8589934590.0}},
        {"short read unsigned", ELEM_SHORT, {2, 2}, {-1, 0, 0, 65535}, {0, 1}, {}, {131070}},
        {"int sums do not wrap", ELEM_INT, {2, 2}, {2147483647, 0, 0, 2147483647}, {1, 0}, {}, {4294967294.0}},
        {"float sums in double", ELEM_FLOAT, {3, 3}, {16777216, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1}, {}, {16777218}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor src(c.type, c.extents, c.values);
        ResultRecord result;
        ASSERT_EQ(Contract(&src, c.indices, &result), TCL_OK) << Result();
        // The result is double whatever the source type is, unlike TensorMultiply, which keeps a
        // common type.
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), c.dims);
        EXPECT_EQ(Values(&result), c.expected);
    }
}

TEST(TensorContract, ExtentZero) {
    {
        SCOPED_TRACE("outside the contracted indices");
        // The zero extent is on the index that remains, so the result has shape {0} and no block.
        TestTensor src(ELEM_INT, {3, 3, 0});
        ResultRecord result;
        ASSERT_EQ(Contract(&src, {0, 1}, &result), TCL_OK) << Result();
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), (std::vector<int>{0}));
        EXPECT_EQ(result.data, nullptr);
    }
    {
        SCOPED_TRACE("at the contracted indices");
        // Here both contracted extents are 0 and index 1 remains, so the result has four elements,
        // each an empty sum.
        TestTensor src(ELEM_INT, {0, 4, 0});
        ResultRecord result;
        ASSERT_EQ(Contract(&src, {0, 2}, &result), TCL_OK) << Result();
        EXPECT_EQ(DimsOf(&result), (std::vector<int>{4}));
        ASSERT_NE(result.data, nullptr);
        EXPECT_EQ(Values(&result), (std::vector<double>{0, 0, 0, 0}));
    }
}

// The list is checked from left to right and the first bad position is the one named. {2, 2, 7}
// reports the duplicate at #1 and never reaches the 7 at #2, while {0, 5, 0} reports the range
// error at #1 before the duplicate at #2.
TEST(TensorContract, FailuresInListOrder) {
    struct Case {
        std::vector<int> extents, indices;
        const char *message;
    } const cases[] = {
        {{3, 3}, {0, 2}, "Index #1 is out of range"},
        {{3, 3}, {-1, 0}, "Index #0 is out of range"},
        {{3, 3}, {1, 1}, "Index #1 is a duplicate of a previous index"},
        {{2, 2, 2}, {0, 5, 0}, "Index #1 is out of range"},
        {{2, 2, 2}, {2, 2, 7}, "Index #1 is a duplicate of a previous index"},
        {{2, 2, 2, 2}, {3, 1, 3, 1}, "Index #2 is a duplicate of a previous index"},
        {{2, 3}, {0, 1}, "selected indices do not all have the same dimension"},
        {{2, 2, 3}, {0, 1, 2}, "selected indices do not all have the same dimension"},
        // a bad index number is reported before unequal extents
        {{2, 3, 2}, {0, 1, 3}, "Index #2 is out of range"},
        {{2, 3, 2}, {1, 0, 1}, "Index #2 is a duplicate of a previous index"},
        // the length of the list is checked first
        {{3, 3}, {0, 1, 2}, "Length of index list is greater than tensor order"},
        {{3, 3}, {5, 5, 5}, "Length of index list is greater than tensor order"},
        {{}, {0}, "Length of index list is greater than tensor order"},
        {{3, 3}, {}, "Empty index list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.extents) << " over "
                                        << testing::PrintToString(c.indices));
        TestTensor src(ELEM_DOUBLE, c.extents, Iota(30));
        ResultRecord result;
        // The planted text must be replaced by the message, not kept or added to.
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("stale result", -1));
        EXPECT_EQ(Contract(&src, c.indices, &result), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(result.data, nullptr);
    }
}

// ---- TensorOuterProduct -------------------------------------------------------------------------

TEST(TensorOuterProduct, ShapesAndValues) {
    struct Case {
        const char *name;
        int ta;
        std::vector<int> a;
        std::vector<double> aValues;
        int tb;
        std::vector<int> b;
        std::vector<double> bValues;
        // The extents of a followed by those of b, with nothing dropped. An order-0 operand adds
        // no extents, so a scalar and a matrix give the matrix's shape.
        std::vector<int> dims;
        std::vector<double> values;
    } const cases[] = {
        {"3-vector and 2-vector", ELEM_DOUBLE, {3}, {1, 2, 3}, ELEM_DOUBLE, {2}, {4, 5}, {3, 2},
         {4, 5, 8, 10, 12, 15}},
        {"order 0 and order 0", ELEM_INT, {}, {3}, ELEM_INT, {}, {4}, {}, {12}},
        {"order 0 and a matrix", ELEM_BYTE, {}, {2}, ELEM_FLOAT, {2, 2}, {1, 2, 3, 4.5}, {2, 2}, {2, 4, 6, 9}},
        {"matrix and vector", ELEM_SHORT, {2, 2}, {1, 2, 3, 4}, ELEM_SHORT, {3}, {1, 10, 100}, {2, 2, 3},
         {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40, 400}},
        // products are taken in double for every type pair: nothing wraps
        {"int products do not wrap", ELEM_INT, {2}, {65536, -1}, ELEM_INT, {1}, {65536}, {2, 1},
         {4294967296.0, -65536}},
        {"unsigned read unsigned", ELEM_UNSIGNED, {1}, {4294967295.0}, ELEM_UNSIGNED, {1}, {2}, {1, 1},
         {8589934590.0}},
        {"byte and short", ELEM_BYTE, {1}, {255}, ELEM_SHORT, {1}, {65535}, {1, 1}, {16711425}},
        {"order 16", ELEM_DOUBLE, Ones(10, {{0, 2}}), {1, 2}, ELEM_INT, Ones(6, {{5, 2}}), {3, -4},
         Ones(16, {{0, 2}, {15, 2}}), {3, -4, 6, -8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor a(c.ta, c.a, c.aValues);
        TestTensor b(c.tb, c.b, c.bValues);
        ResultRecord result;
        ASSERT_EQ(Outer(&a, &b, &result), TCL_OK) << Result();
        // Double even for two operands of the same type. This is why 65536 * 65536 gives
        // 4294967296 here, while the int product in TensorMultiply wraps to 0.
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), c.dims);
        EXPECT_EQ(Values(&result), c.values);
    }
}

TEST(TensorOuterProduct, ExtentZero) {
    TestTensor a(ELEM_INT, {0});
    TestTensor b(ELEM_INT, {3}, {1, 2, 3});
    // Both operand orders are tried, so the zero extent is once the first and once the last extent
    // of the result.
    ResultRecord ab, ba;
    ASSERT_EQ(Outer(&a, &b, &ab), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&ab), (std::vector<int>{0, 3}));
    EXPECT_EQ(ab.type, ELEM_DOUBLE);
    EXPECT_EQ(ab.data, nullptr);
    ASSERT_EQ(Outer(&b, &a, &ba), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&ba), (std::vector<int>{3, 0}));
    EXPECT_EQ(ba.data, nullptr);
}

TEST(TensorOuterProduct, OrderLimit) {
    // No index is summed away, so the orders simply add: 10 + 7, 7 + 10 and 16 + 1 are 17, one
    // past the limit, and 9 + 9 is 18. The order-16 case in ShapesAndValues covers the largest
    // order that is accepted.
    const std::pair<int, int> orders[] = {{10, 7}, {7, 10}, {16, 1}, {9, 9}};
    for (const auto &[p, q] : orders) {
        SCOPED_TRACE(testing::Message() << "orders " << p << " and " << q);
        TestTensor a(ELEM_DOUBLE, Ones(p, {}), {2});
        TestTensor b(ELEM_DOUBLE, Ones(q, {}), {3});
        ResultRecord result;
        Tcl_SetObjResult(testInterp, Tcl_NewStringObj("stale result", -1));
        EXPECT_EQ(Outer(&a, &b, &result), TCL_ERROR);
        EXPECT_EQ(Result(), "dimension of outer product is too large");
        EXPECT_EQ(result.data, nullptr);
    }
}

// ---- Per element type ---------------------------------------------------------------------------

template <class T> class ProductKernels : public testing::Test {
protected:
    // Turns the C++ type of the suite into its type code at compile time. The typed tests reach it
    // through TestFixture, since a member of a dependent base is not found by its plain name.
    static constexpr int type = nalvex::ElemTraits<T>::kCode;
};

// Instantiates every typed test of the suite once for each type in ElemCppTypes, with
// ElemTypeNames supplying the names shown in the output.
TYPED_TEST_SUITE(ProductKernels, ElemCppTypes, ElemTypeNames);

// Values that exercise each type's conversions and the wrapping products.
const std::vector<double> kPool = {65536, 50000,  -1,   3,     1e16,  1,      -1e16, 4294967295.0,
                                   2.5,   -0.75,  3e9,  40000, 255,   65535,  7,     -2147483648.0,
                                   0.1,   32768,  -3,   2,     16777217, 1e-3, 200,   -40000};

TYPED_TEST(ProductKernels, ContractionMatchesReference) {
    constexpr int type = TestFixture::type;
    struct Case {
        // The shapes contract neighbouring, separated, reversed, single and all indices, so the
        // summed step through memory differs from case to case. {2, 3, 2, 3, 2} over (0 2 4) sums
        // three positions at once and leaves {3, 3}.
        std::vector<int> extents, indices;
    } const cases[] = {
        {{5, 5}, {0, 1}},        {{4, 3, 4}, {0, 2}},        {{4, 3, 4}, {2, 0}},
        {{3, 4, 4}, {1, 2}},     {{3, 3, 3}, {0, 1, 2}},     {{2, 3, 2, 3}, {1, 3}},
        {{3, 2, 3, 2}, {0, 2}},  {{6, 7}, {1}},              {{2, 3, 2, 3, 2}, {0, 2, 4}},
        {{9}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.extents) << " over "
                                        << testing::PrintToString(c.indices));
        TestTensor src(type, c.extents, Cycle(kPool, 200));
        ResultRecord result;
        ASSERT_EQ(Contract(&src, c.indices, &result), TCL_OK) << Result();
        // The reference reads the elements already stored in src, so whatever conversion the pool
        // values went through on the way in is the same for both sides.
        ReferenceContraction expected(&src, c.indices);
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), DimsOf(&expected));
        // Because the pool mixes 1e16 and -1e16 with small values, a sum taken in another order
        // can round differently and then fails here.
        EXPECT_EQ(Bytes(&result), Bytes(&expected));
    }
}

// ---- All type pairs -------------------------------------------------------------------------------

struct Geometry {
    const char *name;
    std::vector<int> a, b;
    // ia must be a valid index of a and ib of b, with equal extents at both, since the same
    // numbers go to the unchecked ReferenceProduct.
    int ia, ib;
};

// The shapes vary the length of the sum and the length of the result rows separately: {2, 5} by
// {5, 300} has short sums and long rows, {3, 40} by {40, 2} the reverse. The last row reaches
// order 16 by 9 + 9 - 2.
const Geometry kGeometries[] = {
    {"matrix product", {3, 4}, {4, 5}, 1, 0},
    {"transpose times matrix", {4, 3}, {4, 5}, 0, 0},
    {"dot product", {24}, {24}, 0, 0},
    {"first index with last", {3, 2, 4}, {2, 5, 3}, 0, 2},
    {"middle indices", {2, 6, 3}, {4, 6, 2}, 1, 1},
    {"vector with a 3-index tensor", {5}, {2, 5, 3}, 0, 1},
    {"wide rows", {2, 5}, {5, 300}, 1, 0},
    {"long sums", {3, 40}, {40, 2}, 1, 0},
    // large enough that a blocked or tiled loop would reorder the sums if it could
    {"large matrix product", {37, 29}, {29, 53}, 1, 0},
    {"large transpose times matrix", {29, 37}, {29, 53}, 0, 0},
    {"large matrix times transpose", {37, 29}, {53, 29}, 1, 1},
    {"large batches of matrices", {3, 23, 19}, {2, 23, 17}, 1, 1},
    {"large, 3-index first with last", {31, 5, 9}, {4, 11, 31}, 0, 2},
    {"large, long sums", {7, 300}, {300, 9}, 1, 0},
    {"large, many rows", {100, 7}, {7, 10}, 1, 0},
    {"large, very wide rows", {2, 3}, {3, 1100}, 1, 0},
    {"order 16", Ones(9, {{0, 2}, {8, 3}}), Ones(9, {{0, 3}, {4, 2}, {8, 2}}), 8, 0},
};

// The parameter holds two type codes, the first for A and the second for B.
class ProductTypePairs : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ProductTypePairs, MultiplyMatchesReference) {
    const int ta = std::get<0>(GetParam()), tb = std::get<1>(GetParam());
    for (const Geometry &g : kGeometries) {
        // Phase 0 passes 0 and 1 to Cycle and phase 5 passes 5 and 16, so the two operands never
        // get the same argument and the second round pairs the pool values differently.
        for (int phase : {0, 5}) {
            SCOPED_TRACE(testing::Message() << g.name << ", phase " << phase);
            TestTensor a(ta, g.a, Cycle(kPool, 1500, phase));
            TestTensor b(tb, g.b, Cycle(kPool, 1500, 3 * phase + 1));
            ResultRecord result;
            ASSERT_EQ(Multiply(&a, &b, g.ia, g.ib, &result), TCL_OK) << Result();
            ReferenceProduct expected(&a, &b, g.ia, g.ib);
            // The expected type is taken from the reference, which applies the
            // common-type-else-double rule to this pair.
            EXPECT_EQ(result.type, expected.type);
            EXPECT_EQ(DimsOf(&result), DimsOf(&expected));
            // Wrapped products, the order of the double sums and the final store must all agree
            // with the plain walk for the bytes to match.
            EXPECT_EQ(Bytes(&result), Bytes(&expected));
        }
    }
}

TEST_P(ProductTypePairs, OuterProductMatchesReference) {
    const int ta = std::get<0>(GetParam()), tb = std::get<1>(GetParam());
    // An order-0 operand appears once on each side, and {4, 1, 3} with {2, 1} puts extents of 1
    // inside and at the end of the result.
    const std::pair<std::vector<int>, std::vector<int>> shapes[] = {
        {{3}, {2, 2}}, {{2, 3}, {}}, {{}, {4}}, {{2, 2}, {3, 5}}, {{4, 1, 3}, {2, 1}},
    };
    for (const auto &[sa, sb] : shapes) {
        SCOPED_TRACE(testing::PrintToString(sa) + " x " + testing::PrintToString(sb));
        TestTensor a(ta, sa, Cycle(kPool, 20));
        TestTensor b(tb, sb, Cycle(kPool, 20, 7));
        ResultRecord result;
        ASSERT_EQ(Outer(&a, &b, &result), TCL_OK) << Result();
        // The reference multiplies the values read as doubles for each pair and adds nothing, so a
        // mismatch points to reading, placing or storing an element.
        ReferenceOuter expected(&a, &b);
        EXPECT_EQ(result.type, ELEM_DOUBLE);
        EXPECT_EQ(DimsOf(&result), DimsOf(&expected));
        EXPECT_EQ(Bytes(&result), Bytes(&expected));
    }
}

// Runs both parameterized tests for each type pair that AllTypePairs supplies. TypePairName builds
// the test name from the pair, with "_by_" as its argument.
INSTANTIATE_TEST_SUITE_P(AllTypes, ProductTypePairs, unit::AllTypePairs(), unit::TypePairName{"_by_"});

}  // namespace
