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

// The words that follow the indices, for any operation along indices that makes a tensor.
struct ResultWords {
    bool keepDims = false;
    bool hasDdof = false;
    int ddof = 0;
    Tcl_Obj *intoObj = nullptr;
    TensorRec *into = nullptr;
    Tcl_Obj *asObj = nullptr;
    int type = -1;                       // -1: the operation's own
};

const char *const kResultOptions[] = {"-keepdims", "-ddof", "-into", "-as", "-type", nullptr};

bool IsResultOption(Tcl_Obj *wordObj) noexcept {
    for (const char *const *option = kResultOptions; *option; ++option)
        if (IsWord(wordObj, *option)) return true;
    return false;
}

// The indices word: positions in the section shape or dimension names, none twice. Without the
// word every index is reduced; the empty list reduces none.
int ReadIndices(Tcl_Interp *interp, Tcl_Obj *wordObj, int order, bool *reduced, int *count) noexcept {
    int n;
    Tcl_Obj **items;
    if (GetListItems(interp, wordObj, &n, &items) != TCL_OK) return TCL_ERROR;
    for (int k = 0; k < order; ++k) reduced[k] = false;
    for (int k = 0; k < n; ++k) {
        int index;
        // Numbers are checked against the section shape here; names go through the shape
        // subcommands' reader.
        if (Tcl_GetIntFromObj(nullptr, items[k], &index) != TCL_OK &&
            GetDimensionNo(interp, items[k], &index) != TCL_OK)
            return TCL_ERROR;
        if (index < 0 || index >= order) {
            Message msg(interp);
            msg << "Index " << items[k] << " at position " << k << " is out of range";
            return msg.Fail({"INDEX", "RANGE"});
        }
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

int MissingValue(Tcl_Interp *interp, const char *message) noexcept {
    return Fail(interp, message, {"ARGUMENT", "USAGE"});
}

// The options after the indices, from objv[w] on, for the subcommand named by objv[pos].
int ReadResultWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int pos, int w, bool takesDdof,
                    ResultWords *words) noexcept {
    for (; w < objc; ++w) {
        Tcl_Obj *wordObj = objv[w];
        const bool hasValue = w + 1 < objc;
        if (IsWord(wordObj, "-keepdims")) {
            words->keepDims = true;
        } else if (IsWord(wordObj, "-ddof")) {
            if (!takesDdof) {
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
            Message msg(interp);
            msg << "unknown option \"" << wordObj << "\" of tensor " << objv[pos] << " command";
            return msg.Fail({"ARGUMENT", "USAGE"});
        }
    }
    if (words->intoObj && words->asObj) return Fail(interp, "-into and -as cannot be used together", {"ARGUMENT", "USAGE"});
    if (words->intoObj && words->type >= 0)
        return Fail(interp, "-type cannot be used with -into: the result takes the type of its target",
                    {"ARGUMENT", "USAGE"});
    return TCL_OK;
}

// The shape as a list in a message, "{2 3}".
void AppendShape(Message &msg, int order, const int *dims) noexcept {
    msg << "{";
    for (int k = 0; k < order; ++k) {
        if (k) msg << " ";
        msg << dims[k];
    }
    msg << "}";
}

struct RecordFree {
    void operator()(TensorRec *t) const noexcept { FreeTensor(t); }
};
using RecordPtr = std::unique_ptr<TensorRec, RecordFree>;

// Stores the values into the elements of a block of the type, each with the type's conversion.
void StoreValues(int type, char *data, const double *values, std::int64_t n) noexcept {
    VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T *elems = reinterpret_cast<T *>(data);
        for (std::int64_t i = 0; i < n; ++i) elems[i] = ElemTraits<T>::Store(values[i]);
    });
}

