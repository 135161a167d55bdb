// Plain numeric arrays for other extensions: a float or double vector from the name of an
// order-1 tensor (sharing its block when the type already fits) or from a list of numbers.
// Copies come from Tcl_Alloc itself, since the caller releases them with Tcl_Free.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

using namespace nalvex;

namespace {

// Refuses a length that the int of the C interface cannot hold, and a size past what Tcl's
// allocator takes (4 GiB under Tcl 8.6).
template <class T> T *AllocArray(std::int64_t length) noexcept {
    const std::int64_t bytes = length * static_cast<std::int64_t>(sizeof(T));
    if (length > kMaxElements || static_cast<std::uint64_t>(bytes) > kMaxAllocBytes || RefuseAllocation())
        return nullptr;
    return reinterpret_cast<T *>(Tcl_AttemptAlloc(static_cast<AllocSize>(bytes > 0 ? bytes : 1)));
}

template <class T> int GetArray(Tcl_Interp *interp, const char *string, T **array, int *length,
                                int *mustFree) noexcept {
    constexpr int kWanted = ElemTraits<T>::kCode;
    if (const TensorRec *t = Nalvex_Lookup(interp, string)) {
        if (t->order != 1) return Fail(interp, "array must be order 1 tensor", {"SHAPE", "ORDER"});
        *length = t->dims[0];
        if (t->type == kWanted) {
            *array = reinterpret_cast<T *>(t->data);
            *mustFree = 0;
            return TCL_OK;
        }
        T *copy = AllocArray<T>(*length);
        if (!copy) {
            *mustFree = 0;
            return Fail(interp, "out of memory", {"MEMORY"});
        }
        VisitElemType(t->type, [&](auto tag) {
            using S = typename decltype(tag)::type;
            const S *data = reinterpret_cast<const S *>(t->data);
            for (int k = 0; k < *length; ++k) copy[k] = ElemTraits<T>::Store(ElemTraits<S>::Load(data[k]));
        });
        *array = copy;
        *mustFree = 1;
        return TCL_OK;
    }
    Tcl_Size count;
    const char **items;
    if (Tcl_SplitList(interp, string, &count, &items) != TCL_OK) return TCL_ERROR;
    TclPtr<const char *> itemsOwner(items);
    // A copy that AllocArray gives has a length that fits the int of the C interface.
    T *copy = AllocArray<T>(count);
    if (!copy) {
        *mustFree = 0;
        return Fail(interp, "out of memory", {"MEMORY"});
    }
    for (Tcl_Size k = 0; k < count; ++k) {
        double value;
        if (Tcl_GetDouble(interp, items[k], &value) != TCL_OK) {
            Tcl_Free(reinterpret_cast<char *>(copy));
            *mustFree = 0;
            return TCL_ERROR;
        }
        copy[k] = ElemTraits<T>::Store(value);
    }
    *length = static_cast<int>(count);
    *array = copy;
    *mustFree = 1;
    return TCL_OK;
}

}  // namespace

extern "C" {

int Nalvex_GetFloatArray(Tcl_Interp *interp, const char *string, float **array, int *length, int *mustFree) {
    return GetArray(interp, string, array, length, mustFree);
}

int Nalvex_GetDoubleArray(Tcl_Interp *interp, const char *string, double **array, int *length,
                          int *mustFree) {
    return GetArray(interp, string, array, length, mustFree);
}

}  // extern "C"
