// The scanning and transform subcommands of the object command: minmax, apply, saturate,
// substitute, sequence and put into, each on the target cross-section. Every word is read and
// checked before the operation runs.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <cstring>

using namespace nalvex;

namespace {

// The position of a word in this table is the condition code PutSub hands to TensorPutIntoArray:
// "true" is 0, "==" is 1 and "<=" is 6. Reordering the words changes the meaning of the codes, and
// the closing null ends the table for Tcl's lookup.
const char *const kConditionWords[] = {"true", "==", "!=", ">", ">=", "<", "<=", nullptr};

}  // namespace

namespace nalvex {

// pos is the place of the subcommand word itself in objv, so its own arguments start at pos + 1;
// the other subcommands here count the same way.
int MinMaxSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
              Tcl_Obj *const objv[], int pos) noexcept {
    int withIndices = 0;
    if (pos + 1 < objc) {
        if (!IsWord(objv[pos + 1], "-indices"))
            return Fail(interp, "Illegal option to minmax tensor command", {"ARGUMENT", "USAGE"});
        withIndices = 1;
    }
    // This runs after the option test, so "minmax foo bar" is reported as an illegal option and
    // "minmax -indices bar" as extraneous.
    if (pos + 2 < objc)
        return Fail(interp, "extraneous arguments follow minmax tensor command", {"ARGUMENT", "USAGE"});
    return TensorMinMax(interp, t, lo, hi, withIndices);
}

int ApplySub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
             Tcl_Obj *const objv[], int pos) noexcept {
    // Must come before objv[pos + 1] is read below, since that word does not exist when the name
    // is left out.
    if (pos + 1 == objc) return Fail(interp, "\"apply\" must be followed by a function name", {"ARGUMENT", "USAGE"});
    if (pos + 2 < objc)
        return Fail(interp, "extraneous arguments follow apply tensor command", {"ARGUMENT", "USAGE"});
    return TensorApplyFunc(interp, t, lo, hi, Tcl_GetString(objv[pos + 1]));
}

int SaturateSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept {
    // The difference counts the subcommand word too: 3 means that word and two bounds.
    if (objc - pos != 3) return ObjUsage(interp, objv);
    double lower, upper;
    // Both bounds are read before the operation starts, so a bad second number leaves the tensor
    // unchanged.
    if (GetElemDouble(interp, objv[pos + 1], &lower) != TCL_OK ||
        GetElemDouble(interp, objv[pos + 2], &upper) != TCL_OK)
        return TCL_ERROR;
    TensorSaturate(t, lo, hi, lower, upper);
    return TCL_OK;
}

int SubstituteSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos) noexcept {
    if (objc - pos != 2) return ObjUsage(interp, objv);
    // The list releases any copy it holds on return; for a tensor of doubles it refers to that
    // tensor's elements directly.
    NumberList<double> table;
    if (GetDoubleList(interp, objv[pos + 1], "tensor substitution table must be order-1 tensor", &table) != TCL_OK)
        return TCL_ERROR;
    TensorSubst(t, lo, hi, table.count, table.values);
    return TCL_OK;
}

int SequenceSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept {
    if (objc - pos != 1) return ObjUsage(interp, objv);
    TensorSequ(t, lo, hi);
    return TCL_OK;
}

int PutSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
           Tcl_Obj *const objv[], int pos) noexcept {
    // Only a minimum is tested, because the condition and offsets that may follow are optional;
    // the loop below refuses any word left over.
    if (objc - pos < 3) return ObjUsage(interp, objv);
    if (!IsWord(objv[pos + 1], "into"))
        return Fail(interp, "\"put\" must be followed by \"into\" and an array name", {"ARGUMENT", "USAGE"});
    Tcl_Obj *arrayNameObj = objv[pos + 2];
    // Without an "if" clause the code stays 0, the same as for "true".
    int condition = 0;
    double value = 0;
    int w = pos + 3;
    if (w < objc && IsWord(objv[w], "if")) {
        if (w + 1 == objc)
            return Fail(interp, "\"if\" must be followed by a comparison operator", {"ARGUMENT", "USAGE"});
        // Tcl's message lists the operators; the code is the package's, as for its other keywords.
        if (Tcl_GetIndexFromObjStruct(interp, objv[w + 1], kConditionWords, sizeof(char *),
                                      "illegal comparison operator", TCL_EXACT, &condition) != TCL_OK) {
            SetErrorCode(interp, {"ARGUMENT", "USAGE"});
            return TCL_ERROR;
        }
        if (w + 2 == objc)
            return Fail(interp, "comparison operator must be followed by a number", {"ARGUMENT", "USAGE"});
        // A number is required after every operator, even "true", where "if true 0" is the
        // complete form.
        if (GetElemDouble(interp, objv[w + 2], &value) != TCL_OK) return TCL_ERROR;
        // Steps over "if", the operator and the number: with pos 1 the clause starts at word 4,
        // and the options at word 7.
        w += 3;
    }
    // Offsets are zero unless given. A repeated -offset overwrites the whole vector, so the last
    // one counts.
    int offsets[MAX_TENSOR_ORDER] = {0};
    for (; w < objc; w += 2) {
        if (!IsWord(objv[w], "-offset")) {
            Message msg(interp);
            msg << "unknown option \"" << objv[w] << "\" of tensor \"put into\" command";
            return msg.Fail({"ARGUMENT", "USAGE"});
        }
        if (w + 1 == objc) return Fail(interp, "-offset must be followed by an index offset", {"ARGUMENT", "USAGE"});
        Tcl_Size n;
        Tcl_Obj **items;
        if (Tcl_ListObjGetElements(interp, objv[w + 1], &n, &items) != TCL_OK) return TCL_ERROR;
        // One offset is needed for each dimension of the whole tensor, even when the cross-section
        // is narrower.
        if (n != t->order)
            return Fail(interp, "offset vector length doesn't match tensor order", {"ARGUMENT", "VALUE"});
        for (int k = 0; k < t->order; ++k)
            if (Tcl_GetIntFromObj(interp, items[k], &offsets[k]) != TCL_OK) return TCL_ERROR;
    }
    TensorPutIntoArray(interp, t, lo, hi, arrayNameObj, condition, value, offsets);
    return TCL_OK;
}

}  // namespace nalvex
