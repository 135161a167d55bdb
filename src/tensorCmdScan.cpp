// The scans and counts of the object command: cumsum and cumprod along one index, histogram,
// bincount and unique of the target cross-section, into a new tensor or an existing one, with the
// result words of the reductions. Every word is read and every check made, and every tensor the
// call makes is prepared, before the kernels (tensorOpsScan.cpp) run.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace nalvex;

namespace {

// Stores whole numbers into n elements of a block of the type, each with the type's conversion.
void StoreCounts(int type, char *data, const std::int64_t *counts, std::int64_t n) noexcept {
    // Each count passes through a double on its way to the type's conversion, which is exact up to
    // 2 to the power 53.
    VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T *elems = reinterpret_cast<T *>(data);
        for (std::int64_t i = 0; i < n; ++i) elems[i] = ElemTraits<T>::Store(static_cast<double>(counts[i]));
    });
}

// A second tensor some subcommands make beside their result, named by an option (-edges, -counts).
struct ExtraTensor {
    // The option's own spelling, set where the object is declared and used in the error messages.
    const char *option;
    // Stays null when the option is not given, which is the test for whether a second tensor is
    // wanted.
    Tcl_Obj *nameObj = nullptr;
};

// On entry w is at the option word, and on success at its value, as the loop in ReadResultWords
// expects. The name itself is checked later, by CheckExtraName.
int ReadExtraTensor(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *w, ExtraTensor *extra) noexcept {
    if (*w + 1 >= objc) {
        Message msg(interp);
        msg << extra->option << " must be followed by a tensor name";
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    extra->nameObj = objv[++*w];
    return TCL_OK;
}

// The checks of the second tensor's name, made before anything is made: a new name, not the
// result's own.
int CheckExtraName(Tcl_Interp *interp, const ExtraTensor &extra, const ResultWords &words) noexcept {
    if (!extra.nameObj) return TCL_OK;
    // Neither tensor exists yet, so checking each name on its own would not show that they are the
    // same; the two words have to be compared.
    if (words.asObj && std::strcmp(Tcl_GetString(words.asObj), Tcl_GetString(extra.nameObj)) == 0) {
        Message msg(interp);
        msg << extra.option << " and -as cannot name the same tensor";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    return CheckNewTensorName(interp, Tcl_GetString(extra.nameObj));
}

// Prepares the second tensor, an order-1 tensor of the type.
int PrepareExtra(Tcl_Interp *interp, const ExtraTensor &extra, int type, std::int64_t length,
                 PreparedResult *result) noexcept {
    // Fills in the words as if "-as name -type type" had been written, so PrepareResult makes a
    // new named tensor and never a plain value or an -into copy.
    ResultWords words;
    words.asObj = extra.nameObj;
    words.type = type;
    const int dims[1] = {static_cast<int>(length)};
    return PrepareResult(interp, words, type, 1, dims, result);
}

// ---- histogram ----------------------------------------------------------------------------------

struct HistogramWords {
    // Tells a range that was given from the zeros that low and high start with.
    bool hasRange = false;
    double low = 0, high = 0;
    ExtraTensor edges{"-edges"};
};

// An end of -range: a number, NaN included (which Tcl refuses as a double), for the range check's
// own message.
int ReadRangeEnd(Tcl_Interp *interp, Tcl_Obj *endObj, double *end) noexcept {
    // The first try is silent, because a failure here may still turn out to be NaN.
    if (Tcl_GetDoubleFromObj(nullptr, endObj, end) == TCL_OK) return TCL_OK;
    const char *text = Tcl_GetString(endObj);
    char *stop = nullptr;
    const double value = std::strtod(text, &stop);
    // The whole text must be consumed: "nan" is taken, while "nanx" stops at the x and goes on to
    // the last call.
    if (stop != text && *stop == '\0' && std::isnan(value)) {
        *end = value;
        return TCL_OK;
    }
    // Repeats the failed conversion with the interpreter, only to leave Tcl's own message.
    return Tcl_GetDoubleFromObj(interp, endObj, end);
}

// Handles -edges and -range for ReadResultWords and answers TCL_CONTINUE to any other word. The
// context is the caller's HistogramWords.
int ReadHistogramOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *w, void *context) noexcept {
    HistogramWords *words = static_cast<HistogramWords *>(context);
    if (IsWord(objv[*w], "-edges")) return ReadExtraTensor(interp, objc, objv, w, &words->edges);
    if (!IsWord(objv[*w], "-range")) return TCL_CONTINUE;
    if (*w + 1 >= objc)
        return Fail(interp, "-range must be followed by a list {low high}", {"ARGUMENT", "USAGE"});
    Tcl_Obj *rangeObj = objv[++*w];
    int n;
    Tcl_Obj **items;
    if (GetListItems(interp, rangeObj, &n, &items) != TCL_OK) return TCL_ERROR;
    if (n != 2) {
        Message msg(interp);
        msg << "-range must be a list {low high}, not \"" << rangeObj << "\"";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    if (ReadRangeEnd(interp, items[0], &words->low) != TCL_OK || ReadRangeEnd(interp, items[1], &words->high) != TCL_OK)
        return TCL_ERROR;
    // NaN and infinite ends stop here, so the comparison below sees ordinary numbers only.
    if (!std::isfinite(words->low) || !std::isfinite(words->high)) {
        Message msg(interp);
        msg << "the ends of -range must be finite, not " << rangeObj;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    // Equal ends are refused too, since the bin scale is later a division by high - low: {2 2}
    // would divide by zero.
    if (!(words->low < words->high)) {
        Message msg(interp);
        msg << "the low end of -range must be below the high end, not " << rangeObj;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    // Set last, after both ends have passed every check.
    words->hasRange = true;
    return TCL_OK;
}

// The bin count is the word after the subcommand, and options start one word later. The counts go
// to made and the optional edges to extra, which stays untouched without -edges.
int MakeHistogram(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                  int pos, MadeTensor *made, MadeTensor *extra) noexcept {
    if (pos + 1 >= objc) {
        Message msg(interp);
        msg << "wrong # args: should be \"" << objv[0] << " histogram bins ?-range {low high}? ?-edges name? "
            << "?-into tensor | -as name? ?-type type?\"";
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    int bins;
    if (Tcl_GetIntFromObj(interp, objv[pos + 1], &bins) != TCL_OK) return TCL_ERROR;
    if (bins < 1) {
        Message msg(interp);
        msg << "histogram takes 1 bin or more, not " << objv[pos + 1];
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    HistogramWords own;
    ResultWords words;
    // With flags 0, -keepdims and -ddof are unknown options here.
    if (ReadResultWords(interp, objc, objv, pos, pos + 2, 0, &words, {ReadHistogramOption, &own}) != TCL_OK)
        return TCL_ERROR;
    // Done before the section is looked at, so a bad -edges name costs no pass over the values.
    if (CheckExtraName(interp, own.edges, words) != TCL_OK) return TCL_ERROR;
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    double low = own.low, high = own.high;
    if (!own.hasRange) {
        // As np.histogram: the values' own range, widened by a half on each side when it is a
        // single value; no values (or only NaN) give 0..1.
        if (!SectionRange(t, shape, &low, &high)) low = 0, high = 1;
        // An infinite element makes the range infinite, and no equal bins can be laid over that.
        // With -range given the values' own range is not needed, which is why the message suggests
        // it.
        if (!std::isfinite(low) || !std::isfinite(high)) {
            Message msg(interp);
            ObjRef lowObj(Tcl_NewDoubleObj(low)), highObj(Tcl_NewDoubleObj(high));
            msg << "the values range over " << lowObj.get() << ".." << highObj.get()
                << ", which is not finite: give -range";
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
        // When every value is 5 the range becomes 4.5 to 5.5, a width of 1.
        if (low == high) low -= 0.5, high += 0.5;
    }
    PreparedResult result, edgesResult;
    // The address of bins serves as the one-element list of dimensions.
    if (PrepareResult(interp, words, ELEM_INT, 1, &bins, &result) != TCL_OK) return TCL_ERROR;
    // There is one more edge than there are bins: 4 bins need 5 edges. Widening before the
    // addition keeps the largest int from overflowing.
    BlockPtr<double> edges(static_cast<double *>(AllocBlock(sizeof(double) * (static_cast<std::int64_t>(bins) + 1))));
    BlockPtr<std::int64_t> counts(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * bins)));
    if (!edges || !counts) return Fail(interp, "out of storage", {"MEMORY"});
    // The second tensor is prepared before the kernel runs, so a failure to make it leaves nothing
    // written to an -into target.
    if (own.edges.nameObj && PrepareExtra(interp, own.edges, ELEM_DOUBLE, bins + std::int64_t{1}, &edgesResult) != TCL_OK)
        return TCL_ERROR;
    HistogramEdges(bins, low, high, edges.get());
    HistogramBins spec;
    spec.count = bins;
    spec.edges = edges.get();
    // Bins per unit of value: 4 bins over 0 to 2 give 2.
    spec.norm = bins / (high - low);
    if (TensorHistogram(interp, t, shape, spec, counts.get()) != TCL_OK) return TCL_ERROR;
    // The kernel counts in 64-bit integers whatever type was asked for, and the conversion to the
    // result's type happens here.
    StoreCounts(result.type, result.data, counts.get(), bins);
    if (own.edges.nameObj) {
        // The edges tensor is always of doubles, so its bytes are copied without conversion; -type
        // affects the counts only.
        std::memcpy(edgesResult.data, edges.get(), sizeof(double) * (bins + std::int64_t{1}));
        // The return code can be dropped: for a tensor with a given name FinishResult just fills
        // extra, and the interpreter's result is left to the call below.
        FinishResult(interp, &edgesResult, extra);
    }
    return FinishResult(interp, &result, made);
}

// ---- bincount -----------------------------------------------------------------------------------

int ReadMinLength(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *w, void *context) noexcept {
    // The context is the caller's int, which keeps its 0 when the option is absent.
    if (!IsWord(objv[*w], "-minlength")) return TCL_CONTINUE;
    if (*w + 1 >= objc) return Fail(interp, "-minlength must be followed by an integer", {"ARGUMENT", "USAGE"});
    int *minLength = static_cast<int *>(context);
    if (Tcl_GetIntFromObj(interp, objv[++*w], minLength) != TCL_OK) return TCL_ERROR;
    if (*minLength < 0) {
        Message msg(interp);
        msg << "-minlength must be 0 or more, not " << objv[*w];
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    return TCL_OK;
}

// Counts whole-number values into a tensor of order 1. The length comes from BincountLength, so it
// has to be known before the result can be prepared or an -into target's shape compared.
int MakeBincount(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                int pos, MadeTensor *made) noexcept {
    // The type is refused before any option is read, so this error comes ahead of option errors.
    if (t->type == ELEM_DOUBLE || t->type == ELEM_FLOAT) {
        Message msg(interp);
        msg << "bincount takes integer tensors only, not " << kTypeNames[t->type];
        return msg.Fail({"ARGUMENT", "TYPE"});
    }
    int minLength = 0;
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, pos + 1, 0, &words, {ReadMinLength, &minLength}) != TCL_OK)
        return TCL_ERROR;
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    std::int64_t length;
    if (BincountLength(interp, t, shape, minLength, &length) != TCL_OK) return TCL_ERROR;
    const int dims[1] = {static_cast<int>(length)};
    PreparedResult result;
    if (PrepareResult(interp, words, ELEM_INT, 1, dims, &result) != TCL_OK) return TCL_ERROR;
    BlockPtr<std::int64_t> counts;
    // A length of 0 allocates nothing and the kernel is passed a null pointer, so a null block
    // counts as out of storage only inside this branch.
    if (length > 0) {
        counts.reset(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * length)));
        if (!counts) return Fail(interp, "out of storage", {"MEMORY"});
    }
    if (TensorBincount(interp, t, shape, length, counts.get()) != TCL_OK) return TCL_ERROR;
    // The counts are already whole numbers in their own block, so the doubles of ResultDoubles are
    // not used here.
    StoreCounts(result.type, result.data, counts.get(), length);
    return FinishResult(interp, &result, made);
}

// ---- unique -------------------------------------------------------------------------------------

int ReadCountsOption(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *w, void *context) noexcept {
    // The context is the ExtraTensor itself, as this subcommand has no other option of its own.
    if (!IsWord(objv[*w], "-counts")) return TCL_CONTINUE;
    return ReadExtraTensor(interp, objc, objv, w, static_cast<ExtraTensor *>(context));
}

// Here the kernel runs before the results are prepared, because the number of distinct values sets
// their length. It writes into blocks held by unique, so a shape mismatch or failed allocation
// afterwards still leaves an -into target unchanged.
int MakeUnique(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
              int pos, MadeTensor *made, MadeTensor *extra) noexcept {
    ExtraTensor countsTensor{"-counts"};
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, pos + 1, 0, &words, {ReadCountsOption, &countsTensor}) != TCL_OK)
        return TCL_ERROR;
    if (CheckExtraName(interp, countsTensor, words) != TCL_OK) return TCL_ERROR;
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    UniqueValues unique;
    if (TensorUnique(interp, t, shape, &unique) != TCL_OK) return TCL_ERROR;
    const int dims[1] = {static_cast<int>(unique.count)};
    PreparedResult result, countsResult;
    // Without -type or -into the values keep the element type of the source tensor.
    if (PrepareResult(interp, words, t->type, 1, dims, &result) != TCL_OK) return TCL_ERROR;
    if (countsTensor.nameObj && PrepareExtra(interp, countsTensor, ELEM_INT, unique.count, &countsResult) != TCL_OK)
        return TCL_ERROR;
    // The distinct values come back as doubles and are converted to the result's type here.
    StoreValues(result.type, result.data, unique.values.get(), unique.count);
    if (countsTensor.nameObj) {
        // The counts tensor was prepared as ELEM_INT, so the type is fixed here too; -type applies
        // to the values alone.
        StoreCounts(ELEM_INT, countsResult.data, unique.counts.get(), unique.count);
        FinishResult(interp, &countsResult, extra);
    }
    return FinishResult(interp, &result, made);
}

}  // namespace

