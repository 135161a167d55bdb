// Element transforms of one cross-section: minimum and maximum with their positions, a named
// function applied to every element through the process-wide apply table, clamping, table
// lookup, numbering, and copying elements into a Tcl array variable. The package's own apply
// functions run on the worker threads, each element on its own; registered ones on the calling
// thread.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace nalvex;

namespace {

bool HasElements(const TensorRec *t, const int *lo, const int *hi) noexcept {
    return t && t->data && !SectionIsEmpty(t->order, lo, hi);
}

// Calls elem(T &element) for every element of the section in row-major order.
template <class T, class Fn> void ForEachElement(TensorRec *t, const int *lo, const int *hi, Fn &&elem) {
    SectionRuns runs = MergedRuns(t, lo, hi);
    SectionRuns *walks[1] = {&runs};
    T *base = reinterpret_cast<T *>(t->data);
    ForEachRun(walks, [&](const std::int64_t *offset, const std::int64_t *stride, std::int64_t n) {
        T *d = base + offset[0];
        for (std::int64_t i = 0; i < n; ++i) elem(d[i * stride[0]]);
    });
}

// The index vector of the k-th element (in row-major order) of the box lo..hi.
void WalkPosition(int order, const int *lo, const int *hi, std::int64_t k, int *index) noexcept {
    for (int d = order - 1; d >= 0; --d) {
        const std::int64_t extent = hi[d] - lo[d] + 1;
        index[d] = lo[d] + static_cast<int>(k % extent);
        k /= extent;
    }
}

void AppendVector(Tcl_DString *list, const int *index, int order) noexcept {
    Tcl_DStringStartSublist(list);
    for (int k = 0; k < order; ++k) {
        char number[16];
        std::snprintf(number, sizeof number, "%1d", index[k]);
        Tcl_DStringAppendElement(list, number);
    }
    Tcl_DStringEndSublist(list);
}

void SetResultToTwoIndices(Tcl_Interp *interp, const int *first, const int *second, int order) noexcept {
    DString list;
    AppendVector(list.get(), first, order);
    AppendVector(list.get(), second, order);
    Tcl_DStringResult(interp, list.get());
}

void SetResultToTwoValues(Tcl_Interp *interp, double first, double second) noexcept {
    Tcl_Obj *values[2] = {DoubleObj(first), DoubleObj(second)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(2, values));
}

// ---- The apply table --------------------------------------------------------------------------

using ApplyFunc = double (*)(double);

// A part of an apply takes at least this many elements: about 20 µs of the slower functions.
constexpr std::int64_t kApplyGrain = 4096;
// The functions that cost a few instructions (a square root, rounding, the sign bit) need more
// elements to be worth a thread.
constexpr std::int64_t kCheapApplyGrain = std::int64_t{1} << 15;

struct DefaultFunc {
    const char *name;
    ApplyFunc func;
    std::int64_t grain;
};
const DefaultFunc kDefaultFuncs[] = {
    {"sin", std::sin, kApplyGrain},     {"cos", std::cos, kApplyGrain},
    {"tan", std::tan, kApplyGrain},     {"asin", std::asin, kApplyGrain},
    {"acos", std::acos, kApplyGrain},   {"atan", std::atan, kApplyGrain},
    {"sinh", std::sinh, kApplyGrain},   {"cosh", std::cosh, kApplyGrain},
    {"tanh", std::tanh, kApplyGrain},   {"sqrt", std::sqrt, kCheapApplyGrain},
    {"exp", std::exp, kApplyGrain},     {"log", std::log, kApplyGrain},
    {"log10", std::log10, kApplyGrain}, {"floor", std::floor, kCheapApplyGrain},
    {"fabs", std::fabs, kCheapApplyGrain}, {nullptr, nullptr, 0},
};

// The part size for the threads of one of the package's own functions, or 0 for a function
// registered from outside: nothing asks those to be safe on several threads at once, so they run
// on the calling thread.
std::int64_t SharedGrain(ApplyFunc func) noexcept {
    for (const DefaultFunc *d = kDefaultFuncs; d->name; ++d)
        if (d->func == func) return d->grain;
    return 0;
}

// ForEachElement with the walk shared among the threads in chunks, claimed as they go: the cost
// of a function differs from element to element and a core's speed from moment to moment, so
// equal shares fixed beforehand would wait for the slowest. elem must not call Tcl.
template <class T, class Fn>
void ForEachElementShared(TensorRec *t, const int *lo, const int *hi, std::int64_t grain, Fn &&elem) noexcept {
    SectionRuns runs = MergedRuns(t, lo, hi);
    SectionRuns *walks[1] = {&runs};
    T *base = reinterpret_cast<T *>(t->data);
    const std::int64_t count = RunElements(runs);
    ParallelChunks(count, ChunkFor(count, grain), [&](std::int64_t begin, std::int64_t end) noexcept {
        ForEachRunInRange(walks, begin, end, [&](const std::int64_t *offset, const std::int64_t *stride,
                                                 std::int64_t n) {
            T *d = base + offset[0];
            for (std::int64_t i = 0; i < n; ++i) elem(d[i * stride[0]]);
        });
    });
}

// One table for the whole process. Interpreters of several threads may use it: a mutex keeps
// its first filling and later registrations from meeting.
Tcl_HashTable funcTransTable;
bool funcTransTableInitialized = false;
bool funcTransTableDefaultsAdded = false;
Tcl_Mutex funcTransTableMutex;

void AddApplyFunc(const char *name, ApplyFunc func) noexcept {
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&funcTransTable, name, &isNew);
    Tcl_SetHashValue(entry, reinterpret_cast<ClientData>(func));
}

