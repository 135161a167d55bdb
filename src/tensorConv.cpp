// List conversion and cross-sections: tensors from and to nested Tcl lists, lists of extents, and
// the script form of a cross-section. Builds on the element layer alone: a cross-section is listed
// where it lies in its tensor's block, without a copy.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace nalvex;

namespace {

// The most elements a Tcl 8.6 list holds on a 64-bit machine.
constexpr int kMaxListLength = static_cast<int>((INT_MAX - 64) / sizeof(Tcl_Obj *));

// How many items ahead a row's reader asks for the item's memory. The items of a long list lie
// apart from the list (a million doubles are tens of megabytes of Tcl_Obj), and the reader does
// little with each: it waits for memory unless many items are on their way at once.
constexpr Tcl_Size kPrefetchItems = 64;

// From this many items on, a list's reader writes the elements of floating-point type past the
// caches: the items alone (a Tcl_Obj each, tens of bytes) fill the caches many times over, so
// the block would not be found there afterwards anyway, and a streaming store saves reading
// every line of the block in before it is written.
constexpr std::int64_t kStreamItems = std::int64_t{1} << 19;

// *at = value; kStream writes it past the caches where the processor can (write-combined into
// whole lines, made visible by the StreamFence after the last one).
template <bool kStream, class T> inline void PutElem(T *at, T value) noexcept {
#if defined(__x86_64__)
    if constexpr (kStream && std::is_same_v<T, double>) {
        _mm_stream_si64(reinterpret_cast<long long *>(at), std::bit_cast<long long>(value));
        return;
    } else if constexpr (kStream && std::is_same_v<T, float>) {
        _mm_stream_si32(reinterpret_cast<int *>(at), std::bit_cast<int>(value));
        return;
    }
#endif
    *at = value;
}

inline void StreamFence() noexcept {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

const Tcl_ObjType *DoubleType() noexcept {
    static const Tcl_ObjType *type = Tcl_GetObjType("double");
    return type;
}

// An integer item that Tcl keeps as a machine integer, as the double that Tcl_GetDoubleFromObj
// makes of it (the integer rounded to nearest); false for every other item.
bool MachineIntAsDouble(Tcl_Obj *itemObj, double *value) noexcept {
    static const Tcl_ObjType *type = Tcl_GetObjType("int");
    if (!type || itemObj->typePtr != type) return false;
#if TCL_MAJOR_VERSION >= 9
    *value = static_cast<double>(itemObj->internalRep.wideValue);
#else
    *value = static_cast<double>(itemObj->internalRep.longValue);
#endif
    return true;
}

// Converts one list item into an element: integer types take the integer's low bits, float the
// nearest single-precision value. The words of the infinities and the NaNs, which Tcl refuses as
// integers, are stored through the element type's conversion of the double.
template <class T> int ReadItem(Tcl_Interp *interp, Tcl_Obj *itemObj, T *elem) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        double value;
        // A number that already is a double or a machine integer needs no conversion.
        if (itemObj->typePtr == DoubleType()) value = itemObj->internalRep.doubleValue;
        else if (!MachineIntAsDouble(itemObj, &value) && GetElemDouble(interp, itemObj, &value) != TCL_OK)
            return TCL_ERROR;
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
// kStream writes the elements of the double rows past the caches.
template <class T, bool kStore, bool kStream = false>
int RecursReadTensor(Tcl_Interp *interp, Tcl_Obj *valueObj, int depth, std::int64_t offset, TensorRec *t) noexcept {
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
                if (j + kPrefetchItems < n) __builtin_prefetch(items[j + kPrefetchItems]);
                if (items[j]->typePtr == doubleType)
                    PutElem<kStream>(row + j, ElemTraits<T>::Store(items[j]->internalRep.doubleValue));
                else if (ReadItem(interp, items[j], row + j) != TCL_OK) return TCL_ERROR;
            }
            return TCL_OK;
        }
        for (Tcl_Size j = 0; j < n; ++j)
            if (ReadItem(interp, items[j], elem(offset + j)) != TCL_OK) return TCL_ERROR;
        return TCL_OK;
    }
    for (Tcl_Size i = 0; i < n; ++i)
        if (RecursReadTensor<T, kStore, kStream>(interp, items[i], depth + 1, offset + i, t) != TCL_OK)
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

