// List conversion and cross-sections: tensors from and to nested Tcl lists, lists of extents, and
// the script form of a cross-section. Builds on the element layer alone: a cross-section is listed
// where it lies in its tensor's block, without a copy.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

using namespace nalvex;

namespace {

// The most elements a Tcl 8.6 list holds on a 64-bit machine.
constexpr int kMaxListLength = static_cast<int>((INT_MAX - 64) / sizeof(Tcl_Obj *));

const Tcl_ObjType *DoubleType() noexcept {
    static const Tcl_ObjType *type = Tcl_GetObjType("double");
    return type;
}

// Converts one list item into an element: integer types take the integer's low bits, float the
// nearest single-precision value. The words of the infinities and the NaNs, which Tcl refuses as
// integers, are stored through the element type's conversion of the double.
template <class T> int ReadItem(Tcl_Interp *interp, Tcl_Obj *itemObj, T *elem) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        double value;
        // A number that already is a double needs no conversion.
        if (itemObj->typePtr == DoubleType()) value = itemObj->internalRep.doubleValue;
        else if (GetElemDouble(interp, itemObj, &value) != TCL_OK) return TCL_ERROR;
        *elem = ElemTraits<T>::Store(value);
    } else {
        int value;
        double nonFinite;
        if (Tcl_GetIntFromObj(nullptr, itemObj, &value) == TCL_OK) {
            *elem = static_cast<T>(static_cast<unsigned int>(value));
        } else if (GetNonFiniteWord(itemObj, &nonFinite)) {
            *elem = ElemTraits<T>::Store(nonFinite);
        } else {
            return Tcl_GetIntFromObj(interp, itemObj, &value);    // Tcl's message for the word
        }
    }
    return TCL_OK;
}

// Fills the elements of the rows below `valueObj` (at index `depth`, whose first element is at
// element offset `offset`) from the nested list, checking every row's length. Without kStore the
// items are converted and checked in the same order but not kept: the walk only finds the error.
template <class T, bool kStore> int RecursReadTensor(Tcl_Interp *interp, Tcl_Obj *valueObj, int depth,
                                                     std::int64_t offset, TensorRec *t) noexcept {
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, valueObj, &n, &items) != TCL_OK) return TCL_ERROR;
    T scratch;
    T *data = reinterpret_cast<T *>(t->data);
    auto elem = [&](std::int64_t at) { return kStore ? data + at : &scratch; };
    if (t->order == 0) {
        // An empty value is the scalar 0.
        if (n > 0) return ReadItem(interp, items[0], elem(0));
        *elem(0) = T{};
        return TCL_OK;
    }
    if (n != t->dims[depth]) return Fail(interp, "incorrect number of items in row of tensor", {"SHAPE", "MISMATCH"});
    offset *= n;
    if (depth == t->order - 1) {
        if constexpr (kStore && std::is_floating_point_v<T>) {
            // A row of numbers that already are doubles is the common case: taken here directly.
            const Tcl_ObjType *doubleType = DoubleType();
            T *row = data + offset;
            for (Tcl_Size j = 0; j < n; ++j) {
                if (items[j]->typePtr == doubleType) row[j] = ElemTraits<T>::Store(items[j]->internalRep.doubleValue);
                else if (ReadItem(interp, items[j], row + j) != TCL_OK) return TCL_ERROR;
            }
            return TCL_OK;
        }
        for (Tcl_Size j = 0; j < n; ++j)
            if (ReadItem(interp, items[j], elem(offset + j)) != TCL_OK) return TCL_ERROR;
        return TCL_OK;
    }
    for (Tcl_Size i = 0; i < n; ++i)
        if (RecursReadTensor<T, kStore>(interp, items[i], depth + 1, offset + i, t) != TCL_OK)
            return TCL_ERROR;
    return TCL_OK;
}

// True when every row below `valueObj` is a list of the length of its level. Nothing is reported:
// a value that fails here is walked again without storing, to give its first error.
bool RowsMatch(Tcl_Obj *valueObj, int depth, const TensorRec *t) noexcept {
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(nullptr, valueObj, &n, &items) != TCL_OK || n != t->dims[depth]) return false;
    if (depth == t->order - 1) return true;
    for (Tcl_Size i = 0; i < n; ++i)
        if (!RowsMatch(items[i], depth + 1, t)) return false;
    return true;
}

