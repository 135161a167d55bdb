// Index reordering and slice editing: reversing and permuting whole indices, and exchanging,
// reordering, deleting and inserting the slices along one index. Elements move bit for bit; the
// new block is built before the old one is released, so a failure leaves the tensor as it was.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NALVEX_HAVE_X86 1
#endif

using namespace nalvex;

namespace {

// Calls fn(Tag<U>{}) with an unsigned integer type of the element size: moves need no more.
template <class Fn> void VisitElemWidth(int type, Fn &&fn) {
    switch (Nalvex_ElemSize(type)) {
    case 1: fn(Tag<std::uint8_t>{}); return;
    case 2: fn(Tag<std::uint16_t>{}); return;
    case 4: fn(Tag<std::uint32_t>{}); return;
    default: fn(Tag<std::uint64_t>{}); return;
    }
}

// Installs the new block and releases the old one.
void Install(TensorRec *t, TempTensor *fresh) noexcept {
    std::swap(t->data, fresh->data);
}

// A fresh block of the tensor's type and order, with the given extents: zero-filled, or (for a
// block that the caller writes in full) left as it comes.
int AllocLike(Tcl_Interp *interp, const TensorRec *t, const int *dims, TempTensor *fresh,
              bool zeroFilled = true) noexcept {
    fresh->type = t->type;
    fresh->order = t->order;
    std::copy(dims, dims + t->order, fresh->dims);
    return zeroFilled ? Nalvex_AllocData(interp, fresh) : AllocDataUnfilled(interp, fresh);
}

template <class U> void FlipKernel(const TensorRec *t, const bool *flipped, U *dst) noexcept {
    const U *src = reinterpret_cast<const U *>(t->data);
    const int n = t->order;
    if (n == 0) {
        dst[0] = src[0];
        return;
    }
    std::int64_t stride[MAX_TENSOR_ORDER], toStep[MAX_TENSOR_ORDER];
    RowMajorStrides(n, t->dims, stride);
    const std::int64_t len = t->dims[n - 1];
    // Along a flipped index the destination runs backwards from its last position.
    std::int64_t toBase = 0;
    for (int k = 0; k < n - 1; ++k) {
        toStep[k] = flipped[k] ? -stride[k] : stride[k];
        if (flipped[k]) toBase += (t->dims[k] - 1) * stride[k];
    }
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    WholeSection(t, lo, hi);
    // The box of every index but the last, whose rows are copied whole.
    // Copies in the visit: a store through dst could otherwise stand for a write to len.
    ForEachInBox(n - 1, lo, hi, {0, toBase}, {stride, toStep}, [=](const int *, const std::int64_t *at) {
        const std::int64_t from = at[0], to = at[1];
        if (flipped[n - 1]) {
            for (std::int64_t x = 0; x < len; ++x) dst[to + x] = src[from + len - 1 - x];
        } else {
            std::memcpy(dst + to, src + from, sizeof(U) * len);
        }
    });
}

// A part of a permutation or transpose moves at least this many elements: a memory-bound copy.
constexpr std::int64_t kMoveGrain = std::int64_t{1} << 16;
// Transposes move square blocks of 8 x 8: every cache line is read whole and written whole, so
// strides that are powers of two (and map many lines onto one cache set) cost nothing extra.
constexpr std::int64_t kBlock = 8;
// Blocks are moved a tile of kTile x kTile at a time: each source row then gives a run of
// several cache lines, which the processor fetches ahead, rather than a single one.
constexpr std::int64_t kTile = 32;

#ifdef NALVEX_HAVE_X86
// 8-byte elements move through AVX2 registers four by four where the processor has them: whole
// lanes are shuffled, so every bit arrives unchanged.
bool HaveAvx2() noexcept { return __builtin_cpu_supports("avx2"); }

__attribute__((target("avx2"))) inline void Transpose4(__m256i (&r)[4]) noexcept {
    const __m256i t0 = _mm256_unpacklo_epi64(r[0], r[1]), t1 = _mm256_unpackhi_epi64(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi64(r[2], r[3]), t3 = _mm256_unpackhi_epi64(r[2], r[3]);
    r[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
    r[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
    r[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
    r[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// to(a, b) = from(b, a) for a 4 x 4 block, rows fromStep and toStep elements apart.
__attribute__((target("avx2"))) inline void Move4x4Avx2(const std::uint64_t *from, std::int64_t fromStep,
                                                        std::uint64_t *to, std::int64_t toStep) noexcept {
    __m256i r[4];
    for (int k = 0; k < 4; ++k) r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + k * fromStep));
    Transpose4(r);
    for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + k * toStep), r[k]);
}

// Exchanges the 4 x 4 block at p with the transpose of the one at q (rows n apart), each
// becoming the other's transpose; with p == q, transposes that block in place.
__attribute__((target("avx2"))) inline void Exchange4x4Avx2(std::uint64_t *p, std::uint64_t *q,
                                                            std::int64_t n) noexcept {
    __m256i a[4], b[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k * n));
        b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + k * n));
    }
    Transpose4(a);
    Transpose4(b);
    for (int k = 0; k < 4; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + k * n), b[k]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + k * n), a[k]);
    }
}
#else
bool HaveAvx2() noexcept { return false; }
#endif

