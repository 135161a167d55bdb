// The matrix-product kernel behind tensor products: C += A·B for doubles, blocked and packed,
// with a register-tiled inner kernel (AVX2 where the processor has it, chosen at run time).
// Every element of C receives its products in increasing order of the summation index, one
// multiply and one add each (never fused), continuing from the value C holds: tiles split the
// rows and columns of C and blocks of the summation run in order, so the result is bit for bit
// that of the plain loop.

#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <iterator>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NALVEX_HAVE_X86 1
#endif

namespace nalvex {
namespace {

constexpr std::int64_t kTileRows = 6;       // rows of a register tile
constexpr std::int64_t kTileCols = 8;       // columns of a register tile
constexpr std::int64_t kDepthBlock = 256;   // summation block
constexpr std::int64_t kRowBlock = 96;      // rows of a packed block of A
constexpr std::int64_t kColBlock = 1024;    // columns of a packed panel of B

// A matrix read through row and column strides.
struct StridedMatrix {
    const double *data;
    std::int64_t rowStride, colStride;
    const double *Row(std::int64_t r) const noexcept { return data + r * rowStride; }
    std::int64_t Col(std::int64_t c) const noexcept { return c * colStride; }
    bool ColsContiguous(std::int64_t, std::int64_t) const noexcept { return colStride == 1; }
};

// A matrix laid over a tensor whose rows and columns are each several of its indices: the
// element offsets of the rows and of the columns come from tables.
struct IndexedMatrix {
    const double *data;
    const std::int64_t *rowOffset, *colOffset;
    const double *Row(std::int64_t r) const noexcept { return data + rowOffset[r]; }
    std::int64_t Col(std::int64_t c) const noexcept { return colOffset[c]; }
    bool ColsContiguous(std::int64_t c, std::int64_t n) const noexcept {
        for (std::int64_t j = 1; j < n; ++j)
            if (colOffset[c + j] != colOffset[c] + j) return false;
        return true;
    }
};

// The plain loop: the definition of the result, and the path when packing memory is short.
template <class MA, class MB>
void PlainProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                  std::int64_t ldc) noexcept {
    for (std::int64_t i = 0; i < m; ++i) {
        const double *aRow = a.Row(i);
        double *cRow = c + i * ldc;
        for (std::int64_t t = 0; t < k; ++t) {
            const double x = aRow[a.Col(t)];
            const double *bRow = b.Row(t);
            for (std::int64_t j = 0; j < n; ++j) cRow[j] += x * bRow[b.Col(j)];
        }
    }
}

// A block of rows i0.. (mc of them) and summation positions t0.. (kc), in panels of kTileRows rows:
// panel p holds, for each t, the kTileRows values of its rows (zeros past the last row).
template <class M>
void PackA(const M &a, std::int64_t i0, std::int64_t mc, std::int64_t t0, std::int64_t kc, double *out) noexcept {
    for (std::int64_t p = 0; p < mc; p += kTileRows) {
        const std::int64_t rows = std::min(kTileRows, mc - p);
        const double *row[kTileRows];
        for (std::int64_t r = 0; r < rows; ++r) row[r] = a.Row(i0 + p + r);
        if (rows == kTileRows) {
            // A whole panel: a fixed count of rows, which the compiler lays out without a loop.
            for (std::int64_t t = 0; t < kc; ++t, out += kTileRows) {
                const std::int64_t col = a.Col(t0 + t);
                for (std::int64_t r = 0; r < kTileRows; ++r) out[r] = row[r][col];
            }
            continue;
        }
        for (std::int64_t t = 0; t < kc; ++t) {
            const std::int64_t col = a.Col(t0 + t);
            for (std::int64_t r = 0; r < rows; ++r) out[r] = row[r][col];
            for (std::int64_t r = rows; r < kTileRows; ++r) out[r] = 0.0;
            out += kTileRows;
        }
    }
}

// A panel of summation positions t0.. (kc) and columns j0.. (nc), in strips of kTileCols columns.
template <class M>
void PackB(const M &b, std::int64_t t0, std::int64_t kc, std::int64_t j0, std::int64_t nc, double *out) noexcept {
    for (std::int64_t q = 0; q < nc; q += kTileCols) {
        const std::int64_t cols = std::min(kTileCols, nc - q);
        const bool contiguous = cols == kTileCols && b.ColsContiguous(j0 + q, kTileCols);
        const std::int64_t first = b.Col(j0 + q);
        for (std::int64_t t = 0; t < kc; ++t) {
            const double *row = b.Row(t0 + t);
            if (contiguous) {
                std::memcpy(out, row + first, sizeof(double) * kTileCols);
            } else {
                for (std::int64_t j = 0; j < cols; ++j) out[j] = row[b.Col(j0 + q + j)];
                for (std::int64_t j = cols; j < kTileCols; ++j) out[j] = 0.0;
            }
            out += kTileCols;
        }
    }
}

// tile (kTileRows x kTileCols, row stride ld) += packed A panel · packed B strip over kc positions.
void TilePortable(std::int64_t kc, const double *a, const double *b, double *tile, std::int64_t ld) noexcept {
    double acc[kTileRows][kTileCols];
    for (std::int64_t r = 0; r < kTileRows; ++r)
        for (std::int64_t j = 0; j < kTileCols; ++j) acc[r][j] = tile[r * ld + j];
    for (std::int64_t t = 0; t < kc; ++t, a += kTileRows, b += kTileCols)
        for (std::int64_t r = 0; r < kTileRows; ++r)
            for (std::int64_t j = 0; j < kTileCols; ++j) acc[r][j] += a[r] * b[j];
    for (std::int64_t r = 0; r < kTileRows; ++r)
        for (std::int64_t j = 0; j < kTileCols; ++j) tile[r * ld + j] = acc[r][j];
}

#ifdef NALVEX_HAVE_X86
// The same tile with AVX2: twelve accumulators, a separate multiply and add for every product.
__attribute__((target("avx2"))) void TileAvx2(std::int64_t kc, const double *a, const double *b,
                                              double *tile, std::int64_t ld) noexcept {
    __m256d c0l = _mm256_loadu_pd(tile), c0h = _mm256_loadu_pd(tile + 4);
    __m256d c1l = _mm256_loadu_pd(tile + 1 * ld), c1h = _mm256_loadu_pd(tile + 1 * ld + 4);
    __m256d c2l = _mm256_loadu_pd(tile + 2 * ld), c2h = _mm256_loadu_pd(tile + 2 * ld + 4);
    __m256d c3l = _mm256_loadu_pd(tile + 3 * ld), c3h = _mm256_loadu_pd(tile + 3 * ld + 4);
    __m256d c4l = _mm256_loadu_pd(tile + 4 * ld), c4h = _mm256_loadu_pd(tile + 4 * ld + 4);
    __m256d c5l = _mm256_loadu_pd(tile + 5 * ld), c5h = _mm256_loadu_pd(tile + 5 * ld + 4);
    for (std::int64_t t = 0; t < kc; ++t, a += kTileRows, b += kTileCols) {
        const __m256d bl = _mm256_loadu_pd(b), bh = _mm256_loadu_pd(b + 4);
        __m256d x = _mm256_broadcast_sd(a + 0);
        c0l = _mm256_add_pd(c0l, _mm256_mul_pd(x, bl));
        c0h = _mm256_add_pd(c0h, _mm256_mul_pd(x, bh));
        x = _mm256_broadcast_sd(a + 1);
        c1l = _mm256_add_pd(c1l, _mm256_mul_pd(x, bl));
        c1h = _mm256_add_pd(c1h, _mm256_mul_pd(x, bh));
        x = _mm256_broadcast_sd(a + 2);
        c2l = _mm256_add_pd(c2l, _mm256_mul_pd(x, bl));
        c2h = _mm256_add_pd(c2h, _mm256_mul_pd(x, bh));
        x = _mm256_broadcast_sd(a + 3);
        c3l = _mm256_add_pd(c3l, _mm256_mul_pd(x, bl));
        c3h = _mm256_add_pd(c3h, _mm256_mul_pd(x, bh));
        x = _mm256_broadcast_sd(a + 4);
        c4l = _mm256_add_pd(c4l, _mm256_mul_pd(x, bl));
        c4h = _mm256_add_pd(c4h, _mm256_mul_pd(x, bh));
        x = _mm256_broadcast_sd(a + 5);
        c5l = _mm256_add_pd(c5l, _mm256_mul_pd(x, bl));
        c5h = _mm256_add_pd(c5h, _mm256_mul_pd(x, bh));
    }
    _mm256_storeu_pd(tile, c0l);  _mm256_storeu_pd(tile + 4, c0h);
    _mm256_storeu_pd(tile + 1 * ld, c1l);  _mm256_storeu_pd(tile + 1 * ld + 4, c1h);
    _mm256_storeu_pd(tile + 2 * ld, c2l);  _mm256_storeu_pd(tile + 2 * ld + 4, c2h);
    _mm256_storeu_pd(tile + 3 * ld, c3l);  _mm256_storeu_pd(tile + 3 * ld + 4, c3h);
    _mm256_storeu_pd(tile + 4 * ld, c4l);  _mm256_storeu_pd(tile + 4 * ld + 4, c4h);
    _mm256_storeu_pd(tile + 5 * ld, c5l);  _mm256_storeu_pd(tile + 5 * ld + 4, c5h);
}

// A tile of fewer rows (1 to kTileRows - 1) at the bottom edge, full width, in place: the same
// products in the same order as the full tile gives its rows.
template <int Rows>
__attribute__((target("avx2"))) void EdgeRowsAvx2(std::int64_t kc, const double *a, const double *b,
                                                  double *tile, std::int64_t ld) noexcept {
    __m256d lo[Rows], hi[Rows];
    for (int r = 0; r < Rows; ++r) lo[r] = _mm256_loadu_pd(tile + r * ld), hi[r] = _mm256_loadu_pd(tile + r * ld + 4);
    for (std::int64_t t = 0; t < kc; ++t, a += kTileRows, b += kTileCols) {
        const __m256d bl = _mm256_loadu_pd(b), bh = _mm256_loadu_pd(b + 4);
        for (int r = 0; r < Rows; ++r) {
            const __m256d x = _mm256_broadcast_sd(a + r);
            lo[r] = _mm256_add_pd(lo[r], _mm256_mul_pd(x, bl));
            hi[r] = _mm256_add_pd(hi[r], _mm256_mul_pd(x, bh));
        }
    }
    for (int r = 0; r < Rows; ++r) _mm256_storeu_pd(tile + r * ld, lo[r]), _mm256_storeu_pd(tile + r * ld + 4, hi[r]);
}
#endif

using TileKernel = void (*)(std::int64_t, const double *, const double *, double *, std::int64_t) noexcept;

// The kernel for a bottom-edge tile of full width with the given number of rows, or nullptr when
// such tiles go through a full-size copy.
using EdgeKernels = TileKernel[kTileRows];
void ChooseEdgeKernels(EdgeKernels &kernels) noexcept {
    for (TileKernel &k : kernels) k = nullptr;
#ifdef NALVEX_HAVE_X86
    if (!__builtin_cpu_supports("avx2")) return;
    kernels[1] = EdgeRowsAvx2<1>;
    kernels[2] = EdgeRowsAvx2<2>;
    kernels[3] = EdgeRowsAvx2<3>;
    kernels[4] = EdgeRowsAvx2<4>;
    kernels[5] = EdgeRowsAvx2<5>;
#endif
}

TileKernel ChooseTileKernel() noexcept {
#ifdef NALVEX_HAVE_X86
    if (__builtin_cpu_supports("avx2")) return TileAvx2;
#endif
    return TilePortable;
}

// The packing space of a thread, kept from one product to the next so that repeated products do
// not take fresh memory (and fault its pages in) every time; released when the thread exits.
struct PackSpace {
    double *block = nullptr;
    std::size_t doubles = 0;
    bool exitHandlerSet = false;   // the thread exit handler that frees the block is registered
};
thread_local PackSpace packSpace;

void ReleasePackSpace(ClientData) noexcept {
    FreeBlock(packSpace.block);
    packSpace = PackSpace{};
}

// Room for the given number of doubles, or nullptr when it cannot be had.
double *PackingRoom(std::size_t doubles) noexcept {
    if (doubles <= packSpace.doubles) return packSpace.block;
    // Registered once per thread, even when taking the block fails again and again.
    if (!packSpace.exitHandlerSet) {
        Tcl_CreateThreadExitHandler(ReleasePackSpace, nullptr);
        packSpace.exitHandlerSet = true;
    }
    FreeBlock(packSpace.block);
    packSpace.block = static_cast<double *>(AllocBlock(sizeof(double) * doubles));
    packSpace.doubles = packSpace.block ? doubles : 0;
    return packSpace.block;
}

// C += A·B through packed blocks; false when the packing memory cannot be had.
template <class MA, class MB>
bool PackedProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                   std::int64_t ldc) noexcept {
    const std::int64_t kcMax = std::min(kDepthBlock, k);
    const std::int64_t mcMax = std::min(kRowBlock, (m + kTileRows - 1) / kTileRows * kTileRows);
    const std::int64_t ncMax = std::min(kColBlock, (n + kTileCols - 1) / kTileCols * kTileCols);
    double *room = PackingRoom(static_cast<std::size_t>(mcMax * kcMax + kcMax * ncMax));
    if (!room) return false;
    double *const packedA = room, *const packedB = room + mcMax * kcMax;
    static const TileKernel tileKernel = ChooseTileKernel();
    static const struct Edges {
        EdgeKernels kernels;
        Edges() noexcept { ChooseEdgeKernels(kernels); }
    } edges;
    alignas(32) double edge[kTileRows * kTileCols];

    for (std::int64_t j0 = 0; j0 < n; j0 += kColBlock) {
        const std::int64_t nc = std::min(kColBlock, n - j0);
        // The summation blocks run in increasing order: each element continues its own sum.
        for (std::int64_t t0 = 0; t0 < k; t0 += kDepthBlock) {
            const std::int64_t kc = std::min(kDepthBlock, k - t0);
            PackB(b, t0, kc, j0, nc, packedB);
            for (std::int64_t i0 = 0; i0 < m; i0 += kRowBlock) {
                const std::int64_t mc = std::min(kRowBlock, m - i0);
                PackA(a, i0, mc, t0, kc, packedA);
                for (std::int64_t q = 0; q < nc; q += kTileCols) {
                    const std::int64_t cols = std::min(kTileCols, nc - q);
                    const double *bStrip = packedB + q * kc;
                    for (std::int64_t p = 0; p < mc; p += kTileRows) {
                        const std::int64_t rows = std::min(kTileRows, mc - p);
                        double *cTile = c + (i0 + p) * ldc + (j0 + q);
                        const double *aPanel = packedA + p * kc;
                        if (rows == kTileRows && cols == kTileCols) {
                            tileKernel(kc, aPanel, bStrip, cTile, ldc);
                            continue;
                        }
                        if (cols == kTileCols && edges.kernels[rows]) {
                            edges.kernels[rows](kc, aPanel, bStrip, cTile, ldc);
                            continue;
                        }
                        // Any other tile at the edge goes through a full-size copy.
                        for (std::int64_t r = 0; r < kTileRows; ++r)
                            for (std::int64_t j = 0; j < kTileCols; ++j)
                                edge[r * kTileCols + j] = r < rows && j < cols ? cTile[r * ldc + j] : 0.0;
                        tileKernel(kc, aPanel, bStrip, edge, kTileCols);
                        for (std::int64_t r = 0; r < rows; ++r)
                            std::memcpy(cTile + r * ldc, edge + r * kTileCols, sizeof(double) * cols);
                    }
                }
            }
        }
    }
    return true;
}