#if TCL_MAJOR_VERSION < 9
// The values of a row are made a piece at a time into an array of this many on the stack.
constexpr int kRowPiece = 256;

// The list of the sub-tensor at `depth` whose first element is at `offset`, held by the returned
// reference; empty (with a message) when Tcl cannot hold the list. Each list is made with room
// for all its items (Tcl_NewListObj of no values); a row's values are made a piece at a time and
// put at its end, where it has room: no block as long as the row is made first, whose fresh pages
// cost more than the copy of the pointers.
template <class T> ObjRef RecursTensorToList(Tcl_Interp *interp, const T *data, const ListShape &shape,
                                             int depth, std::int64_t offset) noexcept {
    const int n = shape.dims[depth];
    const std::int64_t step = shape.step[depth];
    ObjRef listObj(Tcl_NewListObj(n, nullptr));
    if (depth == shape.order - 1) {
        Tcl_Obj *piece[kRowPiece];
        for (int i = 0; i < n; i += kRowPiece) {
            const int m = n - i < kRowPiece ? n - i : kRowPiece;
            for (int j = 0; j < m; ++j) piece[j] = ElemObj(data[offset + (i + j) * step]);
            if (Tcl_ListObjReplace(interp, listObj.get(), i, 0, m, piece) != TCL_OK) {
                for (int j = 0; j < m; ++j) {
                    Tcl_IncrRefCount(piece[j]);
                    Tcl_DecrRefCount(piece[j]);
                }
                return ObjRef(nullptr);
            }
        }
        return listObj;
    }
    for (int i = 0; i < n; ++i) {
        ObjRef item = RecursTensorToList<T>(interp, data, shape, depth + 1, offset + i * step);
        if (!item.get() || Tcl_ListObjAppendElement(interp, listObj.get(), item.get()) != TCL_OK)
            return ObjRef(nullptr);
    }
    return listObj;
}

// The nested list of the elements of a block of the given type in the given shape, built in full
// (shape.order > 0); empty, with a message, when Tcl cannot hold it.
ObjRef NewEagerList(Tcl_Interp *interp, int type, const char *data, const ListShape &shape) noexcept {
    return VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return RecursTensorToList<T>(interp, reinterpret_cast<const T *>(data), shape, 0, shape.first);
    });
}
#else
// The list of the sub-tensor at `depth` whose first element is at `offset`, held by the returned
// reference; empty (with a message) when Tcl cannot hold the list. A row of elements is made in
// one piece from an array of its values: Tcl 9 appends an item at a higher cost than it copies one.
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

// The nested list of the elements of a block of the given type in the given shape, built in full
// (shape.order > 0); empty, with a message, when the memory for it cannot be had.
ObjRef NewEagerList(Tcl_Interp *interp, int type, const char *data, const ListShape &shape) noexcept {
    const int rowLength = shape.dims[shape.order - 1];
    BlockPtr<Tcl_Obj *> row(static_cast<Tcl_Obj **>(AllocBlock(sizeof(Tcl_Obj *) * (std::size_t{1} + rowLength))));
    if (!row) {
        Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        return ObjRef(nullptr);
    }
    return VisitElemType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return RecursTensorToList<T>(interp, reinterpret_cast<const T *>(data), shape, 0, shape.first, row.get());
    });
}
#endif

#if TCL_MAJOR_VERSION >= 9
// Under Tcl 9 a large value is a lazy list: a private copy of its elements, listed one level at a
// time, the items of a level made Tcl values only when a list command asks for them. kLazyListMin is the
// fewest elements that make a value (or an item or slice of one) lazy: below it, building the
// Tcl values outright costs less than the copy and the bookkeeping, and a small value is as likely
// to be taken apart in full as not.
constexpr std::int64_t kLazyListMin = 4096;

std::int64_t ShapeCount(const ListShape &shape) noexcept {
    std::int64_t n = 1;
    for (int d = 0; d < shape.order; ++d) n *= shape.dims[d];
    return n;
}

// The private copy, shared by reference count between every value listed from it: never changed
// after it is filled, so that the tensor's later changes, or its deletion, do not show through.
struct ListBlock {
    std::int64_t refCount;
    int type;
    char *data;
};

