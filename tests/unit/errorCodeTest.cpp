// The error codes of the C interface: every function that sets a message sets -errorcode NALVEX
// and its class too, and a failure that Tcl reports itself keeps Tcl's code.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using unit::Iota;
using unit::Result;
using unit::TestTensor;
using unit::Text;

namespace {

// The -errorcode of the interpreter's last failure (NONE when the failure set none).
std::string ErrorCode() {
    // Asking with TCL_ERROR makes Tcl put the error entries into the dictionary it builds, so this
    // is to be called straight after a failure, before the interpreter is reset.
    nalvex::ObjRef options(Tcl_GetReturnOptions(testInterp, TCL_ERROR));
    nalvex::ObjRef key(Tcl_NewStringObj("-errorcode", -1));
    // Tcl_DictObjGet hands back a borrowed reference: the value belongs to the dictionary, and the
    // returned std::string copies its text before options lets go.
    Tcl_Obj *codeObj = nullptr;
    // With a null interpreter a failed lookup leaves no message of its own, so the result under
    // test stays as it was. "(none)" marks a missing entry and cannot be mistaken for Tcl's own
    // NONE.
    if (Tcl_DictObjGet(nullptr, options.get(), key.get(), &codeObj) != TCL_OK || !codeObj) return "(none)";
    return Tcl_GetString(codeObj);
}

// The code Tcl itself gives a word that is no integer: TCL VALUE INTEGER before Tcl 9, TCL VALUE
// NUMBER from 9 on. The package passes Tcl's refusal on as it is, whichever it is.
const char *NotIntegerCode() {
    // The code is found by experiment, once, on the first call: Tcl is given the word "x" as an
    // integer and the code it sets is read back. This keeps the expected value right without a
    // test of the Tcl version here.
    static const std::string code = [] {
        int value;
        nalvex::ObjRef word(Tcl_NewStringObj("x", -1));
        // The return code and value are of no interest; the call is made only for the error state
        // it leaves in the interpreter.
        Tcl_GetIntFromObj(testInterp, word.get(), &value);
        std::string text = ErrorCode();
        // Clears the provoked failure, so that it is not still there when the calling test starts
        // its own work.
        Tcl_ResetResult(testInterp);
        return text;
    }();
    // The pointer stays valid because the string is static; Case stores plain pointers and copies
    // no text.
    return code.c_str();
}

// One call that has to fail, with the exact message and the exact -errorcode text it must leave.
// The strings are borrowed, so they have to be literals or outlive the table, and a lambda that
// captures by reference ties the table to the scope of its locals.
struct Case {
    const char *what;
    std::function<int()> call;
    const char *message;
    const char *errorCode;
};

// Runs the cases in order on the one shared interpreter. The checks are EXPECTs, so a case that
// goes wrong is reported under its name and the later ones still run.
void RunCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Tcl_ResetResult clears the error code along with the result. Without it, a function that
        // set only a message could pass on the code left by the case before, as neighbours often
        // expect the same one.
        Tcl_ResetResult(testInterp);
        EXPECT_EQ(c.call(), TCL_ERROR);
        // The message is compared before ErrorCode() is called, while the interpreter is just as
        // the failing call left it.
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(ErrorCode(), c.errorCode);
    }
    Tcl_ResetResult(testInterp);
}

// A record with no block yet, of the given type and extents.
struct Shape : nalvex::TempTensor {
    Shape(int type, std::initializer_list<int> extents) : nalvex::TempTensor(type) {
        // Relies on order being 0 after the base constructor: {2, -1} gives dims[0] = 2, dims[1] =
        // -1 and order 2. Extents go in unchecked, so that bad ones reach the function under test;
        // the list must not be longer than dims.
        for (int e : extents) dims[order++] = e;
    }
};