// dst(j) = src(i) with j[k] = i[perm[k]]. The destination is walked in row-major order; when the
// source's last index is not the destination's, the two are walked in square tiles so that both
// sides stay in cache. The threads share the work by destination rows: each item is one position
// of the outer indices and one strip of kTile rows of the tile (the whole row when there is no
// tile), so every part writes rows of its own.
template <class U> void PermuteKernel(const TensorRec *t, const int *perm, const int *newDims, U *dst) noexcept {
    const U *src = reinterpret_cast<const U *>(t->data);
    const int n = t->order;
    if (n == 0) {
        dst[0] = src[0];
        return;
    }
    std::int64_t srcStride[MAX_TENSOR_ORDER], dstStride[MAX_TENSOR_ORDER] = {}, from[MAX_TENSOR_ORDER] = {};
    RowMajorStrides(n, t->dims, srcStride);
    RowMajorStrides(n, newDims, dstStride);
    for (int k = 0; k < n; ++k) from[k] = srcStride[perm[k]];   // source step of destination index k
    const int inner = n - 1;
    int tileDim = inner;                                          // destination index of the source's last
    for (int k = 0; k < n; ++k)
        if (perm[k] == n - 1) tileDim = k;

    // The outer walk covers every destination index but the inner one and the tile's.
    int nOuter = 0;
    std::int64_t outerCount[MAX_TENSOR_ORDER], srcOuter[MAX_TENSOR_ORDER], dstOuter[MAX_TENSOR_ORDER];
    std::int64_t positions = 1;
    for (int k = 0; k < n; ++k) {
        if (k == inner || k == tileDim) continue;
        outerCount[nOuter] = newDims[k];
        positions *= newDims[k];
        srcOuter[nOuter] = from[k];
        dstOuter[nOuter++] = dstStride[k];
    }
    const std::int64_t innerLen = newDims[inner], tileLen = newDims[tileDim];
    const std::int64_t srcStep = from[inner], dstStep = dstStride[tileDim];
    const bool tiled = tileDim != inner;
    const std::int64_t strips = tiled ? (tileLen + kTile - 1) / kTile : 1;
    const std::int64_t itemElements = std::max<std::int64_t>(1, (tiled ? kTile : 1) * innerLen);

    [[maybe_unused]] const bool vectors = std::is_same_v<U, std::uint64_t> && HaveAvx2();
    auto moveItems = [&](std::int64_t begin, std::int64_t end) noexcept {
        // The outer position of the first item, then an odometer over the items that follow.
        std::int64_t idx[MAX_TENSOR_ORDER], srcBase = 0, dstBase = 0;
        std::int64_t rest = begin / strips, strip = begin % strips;
        for (int k = nOuter - 1; k >= 0; --k) {
            idx[k] = rest % outerCount[k];
            rest /= outerCount[k];
            srcBase += idx[k] * srcOuter[k];
            dstBase += idx[k] * dstOuter[k];
        }
        for (std::int64_t item = begin; item < end; ++item) {
            if (!tiled) {
                const U *s = src + srcBase;
                U *d = dst + dstBase;
                if (srcStep == 1) {
                    std::memcpy(d, s, sizeof(U) * innerLen);
                } else {
                    for (std::int64_t x = 0; x < innerLen; ++x) d[x] = s[x * srcStep];
                }
            } else {
                const std::int64_t stripEnd = std::min(tileLen, (strip + 1) * kTile);
                for (std::int64_t t0 = 0; t0 < innerLen; t0 += kTile) {
                    const std::int64_t tileEnd = std::min(innerLen, t0 + kTile);
                    for (std::int64_t a0 = strip * kTile; a0 < stripEnd; a0 += kBlock) {
                        const std::int64_t na = std::min(kBlock, stripEnd - a0);
                        for (std::int64_t b0 = t0; b0 < tileEnd; b0 += kBlock) {
                            const std::int64_t nb = std::min(kBlock, tileEnd - b0);
#ifdef NALVEX_HAVE_X86
                            if constexpr (std::is_same_v<U, std::uint64_t>) {
                                if (vectors && na == kBlock && nb == kBlock) {
                                    for (std::int64_t a = 0; a < kBlock; a += 4)
                                        for (std::int64_t b = 0; b < kBlock; b += 4)
                                            Move4x4Avx2(src + srcBase + a0 + a + (b0 + b) * srcStep, srcStep,
                                                        dst + dstBase + (a0 + a) * dstStep + b0 + b, dstStep);
                                    continue;
                                }
                            }
#endif
                            U block[kBlock][kBlock];
                            for (std::int64_t b = 0; b < nb; ++b) {
                                const U *s = src + srcBase + a0 + (b0 + b) * srcStep;   // the source's last index is a
                                for (std::int64_t a = 0; a < na; ++a) block[a][b] = s[a];
                            }
                            for (std::int64_t a = 0; a < na; ++a) {
                                U *d = dst + dstBase + (a0 + a) * dstStep + b0;
                                for (std::int64_t b = 0; b < nb; ++b) d[b] = block[a][b];
                            }
                        }
                    }
                }
            }
            if (++strip < strips) continue;
            strip = 0;
            for (int k = nOuter - 1; k >= 0; --k) {
                srcBase += srcOuter[k];
                dstBase += dstOuter[k];
                if (++idx[k] < outerCount[k]) break;
                srcBase -= outerCount[k] * srcOuter[k];
                dstBase -= outerCount[k] * dstOuter[k];
                idx[k] = 0;
            }
        }
    };
    ParallelFor(positions * strips, std::max<std::int64_t>(1, kMoveGrain / itemElements), moveItems);
}