// One lazy value: a view of a ListBlock in the shape of a ListShape, whose steps may be negative
// (a reversed list), shared by reference count between duplicates. Its shape never changes; the
// items of its outer level, once made, are kept with it.
struct ListView {
    std::int64_t refCount;
    ListBlock *block;
    ListShape shape;
    Tcl_Obj **items;                       // each holding a reference, once asked for
};

void ReleaseBlock(ListBlock *block) noexcept {
    if (--block->refCount > 0) return;
    FreeBlock(block->data);
    FreeBlock(block);
}

void ReleaseItems(Tcl_Obj **items, std::int64_t count) noexcept {
    if (!items) return;
    for (std::int64_t i = 0; i < count; ++i) Tcl_DecrRefCount(items[i]);
    FreeBlock(items);
}

void ReleaseView(ListView *view) noexcept {
    if (--view->refCount > 0) return;
    ReleaseItems(view->items, view->shape.dims[0]);
    ReleaseBlock(view->block);
    FreeBlock(view);
}

ListView *ViewOf(Tcl_Obj *obj) noexcept { return static_cast<ListView *>(obj->internalRep.twoPtrValue.ptr1); }

void FreeLazyList(Tcl_Obj *obj) noexcept {
    ReleaseView(ViewOf(obj));
    obj->typePtr = nullptr;
}

void DupLazyList(Tcl_Obj *srcObj, Tcl_Obj *dupObj) noexcept;
void UpdateLazyListString(Tcl_Obj *obj) noexcept;
Tcl_Size LazyListLength(Tcl_Obj *obj) noexcept;
int LazyListSlice(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Size from, Tcl_Size to, Tcl_Obj **sliceObj) noexcept;
int LazyListReverse(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Obj **reversedObj) noexcept;
int LazyListElements(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Size *count, Tcl_Obj ***items) noexcept;

// Tcl 9.0's commands take an abstract list with an index procedure to be flat (lindex with more
// than one index reads every further index as one of the outer list, and gives the element for
// index 0 whatever the level), so none is given: an item is had from the array of all the items
// of its level, made when first asked for and kept with the value. Everything that changes a list
// (lappend, lset, lreplace ...) finds no procedure and makes an ordinary list of that array.
const Tcl_ObjType kLazyListType = {
    "nalvexList", FreeLazyList, DupLazyList, UpdateLazyListString, nullptr,
    TCL_OBJTYPE_V2(LazyListLength, nullptr, LazyListSlice, LazyListReverse, LazyListElements, nullptr, nullptr,
                   nullptr)};

void DupLazyList(Tcl_Obj *srcObj, Tcl_Obj *dupObj) noexcept {
    ListView *view = ViewOf(srcObj);
    ++view->refCount;
    dupObj->internalRep.twoPtrValue.ptr1 = view;
    dupObj->internalRep.twoPtrValue.ptr2 = nullptr;
    dupObj->typePtr = &kLazyListType;
}

// A new value (count 0) of a view of `block` in `shape`, which shares the block; null, with a
// message, when the memory for it cannot be had.
Tcl_Obj *NewLazyList(Tcl_Interp *interp, ListBlock *block, const ListShape &shape) noexcept {
    auto *view = static_cast<ListView *>(AllocBlock(sizeof(ListView)));
    if (!view) {
        Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        return nullptr;
    }
    view->refCount = 1;
    view->block = block;
    view->shape = shape;
    view->items = nullptr;
    ++block->refCount;
    Tcl_Obj *obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    Tcl_ObjInternalRep rep;
    rep.twoPtrValue.ptr1 = view;
    rep.twoPtrValue.ptr2 = nullptr;
    Tcl_StoreInternalRep(obj, &kLazyListType, &rep);
    return obj;
}

// The value of `shape` over the elements of `block`: lazy when it lists kLazyListMin elements or
// more, else built in full. A new value (count 0), or null with a message.
Tcl_Obj *NewListOfBlock(Tcl_Interp *interp, ListBlock *block, const ListShape &shape) noexcept {
    if (ShapeCount(shape) >= kLazyListMin) return NewLazyList(interp, block, shape);
    Tcl_Obj *obj;
    {
        ObjRef listObj = NewEagerList(interp, block->type, block->data, shape);
        if (!(obj = listObj.get())) return nullptr;
        Tcl_IncrRefCount(obj);
    }
    // The one reference left is given up without freeing: the caller gets a value of count 0.
    obj->refCount--;
    return obj;
}