namespace nalvex {

// ---- cumsum, cumprod ----------------------------------------------------------------------------

int ScanSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
            int pos, bool product, MadeTensor *made) noexcept {
    // A scan keeps the shape of the section, so the section's own dimensions describe the result.
    // An -into target has to match them, but it may be the source tensor, because the result is
    // staged first.
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    int w = pos + 1, index;
    // Moves w past the index word if there is one; without it the scan runs along the last index.
    if (ReadOneIndex(interp, objc, objv, pos, shape.order, &w, &index) != TCL_OK) return TCL_ERROR;
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, w, 0, &words) != TCL_OK) return TCL_ERROR;
    PreparedResult result;
    if (PrepareResult(interp, words, ELEM_DOUBLE, shape.order, shape.dims, &result) != TCL_OK) return TCL_ERROR;
    double *out = nullptr;
    if (ResultDoubles(interp, &result, &out) != TCL_OK) return TCL_ERROR;
    // An empty section is skipped because out may be null then; FinishResult still delivers the
    // empty tensor.
    if (result.count > 0) TensorScan(t, shape, index, product, out);
    return FinishResult(interp, &result, made);
}

// The caller must pass two slots in made: the first receives the counts and the second the edges,
// if asked for.
int HistogramSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                   Tcl_Obj *const objv[], int pos, MadeTensor *made) noexcept {
    return MakeHistogram(interp, t, lo, hi, objc, objv, pos, made, made + 1);
}
// Needs a single slot in made, as bincount makes no second tensor.
int BincountSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos, MadeTensor *made) noexcept {
    return MakeBincount(interp, t, lo, hi, objc, objv, pos, made);
}
// As with histogram, made must have two slots: the values go to the first and the optional counts
// to the second.
int UniqueSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                int pos, MadeTensor *made) noexcept {
    return MakeUnique(interp, t, lo, hi, objc, objv, pos, made, made + 1);
}

}  // namespace nalvex