// Exchanges the blocks (i0, j0) and (j0, i0) of kBlock x kBlock, or transposes the block on the
// diagonal in place.
template <class U>
void ExchangeBlocks(U *a, std::int64_t n, std::int64_t i0, std::int64_t j0, [[maybe_unused]] bool vectors) noexcept {
    const std::int64_t ni = std::min(kBlock, n - i0), nj = std::min(kBlock, n - j0);
#ifdef NALVEX_HAVE_X86
    if constexpr (std::is_same_v<U, std::uint64_t>) {
        if (vectors && ni == kBlock && nj == kBlock) {
            // The four quarters of the upper block with their mirrors in the lower one; on the
            // diagonal the two quarters off it are exchanged once and the others in place.
            for (std::int64_t p = 0; p < kBlock; p += 4)
                for (std::int64_t q = i0 == j0 ? p : 0; q < kBlock; q += 4)
                    Exchange4x4Avx2(a + (i0 + p) * n + j0 + q, a + (j0 + q) * n + i0 + p, n);
            return;
        }
    }
#endif
    if (i0 == j0) {
        for (std::int64_t i = 0; i < ni; ++i)
            for (std::int64_t j = i + 1; j < nj; ++j) std::swap(a[(i0 + i) * n + j0 + j], a[(j0 + j) * n + i0 + i]);
        return;
    }
    U upper[kBlock][kBlock], lower[kBlock][kBlock];
    for (std::int64_t i = 0; i < ni; ++i)
        for (std::int64_t j = 0; j < nj; ++j) upper[i][j] = a[(i0 + i) * n + j0 + j];
    for (std::int64_t j = 0; j < nj; ++j)
        for (std::int64_t i = 0; i < ni; ++i) lower[j][i] = a[(j0 + j) * n + i0 + i];
    for (std::int64_t i = 0; i < ni; ++i)
        for (std::int64_t j = 0; j < nj; ++j) a[(i0 + i) * n + j0 + j] = lower[j][i];
    for (std::int64_t j = 0; j < nj; ++j)
        for (std::int64_t i = 0; i < ni; ++i) a[(j0 + j) * n + i0 + i] = upper[i][j];
}