Tcl_Size LazyListLength(Tcl_Obj *obj) noexcept { return ViewOf(obj)->shape.dims[0]; }

// Item `index` of the outermost level of the view: a new value (count 0), or null with a message.
Tcl_Obj *NewItem(Tcl_Interp *interp, const ListView *view, std::int64_t index) noexcept {
    const ListShape &shape = view->shape;
    const std::int64_t offset = shape.first + index * shape.step[0];
    if (shape.order == 1)
        return Nalvex_GetElemObj(view->block->data + offset * Nalvex_ElemSize(view->block->type), view->block->type);
    ListShape item;
    item.order = shape.order - 1;
    std::copy(shape.dims + 1, shape.dims + shape.order, item.dims);
    std::copy(shape.step + 1, shape.step + shape.order, item.step);
    item.first = offset;
    return NewListOfBlock(interp, view->block, item);
}

int LazyListElements(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Size *count, Tcl_Obj ***items) noexcept {
    ListView *view = ViewOf(obj);
    const int n = view->shape.dims[0];
    if (!view->items) {
        auto *made = static_cast<Tcl_Obj **>(AllocBlock(sizeof(Tcl_Obj *) * static_cast<std::size_t>(n)));
        if (!made) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        for (int i = 0; i < n; ++i) {
            made[i] = NewItem(interp, view, i);
            if (!made[i]) {
                ReleaseItems(made, i);
                return TCL_ERROR;
            }
            Tcl_IncrRefCount(made[i]);
        }
        view->items = made;
    }
    *count = n;
    *items = view->items;
    return TCL_OK;
}

// Items from..to of the outermost level (cut to the list's ends), as a list of its own.
int LazyListSlice(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Size from, Tcl_Size to, Tcl_Obj **sliceObj) noexcept {
    const ListView *view = ViewOf(obj);
    ListShape slice = view->shape;
    if (from < 0) from = 0;
    if (to >= slice.dims[0]) to = slice.dims[0] - 1;
    if (from > to) {
        *sliceObj = Tcl_NewObj();
        return TCL_OK;
    }
    slice.first += from * slice.step[0];
    slice.dims[0] = static_cast<int>(to - from + 1);
    *sliceObj = NewListOfBlock(interp, view->block, slice);
    return *sliceObj ? TCL_OK : TCL_ERROR;
}

int LazyListReverse(Tcl_Interp *interp, Tcl_Obj *obj, Tcl_Obj **reversedObj) noexcept {
    const ListView *view = ViewOf(obj);
    ListShape reversed = view->shape;
    reversed.first += (reversed.dims[0] - 1) * reversed.step[0];
    reversed.step[0] = -reversed.step[0];
    *reversedObj = NewListOfBlock(interp, view->block, reversed);
    return *reversedObj ? TCL_OK : TCL_ERROR;
}

