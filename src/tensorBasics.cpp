// Tensor core: element types, their names and exact conversions, element storage, the index check,
// section shapes and the odometer. The bottom layer: it calls nothing of the rest of the package.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace nalvex {

// Turns an element type and a list of extents into storage, and reaches single elements in it. An
// allocation runs from Nalvex_AllocData through AllocDataUnfilled to BlockSize and CountElements,
// so the count and byte limits are settled before AllocBlock asks for memory. Errors a caller can
// recover from end in a Tcl result plus error code, while an illegal order aborts the process.
// Elements lie in row-major order, and the offset calculation and the index stepping both treat
// the last index as the fastest.
[[noreturn]] static void IllegalOrderStop(int order) noexcept;

// Large blocks are offered huge pages where the system has them: fewer TLB misses when a loop
// streams through tens of megabytes. Only advice; nothing depends on it.
static void AdviseHugePages(void *block, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    if (!block || bytes < 2 * kHuge) return;
    // The start is rounded up and the end down to 2 MiB boundaries, so the advice covers no memory
    // outside the block. A 5 MiB block at address 3 MiB gives the range from 4 MiB to 8 MiB.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

#ifdef NALVEX_ALLOC_FAULTS
// Atomic: the interpreters of several threads allocate at the same time.
static std::atomic<std::int64_t> allocationCount{0};
static std::atomic<std::int64_t> firstRefused{0};        // the count of the call to refuse, or 0
static std::atomic<bool> refuseLater{false};

bool RefuseAllocation() noexcept {
    // Adding 1 makes n the number of this call, counted from 1. Armed with 3, calls 1 and 2 pass
    // and call 3 fails; call 4 fails only if refuseLater is set.
    const std::int64_t n = allocationCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::int64_t first = firstRefused.load(std::memory_order_relaxed);
    if (first == 0 || n < first) return false;
    return n == first || refuseLater.load(std::memory_order_relaxed);
}

void ArmAllocationFault(std::int64_t nth, bool andLater) noexcept {
    firstRefused.store(0, std::memory_order_relaxed);
    allocationCount.store(0, std::memory_order_relaxed);
    refuseLater.store(andLater, std::memory_order_relaxed);
    firstRefused.store(nth, std::memory_order_relaxed);
}

std::int64_t CountedAllocations() noexcept {
    return allocationCount.load(std::memory_order_relaxed);
}
#endif

void *AllocBlock(std::size_t bytes) noexcept {
    // The bound must be tested before the cast to AllocSize: with a 32-bit size, a request of
    // 4294967304 bytes would shrink to 8. Zero bytes also gives nullptr, so callers must handle
    // empty tensors themselves.
    if (bytes == 0 || bytes > kMaxAllocBytes) return nullptr;
    if (RefuseAllocation()) return nullptr;
#ifdef NALVEX_SYSTEM_MALLOC
    void *block = std::malloc(bytes);
#else
    void *block = Tcl_AttemptAlloc(static_cast<AllocSize>(bytes));
#endif
    AdviseHugePages(block, bytes);
    return block;
}

void FreeBlock(void *block) noexcept {
    if (!block) return;
#ifdef NALVEX_SYSTEM_MALLOC
    std::free(block);
#else
    Tcl_Free(static_cast<char *>(block));
#endif
}

void *ReallocBlock(void *block, std::size_t bytes) noexcept {
    // Zero is refused here because realloc with size 0 may free the block, while callers rely on
    // still holding it after nullptr.
    if (bytes == 0 || bytes > kMaxAllocBytes) return nullptr;
    if (RefuseAllocation()) return nullptr;
#ifdef NALVEX_SYSTEM_MALLOC
    return std::realloc(block, bytes);
#else
    return Tcl_AttemptRealloc(static_cast<char *>(block), static_cast<AllocSize>(bytes));
#endif
}

int AllocDataUnfilled(Tcl_Interp *interp, TensorRec *t) noexcept {
    // Both checks come first because BlockSize uses the type as a table index and reads as many
    // extents as the order says.
    if (t->type < 0 || t->type > ELEM_UNSIGNED) InvalidTypeStop(t->type);
    if (t->order < 0 || t->order > MAX_TENSOR_ORDER) IllegalOrderStop(t->order);
    // A refused call leaves data as it came: only a block taken (or none needed) is stored.
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return TCL_ERROR;
    // An extent of 0 is a success with null data; passed on to AllocBlock it would look like
    // exhausted memory.
    if (bytes == 0) {
        t->data = nullptr;
        return TCL_OK;
    }
    void *block = AllocBlock(static_cast<std::size_t>(bytes));
    if (!block) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
    // The previous pointer is overwritten without being freed, so a record that owns a block must
    // release it first. The new elements are uninitialized.
    t->data = static_cast<char *>(block);
    return TCL_OK;
}

Message &Message::operator<<(int value) noexcept {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return *this << buffer;
}

Message &Message::operator<<(long long value) noexcept {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%lld", value);
    return *this << buffer;
}

void SetErrorCode(Tcl_Interp *interp, const ErrorCode &code) noexcept {
    if (interp) Tcl_SetErrorCode(interp, "NALVEX", code.errorClass, code.detail, code.more, static_cast<char *>(nullptr));
}

int Fail(Tcl_Interp *interp, const char *message, const ErrorCode &code) noexcept {
    if (!interp) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    SetErrorCode(interp, code);
    return TCL_ERROR;
}

// The extents are scanned in full before multiplying, so {100000, 100000, 0} counts as 0 instead
// of too many, and {0, -1} is still negative. Order 0 is a scalar with one element. On failure the
// count is not written.
CountStatus CountElements(int order, const int *dims, std::int64_t *count) noexcept {
    bool zero = false;
    for (int k = 0; k < order; ++k) {
        if (dims[k] < 0) return CountStatus::kNegative;
        if (dims[k] == 0) zero = true;
    }
    if (zero) {
        *count = 0;
        return CountStatus::kOk;
    }
    std::int64_t n = 1;
    for (int k = 0; k < order; ++k) {
        n *= dims[k];                      // both factors below 2^31: no overflow
        if (n > kMaxElements) return CountStatus::kTooMany;
    }
    *count = n;
    return CountStatus::kOk;
}

int CountFailure(Tcl_Interp *interp, CountStatus status) noexcept {
    if (status == CountStatus::kNegative)
        return Fail(interp, "Number of tensor elements is negative!", {"SHAPE", "NEGATIVE"});
    return Fail(interp, "tensor has too many elements (the limit is 2147483647)", {"LIMIT", "ELEMENTS"});
}

// The items point into the list's own storage, so they stay valid only while the list value is
// alive and unchanged.
int GetListItems(Tcl_Interp *interp, Tcl_Obj *listObj, int *count, Tcl_Obj ***items) noexcept {
    Tcl_Size n;
    if (Tcl_ListObjGetElements(interp, listObj, &n, items) != TCL_OK) return TCL_ERROR;
    if (!FitsInt(n)) return CountFailure(interp, CountStatus::kTooMany);
    *count = static_cast<int>(n);
    return TCL_OK;
}

// The product cannot overflow: 2147483647 elements of 8 bytes are 17179869176 bytes. The type must
// already be valid, since it is not checked here.
int BlockSize(Tcl_Interp *interp, int type, int order, const int *dims, std::int64_t *bytes) noexcept {
    std::int64_t count;
    CountStatus status = CountElements(order, dims, &count);
    if (status != CountStatus::kOk) return CountFailure(interp, status);
    *bytes = count * Nalvex_ElemSize(type);
    if (kBlockBytesLimited && *bytes > kMaxBlockBytes) {
        Message msg(interp);
        msg << "tensor of " << static_cast<long long>(*bytes)
            << " bytes is too large (the limit is 4294967295 bytes)";
        return msg.Fail({"LIMIT", "BYTES"});
    }
    return TCL_OK;
}

// Bounds are inclusive, so an extent of 0 gives hi = -1, which SectionIsEmpty recognizes as empty.
void WholeSection(const TensorRec *t, int *lo, int *hi) noexcept {
    for (int k = 0; k < t->order; ++k) {
        lo[k] = 0;
        hi[k] = t->dims[k] - 1;
    }
}

bool IsWholeSection(const TensorRec *t, const int *lo, const int *hi) noexcept {
    for (int k = 0; k < t->order; ++k)
        if (lo[k] != 0 || hi[k] != t->dims[k] - 1) return false;
    return true;
}

bool SectionIsEmpty(int order, const int *lo, const int *hi) noexcept {
    for (int k = 0; k < order; ++k)
        if (hi[k] < lo[k]) return true;
    return false;
}

[[noreturn]] static void IllegalOrderStop(int order) noexcept {
    std::fprintf(stderr, "Illegal tensor order %1d\n", order);
    std::abort();
}

const char *const kTypeNames[] = {"double", "float", "int", "byte", "short", "unsigned", nullptr};

}  // namespace nalvex

