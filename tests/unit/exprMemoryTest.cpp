// nalvex::expr when the C++ heap runs out: this program's operator new can be told to fail, so
// that a parse running out of memory at any of its allocations can be seen to fail cleanly with
// nothing changed, a kept program to run without taking any, and Tcl's copy of a kept program to
// fall back to plain text. Elsewhere operator new is malloc, which the sanitizer build still
// watches for leaks and stale pointers.

#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

long allocationsBeforeFailure = -1;        // -1: none fails
bool failEvery = false;
bool failureHappened = false;

void *Allocate(std::size_t size, bool nothrow) {
    if (failEvery || (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0)) {
        failureHappened = true;
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    if (void *block = std::malloc(size ? size : 1)) return block;
    if (nothrow) return nullptr;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return Allocate(size, false); }
void *operator new[](std::size_t size) { return Allocate(size, false); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size, true); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size, true); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }

namespace {

using unit::Result;

const char kOutOfMemory[] = "couldn't allocate memory for the statements";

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

    // Runs nalvex::expr on the words with operator new failing as set up; true when it failed.
    bool RunFailing(const std::vector<Tcl_Obj *> &words, long failAt, bool every, int *code) {
        std::vector<Tcl_Obj *> objv{Tcl_NewStringObj("nalvex::expr", -1)};
        objv.insert(objv.end(), words.begin(), words.end());
        for (Tcl_Obj *obj : objv) Tcl_IncrRefCount(obj);
        allocationsBeforeFailure = failAt;
        failEvery = every;
        failureHappened = false;
        *code = Tcl_EvalObjv(testInterp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
        allocationsBeforeFailure = -1;
        failEvery = false;
        for (Tcl_Obj *obj : objv) Tcl_DecrRefCount(obj);
        return failureHappened;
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
        ASSERT_FALSE(RunFailing(Words(form), -1, false, &code));
        ASSERT_EQ(code, TCL_OK) << Result();
        const std::string after = State();
        ASSERT_NE(after, before_);
        long failAt = 0;
        for (;; ++failAt) {
            ASSERT_LT(failAt, 100000);
            Reset();
            std::vector<Tcl_Obj *> words = Words(form);
            Tcl_IncrRefCount(words[0]);
            const bool failed = RunFailing(words, failAt, false, &code);
            const bool kept = IsKept(words[0]);
            Tcl_DecrRefCount(words[0]);
            if (!failed) {
                EXPECT_EQ(code, TCL_OK) << Result();
                EXPECT_EQ(State(), after);
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(failAt));
            if (code == TCL_ERROR) {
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

TEST_F(ExprMemory, AKeptProgramRunsWithoutTakingMemory) {
    Tcl_Obj *word = Words(Forms()[0])[0];
    Tcl_IncrRefCount(word);
    int code;
    RunFailing({word}, -1, false, &code);
    ASSERT_EQ(code, TCL_OK) << Result();
    ASSERT_TRUE(IsKept(word));
    const std::string after = State();
    Reset();
    EXPECT_FALSE(RunFailing({word}, -1, true, &code));
    EXPECT_EQ(code, TCL_OK) << Result();
    EXPECT_EQ(State(), after);
    Tcl_DecrRefCount(word);
}

TEST_F(ExprMemory, ACopyOfAKeptProgramWithoutMemoryIsText) {
    Tcl_Obj *word = Words(Forms()[0])[0];
    Tcl_IncrRefCount(word);
    int code;
    RunFailing({word}, -1, false, &code);
    ASSERT_TRUE(IsKept(word));
    const std::string after = State();

    Tcl_Obj *shared = Tcl_DuplicateObj(word);
    EXPECT_TRUE(IsKept(shared));
    failEvery = true;
    failureHappened = false;
    Tcl_Obj *text = Tcl_DuplicateObj(word);
    failEvery = false;
    EXPECT_TRUE(failureHappened);
    EXPECT_EQ(text->typePtr, nullptr);
    EXPECT_STREQ(Tcl_GetString(text), Tcl_GetString(word));

    for (Tcl_Obj *copy : {shared, text}) {
        Reset();
        Tcl_IncrRefCount(copy);
        RunFailing({copy}, -1, false, &code);
        EXPECT_EQ(code, TCL_OK) << Result();
        EXPECT_EQ(State(), after);
        EXPECT_TRUE(IsKept(copy));
        Tcl_DecrRefCount(copy);
    }
    Tcl_DecrRefCount(word);
}

}  // namespace
