// The reductions of the object command: sum, product, mean, min, max, argmin, argmax, count, all,
// any, var and std along indices of the target cross-section, into a value, a new tensor or an
// existing one. The words are read and every check made before anything is made or written; the
// reductions themselves are the operations layer's (tensorOpsReduce.cpp).

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <cstring>
#include <memory>

using namespace nalvex;

namespace {

// A word from this list ends the optional indices word, so it is never read as an index. -ddof is
// listed even for subcommands without it: "cumsum -ddof 1" then reaches the option reader and is
// reported as an unknown option, not as a bad index. The null entry stops the search loop.
const char *const kResultOptions[] = {"-keepdims", "-ddof", "-into", "-as", "-type", nullptr};

int MissingValue(Tcl_Interp *interp, const char *message) noexcept {
    return Fail(interp, message, {"ARGUMENT", "USAGE"});
}

int UnknownOption(Tcl_Interp *interp, Tcl_Obj *wordObj, Tcl_Obj *commandObj) noexcept {
    Message msg(interp);
    msg << "unknown option \"" << wordObj << "\" of tensor " << commandObj << " command";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

// The element type used when neither -type nor -into decides it. Min and max keep the type of the
// tensor reduced, positions and counts are integers, truth values are bytes, and the rest are
// doubles.
int DefaultType(ReduceOp op, const TensorRec *t) noexcept {
    switch (op) {
    case ReduceOp::kMin: case ReduceOp::kMax: return t->type;
    case ReduceOp::kArgMin: case ReduceOp::kArgMax: case ReduceOp::kCount: return ELEM_INT;
    case ReduceOp::kAll: case ReduceOp::kAny: return ELEM_BYTE;
    default: return ELEM_DOUBLE;
    }
}

}  // namespace

namespace nalvex {

bool IsResultOption(Tcl_Obj *wordObj) noexcept {
    for (const char *const *option = kResultOptions; *option; ++option)
        if (IsWord(wordObj, *option)) return true;
    return false;
}

// Without the indices word every index is reduced; the empty list reduces none.
int ReadIndices(Tcl_Interp *interp, Tcl_Obj *wordObj, int order, bool *reduced, int *count) noexcept {
    // The caller's array needs room for order flags. For order 3 the list {0 2} gives true, false,
    // true and a count of 2. The count is written only on success.
    int n;
    Tcl_Obj **items;
    if (GetListItems(interp, wordObj, &n, &items) != TCL_OK) return TCL_ERROR;
    for (int k = 0; k < order; ++k) reduced[k] = false;
    for (int k = 0; k < n; ++k) {
        // The first try passes no interpreter, so a word that is not a number leaves no message
        // behind before it is tried as a name.
        int index;
        // Numbers are checked against the section shape here; names go through the shape
        // subcommands' reader.
        if (Tcl_GetIntFromObj(nullptr, items[k], &index) != TCL_OK &&
            GetDimensionNo(interp, items[k], &index) != TCL_OK)
            return TCL_ERROR;
        // This covers both ways of reading the index. With order 0 every index is refused here, so
        // only the empty list passes.
        if (index < 0 || index >= order) {
            Message msg(interp);
            msg << "Index " << items[k] << " at position " << k << " is out of range";
            return msg.Fail({"INDEX", "RANGE"});
        }
        // Refusing duplicates makes the list length equal to the number of flags set, which the
        // count returned relies on.
        if (reduced[index]) {
            Message msg(interp);
            msg << "Index " << items[k] << " at position " << k << " is a duplicate";
            return msg.Fail({"INDEX", "DUPLICATE"});
        }
        reduced[index] = true;
    }
    *count = n;
    return TCL_OK;
}

// Reads an optional single index. The last index is the default, which is -1 for order 0. The word
// position moves on only when a word was taken, so the caller goes on reading options from it
// either way.
int ReadOneIndex(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int pos, int order, int *w,
                 int *index) noexcept {
    *index = order - 1;
    if (*w >= objc || IsResultOption(objv[*w])) return TCL_OK;
    bool chosen[MAX_TENSOR_ORDER];
    int count;
    if (ReadIndices(interp, objv[*w], order, chosen, &count) != TCL_OK) return TCL_ERROR;
    // An empty list is refused as well. With exactly one flag set, the downward search below must
    // stop: for order 3 and index 1 it steps from 2 to 1.
    if (count != 1) {
        Message msg(interp);
        msg << objv[pos] << " takes one index, not " << count;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    while (!chosen[*index]) --*index;
    ++*w;
    return TCL_OK;
}

// Reads options from w to the end of the words. A branch that takes a value moves w onto that
// value, and the loop then steps past it. A repeated option overwrites the earlier one.
int ReadResultWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int pos, int w, unsigned flags,
                    ResultWords *words, const OptionReader &extra) noexcept {
    for (; w < objc; ++w) {
        Tcl_Obj *wordObj = objv[w];
        const bool hasValue = w + 1 < objc;
        // Without the flag the word falls through to the extra reader and, if that does not take
        // it, to the unknown option message.
        if (IsWord(wordObj, "-keepdims") && (flags & kTakesKeepDims)) {
            words->keepDims = true;
        } else if (IsWord(wordObj, "-ddof") && (flags & (kTakesKeepDims | kTakesDdof))) {
            // Every reduction gets this far with -ddof, so that sum or mean can name the
            // subcommands that take it. Callers passing neither flag treat it as an unknown
            // option.
            if (!(flags & kTakesDdof)) {
                Message msg(interp);
                msg << "-ddof applies to var and std only, not to " << objv[pos];
                return msg.Fail({"ARGUMENT", "USAGE"});
            }
            if (!hasValue) return MissingValue(interp, "-ddof must be followed by an integer");
            if (Tcl_GetIntFromObj(interp, objv[++w], &words->ddof) != TCL_OK) return TCL_ERROR;
            if (words->ddof < 0) {
                Message msg(interp);
                msg << "-ddof must be 0 or more, not " << objv[w];
                return msg.Fail({"ARGUMENT", "VALUE"});
            }
        } else if (IsWord(wordObj, "-into")) {
            if (!hasValue) return MissingValue(interp, "-into must be followed by a tensor name");
            words->intoObj = objv[++w];
            // Under this flag only the word is kept: no lookup is made and words->into is not set
            // here.
            if (flags & kIntoNamesOnly) continue;
            words->into = Nalvex_Lookup(interp, Tcl_GetString(words->intoObj));
            if (!words->into) {
                Message msg(interp);
                msg << "\"" << words->intoObj << "\" is not a tensor";
                return msg.Fail({"LOOKUP", "TENSOR", Tcl_GetString(words->intoObj)});
            }
        } else if (IsWord(wordObj, "-as")) {
            if (!hasValue) return MissingValue(interp, "-as must be followed by a tensor name");
            words->asObj = objv[++w];
        } else if (IsWord(wordObj, "-type")) {
            if (!hasValue) return MissingTypeValue(interp);
            // Tcl words the message, as nalvex::create's -type; the code is the package's.
            if (Tcl_GetIndexFromObjStruct(interp, objv[++w], kTypeNames, sizeof(char *), "Unknown tensor type",
                                          TCL_EXACT, &words->type) != TCL_OK) {
                SetErrorCode(interp, {"ARGUMENT", "TYPE"});
                return TCL_ERROR;
            }
        } else {
            // The extra reader answers TCL_CONTINUE for a word that is not its own, and a missing
            // reader counts as the same answer. Any other code but TCL_OK means that it has failed
            // and the command stops.
            const int code = extra.read ? extra.read(interp, objc, objv, &w, extra.context) : TCL_CONTINUE;
            if (code == TCL_CONTINUE) return UnknownOption(interp, wordObj, objv[pos]);
            if (code != TCL_OK) return TCL_ERROR;
        }
    }
    // Conflicts are checked after the loop, so the order in which the options were written makes
    // no difference.
    if (words->intoObj && words->asObj) return Fail(interp, "-into and -as cannot be used together", {"ARGUMENT", "USAGE"});
    // A type of 0 or more means -type was given, since it is an index into kTypeNames.
    if (words->intoObj && words->type >= 0)
        return Fail(interp, "-type cannot be used with -into: the result takes the type of its target",
                    {"ARGUMENT", "USAGE"});
    return TCL_OK;
}

// The type is resolved once, outside the loop, and each double then goes through that type's own
// conversion. The block must hold n elements of the type.
void StoreValues(int type, char *data, const double *values, std::int64_t n) noexcept {
    VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T *elems = reinterpret_cast<T *>(data);
        for (std::int64_t i = 0; i < n; ++i) elems[i] = ElemTraits<T>::Store(values[i]);
    });
}