using namespace nalvex;

extern "C" {

// Indexed by element type code, in the same order as kTypeNames; the two tables must change
// together.
static const int kElemSizes[] = {8, 4, 4, 1, 2, 4};

int Nalvex_ElemSize(int type) {
    return kElemSizes[type];
}

double Nalvex_GetElemValue(const void *elem, int type) {
    return VisitElemType(type, [elem](auto tag) noexcept {
        using T = typename decltype(tag)::type;
        T value;
        // Copying the bytes puts no alignment demand on the element's address.
        std::memcpy(&value, elem, sizeof value);
        return ElemTraits<T>::Load(value);
    });
}

Tcl_Obj *Nalvex_GetElemObj(const void *elem, int type) {
    return VisitElemType(type, [elem](auto tag) noexcept {
        using T = typename decltype(tag)::type;
        T value;
        std::memcpy(&value, elem, sizeof value);
        return ElemObj(value);
    });
}

void Nalvex_SetElemValue(void *elem, int type, double value) {
    VisitElemType(type, [elem, value](auto tag) noexcept {
        using T = typename decltype(tag)::type;
        T stored = ElemTraits<T>::Store(value);
        std::memcpy(elem, &stored, sizeof stored);
    });
}

// Returns -1 for a negative extent as well as for too many elements.
int Nalvex_NElements(const TensorRec *t) {
    std::int64_t count;
    if (CountElements(t->order, t->dims, &count) != CountStatus::kOk) return -1;
    return static_cast<int>(count);
}

char *Nalvex_GetElemPtr(const TensorRec *t, const int *index) {
    std::int64_t offset = 0;
    // With extents {3, 4} and index {1, 2} the offset goes 0, 1, 6, which is byte 48 for doubles.
    // Nothing is range checked, so unverified indices belong in Nalvex_CheckIndex first.
    for (int k = 0; k < t->order; ++k) offset = offset * t->dims[k] + index[k];
    return t->data + offset * kElemSizes[t->type];
}

int Nalvex_AllocData(Tcl_Interp *interp, TensorRec *t) {
    if (AllocDataUnfilled(interp, t) != TCL_OK) return TCL_ERROR;
    if (t->data) {
        std::int64_t bytes;
        // The same call has just succeeded inside AllocDataUnfilled, so it needs no interpreter
        // and its status can be ignored.
        BlockSize(nullptr, t->type, t->order, t->dims, &bytes);
        std::memset(t->data, 0, static_cast<std::size_t>(bytes));
    }
    return TCL_OK;
}

void Nalvex_FreeData(TensorRec *t) {
    FreeBlock(t->data);
    // Clearing the pointer makes a second call harmless, for instance when TempTensor's destructor
    // follows an explicit release.
    t->data = nullptr;
}

int Nalvex_CheckIndex(Tcl_Interp *interp, const TensorRec *t, const int *index) {
    for (int k = 0; k < t->order; ++k) {
        if (index[k] < 0 || index[k] >= t->dims[k]) {
            Message msg(interp);
            msg << "tensor index " << k << " out of range";
            return msg.Fail({"INDEX", "RANGE"});
        }
    }
    return TCL_OK;
}

// Drops the axes on which the section has a single element and records in indexMap where each kept
// axis came from. lo {0, 2, 1} and hi {3, 2, 5} give extents {4, 5} and map {0, 2}; if every axis
// is single, the order is 0. An empty axis anywhere overrides this with one axis of extent 0.
void TensorSectionDims(int order, const int *lo, const int *hi, int *secOrder, int *secDims,
                       int *indexMap) {
    int n = 0;
    for (int k = 0; k < order; ++k) {
        if (hi[k] < lo[k]) {
            *secOrder = 1;
            secDims[0] = 0;
            indexMap[0] = 0;
            return;
        }
        if (hi[k] > lo[k]) {
            secDims[n] = hi[k] - lo[k] + 1;
            indexMap[n] = k;
            ++n;
        }
    }
    *secOrder = n;
}

// Steps like an odometer: with lo {0, 0} and hi {1, 2}, index {0, 2} becomes {1, 0}. After the
// last position it returns 0 with the index back at lo. Callers therefore handle the starting
// index before the first call, and must rule out an empty section beforehand.
int Nalvex_NextIndex(int order, const int *lo, const int *hi, int *index) {
    for (int k = order - 1; k >= 0; --k) {
        if (index[k] < hi[k]) {
            ++index[k];
            return 1;
        }
        index[k] = lo[k];
    }
    return 0;
}

}  // extern "C"