// The string of a lazy list, word for word that of the ordinary list it stands for: elements as
// their Tcl values write themselves, and a sub-list in braces exactly where Tcl's list quoting
// puts them (when it is empty, has several items, or is a single item that is itself braced).
template <class T> class ListWriter {
public:
    ListWriter(const ListShape &shape, const T *data) noexcept : shape_(shape), data_(data) {
        bool braced = false;
        for (int d = shape.order - 1; d >= 0; --d) {
            braced = shape.dims[d] != 1 || (d < shape.order - 1 && braced);
            braced_[d] = braced;
        }
    }

    // Enough room for the string: the longest text of each element and a separator, and for
    // each sub-list its braces and separator.
    std::int64_t Bound() const noexcept {
        std::int64_t items = 0, above = 1;
        for (int d = 0; d < shape_.order - 1; ++d) items += (above *= shape_.dims[d]);
        return ShapeCount(shape_) * (TCL_DOUBLE_SPACE + 1) + 3 * items + 1;
    }

    char *Write(char *out, int depth, std::int64_t offset) const noexcept {
        const int n = shape_.dims[depth];
        const std::int64_t step = shape_.step[depth];
        const bool last = depth == shape_.order - 1;
        for (int i = 0; i < n; ++i) {
            if (i > 0) *out++ = ' ';
            if (last) {
                out = WriteElem(out, data_[offset + i * step]);
                continue;
            }
            const bool braced = braced_[depth + 1];
            if (braced) *out++ = '{';
            out = Write(out, depth + 1, offset + i * step);
            if (braced) *out++ = '}';
        }
        return out;
    }

private:
    static char *WriteElem(char *out, T value) noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            const double v = value == value ? static_cast<double>(value) : std::numeric_limits<double>::quiet_NaN();
            Tcl_PrintDouble(nullptr, v, out);
            return out + std::strlen(out);
        } else {
            return out + std::snprintf(out, TCL_DOUBLE_SPACE, "%d", static_cast<int>(static_cast<std::int32_t>(value)));
        }
    }

    const ListShape &shape_;
    const T *data_;
    bool braced_[MAX_TENSOR_ORDER];
};

void UpdateLazyListString(Tcl_Obj *obj) noexcept {
    const ListView *view = ViewOf(obj);
    VisitElemType(view->block->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ListWriter<T> writer(view->shape, reinterpret_cast<const T *>(view->block->data));
        // A string rep has no way to fail: like Tcl's own lists, a value whose string cannot be
        // had stops the process.
        BlockPtr<char> text(static_cast<char *>(AllocBlock(static_cast<std::size_t>(writer.Bound()))));
        if (!text) Tcl_Panic("nalvex: no memory for the string of a list of %lld elements",
                             static_cast<long long>(ShapeCount(view->shape)));
        const char *end = writer.Write(text.get(), 0, view->shape.first);
        if (!Tcl_InitStringRep(obj, text.get(), static_cast<std::size_t>(end - text.get())))
            Tcl_Panic("nalvex: no memory for the string of a list of %lld elements",
                      static_cast<long long>(ShapeCount(view->shape)));
    });
}

// Copies the elements of t's block in `shape` into a new block in row-major order of the shape.
template <class T> void CopyShape(const T *data, const ListShape &shape, T *out) noexcept {
    const int last = shape.order - 1;
    const int n = shape.dims[last];
    const std::int64_t step = shape.step[last];
    int idx[MAX_TENSOR_ORDER] = {};
    for (;;) {
        std::int64_t offset = shape.first;
        for (int d = 0; d < last; ++d) offset += idx[d] * shape.step[d];
        if (step == 1) out = std::copy(data + offset, data + offset + n, out);
        else for (int j = 0; j < n; ++j) *out++ = data[offset + j * step];
        int d = last - 1;
        while (d >= 0 && ++idx[d] == shape.dims[d]) idx[d--] = 0;
        if (d < 0) return;
    }
}

// The lazy value of t's elements in `shape` (with no extent of 0), over a private copy of them.
// A new value (count 0), or null with a message.
Tcl_Obj *NewLazyListOf(Tcl_Interp *interp, const TensorRec *t, const ListShape &shape) noexcept {
    const std::size_t elemSize = Nalvex_ElemSize(t->type);
    BlockPtr<ListBlock> block(static_cast<ListBlock *>(AllocBlock(sizeof(ListBlock))));
    BlockPtr<char> data(static_cast<char *>(AllocBlock(elemSize * static_cast<std::size_t>(ShapeCount(shape)))));
    if (!block || !data) {
        Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        return nullptr;
    }
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        CopyShape(reinterpret_cast<const T *>(t->data), shape, reinterpret_cast<T *>(data.get()));
    });
    ListShape own;
    own.order = shape.order;
    std::copy(shape.dims, shape.dims + shape.order, own.dims);
    std::int64_t s = 1;
    for (int k = shape.order - 1; k >= 0; --k) {
        own.step[k] = s;
        s *= shape.dims[k];
    }
    block->refCount = 0;
    block->type = t->type;
    block->data = data.get();
    Tcl_Obj *obj = NewLazyList(interp, block.get(), own);
    if (!obj) return nullptr;
    data.release();
    block.release();
    return obj;
}