// Exchanges a[i][j] and a[j][i] for every i < j, tile by tile. A row of tiles r exchanges its
// tiles right of the diagonal with those of column r below it: no two rows touch one tile, so
// the threads share the rows, each item a row from the top paired with one from the bottom so
// that items cost the same.
template <class U> void TransposeSquareInPlace(U *a, std::int64_t n) noexcept {
    const std::int64_t rows = (n + kTile - 1) / kTile, items = (rows + 1) / 2;
    const std::int64_t itemElements = std::max<std::int64_t>(1, (rows + 1) * kTile * kTile);
    const bool vectors = std::is_same_v<U, std::uint64_t> && HaveAvx2();
    ParallelFor(items, std::max<std::int64_t>(1, kMoveGrain / itemElements), [=](std::int64_t begin,
                                                                                 std::int64_t end) noexcept {
        for (std::int64_t item = begin; item < end; ++item) {
            for (std::int64_t r : {item, rows - 1 - item}) {
                const std::int64_t r0 = r * kTile, rEnd = std::min(n, r0 + kTile);
                for (std::int64_t c0 = r0; c0 < n; c0 += kTile) {
                    const std::int64_t cEnd = std::min(n, c0 + kTile);
                    // On the diagonal, each pair of blocks once.
                    for (std::int64_t i0 = r0; i0 < rEnd; i0 += kBlock)
                        for (std::int64_t j0 = c0 == r0 ? i0 : c0; j0 < cEnd; j0 += kBlock)
                            ExchangeBlocks(a, n, i0, j0, vectors);
                }
                if (r == rows - 1 - r) break;   // the middle row of an odd count comes once
            }
        }
    });
}

// The bounds of the slices from..to along index dim.
void SliceBounds(const TensorRec *t, int dim, int from, int to, int *lo, int *hi) noexcept {
    WholeSection(t, lo, hi);
    lo[dim] = from;
    hi[dim] = to;
}

// Copies the slices from..to of src into the slices at `at` of dst.
int CopySlices(Tcl_Interp *interp, TensorRec *dst, int at, const TensorRec *src, int dim, int from,
               int to) noexcept {
    int srcLo[MAX_TENSOR_ORDER], srcHi[MAX_TENSOR_ORDER], dstLo[MAX_TENSOR_ORDER], dstHi[MAX_TENSOR_ORDER];
    SliceBounds(src, dim, from, to, srcLo, srcHi);
    SliceBounds(dst, dim, at, at + (to - from), dstLo, dstHi);
    return TensorCopySection(interp, dst, dstLo, dstHi, src, srcLo, srcHi);
}

// Marks each listed index in `listed`. Refuses, at the first offending entry, an index outside
// 0..order-1 with the message outOfRange and an index listed twice.
int MarkListedIndices(Tcl_Interp *interp, int order, const int *indices, int n, const char *outOfRange,
                      bool *listed) noexcept {
    for (int k = 0; k < n; ++k) {
        const int v = indices[k];
        if (v < 0 || v >= order) return Fail(interp, outOfRange, {"INDEX", "RANGE"});
        if (listed[v]) {
            Message msg(interp);
            msg << "Index " << v << " is repeated in list of indices to be flipped";
            return msg.Fail({"INDEX", "DUPLICATE"});
        }
        listed[v] = true;
    }
    return TCL_OK;
}

int CompInt(const void *a, const void *b) {
    const int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

}  // namespace

