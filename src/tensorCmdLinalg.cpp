// nalvex::linalg: solve, inverse, det, slogdet, lstsq, cholesky, lu, qr, svd, eigh, eig, norm,
// cond, matrix_rank and pinv of matrices and stacks of matrices. The words are read, the shapes
// checked and every result prepared (with the reductions' result side) before LAPACK runs
// (tensorOpsLinalg.cpp); nothing is made or written when a call fails.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

using namespace nalvex;

namespace {

// The most tensors one call makes: eig without -values plans two vectors and two square matrices.
// The arrays in Plan, Results, HandOver and RunSubcommand have this length and Add does not check
// it, so a subcommand with more results needs a larger value here.
constexpr int kMaxOutputs = 4;

// The options a subcommand takes beside the result words.
enum OptionFlags : unsigned { kComplete = 1, kValues = 2, kOrd = 4, kRcond = 8, kTol = 16 };

// One tensor a subcommand makes: its shape, and whether it holds whole numbers (int) rather than
// values of the working precision.
struct OutputShape {
    int order = 0;
    // Entries past order are left unset. An output has the stack indices of the operand and at
    // most two more, so its order does not exceed the operand's and the array is long enough.
    int dims[MAX_TENSOR_ORDER];
    bool integer = false;
};

// A call's words, read.
struct LinalgWords {
    ResultWords result;                  // -into and -as as given: a name, or a list of names
    bool complete = false, valuesOnly = false;
    // cond takes this default as it stands, while norm looks at normGiven and puts Frobenius in
    // its place.
    LinalgNorm norm = LinalgNorm::kTwo;
    bool normGiven = false;
    // NaN stands for a tolerance that was not given. ReadOwnOption refuses NaN from the caller, so
    // the two cannot be confused.
    double tolerance = std::numeric_limits<double>::quiet_NaN();
};

// The matrices of an operand: the indices before the last two are the stack.
struct MatrixShape {
    int batchOrder = 0;
    // Points into the operand's own dims and is not a copy, so it holds as long as the tensor
    // does.
    const int *batchDims = nullptr;
    // The product of the stack's dimensions. It starts at 1, the empty product, which is right for
    // a lone matrix. ReadMatrices multiplies into it, so each call needs a fresh MatrixShape.
    std::int64_t batch = 1;
    int m = 0, n = 0;
};

// What a plan function fills in: the job for TensorLinalg and the shapes of its results. The order
// of the Add calls is also the order of job.out, of the names in -into and -as, and of the
// returned list.
struct Plan {
    LinalgJob job;
    int count = 0;
    OutputShape outputs[kMaxOutputs];
    // Appends a result shaped as the operand's stack followed by dims. For an operand of 5 x 3 x
    // 4, dims of {3, 3} give 5 x 3 x 3, and empty dims give one element per matrix, here a vector
    // of 5.
    void Add(const MatrixShape &shape, std::initializer_list<int> dims, bool integer = false) noexcept {
        OutputShape &out = outputs[count++];
        out.order = 0;
        for (int k = 0; k < shape.batchOrder; ++k) out.dims[out.order++] = shape.batchDims[k];
        for (int d : dims) out.dims[out.order++] = d;
        out.integer = integer;
    }
};

struct Subcommand {
    const char *name;
    // How many tensor names follow the subcommand; the options start right after them.
    int operands;
    // The accepted OptionFlags, or-ed together. ReadOwnOption treats an option whose bit is
    // missing here as unknown.
    unsigned options;
    const char *operandWords;           // for the usage text
    // Runs after the operands are looked up and the options read, since the shapes depend on both.
    // It checks the shapes, fills the job and adds the results, or leaves a message and returns
    // TCL_ERROR.
    int (*plan)(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept;
};

int Usage(Tcl_Interp *interp, const char *message) noexcept { return Fail(interp, message, {"ARGUMENT", "USAGE"}); }

// The matrices of the operand, which must be of order 2 at least (or 1, taken as one column,
// where vectors are allowed).
int ReadMatrices(Tcl_Interp *interp, const LinalgJob &job, int operand, bool vectorAllowed,
                 MatrixShape *shape) noexcept {
    const TensorRec *t = job.operand[operand];
    // A vector of length m becomes one m x 1 matrix. The stack fields keep their initial values:
    // no stack indices and a batch of 1.
    if (t->order == 1 && vectorAllowed) {
        shape->m = t->dims[0];
        shape->n = 1;
        return TCL_OK;
    }
    if (t->order < 2) {
        Message msg(interp);
        msg << "linalg " << job.name << " needs a matrix or a stack of matrices, not \"" << job.nameObj[operand]
            << "\" of order " << t->order;
        return msg.Fail({"SHAPE", "ORDER"});
    }
    shape->batchOrder = t->order - 2;
    shape->batchDims = t->dims;
    // An operand of 2 x 3 x 4 x 5 is a stack of 2 * 3 = 6 matrices of 4 x 5.
    for (int k = 0; k < shape->batchOrder; ++k) shape->batch *= t->dims[k];
    shape->m = t->dims[t->order - 2];
    shape->n = t->dims[t->order - 1];
    return TCL_OK;
}

// Shared by ReadSquare and by cond, which asks for square matrices with some norms only.
int NotSquare(Tcl_Interp *interp, const LinalgJob &job, const MatrixShape &shape) noexcept {
    Message msg(interp);
    msg << "linalg " << job.name << " needs square matrices, not " << shape.m << " x " << shape.n;
    return msg.Fail({"SHAPE", "MISMATCH"});
}

// Reads operand 0 and copies its sizes into the job. ReadRightSides needs the MatrixShape filled
// here or by ReadGeneral, so one of the two comes first.
int ReadSquare(Tcl_Interp *interp, LinalgJob *job, MatrixShape *shape) noexcept {
    if (ReadMatrices(interp, *job, 0, false, shape) != TCL_OK) return TCL_ERROR;
    if (shape->m != shape->n) return NotSquare(interp, *job, *shape);
    job->batch = shape->batch;
    // Taken from the order and not from the batch, so an operand of 1 x 3 x 3 counts as a stack
    // although it holds one matrix.
    job->stacked = shape->batchOrder > 0;
    job->m = job->n = shape->n;
    return TCL_OK;
}

// The same as ReadSquare without the test for squareness. norm is the one caller that lets vectors
// in.
int ReadGeneral(Tcl_Interp *interp, LinalgJob *job, MatrixShape *shape, bool vectorAllowed = false) noexcept {
    if (ReadMatrices(interp, *job, 0, vectorAllowed, shape) != TCL_OK) return TCL_ERROR;
    job->batch = shape->batch;
    job->stacked = shape->batchOrder > 0;
    job->m = shape->m;
    job->n = shape->n;
    return TCL_OK;
}

// The right-hand sides of solve and lstsq: a stack of vectors (the order of a less one) or of
// matrices (the order of a) of `rows` rows, over the same stack as a. Sets job->k and whether
// they are vectors.
int ReadRightSides(Tcl_Interp *interp, LinalgJob *job, const MatrixShape &a, int rows, bool *vectors) noexcept {
    const TensorRec *ta = job->operand[0], *tb = job->operand[1];
    *vectors = tb->order == ta->order - 1;
    // The order of b alone decides how it is read: with a of 3 x 3 x 3, a b of 3 x 3 is three
    // vectors, never one matrix shared by the whole stack.
    bool fits = *vectors || tb->order == ta->order;
    // Not entered when the orders do not fit, and left at the first dimension that differs. Past
    // the order test b has at least one index after the stack, so the row dimension read next
    // exists.
    for (int k = 0; fits && k < a.batchOrder; ++k) fits = tb->dims[k] == a.batchDims[k];
    if (fits) fits = tb->dims[a.batchOrder] == rows;
    if (!fits) {
        Message msg(interp);
        msg << "linalg " << job->name << ": the shapes ";
        AppendShape(msg, ta->order, ta->dims);
        msg << " of \"" << job->nameObj[0] << "\" and ";
        AppendShape(msg, tb->order, tb->dims);
        msg << " of \"" << job->nameObj[1] << "\" do not fit";
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    // Vectors count as one column: with a of 5 x 3 x 3, a b of 5 x 3 gives k = 1 and a b of 5 x 3
    // x 2 gives k = 2.
    job->k = *vectors ? 1 : tb->dims[tb->order - 1];
    return TCL_OK;
}

// ---- The subcommands' shapes ----------------------------------------------------------------

int PlanSolve(Tcl_Interp *interp, const LinalgWords &, Plan *plan) noexcept {
    MatrixShape a;
    bool vectors;
    if (ReadSquare(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // a is square, so b needs n rows and the solution has the shape of b.
    if (ReadRightSides(interp, &plan->job, a, a.n, &vectors) != TCL_OK) return TCL_ERROR;
    if (vectors) plan->Add(a, {a.n});
    else plan->Add(a, {a.n, plan->job.k});
    return TCL_OK;
}

// inverse and cholesky: a square matrix of each square one.
int PlanSquareResult(Tcl_Interp *interp, const LinalgWords &, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadSquare(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->Add(a, {a.n, a.n});
    return TCL_OK;
}

int PlanDet(Tcl_Interp *interp, const LinalgWords &, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadSquare(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // With no dims of its own the result is one value per matrix, so a lone matrix gives a tensor
    // of order 0.
    plan->Add(a, {});
    // slogdet shares this function and differs from det by a second result of the same shape.
    if (plan->job.op == LinalgOp::kSlogdet) plan->Add(a, {});
    return TCL_OK;
}

int PlanLstsq(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    bool vectors;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // b is matched against the rows of a, but the solution has one row per column of a. With a of
    // 5 x 2 and b of 5 x 3 the results are a 2 x 3 matrix, one whole number and a vector of min(5,
    // 2) = 2.
    if (ReadRightSides(interp, &plan->job, a, a.m, &vectors) != TCL_OK) return TCL_ERROR;
    if (vectors) plan->Add(a, {a.n});
    else plan->Add(a, {a.n, plan->job.k});
    plan->Add(a, {}, true);
    plan->Add(a, {std::min(a.m, a.n)});
    // Still NaN when -rcond is absent; the job carries that mark on to TensorLinalg.
    plan->job.tolerance = words.tolerance;
    return TCL_OK;
}

int PlanLu(Tcl_Interp *interp, const LinalgWords &, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // The inner size of the two factors: a of 4 x 3 gives k = 3, so factors of 4 x 3 and 3 x 3,
    // and then 4 whole numbers, one per row of a.
    const int k = std::min(a.m, a.n);
    plan->Add(a, {a.m, k});
    plan->Add(a, {k, a.n});
    plan->Add(a, {a.m}, true);
    return TCL_OK;
}

int PlanQr(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // For a of 5 x 3 the factors are 5 x 3 and 3 x 3, and with -complete 5 x 5 and 5 x 3. If a has
    // no more rows than columns, both forms have the same shapes.
    const int k = words.complete ? a.m : std::min(a.m, a.n);
    plan->Add(a, {a.m, k});
    plan->Add(a, {k, a.n});
    plan->job.complete = words.complete;
    return TCL_OK;
}

int PlanSvd(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    // ReadOwnOption accepts each of the two words on its own, so the clash can be told only here,
    // after all the words are read.
    if (words.valuesOnly && words.complete)
        return Usage(interp, "-values and -complete cannot be used together");
    const int k = std::min(a.m, a.n);
    plan->job.complete = words.complete;
    plan->job.valuesOnly = words.valuesOnly;
    // This leaves one result, so -into and -as then take a plain name instead of a list of three.
    if (words.valuesOnly) {
        plan->Add(a, {k});
        return TCL_OK;
    }
    // For a of 5 x 3 the results are 5 x 3, 3 and 3 x 3, and with -complete 5 x 5, 3 and 3 x 3.
    // The number of singular values stays min(m, n) in both forms.
    plan->Add(a, {a.m, words.complete ? a.m : k});
    plan->Add(a, {k});
    plan->Add(a, {words.complete ? a.n : k, a.n});
    return TCL_OK;
}

int PlanEigh(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadSquare(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->job.valuesOnly = words.valuesOnly;
    plan->Add(a, {a.n});
    // -values changes the number of results from two to one, and with it the number of names that
    // -into and -as must give.
    if (!words.valuesOnly) plan->Add(a, {a.n, a.n});
    return TCL_OK;
}

int PlanEig(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadSquare(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->job.valuesOnly = words.valuesOnly;
    // The eigenvalues and eigenvectors of a real matrix can be complex while a result holds real
    // numbers, so the values take a pair of tensors and the vectors another pair.
    plan->Add(a, {a.n});
    plan->Add(a, {a.n});
    if (words.valuesOnly) return TCL_OK;
    plan->Add(a, {a.n, a.n});
    plan->Add(a, {a.n, a.n});
    return TCL_OK;
}

int PlanNorm(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a, true) != TCL_OK) return TCL_ERROR;
    // words.norm holds kTwo when -ord is absent, which is the default of cond and not of norm;
    // hence the test of normGiven.
    plan->job.norm = words.normGiven ? words.norm : LinalgNorm::kFrobenius;
    plan->Add(a, {});
    return TCL_OK;
}

int PlanCond(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->job.norm = words.norm;
    // The condition number in the 2-norm exists for any m x n matrix. The other norms define it by
    // way of the inverse, so they need square matrices.
    if (words.norm != LinalgNorm::kTwo && a.m != a.n) return NotSquare(interp, plan->job, a);
    plan->Add(a, {});
    return TCL_OK;
}

int PlanRank(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->job.tolerance = words.tolerance;
    plan->Add(a, {}, true);
    return TCL_OK;
}

int PlanPinv(Tcl_Interp *interp, const LinalgWords &words, Plan *plan) noexcept {
    MatrixShape a;
    if (ReadGeneral(interp, &plan->job, &a) != TCL_OK) return TCL_ERROR;
    plan->job.tolerance = words.tolerance;
    // The pseudo-inverse has the transposed shape: a of 5 x 3 gives 3 x 5.
    plan->Add(a, {a.n, a.m});
    return TCL_OK;
}

// Joins what is needed to read and describe a call with the operation code put into the job. The
// code lets two rows share a plan function, as det and slogdet do.
struct SubcommandEntry {
    Subcommand sub;
    LinalgOp op;
};
// LinalgCmd searches the rows in this order and SubcommandUsage lists them in it. The operand
// count, the option bits and the usage words of a row are separate entries, so a change to one
// usually calls for a change to the others.
const SubcommandEntry kSubcommands[] = {
    {{"solve", 2, 0, "a b", PlanSolve}, LinalgOp::kSolve},
    {{"inverse", 1, 0, "a", PlanSquareResult}, LinalgOp::kInverse},
    {{"det", 1, 0, "a", PlanDet}, LinalgOp::kDet},
    {{"slogdet", 1, 0, "a", PlanDet}, LinalgOp::kSlogdet},
    {{"lstsq", 2, kRcond, "a b ?-rcond r?", PlanLstsq}, LinalgOp::kLstsq},
    {{"cholesky", 1, 0, "a", PlanSquareResult}, LinalgOp::kCholesky},
    {{"lu", 1, 0, "a", PlanLu}, LinalgOp::kLu},
    {{"qr", 1, kComplete, "a ?-complete?", PlanQr}, LinalgOp::kQr},
    {{"svd", 1, kComplete | kValues, "a ?-values | -complete?", PlanSvd}, LinalgOp::kSvd},
    {{"eigh", 1, kValues, "a ?-values?", PlanEigh}, LinalgOp::kEigh},
    {{"eig", 1, kValues, "a ?-values?", PlanEig}, LinalgOp::kEig},
    {{"norm", 1, kOrd, "a ?-ord fro|1|2|inf?", PlanNorm}, LinalgOp::kNorm},
    {{"cond", 1, kOrd, "a ?-ord fro|1|2|inf?", PlanCond}, LinalgOp::kCond},
    {{"matrix_rank", 1, kTol, "a ?-tol t?", PlanRank}, LinalgOp::kRank},
    {{"pinv", 1, kRcond, "a ?-rcond r?", PlanPinv}, LinalgOp::kPinv},
};

// wordObj is null when the call has no subcommand at all, which selects the text about the number
// of arguments.
int SubcommandUsage(Tcl_Interp *interp, Tcl_Obj *wordObj) noexcept {
    Message msg(interp);
    if (wordObj) msg << "unknown linalg subcommand \"" << wordObj << "\": must be ";
    else msg << "wrong # args: should be \"nalvex::linalg subcommand ?arg ...?\", with the subcommand one of ";
    const int count = static_cast<int>(sizeof(kSubcommands) / sizeof(kSubcommands[0]));
    // No separator goes before the first name, ", or " before the last and a plain comma before
    // the others.
    for (int i = 0; i < count; ++i) msg << (i == 0 ? "" : i + 1 == count ? ", or " : ", ") << kSubcommands[i].sub.name;
    return msg.Fail({"ARGUMENT", "USAGE"});
}

int OperandUsage(Tcl_Interp *interp, const Subcommand &sub) noexcept {
    Message msg(interp);
    msg << "wrong # args: should be \"nalvex::linalg " << sub.name << " " << sub.operandWords
        << " ?-into tensor | -as name? ?-type type?\"";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

int MissingValue(Tcl_Interp *interp, const char *option, const char *what) noexcept {
    Message msg(interp);
    msg << option << " must be followed by " << what;
    return msg.Fail({"ARGUMENT", "USAGE"});
}

int ReadNorm(Tcl_Interp *interp, Tcl_Obj *wordObj, LinalgNorm *norm) noexcept {
    // The two arrays run in parallel, so a new norm goes at the same place in both. The null
    // pointer ends the search and has no partner.
    static const char *const kNames[] = {"fro", "1", "2", "inf", nullptr};
    static const LinalgNorm kNorms[] = {LinalgNorm::kFrobenius, LinalgNorm::kOne, LinalgNorm::kTwo, LinalgNorm::kInf};
    const char *word = Tcl_GetString(wordObj);
    for (int i = 0; kNames[i]; ++i) {
        if (std::strcmp(word, kNames[i]) != 0) continue;
        *norm = kNorms[i];
        return TCL_OK;
    }
    Message msg(interp);
    msg << "-ord must be fro, 1, 2 or inf, not \"" << wordObj << "\"";
    return msg.Fail({"ARGUMENT", "VALUE"});
}

// The subcommand's own options among the result words; any other word is refused here, with the
// name of the subcommand.
struct OwnOptions {
    // ReadResultWords hands this back to ReadOwnOption as an untyped pointer, so the cast there
    // must name the same struct.
    const Subcommand *sub;
    LinalgWords *words;
};
// ReadResultWords calls this for words it leaves to the subcommand. The index in *at comes in at
// the option and goes out at the last word used: "-tol 0.1" moves it by one, "-values" not at all.
int ReadOwnOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *at, void *context) noexcept {
    const Subcommand &sub = *static_cast<OwnOptions *>(context)->sub;
    LinalgWords *words = static_cast<OwnOptions *>(context)->words;
    int &w = *at;
    Tcl_Obj *wordObj = objv[w];
    // Tested before each step to a value, so an option at the end of the call gives a message
    // instead of a read past the words.
    const bool hasValue = w + 1 < objc;
    if (IsWord(wordObj, "-complete") && (sub.options & kComplete)) {
        words->complete = true;
    } else if (IsWord(wordObj, "-values") && (sub.options & kValues)) {
        words->valuesOnly = true;
    } else if (IsWord(wordObj, "-ord") && (sub.options & kOrd)) {
        if (!hasValue) return MissingValue(interp, "-ord", "fro, 1, 2 or inf");
        if (ReadNorm(interp, objv[++w], &words->norm) != TCL_OK) return TCL_ERROR;
        words->normGiven = true;
    } else if ((IsWord(wordObj, "-rcond") && (sub.options & kRcond)) ||
               (IsWord(wordObj, "-tol") && (sub.options & kTol))) {
        if (!hasValue) return MissingValue(interp, Tcl_GetString(wordObj), "a number");
        if (Tcl_GetDoubleFromObj(interp, objv[++w], &words->tolerance) != TCL_OK) return TCL_ERROR;
        // The comparison is negated so that NaN fails it as well; a test for less than 0 would let
        // NaN through, and it would then pass for a tolerance not given.
        if (!(words->tolerance >= 0) || std::isinf(words->tolerance)) {
            Message msg(interp);
            msg << wordObj << " must be a finite number of 0 or more, not " << objv[w];
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
    } else {
        Message msg(interp);
        msg << "unknown option \"" << wordObj << "\" of linalg " << sub.name;
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    return TCL_OK;
}

int ReadWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int w, const Subcommand &sub,
              LinalgWords *words) noexcept {
    // Lives on this stack frame, which is enough because the options are read during the call
    // below.
    OwnOptions own{&sub, words};
    // kIntoNamesOnly leaves -into as a word: it may be a list, and the number of results is not
    // known before the plan. RunSubcommand splits it and looks the names up.
    return ReadResultWords(interp, objc, objv, 1, w, kIntoNamesOnly, &words->result, {ReadOwnOption, &own});
}

// The names -into or -as gives: the word itself for one result, else a list of one name per result.
int SplitNames(Tcl_Interp *interp, Tcl_Obj *namesObj, const char *option, const Subcommand &sub, int count,
               Tcl_Obj **names) noexcept {
    // The word is not parsed as a list here, so a single name that contains spaces stays whole.
    if (count == 1) {
        names[0] = namesObj;
        return TCL_OK;
    }
    int n;
    Tcl_Obj **items;
    if (GetListItems(interp, namesObj, &n, &items) != TCL_OK) return TCL_ERROR;
    if (n != count) {
        Message msg(interp);
        msg << "linalg " << sub.name << " makes " << count << " tensors: " << option << " must name " << count
            << ", not " << n;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    // Compares spellings, so it stops "x x" but not "x ::x". For -as, HandOver catches the second
    // case.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(Tcl_GetString(items[i]), Tcl_GetString(items[j])) != 0) continue;
            Message msg(interp);
            msg << option << " names \"" << items[i] << "\" twice";
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
        names[i] = items[i];
    }
    return TCL_OK;
}

// Converts count elements of one type into another, each with the target type's conversion.
void ConvertElements(int fromType, const void *from, int toType, char *to, std::int64_t count) noexcept {
    // Both types are settled once, outside the loop, so each pair of types has a loop of its own
    // and no element needs a type test.
    VisitElemType(fromType, [&](auto fromTag) {
        using F = typename decltype(fromTag)::type;
        VisitElemType(toType, [&](auto toTag) {
            using T = typename decltype(toTag)::type;
            const F *src = static_cast<const F *>(from);
            T *dst = reinterpret_cast<T *>(to);
            for (std::int64_t i = 0; i < count; ++i) dst[i] = ElemTraits<T>::Store(ElemTraits<F>::Load(src[i]));
        });
    });
}

// The results of a call, prepared, with a block of the working type for each whose own type
// differs (-into or -type), converted at the end.
struct Results {
    PreparedResult prepared[kMaxOutputs];
    // Null where the prepared data is written directly; HandOver takes a block here as the sign
    // that a conversion is due.
    BlockPtr<char> staging[kMaxOutputs];
    int workType[kMaxOutputs];
};

// Registers the tensors the results made and sets the result: the one result itself, or the list
// of all of them. Two -as names that turn out to be one command (two spellings of it) undo the
// tensors made and fail.
int HandOver(Tcl_Interp *interp, Results *results, int count) noexcept {
    ObjRef listObj(Tcl_NewObj());
    Tcl_Obj *registered[kMaxOutputs];
    int made = 0;
    for (int i = 0; i < count; ++i) {
        PreparedResult &result = results->prepared[i];
        // The staged values go into the tensor's own data before FinishResult completes it.
        if (results->staging[i])
            ConvertElements(results->workType[i], results->staging[i].get(), result.type, result.data, result.count);
        MadeTensor tensor;
        FinishResult(interp, &result, &tensor);
        // Without a new record there is nothing to register, and the item for the list is what
        // FinishResult left as the interpreter's result.
        if (!tensor.record) {
            Tcl_ListObjAppendElement(nullptr, listObj.get(), Tcl_GetObjResult(interp));
            continue;
        }
        ObjRef nameObj(tensor.nameObj);
        Tcl_CmdInfo info;
        // With -as {x ::x} the names differ as strings and pass SplitNames. Once x is registered,
        // ::x finds that command and the call fails here. A result with counter set skips the
        // test.
        if (!tensor.counter && Tcl_GetCommandInfo(interp, Tcl_GetString(nameObj.get()), &info)) {
            // The results are in three states. This record has no command yet and is freed
            // directly, the later ones are dropped from their prepared results, and the earlier
            // ones go by deleting their commands.
            FreeTensor(tensor.record);
            for (int j = i + 1; j < count; ++j) results->prepared[j].record.reset();
            for (int j = 0; j < made; ++j) Tcl_DeleteCommand(interp, Tcl_GetString(registered[j]));
            Message msg(interp);
            msg << "\"" << nameObj.get() << "\" names a tensor made by the same call";
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
        Nalvex_Register(interp, tensor.record, Tcl_GetString(nameObj.get()));
        Tcl_ListObjAppendElement(nullptr, listObj.get(), nameObj.get());
        // Borrowed without a reference of its own: listObj holds the name until the function
        // returns.
        registered[made++] = nameObj.get();
    }
    // A list of one would quote a name that contains spaces, so a single result is returned as the
    // item itself.
    if (count == 1) {
        Tcl_Obj *itemObj;
        Tcl_ListObjIndex(nullptr, listObj.get(), 0, &itemObj);
        Tcl_SetObjResult(interp, itemObj);
    } else {
        Tcl_SetObjResult(interp, listObj.get());
    }
    return TCL_OK;
}

int NoSuchTensor(Tcl_Interp *interp, Tcl_Obj *nameObj) noexcept {
    Message msg(interp);
    msg << "No such tensor \"" << nameObj << "\"";
    return msg.Fail({"LOOKUP", "TENSOR", Tcl_GetString(nameObj)});
}

int RunSubcommand(Tcl_Interp *interp, const SubcommandEntry &entry, int objc, Tcl_Obj *const objv[]) noexcept {
    const Subcommand &sub = entry.sub;
    // The 2 counts the command and the subcommand.
    if (objc < 2 + sub.operands) return OperandUsage(interp, sub);
    Plan plan;
    plan.job.op = entry.op;
    plan.job.name = sub.name;
    // Results default to float when all the operands are float; one operand of another type makes
    // the default double.
    bool allFloat = true;
    for (int i = 0; i < sub.operands; ++i) {
        Tcl_Obj *nameObj = objv[2 + i];
        const TensorRec *t = Nalvex_Lookup(interp, Tcl_GetString(nameObj));
        if (!t) return NoSuchTensor(interp, nameObj);
        plan.job.operand[i] = t;
        plan.job.nameObj[i] = nameObj;
        allFloat &= t->type == ELEM_FLOAT;
    }
    LinalgWords words;
    if (ReadWords(interp, objc, objv, 2 + sub.operands, sub, &words) != TCL_OK) return TCL_ERROR;
    // Comes before the names are split, because the number of results can depend on the options:
    // svd makes one with -values and three without.
    if (sub.plan(interp, words, &plan) != TCL_OK) return TCL_ERROR;

    Tcl_Obj *intoNames[kMaxOutputs] = {}, *asNames[kMaxOutputs] = {};
    if (words.result.intoObj && SplitNames(interp, words.result.intoObj, "-into", sub, plan.count, intoNames) != TCL_OK)
        return TCL_ERROR;
    if (words.result.asObj && SplitNames(interp, words.result.asObj, "-as", sub, plan.count, asNames) != TCL_OK)
        return TCL_ERROR;
    ResultWords resultWords[kMaxOutputs];
    for (int i = 0; i < plan.count; ++i) {
        ResultWords &rw = resultWords[i];
        if (intoNames[i]) {
            rw.intoObj = intoNames[i];
            rw.into = Nalvex_Lookup(interp, Tcl_GetString(intoNames[i]));
            if (!rw.into) {
                Message msg(interp);
                msg << "\"" << intoNames[i] << "\" is not a tensor";
                return msg.Fail({"LOOKUP", "TENSOR", Tcl_GetString(intoNames[i])});
            }
        }
        rw.asObj = asNames[i];
        // -type applies to results of values. One of whole numbers, such as that of matrix_rank,
        // keeps int as its default.
        if (!plan.outputs[i].integer) rw.type = words.result.type;
    }
    // The working precision is that of the first result of values: float for a float target,
    // else double.
    const int defaultType = allFloat ? ELEM_FLOAT : ELEM_DOUBLE;
    int precision = defaultType;
    for (int i = 0; i < plan.count; ++i) {
        if (plan.outputs[i].integer) continue;
        const int given = words.result.type;
        // The type of an -into target wins over -type, and -type over the default. With -type int
        // the work is done in double and converted to int at the end.
        const int type = resultWords[i].into ? resultWords[i].into->type : given >= 0 ? given : defaultType;
        precision = type == ELEM_FLOAT ? ELEM_FLOAT : ELEM_DOUBLE;
        // Later results follow this precision whatever their type: eigh with -into {f d}, f float
        // and d double, computes both in float and converts d.
        break;
    }
    plan.job.single = precision == ELEM_FLOAT;

    Results results;
    for (int i = 0; i < plan.count; ++i) {
        const OutputShape &shape = plan.outputs[i];
        PreparedResult &result = results.prepared[i];
        if (PrepareResult(interp, resultWords[i], shape.integer ? ELEM_INT : defaultType, shape.order, shape.dims,
                          &result) != TCL_OK)
            return TCL_ERROR;
        const int work = shape.integer ? ELEM_INT : precision;
        results.workType[i] = work;
        plan.job.out[i] = result.data;
        // When the types agree, the result's own data is the output. An empty result has nothing
        // to convert, so it needs no block either.
        if (result.type == work || result.count == 0) continue;
        // Sized by the working type: 6 elements of an int result computed in double need 6
        // doubles.
        results.staging[i].reset(static_cast<char *>(AllocBlock(result.count * Nalvex_ElemSize(work))));
        if (!results.staging[i]) return Fail(interp, "out of storage", {"MEMORY"});
        plan.job.out[i] = results.staging[i].get();
    }
    // No name is registered and no staged value converted until the whole computation has
    // succeeded.
    if (TensorLinalg(interp, plan.job) != TCL_OK) return TCL_ERROR;
    return HandOver(interp, &results, plan.count);
}

}  // namespace

namespace nalvex {

int LinalgCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 2) return SubcommandUsage(interp, nullptr);
    // A word that matches no row ends in the usage text, which quotes it.
    for (const SubcommandEntry &entry : kSubcommands)
        if (IsWord(objv[1], entry.sub.name)) return RunSubcommand(interp, entry, objc, objv);
    return SubcommandUsage(interp, objv[1]);
}

}  // namespace nalvex