// Called with the mutex held.
void AddApplyFuncDefaults() noexcept {
    if (!funcTransTableInitialized) {
        Tcl_InitHashTable(&funcTransTable, TCL_STRING_KEYS);
        funcTransTableInitialized = true;
    }
    if (funcTransTableDefaultsAdded) return;
    for (const DefaultFunc *d = kDefaultFuncs; d->name; ++d) AddApplyFunc(d->name, d->func);
    funcTransTableDefaultsAdded = true;
}

ApplyFunc FindApplyFunc(const char *name) noexcept {
    Tcl_MutexLock(&funcTransTableMutex);
    AddApplyFuncDefaults();
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&funcTransTable, name);
    ApplyFunc func = entry ? reinterpret_cast<ApplyFunc>(Tcl_GetHashValue(entry)) : nullptr;
    Tcl_MutexUnlock(&funcTransTableMutex);
    return func;
}

// The condition codes of TensorPutIntoArray: element value v against the number x.
bool MeetsCondition(int condition, double v, double x) noexcept {
    switch (condition) {
    case 0: return true;
    case 1: return v == x;
    case 2: return v != x;
    case 3: return v > x;
    case 4: return v >= x;
    case 5: return v < x;
    case 6: return v <= x;
    }
    return false;
}

}  // namespace

nalvex::ApplyFuncPtr nalvex::LookupApplyFunc(const char *name) noexcept { return FindApplyFunc(name); }

extern "C" {

int TensorMinMax(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, int withIndices) {
    if (!HasElements(t, lo, hi)) {
        if (withIndices) {
            int none[MAX_TENSOR_ORDER];
            std::fill(none, none + t->order, -1);
            SetResultToTwoIndices(interp, none, none, t->order);
        } else {
            SetResultToTwoValues(interp, 1.0, 0.0);
        }
        return TCL_OK;
    }
    // The extremes are found by their rank in the walk; positions are worked out at the end.
    double minimum = 0, maximum = 0;
    std::int64_t minAt = 0, maxAt = 0, k = 0;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ForEachElement<T>(const_cast<TensorRec *>(t), lo, hi, [&](T &elem) {
            const double v = ElemTraits<T>::Load(elem);
            if (k == 0) {
                minimum = maximum = v;
            } else if (v > maximum) {
                maximum = v;
                maxAt = k;
            } else if (v < minimum) {
                minimum = v;
                minAt = k;
            }
            ++k;
        });
    });
    if (withIndices) {
        int minIndex[MAX_TENSOR_ORDER], maxIndex[MAX_TENSOR_ORDER];
        WalkPosition(t->order, lo, hi, minAt, minIndex);
        WalkPosition(t->order, lo, hi, maxAt, maxIndex);
        SetResultToTwoIndices(interp, minIndex, maxIndex, t->order);
    } else {
        SetResultToTwoValues(interp, minimum, maximum);
    }
    return TCL_OK;
}