extern "C" {

int TensorFlipIndices(Tcl_Interp *interp, TensorRec *t, const int *indices, int n) {
    if (n > t->order) return Fail(interp, "number of flipped indices exceeds tensor order", {"ARGUMENT", "VALUE"});
    bool flipped[MAX_TENSOR_ORDER] = {};
    if (MarkListedIndices(interp, t->order, indices, n,
                          "indices to be flipped must be >= 0 and less than the tensor order", flipped) != TCL_OK)
        return TCL_ERROR;
    if (!t->data) return TCL_OK;
    TempTensor fresh;
    if (AllocLike(interp, t, t->dims, &fresh, false) != TCL_OK) return TCL_ERROR;
    VisitElemWidth(t->type, [&](auto tag) {
        using U = typename decltype(tag)::type;
        FlipKernel<U>(t, flipped, reinterpret_cast<U *>(fresh.data));
    });
    Install(t, &fresh);
    return TCL_OK;
}

int TensorPermuteIndices(Tcl_Interp *interp, TensorRec *t, const int *indices, int n) {
    if (n != t->order)
        return Fail(interp, "length of list of permuted indices must equal tensor order", {"ARGUMENT", "VALUE"});
    bool seen[MAX_TENSOR_ORDER] = {};
    if (MarkListedIndices(interp, t->order, indices, n,
                          "indices in permutation list must be >= 0 and less than the tensor order", seen) != TCL_OK)
        return TCL_ERROR;
    int newDims[MAX_TENSOR_ORDER] = {};
    for (int k = 0; k < n; ++k) newDims[k] = t->dims[indices[k]];
    if (t->data && n == 2 && indices[0] == 1 && t->dims[0] == t->dims[1]) {
        // A square matrix is transposed in place: nothing to allocate, nothing that can fail.
        VisitElemWidth(t->type, [&](auto tag) {
            TransposeSquareInPlace(reinterpret_cast<typename decltype(tag)::type *>(t->data), t->dims[0]);
        });
        return TCL_OK;
    }
    if (t->data) {
        TempTensor fresh;
        if (AllocLike(interp, t, newDims, &fresh, false) != TCL_OK) return TCL_ERROR;
        VisitElemWidth(t->type, [&](auto tag) {
            using U = typename decltype(tag)::type;
            PermuteKernel<U>(t, indices, newDims, reinterpret_cast<U *>(fresh.data));
        });
        Install(t, &fresh);
    }
    std::copy(newDims, newDims + n, t->dims);
    return TCL_OK;
}

int TensorSwap(Tcl_Interp *interp, TensorRec *t, int dim, const int positions[2]) {
    const int a = positions[0], b = positions[1];
    if (!t->data || a == b) return TCL_OK;
    // One slice of scratch is enough to hold slice a while slice b takes its place.
    int scratchDims[MAX_TENSOR_ORDER];
    std::copy(t->dims, t->dims + t->order, scratchDims);
    scratchDims[dim] = 1;
    TempTensor scratch;
    if (AllocLike(interp, t, scratchDims, &scratch) != TCL_OK) return TCL_ERROR;
    if (CopySlices(interp, &scratch, 0, t, dim, a, a) != TCL_OK ||
        CopySlices(interp, t, a, t, dim, b, b) != TCL_OK ||
        CopySlices(interp, t, b, &scratch, dim, 0, 0) != TCL_OK)
        return TCL_ERROR;
    return TCL_OK;
}

int TensorPermute(Tcl_Interp *interp, TensorRec *t, int dim, const int *positions) {
    if (!t->data) return TCL_OK;
    TempTensor fresh;
    if (AllocLike(interp, t, t->dims, &fresh) != TCL_OK) return TCL_ERROR;
    for (int i = 0; i < t->dims[dim]; ++i)
        if (CopySlices(interp, &fresh, i, t, dim, positions[i], positions[i]) != TCL_OK) return TCL_ERROR;
    Install(t, &fresh);
    return TCL_OK;
}

int TensorDelete(Tcl_Interp *interp, TensorRec *t, int dim, int n, int *positions) {
    if (!t->data) return TCL_OK;
    if (n >= t->dims[dim]) {
        Nalvex_FreeData(t);
        t->dims[dim] = 0;
        return TCL_OK;
    }
    int newDims[MAX_TENSOR_ORDER] = {};
    std::copy(t->dims, t->dims + t->order, newDims);
    newDims[dim] -= n;
    TempTensor fresh;
    if (AllocLike(interp, t, newDims, &fresh) != TCL_OK) return TCL_ERROR;
    if (n > 0) std::qsort(positions, static_cast<std::size_t>(n), sizeof(int), CompInt);
    // Copy the runs of kept slices between the deleted ones, each as one cross-section.
    int prev = -1, out = 0;
    for (int i = 0; i <= n; ++i) {
        const int next = i < n ? positions[i] : t->dims[dim];
        if (next - prev > 1) {
            if (CopySlices(interp, &fresh, out, t, dim, prev + 1, next - 1) != TCL_OK) return TCL_ERROR;
            out += next - prev - 1;
        }
        prev = next;
    }
    Install(t, &fresh);
    t->dims[dim] = newDims[dim];
    return TCL_OK;
}

int TensorInsert(Tcl_Interp *interp, TensorRec *t, int num, int dim, int position) {
    const std::int64_t extent = std::int64_t{t->dims[dim]} + num;
    if (extent > INT_MAX) {
        Message msg(interp);
        msg << "inserting " << num << " slices would make extent " << dim
            << " larger than 2147483647";
        return msg.Fail({"LIMIT", "ELEMENTS"});
    }
    int newDims[MAX_TENSOR_ORDER] = {};
    std::copy(t->dims, t->dims + t->order, newDims);
    newDims[dim] = static_cast<int>(extent);
    TempTensor fresh;
    if (AllocLike(interp, t, newDims, &fresh) != TCL_OK) return TCL_ERROR;
    // The new block is zero-filled: the inserted slices need no writing.
    if (position > 0 && CopySlices(interp, &fresh, 0, t, dim, 0, position - 1) != TCL_OK) return TCL_ERROR;
    if (position < t->dims[dim] &&
        CopySlices(interp, &fresh, position + num, t, dim, position, t->dims[dim] - 1) != TCL_OK)
        return TCL_ERROR;
    Install(t, &fresh);
    t->dims[dim] = newDims[dim];
    return TCL_OK;
}

}  // extern "C"