// The element offsets of an axis made of several tensor indices, the last varying fastest.
BlockPtr<std::int64_t> AxisOffsets(const MatrixAxis &axis, std::int64_t *length) noexcept {
    std::int64_t n = 1;
    for (int d = 0; d < axis.count; ++d) n *= axis.extent[d];
    *length = n;
    BlockPtr<std::int64_t> table(static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * (n ? n : 1))));
    if (!table || n == 0) return table;
    int lo[MAX_TENSOR_ORDER] = {}, hi[MAX_TENSOR_ORDER];
    for (int d = 0; d < axis.count; ++d) hi[d] = axis.extent[d] - 1;
    std::int64_t *out = table.get();
    ForEachInBox(axis.count, lo, hi, {0}, {axis.step}, [&](const int *, const std::int64_t *at) { *out++ = at[0]; });
    return table;
}

}  // namespace

void GemmAccumulate(std::int64_t m, std::int64_t n, std::int64_t k, const double *a,
                    std::int64_t aRowStride, std::int64_t aColStride, const double *b,
                    std::int64_t bRowStride, std::int64_t bColStride, double *c,
                    std::int64_t ldc) noexcept {
    const StridedMatrix ma{a, aRowStride, aColStride}, mb{b, bRowStride, bColStride};
    if (m == 0 || n == 0 || k == 0) return;
    // Small products gain nothing from packing.
    if (m * n * k < 4096 || !PackedProduct(m, n, k, ma, mb, c, ldc)) PlainProduct(m, n, k, ma, mb, c, ldc);
}

