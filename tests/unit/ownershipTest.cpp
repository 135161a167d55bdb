// Ownership: TempTensor releasing its block on every way out of a scope, and the registry handing
// a record to its command (looked up by name, freed when the command goes, whatever removes it).
// Leaks and double releases show in the sanitizer build, whose blocks come from malloc.

#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <type_traits>

using unit::Result;

namespace {

static_assert(!std::is_copy_constructible_v<nalvex::TempTensor>, "a copy would release the block twice");
static_assert(!std::is_copy_assignable_v<nalvex::TempTensor>, "a copy would release the block twice");

TEST(TempTensor, StartsDescribedAndEmpty) {
    nalvex::TempTensor t(ELEM_SHORT);
    EXPECT_EQ(t.type, ELEM_SHORT);
    EXPECT_EQ(t.order, 0);
    EXPECT_EQ(t.data, nullptr);
    nalvex::TempTensor d;
    EXPECT_EQ(d.type, ELEM_DOUBLE);
}

// Takes a block into a TempTensor and leaves the scope at the given point.
int LeaveAt(int exit) {
    nalvex::TempTensor t(ELEM_DOUBLE);
    t.order = 2;
    t.dims[0] = 3;
    t.dims[1] = 4;
    if (Nalvex_AllocData(testInterp, &t) != TCL_OK) return -1;
    if (exit == 0) return 0;  // with its first block
    Nalvex_FreeData(&t);
    t.dims[0] = 5;
    if (Nalvex_AllocData(testInterp, &t) != TCL_OK) return -1;
    if (exit == 1) return 1;  // with a second block, the first one released
    for (int i = 0; i < 3; ++i) {
        nalvex::TempTensor inner(ELEM_BYTE);
        inner.order = 1;
        inner.dims[0] = 10 + i;
        if (Nalvex_AllocData(testInterp, &inner) != TCL_OK) return -1;
        if (i == 0) continue;    // inner released at the end of each pass
        if (exit == 2) return 2; // inner and outer released together
        break;
    }
    nalvex::TempTensor failed(ELEM_INT);
    failed.order = 1;
    failed.dims[0] = -1;
    if (Nalvex_AllocData(testInterp, &failed) != TCL_ERROR) return -1;  // nothing to release
    nalvex::TempTensor fromList(ELEM_INT);
    if (TensorGet(testInterp, unit::Text("{1 2} {3}").get(), &fromList) != TCL_ERROR) return -1;
    return 3;
}

TEST(TempTensor, ReleasesOnEveryExit) {
    for (int exit = 0; exit <= 3; ++exit) {
        SCOPED_TRACE(exit);
        EXPECT_EQ(LeaveAt(exit), exit);
    }
}

// ---- Registry -----------------------------------------------------------------------------------

// A registrable record: itself a block, as the registry requires, with an allocated element block.
TensorRec *NewRecord(int type, std::initializer_list<int> extents, std::initializer_list<double> values = {}) {
    auto *t = static_cast<TensorRec *>(nalvex::AllocBlock(sizeof(TensorRec)));
    if (!t) return nullptr;
    *t = TensorRec{type, static_cast<int>(extents.size()), {}, nullptr};
    int k = 0;
    for (int e : extents) t->dims[k++] = e;
    if (Nalvex_AllocData(testInterp, t) != TCL_OK) {
        nalvex::FreeBlock(t);
        return nullptr;
    }
    int i = 0;
    for (double v : values) Nalvex_SetElemValue(t->data + i++ * Nalvex_ElemSize(type), type, v);
    return t;
}

int Eval(const char *script) { return Tcl_Eval(testInterp, script); }

TEST(Registry, RegisterLookupAndDelete) {
    TensorRec *t = NewRecord(ELEM_INT, {2, 2}, {1, 2, 3, 4});
    ASSERT_NE(t, nullptr);
    Tcl_Command token = Nalvex_Register(testInterp, t, "regTensorA");
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(Tcl_GetCommandName(testInterp, token), "regTensorA");
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorA"), t);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "::regTensorA"), t);
    ASSERT_EQ(Eval("nalvex::exists regTensorA"), TCL_OK);
    EXPECT_EQ(Result(), "1");
    ASSERT_EQ(Eval("regTensorA"), TCL_OK) << Result();
    EXPECT_EQ(Result(), "{1 2} {3 4}");

    EXPECT_EQ(Tcl_DeleteCommand(testInterp, "regTensorA"), 0);  // frees record and block
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorA"), nullptr);
    ASSERT_EQ(Eval("nalvex::exists regTensorA"), TCL_OK);
    EXPECT_EQ(Result(), "0");
}

TEST(Registry, TensorWithoutElementsReleasesOnlyTheRecord) {
    TensorRec *t = NewRecord(ELEM_DOUBLE, {3, 0});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->data, nullptr);
    Nalvex_Register(testInterp, t, "regTensorEmpty");
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorEmpty"), t);
    EXPECT_EQ(Tcl_DeleteCommand(testInterp, "regTensorEmpty"), 0);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorEmpty"), nullptr);
}

