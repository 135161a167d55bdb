// nalvex::expr run again from a kept program after a client has changed a tensor's record in place
// through the C interface: the same record at the same address, with another element type or
// other extents, is checked and evaluated afresh, as the same text parsed anew would be.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unit::Result;

class ExprKept : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Eval("nalvex::create kA -size {2 2}; nalvex::create kB -initial {{5 6} {7 8}};"
                       "nalvex::create kC -size {2 2}"),
                  TCL_OK)
            << Result();
    }
    void TearDown() override { Eval("rename kA {}; rename kB {}; rename kC {}"); }

    static int Eval(const char *script) { return Tcl_EvalEx(testInterp, script, -1, TCL_EVAL_GLOBAL); }

    // Runs nalvex::expr on the words and returns the target or the message.
    static std::string Run(const std::vector<Tcl_Obj *> &words) {
        nalvex::ObjRef command(Tcl_NewStringObj("nalvex::expr", -1));
        std::vector<Tcl_Obj *> objv{command.get()};
        objv.insert(objv.end(), words.begin(), words.end());
        if (Tcl_EvalObjv(testInterp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK)
            return "error: " + Result();
        Eval("kC");
        return Result();
    }

    // The record of kA given a new block of this type and these extents, filled in row-major order.
    static void Refill(int type, const std::vector<int> &dims, const std::vector<double> &values) {
        TensorRec *t = Nalvex_Lookup(testInterp, "kA");
        ASSERT_NE(t, nullptr);
        Nalvex_FreeData(t);
        t->type = type;
        t->order = static_cast<int>(dims.size());
        for (std::size_t k = 0; k < dims.size(); ++k) t->dims[k] = dims[k];
        ASSERT_EQ(Nalvex_AllocData(testInterp, t), TCL_OK) << Result();
        const int size = Nalvex_ElemSize(type);
        for (std::size_t i = 0; i < values.size(); ++i) Nalvex_SetElemValue(t->data + i * size, type, values[i]);
    }
};

struct RefillCase {
    int type;
    std::vector<int> dims;
    std::vector<double> values;
    const char *expected[2];               // base language, explicit mode
};

// Each case: the statement passes its checks twice over a 2 x 2 double kA (the second run from
// what the first kept), then kA's record changes in place and the kept program runs again; the
// same text parsed anew must give the same.
TEST_F(ExprKept, ARecordChangedInPlaceIsEvaluatedAfresh) {
    const RefillCase cases[] = {
        {ELEM_INT, {2, 2}, {1, 0, 0, 1}, {"{5.0 6.0} {7.0 8.0}", "{5.0 6.0} {7.0 8.0}"}},
        {ELEM_FLOAT, {2, 2}, {0.5, 0, 0, 2}, {"{2.5 3.0} {14.0 16.0}", "{2.5 3.0} {14.0 16.0}"}},
        {ELEM_DOUBLE, {2, 2}, {0, 1, 1, 0}, {"{7.0 8.0} {5.0 6.0}", "{7.0 8.0} {5.0 6.0}"}},
        {ELEM_DOUBLE, {2, 1}, {1, 2}, {"error: Dimension mismatch", "error: Dimension mismatch"}},
        {ELEM_DOUBLE, {2}, {1, 2},
         {"error: Order of tensor \"kA\" (= 1doesn't match number of indices (= 2)",
          "error: Order of tensor \"kA\" (= 1doesn't match number of indices (= 2)"}},
        {ELEM_BYTE, {3, 2}, {1, 0, 0, 1, 1, 1},
         {"error: Range extents don't match",
          "error: Statement 1, index \"i\": the value and the target have different extents"}},
    };
    nalvex::ObjRef option(Tcl_NewStringObj("-explicit", -1));
    for (int explicitMode = 0; explicitMode < 2; ++explicitMode) {
        for (const RefillCase &c : cases) {
            SCOPED_TRACE(std::string(explicitMode ? "explicit " : "") + unit::TypeName(c.type) + " " + c.expected[0]);
            Refill(ELEM_DOUBLE, {2, 2}, {1, 0, 0, 2});
            nalvex::ObjRef kept(Tcl_NewStringObj("kC(i,k) = kA(i,j) * kB(j,k)", -1));
            std::vector<Tcl_Obj *> words{kept.get()};
            if (explicitMode) words.insert(words.begin(), option.get());
            EXPECT_EQ(Run(words), "{5.0 6.0} {14.0 16.0}");
            EXPECT_EQ(Run(words), "{5.0 6.0} {14.0 16.0}");
            Refill(c.type, c.dims, c.values);
            EXPECT_EQ(Run(words), c.expected[explicitMode]);
            nalvex::ObjRef fresh(Tcl_NewStringObj("kC(i,k) = kA(i,j) * kB(j,k)", -1));
            words.back() = fresh.get();
            EXPECT_EQ(Run(words), c.expected[explicitMode]);
        }
    }
}

}  // namespace