// The nested list of a tensor or of a cross-section: a level for each index that it lists, slowest
// first, with the extent and the element step of that index in the block.
struct ListShape {
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    std::int64_t step[MAX_TENSOR_ORDER];
    std::int64_t first = 0;                // element offset of the first element listed
};

// The element steps of the indices of t's row-major block.
void RowMajorSteps(const TensorRec *t, std::int64_t *step) noexcept {
    std::int64_t s = 1;
    for (int k = t->order - 1; k >= 0; --k) {
        step[k] = s;
        s *= t->dims[k];
    }
}

// The list of the sub-tensor at `depth` whose first element is at `offset`, held by the returned
// reference; empty (with a message) when Tcl cannot hold the list. A row of elements is made in
// one piece from an array of its values.
template <class T> ObjRef RecursTensorToList(Tcl_Interp *interp, const T *data, const ListShape &shape,
                                             int depth, std::int64_t offset, Tcl_Obj **row) noexcept {
    const int n = shape.dims[depth];
    const std::int64_t step = shape.step[depth];
    if (depth == shape.order - 1) {
        for (int i = 0; i < n; ++i) row[i] = ElemObj(data[offset + i * step]);
        return ObjRef(Tcl_NewListObj(n, row));
    }
    ObjRef listObj(Tcl_NewObj());
    for (int i = 0; i < n; ++i) {
        ObjRef item = RecursTensorToList<T>(interp, data, shape, depth + 1, offset + i * step, row);
        if (!item.get() || Tcl_ListObjAppendElement(interp, listObj.get(), item.get()) != TCL_OK)
            return ObjRef(nullptr);
    }
    return listObj;
}

// Sets the interpreter's result to the list of the elements of t's block in the given shape.
int PutList(Tcl_Interp *interp, const TensorRec *t, const ListShape &shape) noexcept {
    Tcl_ResetResult(interp);
    if (shape.order == 0) {
        Tcl_SetObjResult(interp, Nalvex_GetElemObj(t->data + shape.first * Nalvex_ElemSize(t->type), t->type));
        return TCL_OK;
    }
    // Tcl refuses (with a panic) to make a list longer than it can hold: rows beyond that are
    // refused here, as Tcl's own list commands do.
    const int rowLength = shape.dims[shape.order - 1];
    if (rowLength > kMaxListLength) {
        Message msg(interp);
        msg << "max length of a Tcl list (" << kMaxListLength << " elements) exceeded";
        return msg.Fail({"LIMIT", "ELEMENTS"});
    }
    BlockPtr<Tcl_Obj *> row(static_cast<Tcl_Obj **>(AllocBlock(sizeof(Tcl_Obj *) * (std::size_t{1} + rowLength))));
    if (!row) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
    ObjRef listObj = VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return RecursTensorToList<T>(interp, reinterpret_cast<const T *>(t->data), shape, 0, shape.first,
                                     row.get());
    });
    if (!listObj.get()) return TCL_ERROR;
    Tcl_SetObjResult(interp, listObj.get());
    return TCL_OK;
}

}  // namespace

extern "C" {

int TensorGetDims(Tcl_Interp *interp, Tcl_Obj *list, int *count, int *dims) {
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, list, &n, &items) != TCL_OK) return TCL_ERROR;
    // A length that an int cannot hold is far past the order limit: the count says as much.
    *count = FitsInt(n) ? static_cast<int>(n) : INT_MAX;
    if (n > MAX_TENSOR_ORDER) return Fail(interp, "too many tensor indices", {"LIMIT", "ORDER"});
    for (int k = 0; k < n; ++k) {
        if (Tcl_GetIntFromObj(interp, items[k], &dims[k]) != TCL_OK) return TCL_ERROR;
        if (dims[k] < 0) return Fail(interp, "negative tensor indices not allowed", {"SHAPE", "NEGATIVE"});
    }
    return TCL_OK;
}