void Nalvex_AddApplyFunc(const char *name, double (*func)(double)) {
    Tcl_MutexLock(&funcTransTableMutex);
    AddApplyFuncDefaults();
    AddApplyFunc(name, func);
    Tcl_MutexUnlock(&funcTransTableMutex);
}

int TensorApplyFunc(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, const char *name) {
    if (!HasElements(t, lo, hi)) return TCL_OK;
    ApplyFunc func = FindApplyFunc(name);
    if (!func) {
        Message msg(interp);
        msg << "unknown function \"" << name << "\" in tensor apply";
        return msg.Fail({"LOOKUP", "FUNCTION", name});
    }
    const std::int64_t grain = SharedGrain(func);
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        auto apply = [func](T &elem) { elem = ElemTraits<T>::Store(func(ElemTraits<T>::Load(elem))); };
        if (grain > 0) ForEachElementShared<T>(t, lo, hi, grain, apply);
        else ForEachElement<T>(t, lo, hi, apply);
    });
    return TCL_OK;
}

void TensorSaturate(TensorRec *t, const int *lo, const int *hi, double lower, double upper) {
    if (!HasElements(t, lo, hi)) return;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T low = ElemTraits<T>::Store(lower), high = ElemTraits<T>::Store(upper);
        ForEachElement<T>(t, lo, hi, [&](T &elem) {
            const double v = ElemTraits<T>::Load(elem);
            if (v < lower) elem = low;
            else if (v > upper) elem = high;
        });
    });
}

void TensorSubst(TensorRec *t, const int *lo, const int *hi, int n, const double *table) {
    // An empty table has no entry to map to: the elements stay as they are.
    if (!HasElements(t, lo, hi) || n < 1) return;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // The table is read afresh for every element: it may be the target's own block.
        ForEachElement<T>(t, lo, hi, [&](T &elem) {
            const double v = ElemTraits<T>::Load(elem);
            if (std::isnan(v)) return;
            const double entry = v < 0 ? table[0] : v >= n ? table[n - 1] : table[static_cast<int>(v)];
            elem = ElemTraits<T>::Store(entry);
        });
    });
}

void TensorSequ(TensorRec *t, const int *lo, const int *hi) {
    if (!HasElements(t, lo, hi)) return;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        std::int64_t k = 0;
        ForEachElement<T>(t, lo, hi, [&](T &elem) { elem = ElemTraits<T>::Store(static_cast<double>(k++)); });
    });
}

void TensorPutIntoArray(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                        Tcl_Obj *arrayName, int condition, double value, const int *offsets) {
    if (!HasElements(t, lo, hi)) return;
    VisitElemType(t->type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T *data = reinterpret_cast<const T *>(t->data);
        std::int64_t stride[MAX_TENSOR_ORDER];
        RowMajorStrides(t->order, t->dims, stride);
        const std::int64_t first = ElementOffset(t->order, stride, lo);
        ForEachInBox(t->order, lo, hi, {first}, {stride}, [&](const int *idx, const std::int64_t *at) {
            const T elem = data[at[0]];
            if (!MeetsCondition(condition, ElemTraits<T>::Load(elem), value)) return;
            // Offsets are added in 64 bits: the names never wrap around.
            char name[MAX_TENSOR_ORDER * 22];
            int length = 0;
            for (int k = 0; k < t->order; ++k)
                length += std::snprintf(name + length, sizeof name - length, k ? ",%lld" : "%lld",
                                        static_cast<long long>(idx[k]) + offsets[k]);
            ObjRef nameObj(Tcl_NewStringObj(name, length));
            ObjRef valueObj(ElemObj(elem));
            // A variable that cannot be set is skipped without a message.
            Tcl_ObjSetVar2(interp, arrayName, nameObj.get(), valueObj.get(), 0);
        });
    });
}

}  // extern "C"