TEST(ErrorCodes, ElementLayerAndLists) {
    TestTensor m(ELEM_INT, {2, 3}, Iota(6));
    // In a 2 x 3 tensor the last element is {1, 2}; {1, 3} is one past the end in index 1 only,
    // which is the index the message has to name.
    const int inside[2] = {1, 2}, outside[2] = {1, 3};
    // Places for the calls to write to; their contents are never looked at, since each case is
    // expected to fail.
    int count, dims[MAX_TENSOR_ORDER], lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
    // The sizes sit just past the limits. 65536 x 32768 is 2147483648 elements, one too many.
    // 65536 x 8192 is only 536870912 elements, which passes that limit, but at 8 bytes each it
    // makes 4294967296 bytes, one more than allowed.
    const std::vector<Case> cases = {
        {"AllocData negative", [] { Shape t(ELEM_INT, {2, -1}); return Nalvex_AllocData(testInterp, &t); },
         "Number of tensor elements is negative!", "NALVEX SHAPE NEGATIVE"},
        {"AllocData elements", [] { Shape t(ELEM_BYTE, {65536, 32768}); return Nalvex_AllocData(testInterp, &t); },
         "tensor has too many elements (the limit is 2147483647)", "NALVEX LIMIT ELEMENTS"},
#if TCL_MAJOR_VERSION < 9
        // Under Tcl 9 only the element limit bounds a block.
        {"AllocData bytes", [] { Shape t(ELEM_DOUBLE, {65536, 8192}); return Nalvex_AllocData(testInterp, &t); },
         "tensor of 4294967296 bytes is too large (the limit is 4294967295 bytes)", "NALVEX LIMIT BYTES"},
#endif
        {"CheckIndex", [&] { return Nalvex_CheckIndex(testInterp, &m, outside); }, "tensor index 1 out of range",
         "NALVEX INDEX RANGE"},
        {"GetDims order",
         [&] { return TensorGetDims(testInterp, Text("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1").get(), &count, dims); },
         "too many tensor indices", "NALVEX LIMIT ORDER"},
        {"GetDims negative", [&] { return TensorGetDims(testInterp, Text("2 -3").get(), &count, dims); },
         "negative tensor indices not allowed", "NALVEX SHAPE NEGATIVE"},
        {"GetDims not a number (Tcl's)", [&] { return TensorGetDims(testInterp, Text("2 x").get(), &count, dims); },
         "expected integer but got \"x\"", NotIntegerCode()},
        {"Get order", [] {
             // 17 levels of one item each above the number.
             const std::string value = std::string(18, '{') + "1" + std::string(18, '}');
             nalvex::TempTensor t;
             // The temporary Text lives until the end of the full expression, so the object it
             // holds outlasts the call.
             return TensorGet(testInterp, Text(value.c_str()).get(), &t);
         },
         "Maximum tensor order exceeded", "NALVEX LIMIT ORDER"},
        {"Get rows", [] { nalvex::TempTensor t; return TensorGet(testInterp, Text("{1 2} {3}").get(), &t); },
         "incorrect number of items in row of tensor", "NALVEX SHAPE MISMATCH"},
        {"Get elements", [] {
             // One row shared 65536 times: the count is refused before any row is read.
             nalvex::ObjRef row(Tcl_NewListObj(0, nullptr));
             // The row has to be filled before it goes into the outer list: Tcl refuses to append
             // to a shared object, and it becomes shared there.
             for (int k = 0; k < 65536; ++k) Tcl_ListObjAppendElement(nullptr, row.get(), Tcl_NewIntObj(0));
             nalvex::ObjRef rows(Tcl_NewListObj(0, nullptr));
             // Each append adds a reference to the same row, not a copy. The value thus describes
             // 65536 x 65536 = 4294967296 elements while only two lists of 65536 entries are in
             // memory.
             for (int k = 0; k < 65536; ++k) Tcl_ListObjAppendElement(nullptr, rows.get(), row.get());
             nalvex::TempTensor t(ELEM_BYTE);
             return TensorGet(testInterp, rows.get(), &t);
         },
         "tensor has too many elements (the limit is 2147483647)", "NALVEX LIMIT ELEMENTS"},
        {"Get not a number (Tcl's)",
         [] { nalvex::TempTensor t(ELEM_INT); return TensorGet(testInterp, Text("1 x").get(), &t); },
         "expected integer but got \"x\"", NotIntegerCode()},
        {"Section order", [&] { return TensorGetSectionIndex(testInterp, Text("1").get(), &m, lo, hi); },
         "order of cross-section does not match order of tensor", "NALVEX INDEX SYNTAX"},
        {"Section item", [&] { return TensorGetSectionIndex(testInterp, Text("1 {0 1 2}").get(), &m, lo, hi); },
         "each item in a tensor cross-section must have one or two elements", "NALVEX INDEX SYNTAX"},
        {"Section low", [&] { return TensorGetSectionIndex(testInterp, Text("2 *").get(), &m, lo, hi); },
         "low index 0 in tensor cross-section is out of range", "NALVEX INDEX RANGE"},
        {"Section high", [&] { return TensorGetSectionIndex(testInterp, Text("* {0 3}").get(), &m, lo, hi); },
         "high index 1 in tensor cross-section is out of range", "NALVEX INDEX RANGE"},
        {"Section reversed", [&] { return TensorGetSectionIndex(testInterp, Text("* {2 1}").get(), &m, lo, hi); },
         "for index 1 of tensor cross-section, high index is less than low index", "NALVEX INDEX SYNTAX"},
    };
    RunCases(cases);
    // The counterpart to the CheckIndex case: an index on the very edge is accepted, so the check
    // does not simply refuse everything.
    EXPECT_EQ(Nalvex_CheckIndex(testInterp, &m, inside), TCL_OK);
}