// TCL_OK unless there is an -into tensor whose shape is not the result's.
int CheckIntoShape(Tcl_Interp *interp, const ResultWords &words, int order, const int *dims) noexcept {
    const TensorRec *into = words.into;
    if (!into || (into->order == order && std::memcmp(into->dims, dims, sizeof(int) * order) == 0)) return TCL_OK;
    Message msg(interp);
    msg << "the shape of the -into tensor \"" << words.intoObj << "\" is ";
    AppendShape(msg, into->order, into->dims);
    msg << ", not the result's ";
    AppendShape(msg, order, dims);
    return msg.Fail({"SHAPE", "MISMATCH"});
}

// Hands over the results (one double per element of a result of this order and shape, in
// row-major order) as the words ask: stored into the -into tensor, as the value of an order-0
// result, or as a new tensor of the type, left in *made for the dispatch to register. Checked
// before: the -into shape, the -as name. Nothing is written or made when it fails.
int DeliverResult(Tcl_Interp *interp, const ResultWords &words, int order, const int *dims, int type,
                  const double *values, MadeTensor *made) noexcept {
    std::int64_t outputs = 1;
    for (int k = 0; k < order; ++k) outputs *= dims[k];
    if (words.into) {
        StoreValues(words.into->type, words.into->data, values, outputs);
        Tcl_SetObjResult(interp, words.intoObj);
        return TCL_OK;
    }
    if (order == 0 && !words.asObj) {
        VisitElemType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            Tcl_SetObjResult(interp, ElemObj<T>(ElemTraits<T>::Store(values[0])));
        });
        return TCL_OK;
    }
    std::int64_t *counter = nullptr;
    if (!words.asObj && !(counter = NewNameCounter(interp))) return Fail(interp, "Out of storage", {"MEMORY"});
    RecordPtr result(static_cast<TensorRec *>(AllocBlock(sizeof(TensorRec))));
    if (!result) return Fail(interp, "Out of storage", {"MEMORY"});
    std::memset(result.get(), 0, sizeof(TensorRec));
    result->type = type;
    result->order = order;
    std::memcpy(result->dims, dims, sizeof(int) * order);
    if (AllocDataUnfilled(interp, result.get()) != TCL_OK) return TCL_ERROR;
    if (outputs > 0) StoreValues(type, result->data, values, outputs);
    if (words.asObj) {
        made->nameObj = words.asObj;
    } else {
        char name[kNewNameSize];
        ChooseNewName(interp, counter, name);
        made->nameObj = Tcl_NewStringObj(name, -1);
    }
    made->record = result.release();
    return TCL_OK;
}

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
    if (positional && w > pos + 1 && indexCount > 1) {
        Message msg(interp);
        msg << objv[pos] << " takes at most one index, not " << indexCount;
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, w, op == ReduceOp::kVar || op == ReduceOp::kStd, &words) != TCL_OK)
        return TCL_ERROR;
    spec.ddof = words.ddof;
    if (words.into == t)
        return Fail(interp, "the target of -into must not be the tensor reduced", {"ARGUMENT", "VALUE"});
    if (words.asObj && CheckNewTensorName(interp, Tcl_GetString(words.asObj)) != TCL_OK) return TCL_ERROR;
    if (CheckReduction(interp, shape, spec) != TCL_OK) return TCL_ERROR;

    int order = 0, dims[MAX_TENSOR_ORDER];
    std::int64_t outputs = 1;
    for (int k = 0; k < shape.order; ++k) {
        if (!spec.reduced[k]) dims[order++] = shape.dims[k], outputs *= shape.dims[k];
        else if (words.keepDims) dims[order++] = 1;
    }
    if (CheckIntoShape(interp, words, order, dims) != TCL_OK) return TCL_ERROR;
    BlockPtr<double> values;
    if (outputs > 0) {
        values.reset(static_cast<double *>(AllocBlock(sizeof(double) * outputs)));
        if (!values) return Fail(interp, "out of storage", {"MEMORY"});
    }
    if (TensorReduce(interp, t, shape, spec, values.get()) != TCL_OK) return TCL_ERROR;
    return DeliverResult(interp, words, order, dims, words.type >= 0 ? words.type : DefaultType(op, t), values.get(),
                         made);
}

}  // namespace nalvex
