// The scanning and transform subcommands of the object command: minmax, apply, saturate,
// substitute, sequence and put into, each on the target cross-section. Every word is read and
// checked before the operation runs.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <cstring>

using namespace nalvex;

namespace {

const char *const CompOpTab[] = {"true", "==", "!=", ">", ">=", "<", "<=", nullptr};

// A substitution table: a double order-1 tensor's own block, or a copy.
struct SubstTable {
    const double *entries = nullptr;
    int count = 0;
    BlockPtr<double> copy;
};

int GetSubstTable(Tcl_Interp *interp, Tcl_Obj *wordObj, SubstTable *table) noexcept {
    if (const TensorRec *t = Nalvex_Lookup(interp, Tcl_GetString(wordObj))) {
        if (t->order != 1) return Fail(interp, "tensor substitution table must be order-1 tensor");
        table->count = t->dims[0];
        if (t->type == ELEM_DOUBLE) {
            table->entries = reinterpret_cast<const double *>(t->data);
            return TCL_OK;
        }
        table->copy.reset(static_cast<double *>(AllocBlock(sizeof(double) * (std::size_t{1} + table->count))));
        if (!table->copy) return Fail(interp, "out of storage");
        const int size = Nalvex_ElemSize(t->type);
        for (int k = 0; k < table->count; ++k)
            table->copy.get()[k] = Nalvex_GetElemValue(t->data + k * size, t->type);
        table->entries = table->copy.get();
        return TCL_OK;
    }
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, wordObj, &table->count, &items) != TCL_OK) return TCL_ERROR;
    table->copy.reset(static_cast<double *>(AllocBlock(sizeof(double) * (std::size_t{1} + table->count))));
    if (!table->copy) return Fail(interp, "out of storage");
    for (int k = 0; k < table->count; ++k)
        if (Tcl_GetDoubleFromObj(interp, items[k], &table->copy.get()[k]) != TCL_OK) return TCL_ERROR;
    table->entries = table->copy.get();
    return TCL_OK;
}

}  // namespace

namespace nalvex {

int MinMaxSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
              Tcl_Obj *const objv[], int pos) noexcept {
    int withIndices = 0;
    if (pos + 1 < objc) {
        if (!IsWord(objv[pos + 1], "-indices")) return Fail(interp, "Illegal option to minmax tensor command");
        withIndices = 1;
    }
    if (pos + 2 < objc) return Fail(interp, "extraneous arguments follow minmax tensor command");
    return TensorMinMax(interp, t, lo, hi, withIndices);
}

int ApplySub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
             Tcl_Obj *const objv[], int pos) noexcept {
    if (pos + 1 == objc) return Fail(interp, "\"apply\" must be followed by a function name");
    if (pos + 2 < objc) return Fail(interp, "extraneous arguments follow apply tensor command");
    return TensorApplyFunc(interp, t, lo, hi, Tcl_GetString(objv[pos + 1]));
}

int SaturateSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept {
    if (objc - pos != 3) return ObjUsage(interp, objv);
    double lower, upper;
    if (Tcl_GetDoubleFromObj(interp, objv[pos + 1], &lower) != TCL_OK ||
        Tcl_GetDoubleFromObj(interp, objv[pos + 2], &upper) != TCL_OK)
        return TCL_ERROR;
    TensorSaturate(t, lo, hi, lower, upper);
    return TCL_OK;
}

int SubstituteSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos) noexcept {
    if (objc - pos != 2) return ObjUsage(interp, objv);
    SubstTable table;
    if (GetSubstTable(interp, objv[pos + 1], &table) != TCL_OK) return TCL_ERROR;
    TensorSubst(t, lo, hi, table.count, table.entries);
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
    if (objc - pos < 3) return ObjUsage(interp, objv);
    if (!IsWord(objv[pos + 1], "into")) return Fail(interp, "\"put\" must be followed by \"into\" and an array name");
    Tcl_Obj *arrayNameObj = objv[pos + 2];
    int condition = 0;
    double value = 0;
    int w = pos + 3;
    if (w < objc && IsWord(objv[w], "if")) {
        if (w + 1 == objc) return Fail(interp, "\"if\" must be followed by a comparison operator");
        if (Tcl_GetIndexFromObjStruct(interp, objv[w + 1], CompOpTab, sizeof(char *),
                                      "illegal comparison operator", TCL_EXACT, &condition) != TCL_OK)
            return TCL_ERROR;
        if (w + 2 == objc) return Fail(interp, "comparison operator must be followed by a number");
        if (Tcl_GetDoubleFromObj(interp, objv[w + 2], &value) != TCL_OK) return TCL_ERROR;
        w += 3;
    }
    int offsets[MAX_TENSOR_ORDER] = {0};
    for (; w < objc; w += 2) {
        if (!IsWord(objv[w], "-offset")) {
            Message msg(interp);
            msg << "unknown option \"" << objv[w] << "\" of tensor \"put into\" command";
            return msg.Fail();
        }
        if (w + 1 == objc) return Fail(interp, "-offset must be followed by an index offset");
        int n;
        Tcl_Obj **items;
        if (Tcl_ListObjGetElements(interp, objv[w + 1], &n, &items) != TCL_OK) return TCL_ERROR;
        if (n != t->order) return Fail(interp, "offset vector length doesn't match tensor order");
        for (int k = 0; k < n; ++k)
            if (Tcl_GetIntFromObj(interp, items[k], &offsets[k]) != TCL_OK) return TCL_ERROR;
    }
    TensorPutIntoArray(interp, t, lo, hi, arrayNameObj, condition, value, offsets);
    return TCL_OK;
}

}  // namespace nalvex