TEST(ErrorCodes, Operations) {
    // The shapes are picked to clash: m and n have the same order but extents 2 and 3 at index 0,
    // while v differs from m in order. That lets the order and extent checks fail separately.
    TestTensor m(ELEM_DOUBLE, {2, 3}, Iota(6)), n(ELEM_DOUBLE, {3, 2}, Iota(6)), v(ELEM_DOUBLE, {3}, Iota(3));
    // A single element, yet order 10: the product summed over one pair of indices would have order
    // 10 + 10 - 2 = 18, and the outer product 20.
    TestTensor big(ELEM_BYTE, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    int mLo[2], mHi[2], nLo[2], nHi[2], vLo[1], vHi[1];
    // The bounds cover each whole tensor, for m 0..1 and 0..2, so the sections themselves are
    // valid and only the mismatch between operands can be refused.
    nalvex::WholeSection(&m, mLo, mHi);
    nalvex::WholeSection(&n, nLo, nHi);
    nalvex::WholeSection(&v, vLo, vHi);
    const TensorRec *mn[2] = {&m, &n}, *bigPair[2] = {&big, &big};
    // Component numbers count from 0, so for a tensor of order 2 the value 2 is the first one out
    // of range.
    const int components[1] = {2};
    // Shared by the cases that produce a tensor, and checked once after all of them.
    nalvex::TempTensor result, mask;
    // Some arguments break more than one rule, and the expected message then fixes which check
    // comes first: {0, 1, 0} is too long for order 2 and also repeats 0, but the length is
    // reported. The cases share m, so a refused flip, permutation or insertion must leave its
    // shape alone for those that follow.
    const std::vector<Case> cases = {
        {"CopySection order", [&] { return TensorCopySection(testInterp, &m, mLo, mHi, &v, vLo, vHi); },
         "destination section order (2) does not match source section order (1)", "NALVEX SHAPE MISMATCH"},
        {"OpTensor extent", [&] { return TensorOpTensor(testInterp, &m, mLo, mHi, '+', &n, nLo, nHi); },
         "dimension of index 0 of destination tensor section (=2) is not equal to corresponding dimension of "
         "source tensor section (=3)", "NALVEX SHAPE MISMATCH"},
        {"CmpTensor", [&] { return TensorCmpTensor(testInterp, &m, mLo, mHi, '<', &v, vLo, vHi); },
         "tensor section order (2) does not match order of tensor being compared to (1)", "NALVEX SHAPE MISMATCH"},
        {"ListIndices component", [&] {
             return TensorListIndicesScalar(testInterp, &m, mLo, mHi, components, 1, '>', 0); },
         "tensor index component number out of range", "NALVEX INDEX RANGE"},
        {"ListIndicesTensor component", [&] {
             // m is compared with itself, so the shapes agree and the component number is the only
             // thing left to refuse.
             return TensorListIndicesTensor(testInterp, &m, mLo, mHi, components, 1, '>', &m, mLo, mHi); },
         "tensor index component number out of range", "NALVEX INDEX RANGE"},
        {"BoolTensor", [&] { return TensorBoolTensor(testInterp, &m, mLo, mHi, &n, nLo, nHi, '<', &mask); },
         "Tensors in \"boolean\" comparison must be the same size", "NALVEX SHAPE MISMATCH"},
        {"Contract empty", [&] { return TensorContract(testInterp, &m, 0, nullptr, &result); },
         "Empty index list", "NALVEX ARGUMENT VALUE"},
        {"Contract long", [&] { const int ix[3] = {0, 1, 0}; return TensorContract(testInterp, &m, 3, ix, &result); },
         "Length of index list is greater than tensor order", "NALVEX ARGUMENT VALUE"},
        {"Contract range", [&] { const int ix[2] = {0, 2}; return TensorContract(testInterp, &m, 2, ix, &result); },
         "Index #1 is out of range", "NALVEX INDEX RANGE"},
        {"Contract duplicate",
         [&] { const int ix[2] = {1, 1}; return TensorContract(testInterp, &m, 2, ix, &result); },
         "Index #1 is a duplicate of a previous index", "NALVEX INDEX DUPLICATE"},
        {"Contract extents", [&] { const int ix[2] = {0, 1}; return TensorContract(testInterp, &m, 2, ix, &result); },
         "selected indices do not all have the same dimension", "NALVEX SHAPE MISMATCH"},
        {"Multiply first", [&] { const int p[2] = {2, 0}; return TensorMultiply(testInterp, mn, p, &result); },
         "Index # out of range for first tensor", "NALVEX INDEX RANGE"},
        {"Multiply second", [&] { const int p[2] = {1, -1}; return TensorMultiply(testInterp, mn, p, &result); },
         "Index # out of range for second tensor", "NALVEX INDEX RANGE"},
        {"Multiply order", [&] { const int p[2] = {0, 0}; return TensorMultiply(testInterp, bigPair, p, &result); },
         "Order of tensor product exceeds limit", "NALVEX LIMIT ORDER"},
        {"Multiply extents", [&] { const int p[2] = {0, 0}; return TensorMultiply(testInterp, mn, p, &result); },
         "extent of summation index of first tensor (=2) is not equal to extent of summation index of second "
         "tensor (=3)", "NALVEX SHAPE MISMATCH"},
        {"Outer order", [&] { return TensorOuterProduct(testInterp, bigPair, &result); },
         "dimension of outer product is too large", "NALVEX LIMIT ORDER"},
        {"Flip count", [&] { const int ix[3] = {0, 1, 0}; return TensorFlipIndices(testInterp, &m, ix, 3); },
         "number of flipped indices exceeds tensor order", "NALVEX ARGUMENT VALUE"},
        {"Flip range", [&] { const int ix[1] = {2}; return TensorFlipIndices(testInterp, &m, ix, 1); },
         "indices to be flipped must be >= 0 and less than the tensor order", "NALVEX INDEX RANGE"},
        {"Flip repeat", [&] { const int ix[2] = {1, 1}; return TensorFlipIndices(testInterp, &m, ix, 2); },
         "Index 1 is repeated in list of indices to be flipped", "NALVEX INDEX DUPLICATE"},
        {"PermuteIndices count", [&] { const int ix[1] = {0}; return TensorPermuteIndices(testInterp, &m, ix, 1); },
         "length of list of permuted indices must equal tensor order", "NALVEX ARGUMENT VALUE"},
        {"PermuteIndices range",
         [&] { const int ix[2] = {0, -1}; return TensorPermuteIndices(testInterp, &m, ix, 2); },
         "indices in permutation list must be >= 0 and less than the tensor order", "NALVEX INDEX RANGE"},
        {"PermuteIndices repeat",
         [&] { const int ix[2] = {0, 0}; return TensorPermuteIndices(testInterp, &m, ix, 2); },
         "Index 0 is repeated in list of indices to be flipped", "NALVEX INDEX DUPLICATE"},
        {"Insert extent", [&] { return TensorInsert(testInterp, &m, INT_MAX, 1, 0); },
         "inserting 2147483647 slices would make extent 1 larger than 2147483647", "NALVEX LIMIT ELEMENTS"},
        {"ApplyFunc", [&] { return TensorApplyFunc(testInterp, &m, mLo, mHi, "noSuchFunc"); },
         "unknown function \"noSuchFunc\" in tensor apply", "NALVEX LOOKUP FUNCTION noSuchFunc"},
    };
    RunCases(cases);
    // A refused operation must not leave a block in its output tensor. As this runs after the
    // whole table, a failure here does not say which case caused it.
    EXPECT_EQ(result.data, nullptr);
    EXPECT_EQ(mask.data, nullptr);
}

TEST(ErrorCodes, NumericArrays) {
    // The first two cases find this order 2 tensor by its name, so the test stops here if it
    // cannot be made.
    ASSERT_EQ(Tcl_Eval(testInterp, "nalvex::create ecMatrix -size {2 2}"), TCL_OK) << Result();
    double *doubles = nullptr;
    float *floats = nullptr;
    int length, mustFree;
    // The code for a bad floating-point word is written out, unlike the integer one, which comes
    // from NotIntegerCode() because it differs between Tcl versions.
    const std::vector<Case> cases = {
        {"GetDoubleArray order",
         [&] { return Nalvex_GetDoubleArray(testInterp, "ecMatrix", &doubles, &length, &mustFree); },
         "array must be order 1 tensor", "NALVEX SHAPE ORDER"},
        {"GetFloatArray order",
         [&] { return Nalvex_GetFloatArray(testInterp, "ecMatrix", &floats, &length, &mustFree); },
         "array must be order 1 tensor", "NALVEX SHAPE ORDER"},
        {"GetDoubleArray not a number (Tcl's)",
         [&] { return Nalvex_GetDoubleArray(testInterp, "1 x", &doubles, &length, &mustFree); },
         "expected floating-point number but got \"x\"", "TCL VALUE NUMBER"},
    };
    RunCases(cases);
    // Renaming a command to the empty string deletes it, so the name is free again for other tests
    // in the same interpreter.
    Tcl_Eval(testInterp, "rename ecMatrix {}");
}

#ifdef NALVEX_ALLOC_FAULTS
// The memory codes, with the first allocation of the call refused.
TEST(ErrorCodes, Memory) {
    // Built before any fault is armed, so its own allocation succeeds. Only the Put case uses it,
    // and that is compiled for Tcl 9 and later, hence maybe_unused.
    [[maybe_unused]] TestTensor large(ELEM_INT, {4096}, Iota(4096));
    double *doubles = nullptr;
    int length, mustFree;
    // Wraps a call so that the fault is armed only while it runs. The inner lambda keeps its own
    // copy of the call, which therefore survives the return from here.
    auto refused = [](std::function<int()> call) {
        return [call] {
            nalvex::ArmAllocationFault(1);
            // The code is held back so that the fault is reset before RunCases goes on to read and
            // compare strings, which may allocate too.
            const int code = call();
            nalvex::ArmAllocationFault(0);
            return code;
        };
    };
    // The arguments are all valid, a vector of 2 or the list "1 2", so the refused allocation is
    // the only reason to fail. The message wording differs between functions, but the code is the
    // same.
    const std::vector<Case> cases = {
        {"AllocData", refused([] { Shape t(ELEM_INT, {2}); return Nalvex_AllocData(testInterp, &t); }),
         "couldn't allocate memory for tensor", "NALVEX MEMORY"},
#if TCL_MAJOR_VERSION >= 9
        // Under Tcl 8.6 a value listed takes its memory from Tcl alone.
        {"Put", refused([&] { return TensorPut(testInterp, &large); }), "couldn't allocate memory for tensor",
         "NALVEX MEMORY"},
#endif
        {"GetDoubleArray",
         refused([&] { return Nalvex_GetDoubleArray(testInterp, "1 2", &doubles, &length, &mustFree); }),
         "out of memory", "NALVEX MEMORY"},
    };
    RunCases(cases);
}
#endif

}  // namespace
