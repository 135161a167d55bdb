// The order statistics and sorts of the object command: median and percentile along indices of
// the target cross-section, sort and argsort along one of its indices, into a value, a new tensor
// or an existing one through the result words of the reductions (tensorCmdReduce.cpp). The work
// itself is the operations layer's (tensorOpsSort.cpp).

#include "nalvex.h"
#include "nalvexInt.hpp"

using namespace nalvex;

namespace nalvex {

// median ?indices? ?options? and percentile q ?indices? ?options?: reductions as the others.
int QuantileSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                int pos, bool median, MadeTensor *made) noexcept {
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    int w = pos + 1;
    double q = 0.5;
    if (!median) {
        if (w >= objc || IsResultOption(objv[w]))
            return Fail(interp, "percentile must be followed by a number from 0 to 100", {"ARGUMENT", "USAGE"});
        double percent;
        if (Tcl_GetDoubleFromObj(interp, objv[w], &percent) != TCL_OK) return TCL_ERROR;
        if (!(percent >= 0 && percent <= 100)) {
            Message msg(interp);
            msg << "percentile must be between 0 and 100, not " << objv[w];
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
        // As NumPy takes it: the fraction first, then the virtual index from the fraction.
        q = percent / 100.0;
        ++w;
    }
    bool reduced[MAX_TENSOR_ORDER];
    int indexCount;
    if (w < objc && !IsResultOption(objv[w])) {
        if (ReadIndices(interp, objv[w], shape.order, reduced, &indexCount) != TCL_OK) return TCL_ERROR;
        ++w;
    } else {
        for (int k = 0; k < shape.order; ++k) reduced[k] = true;
    }
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, w, kTakesKeepDims, &words) != TCL_OK) return TCL_ERROR;
    if (words.into == t)
        return Fail(interp, "the target of -into must not be the tensor reduced", {"ARGUMENT", "VALUE"});
    if (CheckQuantile(interp, shape, reduced, median) != TCL_OK) return TCL_ERROR;

    int order = 0, dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < shape.order; ++k) {
        if (!reduced[k]) dims[order++] = shape.dims[k];
        else if (words.keepDims) dims[order++] = 1;
    }
    PreparedResult result;
    if (PrepareResult(interp, words, ELEM_DOUBLE, order, dims, &result) != TCL_OK) return TCL_ERROR;
    double *out = nullptr;
    if (ResultDoubles(interp, &result, &out) != TCL_OK) return TCL_ERROR;
    if (TensorQuantile(interp, t, shape, reduced, median, q, out) != TCL_OK) return TCL_ERROR;
    return FinishResult(interp, &result, made);
}

// sort ?index? ?options? and argsort ?index? ?options?: the result has the section's shape. The
// target of -into may be the tensor sorted: the result is written only once it is complete.
int SortAlongSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                 int pos, bool positions, MadeTensor *made) noexcept {
    SectionGeometry shape;
    DescribeSection(t, lo, hi, &shape);
    int w = pos + 1, axis;
    if (ReadOneIndex(interp, objc, objv, pos, shape.order, &w, &axis) != TCL_OK) return TCL_ERROR;
    ResultWords words;
    if (ReadResultWords(interp, objc, objv, pos, w, 0, &words) != TCL_OK) return TCL_ERROR;
    PreparedResult result;
    if (PrepareResult(interp, words, positions ? ELEM_INT : t->type, shape.order, shape.dims, &result) != TCL_OK)
        return TCL_ERROR;
    if (TensorSortAlong(interp, t, shape, axis, positions, result.type, result.data) != TCL_OK) return TCL_ERROR;
    return FinishResult(interp, &result, made);
}

}  // namespace nalvex