bool GemmAccumulateAxes(const double *a, const MatrixAxis &aRows, const MatrixAxis &aCols, const double *b,
                        const MatrixAxis &bRows, const MatrixAxis &bCols, double *c) noexcept {
    // Sides of one index each (a plain matrix product) are read through their strides alone.
    const MatrixAxis *axes[] = {&aRows, &aCols, &bRows, &bCols};
    if (std::all_of(std::begin(axes), std::end(axes), [](const MatrixAxis *x) { return x->count <= 1; })) {
        auto extent = [](const MatrixAxis &x) -> std::int64_t { return x.count ? x.extent[0] : 1; };
        auto step = [](const MatrixAxis &x) -> std::int64_t { return x.count ? x.step[0] : 0; };
        GemmAccumulate(extent(aRows), extent(bCols), extent(aCols), a, step(aRows), step(aCols), b, step(bRows),
                       step(bCols), c, extent(bCols));
        return true;
    }
    std::int64_t m, k, kb, n;
    BlockPtr<std::int64_t> aRowOffsets = AxisOffsets(aRows, &m), aColOffsets = AxisOffsets(aCols, &k);
    BlockPtr<std::int64_t> bRowOffsets = AxisOffsets(bRows, &kb), bColOffsets = AxisOffsets(bCols, &n);
    if (!aRowOffsets || !aColOffsets || !bRowOffsets || !bColOffsets) return false;
    if (m == 0 || n == 0 || k == 0) return true;
    const IndexedMatrix ma{a, aRowOffsets.get(), aColOffsets.get()};
    const IndexedMatrix mb{b, bRowOffsets.get(), bColOffsets.get()};
    if (m * n * k < 4096 || !PackedProduct(m, n, k, ma, mb, c, n)) PlainProduct(m, n, k, ma, mb, c, n);
    return true;
}

}  // namespace nalvex