// Lets a RecordPtr give back a record that was prepared but never handed over, as when a kernel
// fails after PrepareResult.
void RecordFree::operator()(TensorRec *t) const noexcept { FreeTensor(t); }

// Writes dimensions 2 and 3 as {2 3}, and order 0 as {}.
void AppendShape(Message &msg, int order, const int *dims) noexcept {
    msg << "{";
    for (int k = 0; k < order; ++k) {
        if (k) msg << " ";
        msg << dims[k];
    }
    msg << "}";
}

// Chooses where the result is built: a staging block for -into, the room inside the result for a
// plain value, or a new record. Callers write through result->data and then call FinishResult.
// Nothing is written to an -into target here.
int PrepareResult(Tcl_Interp *interp, const ResultWords &words, int defaultType, int order, const int *dims,
                  PreparedResult *result) noexcept {
    std::int64_t count;
    const CountStatus status = CountElements(order, dims, &count);
    if (status != CountStatus::kOk) return CountFailure(interp, status);
    result->order = order;
    std::memcpy(result->dims, dims, sizeof(int) * order);
    result->count = count;
    if (words.into) {
        const TensorRec *into = words.into;
        // The order is compared first, so the memory comparison covers dimensions both sides have.
        // Shapes must match exactly: {1 3} does not fit a result of {3}.
        if (into->order != order || std::memcmp(into->dims, dims, sizeof(int) * order) != 0) {
            Message msg(interp);
            msg << "the shape of the -into tensor \"" << words.intoObj << "\" is ";
            AppendShape(msg, into->order, into->dims);
            msg << ", not the result's ";
            AppendShape(msg, order, dims);
            return msg.Fail({"SHAPE", "MISMATCH"});
        }
        result->type = into->type;
        result->into = words.into;
        result->intoObj = words.intoObj;
        // The result is built beside the target and copied by FinishResult, so a failing kernel
        // leaves the target as it was. It also lets a scan name its own source as target, since
        // the source is not overwritten while it is read. An empty result has no block and a null
        // data pointer.
        if (count > 0) {
            result->staging.reset(static_cast<char *>(AllocBlock(count * Nalvex_ElemSize(into->type))));
            if (!result->staging) return Fail(interp, "out of storage", {"MEMORY"});
        }
        result->data = result->staging.get();
        return TCL_OK;
    }
    result->type = words.type >= 0 ? words.type : defaultType;
    // A result of order 0 becomes a plain Tcl value unless -as asks for a tensor; -type still
    // applies to it.
    if (order == 0 && !words.asObj) {
        result->asValue = true;
        // The data pointer now points into the result object itself, so that object must stay
        // where it is until FinishResult.
        result->data = result->value;
        return TCL_OK;
    }
    if (words.asObj) {
        if (CheckNewTensorName(interp, Tcl_GetString(words.asObj)) != TCL_OK) return TCL_ERROR;
        result->asObj = words.asObj;
    } else if (!(result->counter = NewNameCounter(interp))) {
        return Fail(interp, "Out of storage", {"MEMORY"});
    }
    RecordPtr record(static_cast<TensorRec *>(AllocBlock(sizeof(TensorRec))));
    if (!record) return Fail(interp, "Out of storage", {"MEMORY"});
    // Clears every field not set below, the data pointer included, because the deleter runs on
    // this record if the data allocation fails.
    std::memset(record.get(), 0, sizeof(TensorRec));
    record->type = result->type;
    record->order = order;
    std::memcpy(record->dims, dims, sizeof(int) * order);
    // The elements start out undefined, so the caller has to write all of them before the record
    // is handed over.
    if (AllocDataUnfilled(interp, record.get()) != TCL_OK) return TCL_ERROR;
    result->data = record->data;
    result->record = std::move(record);
    return TCL_OK;
}

