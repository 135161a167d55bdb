// nalvex::expr when memory runs out, through the switch of the sanitizer build that refuses a
// chosen allocation of the package (its blocks and the C++ allocations of the parse alike): a
// parse running out at any of its allocations fails cleanly with nothing changed, a kept program
// runs again without parsing, and Tcl's copy of a kept program falls back to plain text.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifdef NALVEX_ALLOC_FAULTS

namespace {

using unit::Result;

const char kOutOfMemory[] = "couldn't allocate memory for the statements";
const char kNoBlock[] = "couldn't allocate memory for tensor";

// Three statements: a matrix product, sections of several ranges read and written, nesting, a
// self-contraction and sums with scalars.
const char *const kStatements[] = {"xv(i) = xA(i, j) * xw(j=0:1) * 2;",
                                   "xw(j=(0:1, 2)) += -(xv(j=(0, 1:2)) + 1) / 2;",
                                   "xv(i=(end)) -= xw(i=(1)) * xA(k=0:1, k)"};

class ExprMemory : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Eval("nalvex::create xv -initial {1 2 3}; nalvex::create xw -type int -initial {4 5 6};"
                       "nalvex::create xA -initial {{1 2} {3 4} {5 6}}"), TCL_OK) << Result();
        before_ = State();
    }
    void TearDown() override { Eval("rename xv {}; rename xw {}; rename xA {}"); }

    int Eval(const char *script) { return Tcl_EvalEx(testInterp, script, -1, TCL_EVAL_GLOBAL); }
    std::string State() {
        Eval("list [xv] [xw]");
        return Result();
    }
    void Reset() { ASSERT_EQ(Eval("xv = array {1 2 3}; xw = array {4 5 6}"), TCL_OK) << Result(); }

    // Runs nalvex::expr on the words with allocation failAt + 1 refused (none for -1); true when
    // the refusal happened. *counted tells how many allocations were counted.
    bool RunFailing(const std::vector<Tcl_Obj *> &words, long failAt, int *code,
                    std::int64_t *counted = nullptr) {
        std::vector<Tcl_Obj *> objv{Tcl_NewStringObj("nalvex::expr", -1)};
        objv.insert(objv.end(), words.begin(), words.end());
        for (Tcl_Obj *obj : objv) Tcl_IncrRefCount(obj);
        nalvex::ArmAllocationFault(failAt + 1);
        *code = Tcl_EvalObjv(testInterp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
        const std::int64_t n = nalvex::CountedAllocations();
        nalvex::ArmAllocationFault(0);
        for (Tcl_Obj *obj : objv) Tcl_DecrRefCount(obj);
        if (counted) *counted = n;
        return failAt >= 0 && n > failAt;
    }

    static bool IsKept(Tcl_Obj *word) {
        return word->typePtr && std::strcmp(word->typePtr->name, "nalvexprogram") == 0;
    }

    std::string before_;
};

// The statements as one word (kept as a program) and as one word per statement.
std::vector<std::vector<std::string>> Forms() {
    return {{std::string(kStatements[0]) + kStatements[1] + kStatements[2]},
            {kStatements[0], kStatements[1], kStatements[2]}};
}

std::vector<Tcl_Obj *> Words(const std::vector<std::string> &texts) {
    std::vector<Tcl_Obj *> words;
    for (const std::string &text : texts) words.push_back(Tcl_NewStringObj(text.c_str(), -1));
    return words;
}

TEST_F(ExprMemory, EveryAllocationThatFailsLeavesEverythingAsItWas) {
    for (const auto &form : Forms()) {
        SCOPED_TRACE(form.size() == 1 ? "one word" : "one word per statement");
        int code;
        Reset();
        ASSERT_FALSE(RunFailing(Words(form), -1, &code));
        ASSERT_EQ(code, TCL_OK) << Result();
        const std::string after = State();
        ASSERT_NE(after, before_);
        // The states after each whole statement: a temporary refused while a statement runs
        // leaves that statement's target as it was and keeps the effects of those before it.
        std::vector<std::string> between;
        Reset();
        between.push_back(State());
        for (const char *statement : kStatements) {
            ASSERT_EQ(Eval(("nalvex::expr {" + std::string(statement) + "}").c_str()), TCL_OK) << Result();
            between.push_back(State());
        }
        long failAt = 0;
        for (;; ++failAt) {
            ASSERT_LT(failAt, 100000);
            Reset();
            std::vector<Tcl_Obj *> words = Words(form);
            Tcl_IncrRefCount(words[0]);
            const bool failed = RunFailing(words, failAt, &code);
            const bool kept = IsKept(words[0]);
            Tcl_DecrRefCount(words[0]);
            if (!failed) {
                EXPECT_EQ(code, TCL_OK) << Result();
                EXPECT_EQ(State(), after);
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(failAt));
            if (code == TCL_ERROR && Result() == kNoBlock) {
                EXPECT_NE(std::find(between.begin(), between.end(), State()), between.end()) << State();
            } else if (code == TCL_ERROR) {
                EXPECT_EQ(Result(), kOutOfMemory);
                EXPECT_EQ(State(), before_);
                EXPECT_FALSE(kept);
            } else {
                // Only the holder that keeps the program in its word may fail without failing
                // the command: the statements run, and the word stays text.
                EXPECT_EQ(State(), after);
                EXPECT_FALSE(kept);
            }
        }
        EXPECT_GT(failAt, 10) << "the parse takes memory for its tokens and nodes";
    }
}

TEST_F(ExprMemory, AKeptProgramRunsWithoutParsingAgain) {
    Tcl_Obj *word = Words(Forms()[0])[0];
    Tcl_IncrRefCount(word);
    int code;
    std::int64_t first, again;
    RunFailing({word}, -1, &code, &first);
    ASSERT_EQ(code, TCL_OK) << Result();
    ASSERT_TRUE(IsKept(word));
    const std::string after = State();
    Reset();
    RunFailing({word}, -1, &code, &again);
    EXPECT_EQ(code, TCL_OK) << Result();
    EXPECT_EQ(State(), after);
    EXPECT_LT(again + 10, first) << "the tokens and nodes of the parse are taken once";
    Tcl_DecrRefCount(word);
}

TEST_F(ExprMemory, ACopyOfAKeptProgramWithoutMemoryIsText) {
    Tcl_Obj *word = Words(Forms()[0])[0];
    Tcl_IncrRefCount(word);
    int code;
    RunFailing({word}, -1, &code);
    ASSERT_TRUE(IsKept(word));
    const std::string after = State();

    Tcl_Obj *shared = Tcl_DuplicateObj(word);
    EXPECT_TRUE(IsKept(shared));
    nalvex::ArmAllocationFault(1, true);
    Tcl_Obj *text = Tcl_DuplicateObj(word);
    EXPECT_GT(nalvex::CountedAllocations(), 0);
    nalvex::ArmAllocationFault(0);
    EXPECT_EQ(text->typePtr, nullptr);
    EXPECT_STREQ(Tcl_GetString(text), Tcl_GetString(word));

    for (Tcl_Obj *copy : {shared, text}) {
        Reset();
        Tcl_IncrRefCount(copy);
        RunFailing({copy}, -1, &code);
        EXPECT_EQ(code, TCL_OK) << Result();
        EXPECT_EQ(State(), after);
        EXPECT_TRUE(IsKept(copy));
        Tcl_DecrRefCount(copy);
    }
    Tcl_DecrRefCount(word);
}

}  // namespace

#endif  // NALVEX_ALLOC_FAULTS