int TensorGet(Tcl_Interp *interp, Tcl_Obj *value, TensorRec *t) {
    if (t->type < 0 || t->type > ELEM_UNSIGNED) {
        std::fputs("TensorGet called with tensor that has invalid type\n", stderr);
        std::abort();
    }
    // The shape comes from the first item of every level. The block is taken only once every row
    // is known to have its length, so that the items present justify its size.
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    for (Tcl_Obj *levelObj = value;;) {
        int n;
        Tcl_Obj **items;
        if (GetListItems(interp, levelObj, &n, &items) != TCL_OK) return TCL_ERROR;
        double probe;
        // A NaN word is a number too, though Tcl_GetDoubleFromObj refuses it.
        if (n == 1 && GetNonFiniteWord(items[0], &probe)) break;
        if (n == 0 || (n == 1 && Tcl_GetDoubleFromObj(nullptr, items[0], &probe) == TCL_OK)) break;
        if (order == MAX_TENSOR_ORDER) return Fail(interp, "Maximum tensor order exceeded", {"LIMIT", "ORDER"});
        dims[order++] = n;
        levelObj = items[0];
    }
    t->order = order;
    std::memcpy(t->dims, dims, sizeof(int) * order);
    t->data = nullptr;
    // The limits are checked first, as taking the block would; only then the rows.
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return TCL_ERROR;
    if (order > 0 && !RowsMatch(value, 0, t)) {
        int code = VisitElemType(t->type, [&](auto tag) {
            return RecursReadTensor<typename decltype(tag)::type, false>(interp, value, 0, 0, t);
        });
        return code != TCL_OK ? code : Fail(interp, "incorrect number of items in row of tensor",
                                            {"SHAPE", "MISMATCH"});
    }
    // Every element is written below before the block is kept.
    if (AllocDataUnfilled(interp, t) != TCL_OK) return TCL_ERROR;
    int code = VisitElemType(t->type, [&](auto tag) {
        return RecursReadTensor<typename decltype(tag)::type, true>(interp, value, 0, 0, t);
    });
    if (code != TCL_OK) Nalvex_FreeData(t);
    return code;
}

int TensorPut(Tcl_Interp *interp, const TensorRec *t) {
    ListShape shape;
    shape.order = t->order;
    std::copy(t->dims, t->dims + t->order, shape.dims);
    RowMajorSteps(t, shape.step);
    return PutList(interp, t, shape);
}

int TensorGetSectionIndex(Tcl_Interp *interp, Tcl_Obj *section, const TensorRec *t, int *lo, int *hi) {
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, section, &n, &items) != TCL_OK) return TCL_ERROR;
    if (n != t->order)
        return Fail(interp, "order of cross-section does not match order of tensor", {"INDEX", "SYNTAX"});
    for (int k = 0; k < t->order; ++k) {
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(items[k], &length);
        if (length == 1 && text[0] == '*') {
            lo[k] = 0;
            hi[k] = t->dims[k] - 1;
            continue;
        }
        Tcl_Size m;
        Tcl_Obj **bounds;
        if (Tcl_ListObjGetElements(interp, items[k], &m, &bounds) != TCL_OK) return TCL_ERROR;
        if (m != 1 && m != 2)
            return Fail(interp, "each item in a tensor cross-section must have one or two elements",
                        {"INDEX", "SYNTAX"});
        if (Tcl_GetIntFromObj(interp, bounds[0], &lo[k]) != TCL_OK) return TCL_ERROR;
        if (lo[k] < 0 || lo[k] >= t->dims[k]) {
            Message msg(interp);
            msg << "low index " << k << " in tensor cross-section is out of range";
            return msg.Fail({"INDEX", "RANGE"});
        }
        hi[k] = lo[k];
        if (m == 2) {
            if (Tcl_GetIntFromObj(interp, bounds[1], &hi[k]) != TCL_OK) return TCL_ERROR;
            if (hi[k] < 0 || hi[k] >= t->dims[k]) {
                Message msg(interp);
                msg << "high index " << k << " in tensor cross-section is out of range";
                return msg.Fail({"INDEX", "RANGE"});
            }
            if (hi[k] < lo[k]) {
                Message msg(interp);
                msg << "for index " << k << " of tensor cross-section, high index is less than low index";
                return msg.Fail({"INDEX", "SYNTAX"});
            }
        }
    }
    return TCL_OK;
}

int TensorPutSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi) {
    // The section is listed where it lies in t's block, in the order of a walk of the section:
    // its list has a level for each index of its section shape.
    ListShape shape;
    int map[MAX_TENSOR_ORDER];
    TensorSectionDims(t->order, lo, hi, &shape.order, shape.dims, map);
    if (SectionIsEmpty(t->order, lo, hi)) {
        shape.step[0] = 1;                 // the one level of extent 0 lists nothing
        return PutList(interp, t, shape);
    }
    std::int64_t step[MAX_TENSOR_ORDER];
    RowMajorSteps(t, step);
    for (int k = 0; k < t->order; ++k) shape.first += lo[k] * step[k];
    for (int p = 0; p < shape.order; ++p) shape.step[p] = step[map[p]];
    return PutList(interp, t, shape);
}

}  // extern "C"