// Copies the elements of a view into t's block, converted as its items would be read.
template <class S, class T> void ConvertView(const S *data, const ListShape &shape, T *out) noexcept {
    const int last = shape.order - 1;
    int idx[MAX_TENSOR_ORDER] = {};
    for (;;) {
        std::int64_t offset = shape.first;
        for (int d = 0; d < last; ++d) offset += idx[d] * shape.step[d];
        for (int j = 0; j < shape.dims[last]; ++j) {
            const S v = data[offset + j * shape.step[last]];
            // As the item's Tcl value reads back: an integer element listed as a signed 32-bit
            // integer, a floating one as a double whose every NaN is the quiet NaN.
            if constexpr (std::is_floating_point_v<T>) {
                double value;
                if constexpr (std::is_floating_point_v<S>) value = v == v ? v : std::numeric_limits<double>::quiet_NaN();
                else value = static_cast<std::int32_t>(v);
                *out++ = ElemTraits<T>::Store(value);
            } else {
                *out++ = static_cast<T>(static_cast<unsigned int>(static_cast<std::int32_t>(v)));
            }
        }
        int d = last - 1;
        while (d >= 0 && ++idx[d] == shape.dims[d]) idx[d--] = 0;
        if (d < 0) return;
    }
}

// Reads a lazy value straight from its block into t (whose type is set), when that gives exactly
// what reading its items one by one would: every extent 2 or more (so that the shape found from
// the first items is the view's), and items that the element type takes without a message.
// kNotTaken when it would not, and then nothing is changed.
enum class LazyRead { kDone, kFailed, kNotTaken };

LazyRead ReadLazyList(Tcl_Interp *interp, Tcl_Obj *valueObj, TensorRec *t) noexcept {
    if (valueObj->typePtr != &kLazyListType) return LazyRead::kNotTaken;
    const ListView *view = ViewOf(valueObj);
    const ListShape &shape = view->shape;
    for (int d = 0; d < shape.order; ++d)
        if (shape.dims[d] < 2) return LazyRead::kNotTaken;
    const bool sourceFloating = view->block->type == ELEM_FLOAT || view->block->type == ELEM_DOUBLE;
    const bool targetFloating = t->type == ELEM_FLOAT || t->type == ELEM_DOUBLE;
    if (sourceFloating && !targetFloating) return LazyRead::kNotTaken;
    t->order = shape.order;
    std::copy(shape.dims, shape.dims + shape.order, t->dims);
    t->data = nullptr;
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return LazyRead::kFailed;
    if (AllocDataUnfilled(interp, t) != TCL_OK) return LazyRead::kFailed;
    VisitElemType(view->block->type, [&](auto sourceTag) {
        using S = typename decltype(sourceTag)::type;
        VisitElemType(t->type, [&](auto targetTag) {
            using T = typename decltype(targetTag)::type;
            if constexpr (!std::is_floating_point_v<S> || std::is_floating_point_v<T>)
                ConvertView(reinterpret_cast<const S *>(view->block->data), shape, reinterpret_cast<T *>(t->data));
        });
    });
    return LazyRead::kDone;
}
#endif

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
#if TCL_MAJOR_VERSION >= 9
    if (ShapeCount(shape) >= kLazyListMin) {
        Tcl_Obj *lazyObj = NewLazyListOf(interp, t, shape);
        if (!lazyObj) return TCL_ERROR;
        Tcl_SetObjResult(interp, lazyObj);
        return TCL_OK;
    }
#endif
    ObjRef listObj = NewEagerList(interp, t->type, t->data, shape);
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
#if TCL_MAJOR_VERSION >= 9
    // A lazy list of the package's own is read from its private copy, without items.
    const LazyRead lazy = ReadLazyList(interp, value, t);
    if (lazy != LazyRead::kNotTaken) return lazy == LazyRead::kDone ? TCL_OK : TCL_ERROR;
#endif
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
    const bool stream = bytes / Nalvex_ElemSize(t->type) >= kStreamItems;
    int code = VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return stream ? RecursReadTensor<T, true, true>(interp, value, 0, 0, t)
                      : RecursReadTensor<T, true>(interp, value, 0, 0, t);
    });
    if (stream) StreamFence();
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
