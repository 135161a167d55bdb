// The shape subcommands of the object command: the queries of order, type, emptiness and extents,
// flipindices, permuteindices and reshape on whole indices, and swap, permute, delete and insert on
// the slices along one dimension. Every word is read and checked here before the operation changes
// the tensor.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace nalvex;

namespace {

// A dimension of this tensor.
int GetTensorDimension(Tcl_Interp *interp, const TensorRec *t, Tcl_Obj *wordObj, int *dim) noexcept {
    if (GetDimensionNo(interp, wordObj, dim) != TCL_OK) return TCL_ERROR;
    if (*dim >= t->order) return Fail(interp, "out-of-range dimension number", {"INDEX", "RANGE"});
    return TCL_OK;
}

// Every value lies in 0..max and none occurs twice; the first offending entry is reported. The
// memory used follows the length of the list, never the extent: a table of seen values when the
// extent is small beside the list, otherwise the list sorted.
int IntListItemsUnique(Tcl_Interp *interp, int count, const int *values, int max) noexcept {
    auto report = [&](int k, const char *problem, const char *detail) {
        Message msg(interp);
        msg << "Index " << values[k] << " at position " << k << problem;
        return msg.Fail({"INDEX", detail});
    };
    int firstOutOfRange = count;
    for (int k = 0; k < count && firstOutOfRange == count; ++k)
        if (values[k] < 0 || values[k] > max) firstOutOfRange = k;
    // Only entries before the first one out of range can be reported as duplicates.
    const int checked = firstOutOfRange;
    int firstDuplicate = count;
    if (std::int64_t{max} + 1 <= 64 * (std::int64_t{checked} + 1)) {
        BlockPtr<unsigned char> seen(static_cast<unsigned char *>(AllocBlock(std::size_t{1} + (max < 0 ? 0 : max))));
        if (!seen) return Fail(interp, "out of storage", {"MEMORY"});
        std::memset(seen.get(), 0, std::size_t{1} + (max < 0 ? 0 : max));
        for (int k = 0; k < checked && firstDuplicate == count; ++k) {
            if (seen.get()[values[k]]) firstDuplicate = k;
            seen.get()[values[k]] = 1;
        }
    } else if (checked > 1) {
        // Sorted by value, then position: the second entry of each run of equal values repeats one.
        BlockPtr<std::uint64_t> keys(static_cast<std::uint64_t *>(AllocBlock(sizeof(std::uint64_t) * checked)));
        if (!keys) return Fail(interp, "out of storage", {"MEMORY"});
        for (int k = 0; k < checked; ++k)
            keys.get()[k] = std::uint64_t(static_cast<unsigned>(values[k])) << 32 | static_cast<unsigned>(k);
        std::sort(keys.get(), keys.get() + checked);
        for (int k = 1; k < checked; ++k)
            if (keys.get()[k] >> 32 == keys.get()[k - 1] >> 32)
                firstDuplicate = std::min(firstDuplicate, static_cast<int>(keys.get()[k] & 0xffffffffu));
    }
    if (firstDuplicate < firstOutOfRange) return report(firstDuplicate, " is a duplicate", "DUPLICATE");
    if (firstOutOfRange < count) return report(firstOutOfRange, " is out of range", "RANGE");
    return TCL_OK;
}

// The dimension and index list of swap, permute and delete, read and checked in that order.
int ReadSliceWords(Tcl_Interp *interp, const TensorRec *t, Tcl_Obj *const objv[], int *dim,
                   NumberList<int> *list) noexcept {
    if (GetTensorDimension(interp, t, objv[2], dim) != TCL_OK) return TCL_ERROR;
    return GetIntList(interp, objv[3], "index list must be order-one tensor", list);
}

// The one word of flipindices, permuteindices and reshape: a list of at most 16 numbers of 0 or
// more. The operation checks them against the tensor.
int ReadListWord(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], const char *wrongCount, int *n,
                 int *values) noexcept {
    if (objc != 3) return Fail(interp, wrongCount, {"ARGUMENT", "USAGE"});
    return TensorGetDims(interp, objv[2], n, values);
}

}  // namespace

namespace nalvex {

int OrderQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewIntObj(t->order));
    return TCL_OK;
}

int TypeQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(kTypeNames[t->type], -1));
    return TCL_OK;
}

int IsEmptyQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(t->data == nullptr));
    return TCL_OK;
}

int DimensionsQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_Obj *listObj = Tcl_NewObj();
    for (int k = 0; k < t->order; ++k) Tcl_ListObjAppendElement(nullptr, listObj, Tcl_NewIntObj(t->dims[k]));
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

int FlipIndicesSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    int n, indices[MAX_TENSOR_ORDER];
    if (ReadListWord(interp, objc, objv, "tensor flipindices command must be followed by exactly one argument",
                     &n, indices) != TCL_OK)
        return TCL_ERROR;
    return TensorFlipIndices(interp, t, indices, n);
}

int PermuteIndicesSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    int n, indices[MAX_TENSOR_ORDER];
    if (ReadListWord(interp, objc, objv, "tensor permuteindices command must be followed by exactly one argument",
                     &n, indices) != TCL_OK)
        return TCL_ERROR;
    return TensorPermuteIndices(interp, t, indices, n);
}

int ReshapeSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    int n, dims[MAX_TENSOR_ORDER];
    if (ReadListWord(interp, objc, objv, "tensor reshape command must be followed by exactly one argument", &n,
                     dims) != TCL_OK)
        return TCL_ERROR;
    // Exact counts: a new shape whose true count differs is refused, however its product wraps.
    std::int64_t oldCount, newCount;
    if (CountElements(t->order, t->dims, &oldCount) != CountStatus::kOk ||
        CountElements(n, dims, &newCount) != CountStatus::kOk || oldCount != newCount)
        return Fail(interp, "reshape tensor command changes tensor size", {"SHAPE", "COUNT"});
    t->order = n;
    std::memcpy(t->dims, dims, sizeof(int) * n);
    return TCL_OK;
}

int SwapSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Fail(interp, "Usage: <tensor> swap <index> <swapList>", {"ARGUMENT", "USAGE"});
    int dim;
    NumberList<int> list;
    if (ReadSliceWords(interp, t, objv, &dim, &list) != TCL_OK) return TCL_ERROR;
    if (list.count != 2) return Fail(interp, "swap list must contain exactly two elements", {"ARGUMENT", "VALUE"});
    if (IntListItemsUnique(interp, 2, list.values, t->dims[dim] - 1) != TCL_OK) return TCL_ERROR;
    return TensorSwap(interp, t, dim, list.values);
}

int PermuteSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Fail(interp, "Usage: <tensor> permute <index> <permuteList>", {"ARGUMENT", "USAGE"});
    int dim;
    NumberList<int> list;
    if (ReadSliceWords(interp, t, objv, &dim, &list) != TCL_OK) return TCL_ERROR;
    if (list.count != t->dims[dim])
        return Fail(interp, "length of permute list doesn't match tensor size", {"ARGUMENT", "VALUE"});
    if (IntListItemsUnique(interp, list.count, list.values, t->dims[dim] - 1) != TCL_OK) return TCL_ERROR;
    return TensorPermute(interp, t, dim, list.values);
}

int DeleteSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 4) return Fail(interp, "Usage: <tensor> delete <index> <deleteList>", {"ARGUMENT", "USAGE"});
    int dim;
    NumberList<int> list;
    if (ReadSliceWords(interp, t, objv, &dim, &list) != TCL_OK) return TCL_ERROR;
    if (IntListItemsUnique(interp, list.count, list.values, t->dims[dim] - 1) != TCL_OK) return TCL_ERROR;
    return TensorDelete(interp, t, dim, list.count, list.values);
}

int InsertSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 6)
        return Fail(interp, "Usage: <tensor> insert <num> <index> {before|after} <pos>", {"ARGUMENT", "USAGE"});
    int num;
    if (Tcl_GetIntFromObj(interp, objv[2], &num) != TCL_OK) return TCL_ERROR;
    if (num < 0) return Fail(interp, "Cannot insert a negative number of items!", {"ARGUMENT", "VALUE"});
    if (num == 0) return TCL_OK;
    int dim;
    if (GetTensorDimension(interp, t, objv[3], &dim) != TCL_OK) return TCL_ERROR;
    const char *where = Tcl_GetString(objv[4]);
    const bool after = std::strcmp(where, "after") == 0;
    if (!after && std::strcmp(where, "before") != 0)
        return Fail(interp, "Usage: <tensorName> insert <num> <dimNumber> {before|after} <pos>",
                    {"ARGUMENT", "USAGE"});
    int position;
    if (std::strcmp(Tcl_GetString(objv[5]), "end") == 0) {
        position = t->dims[dim] - 1;
    } else if (Tcl_GetIntFromObj(interp, objv[5], &position) != TCL_OK) {
        return TCL_ERROR;
    }
    const std::int64_t first = std::int64_t{position} + (after ? 1 : 0);
    if (first < 0 || first > t->dims[dim]) return Fail(interp, "insertion position out of range", {"INDEX", "RANGE"});
    return TensorInsert(interp, t, num, dim, static_cast<int>(first));
}

}  // namespace nalvex