TEST(Registry, OtherCommandsAreNoTensors) {
    ASSERT_EQ(Eval("proc regPlainProc {} {return 1}"), TCL_OK);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regPlainProc"), nullptr);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "set"), nullptr);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "nalvex::create"), nullptr);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regNoSuchCommand"), nullptr);
    EXPECT_EQ(Nalvex_Lookup(testInterp, ""), nullptr);
    Eval("rename regPlainProc {}");
}

TEST(Registry, RenameKeepsTheTensor) {
    TensorRec *t = NewRecord(ELEM_BYTE, {3}, {7, 8, 9});
    ASSERT_NE(t, nullptr);
    Nalvex_Register(testInterp, t, "regTensorB");
    ASSERT_EQ(Eval("rename regTensorB regTensorC"), TCL_OK);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorB"), nullptr);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorC"), t);
    ASSERT_EQ(Eval("regTensorC"), TCL_OK);
    EXPECT_EQ(Result(), "7 8 9");
    ASSERT_EQ(Eval("rename regTensorC {}"), TCL_OK);  // frees it
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorC"), nullptr);
}

TEST(Registry, QualifiedNameAndNamespaceDeletion) {
    TensorRec *t = NewRecord(ELEM_FLOAT, {2}, {0.5, 1.5});
    ASSERT_NE(t, nullptr);
    Nalvex_Register(testInterp, t, "::regSpace::inner");
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regSpace::inner"), t);
    ASSERT_EQ(Eval("namespace exists regSpace"), TCL_OK);
    EXPECT_EQ(Result(), "1");
    ASSERT_EQ(Eval("namespace delete regSpace"), TCL_OK);  // frees it
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regSpace::inner"), nullptr);
}

TEST(Registry, ReplacingACommandFreesTheOldTensor) {
    TensorRec *first = NewRecord(ELEM_INT, {2}, {1, 2});
    TensorRec *second = NewRecord(ELEM_SHORT, {}, {5});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Nalvex_Register(testInterp, first, "regTensorD");
    Nalvex_Register(testInterp, second, "regTensorD");  // the interpreter deletes the first command
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorD"), second);
    ASSERT_EQ(Eval("regTensorD"), TCL_OK);
    EXPECT_EQ(Result(), "5");
    Tcl_DeleteCommand(testInterp, "regTensorD");
}

TEST(Registry, InterpreterDeletionFreesItsTensors) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    ASSERT_EQ(Nalvex_Init(interp), TCL_OK);
    TensorRec *t = NewRecord(ELEM_UNSIGNED, {4, 4});
    ASSERT_NE(t, nullptr);
    Nalvex_Register(interp, t, "regTensorE");
    EXPECT_EQ(Nalvex_Lookup(interp, "regTensorE"), t);
    EXPECT_EQ(Nalvex_Lookup(testInterp, "regTensorE"), nullptr);
    Tcl_DeleteInterp(interp);  // frees it
}

}  // namespace