// The kernels behind this write doubles. A double result is written in place, and another type
// gets a scratch block that FinishResult converts. For an empty result the pointer may be null and
// must not be written through.
int ResultDoubles(Tcl_Interp *interp, PreparedResult *result, double **values) noexcept {
    if (result->type == ELEM_DOUBLE || result->count == 0) {
        *values = reinterpret_cast<double *>(result->data);
        return TCL_OK;
    }
    result->doubles.reset(static_cast<double *>(AllocBlock(sizeof(double) * result->count)));
    if (!result->doubles) return Fail(interp, "out of storage", {"MEMORY"});
    *values = result->doubles.get();
    return TCL_OK;
}

// Delivers a prepared result whose elements are written. For -into and plain values it sets the
// interpreter's result and leaves made untouched; for a new tensor it fills made and the caller
// completes the work. Every path returns TCL_OK.
int FinishResult(Tcl_Interp *interp, PreparedResult *result, MadeTensor *made) noexcept {
    // A scratch block exists only when ResultDoubles had to make one, so this is the one
    // conversion to the result's type.
    if (result->doubles) StoreValues(result->type, result->data, result->doubles.get(), result->count);
    if (result->into) {
        if (result->count > 0)
            std::memcpy(result->into->data, result->data, result->count * Nalvex_ElemSize(result->type));
        Tcl_SetObjResult(interp, result->intoObj);
        return TCL_OK;
    }
    if (result->asValue) {
        VisitElemType(result->type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            T value;
            // Copying the bytes out reads the value as its own type without casting the raw
            // storage.
            std::memcpy(&value, result->value, sizeof(T));
            Tcl_SetObjResult(interp, ElemObj<T>(value));
        });
        return TCL_OK;
    }
    if (result->asObj) {
        made->nameObj = result->asObj;
    } else {
        char name[kNewNameSize];
        ChooseNewName(interp, result->counter, name);
        made->nameObj = Tcl_NewStringObj(name, -1);
        // Set only for a generated name, which is how made differs from one named with -as.
        made->counter = result->counter;
    }
    // Ownership of the record passes to made; the prepared result no longer frees it.
    made->record = result->record.release();
    return TCL_OK;
}

// Runs one reduction: read the words, check them, work out the result's shape, prepare it, run the
// kernel and finish. Each step may fail, and the target is written only in the last.
int ReductionSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                 int pos, ReduceOp op, MadeTensor *made) noexcept {
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    ReduceSpec spec;
    spec.op = op;
    int w = pos + 1, indexCount = shape.order;
    if (w < objc && !IsResultOption(objv[w])) {
        if (ReadIndices(interp, objv[w], shape.order, spec.reduced, &indexCount) != TCL_OK) return TCL_ERROR;
        ++w;
    } else {
        for (int k = 0; k < shape.order; ++k) spec.reduced[k] = true;
    }
    const bool positional = op == ReduceOp::kArgMin || op == ReduceOp::kArgMax;
    // The limit applies only to a list that was written out. Without the word, argmin and argmax
    // reduce every index, whatever the order.
    if (positional && w > pos + 1 && indexCount > 1) {
        Message msg(interp);
        msg << objv[pos] << " takes at most one index, not " << indexCount;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    ResultWords words;
    const unsigned flags = kTakesKeepDims | (op == ReduceOp::kVar || op == ReduceOp::kStd ? kTakesDdof : 0u);
    if (ReadResultWords(interp, objc, objv, pos, w, flags, &words) != TCL_OK) return TCL_ERROR;
    spec.ddof = words.ddof;
    // This compares records, not names, once the lookup is done.
    if (words.into == t)
        return Fail(interp, "the target of -into must not be the tensor reduced", {"ARGUMENT", "VALUE"});
    // PrepareResult checks the name again, but doing it here reports a bad name ahead of the
    // reduction's own checks.
    if (words.asObj && CheckNewTensorName(interp, Tcl_GetString(words.asObj)) != TCL_OK) return TCL_ERROR;
    if (CheckReduction(interp, shape, spec) != TCL_OK) return TCL_ERROR;

    // For a section of {2 3 4} reduced along index 1 the result is {2 4}, or {2 1 4} with
    // -keepdims. Reducing everything gives order 0 and so a plain value, while -keepdims gives a
    // {1 1 1} tensor.
    int order = 0, dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < shape.order; ++k) {
        if (!spec.reduced[k]) dims[order++] = shape.dims[k];
        else if (words.keepDims) dims[order++] = 1;
    }
    PreparedResult result;
    if (PrepareResult(interp, words, DefaultType(op, t), order, dims, &result) != TCL_OK) return TCL_ERROR;
    double *out = nullptr;
    if (ResultDoubles(interp, &result, &out) != TCL_OK) return TCL_ERROR;
    if (TensorReduce(interp, t, shape, spec, out) != TCL_OK) return TCL_ERROR;
    return FinishResult(interp, &result, made);
}

}  // namespace nalvex
