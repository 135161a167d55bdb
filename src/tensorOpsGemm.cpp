// The matrix-product kernel behind tensor products: C += A·B for doubles, blocked and packed,
// with a register-tiled inner kernel (AVX2 where the processor has it, chosen at run time).
// Every element of C receives its products in increasing order of the summation index, one
// multiply and one add each (never fused), continuing from the value C holds: tiles split the
// rows and columns of C and blocks of the summation run in order, so the result is bit for bit
// that of the plain loop.

#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <iterator>
#include <new>
#include <type_traits>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NALVEX_HAVE_X86 1
#endif

namespace nalvex {
namespace {

constexpr std::int64_t kTileRows = 6;       // rows of a register tile
constexpr std::int64_t kTileCols = 8;       // columns of a register tile
// A long summation block: every register tile of C is loaded and stored once a block, which
// costs more, with all the cores busy, than streaming A's panel and B's strip from the
// second-level cache (measured: 2048² on 8 threads 69 -> 53 ms, on one 410 -> 383 ms).
constexpr std::int64_t kDepthBlock = 1024;  // summation block
// A packed block of A holds about kRowBlockDoubles, in rows between kMinRowBlock and
// kMaxRowBlock: 24 rows over a whole summation block, more over a short summation, where each
// block of rows costs a call and a packing of its own.
constexpr std::int64_t kRowBlockDoubles = 24 * 1024, kMinRowBlock = 24, kMaxRowBlock = 96;
constexpr std::int64_t kColBlock = 1024;    // columns of a packed panel of B

// A matrix read through row and column strides.
struct StridedMatrix {
    const double *data;
    std::int64_t rowStride, colStride;
    const double *Row(std::int64_t r) const noexcept { return data + r * rowStride; }
    std::int64_t Col(std::int64_t c) const noexcept { return c * colStride; }
    bool ColsContiguous(std::int64_t, std::int64_t) const noexcept { return colStride == 1; }
    StridedMatrix Shifted(std::int64_t offset) const noexcept { return {data + offset, rowStride, colStride}; }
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
    IndexedMatrix Shifted(std::int64_t offset) const noexcept { return {data + offset, rowOffset, colOffset}; }
};

// The plain loop: the definition of the result, and the path when packing memory is short.
template <class MA, class MB>
void PlainProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                  std::int64_t ldc, bool fresh) noexcept {
    for (std::int64_t i = 0; i < m; ++i) {
        const double *aRow = a.Row(i);
        double *cRow = c + i * ldc;
        if (fresh) std::fill(cRow, cRow + n, 0.0);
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

// Strips packed together, row by row: each row of B is read a few cache lines at a time rather
// than one line per strip, while the writes go to a few streams only.
constexpr std::int64_t kPackStrips = 8;

// A panel of summation positions t0.. (kc) and columns j0.. (nc), in strips of kTileCols columns.
template <class M>
void PackB(const M &b, std::int64_t t0, std::int64_t kc, std::int64_t j0, std::int64_t nc, double *out) noexcept {
    for (std::int64_t g = 0; g < nc; g += kPackStrips * kTileCols) {
        const std::int64_t width = std::min(kPackStrips * kTileCols, nc - g);
        const std::int64_t whole = width / kTileCols;   // strips of kTileCols columns
        const bool contiguous = b.ColsContiguous(j0 + g, whole * kTileCols);
        const std::int64_t first = b.Col(j0 + g);
        double *strip = out + g * kc;
        for (std::int64_t t = 0; t < kc; ++t) {
            const double *row = b.Row(t0 + t);
            for (std::int64_t q = 0; q < whole; ++q) {
                double *to = strip + q * kTileCols * kc + t * kTileCols;
                if (contiguous) {
                    std::memcpy(to, row + first + q * kTileCols, sizeof(double) * kTileCols);
                } else {
                    for (std::int64_t j = 0; j < kTileCols; ++j) to[j] = row[b.Col(j0 + g + q * kTileCols + j)];
                }
            }
            if (whole * kTileCols < width) {
                // The last strip, its columns past the edge zero.
                double *to = strip + whole * kTileCols * kc + t * kTileCols;
                const std::int64_t cols = width - whole * kTileCols;
                for (std::int64_t j = 0; j < cols; ++j) to[j] = row[b.Col(j0 + g + whole * kTileCols + j)];
                for (std::int64_t j = cols; j < kTileCols; ++j) to[j] = 0.0;
            }
        }
    }
}

// tile (kTileRows x kTileCols, row stride ld) += packed A panel · packed B strip over kc positions.
// A fresh tile starts from +0.0 without reading C, as a zero-filled one would.
void TilePortable(std::int64_t kc, const double *a, const double *b, double *tile, std::int64_t ld,
                  bool fresh) noexcept {
    double acc[kTileRows][kTileCols];
    for (std::int64_t r = 0; r < kTileRows; ++r)
        for (std::int64_t j = 0; j < kTileCols; ++j) acc[r][j] = fresh ? 0.0 : tile[r * ld + j];
    for (std::int64_t t = 0; t < kc; ++t, a += kTileRows, b += kTileCols)
        for (std::int64_t r = 0; r < kTileRows; ++r)
            for (std::int64_t j = 0; j < kTileCols; ++j) acc[r][j] += a[r] * b[j];
    for (std::int64_t r = 0; r < kTileRows; ++r)
        for (std::int64_t j = 0; j < kTileCols; ++j) tile[r * ld + j] = acc[r][j];
}

#ifdef NALVEX_HAVE_X86
// The same tile with AVX2: twelve accumulators, a separate multiply and add for every product.
__attribute__((target("avx2"))) void TileAvx2(std::int64_t kc, const double *a, const double *b,
                                              double *tile, std::int64_t ld, bool fresh) noexcept {
    __m256d c0l, c0h, c1l, c1h, c2l, c2h, c3l, c3h, c4l, c4h, c5l, c5h;
    if (fresh) {
        c0l = c0h = c1l = c1h = c2l = c2h = c3l = c3h = c4l = c4h = c5l = c5h = _mm256_setzero_pd();
    } else {
        c0l = _mm256_loadu_pd(tile), c0h = _mm256_loadu_pd(tile + 4);
        c1l = _mm256_loadu_pd(tile + 1 * ld), c1h = _mm256_loadu_pd(tile + 1 * ld + 4);
        c2l = _mm256_loadu_pd(tile + 2 * ld), c2h = _mm256_loadu_pd(tile + 2 * ld + 4);
        c3l = _mm256_loadu_pd(tile + 3 * ld), c3h = _mm256_loadu_pd(tile + 3 * ld + 4);
        c4l = _mm256_loadu_pd(tile + 4 * ld), c4h = _mm256_loadu_pd(tile + 4 * ld + 4);
        c5l = _mm256_loadu_pd(tile + 5 * ld), c5h = _mm256_loadu_pd(tile + 5 * ld + 4);
    }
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
                                                  double *tile, std::int64_t ld, bool fresh) noexcept {
    __m256d lo[Rows], hi[Rows];
    for (int r = 0; r < Rows; ++r) {
        if (fresh) lo[r] = hi[r] = _mm256_setzero_pd();
        else lo[r] = _mm256_loadu_pd(tile + r * ld), hi[r] = _mm256_loadu_pd(tile + r * ld + 4);
    }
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

using TileKernel = void (*)(std::int64_t, const double *, const double *, double *, std::int64_t, bool) noexcept;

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

// The tile kernels, chosen once for the processor.
struct Kernels {
    TileKernel tile;
    EdgeKernels edges;
    Kernels() noexcept : tile(ChooseTileKernel()) { ChooseEdgeKernels(edges); }
};

// C rows i0.. (mc of them) += the packed block of A · the packed panel of B (kc positions, nc
// columns from column j0 of C); with fresh, = instead, each element starting from +0.0.
void MultiplyBlock(const Kernels &kernels, std::int64_t mc, std::int64_t nc, std::int64_t kc, const double *packedA,
                   const double *packedB, double *c, std::int64_t ldc, bool fresh) noexcept {
    alignas(32) double edge[kTileRows * kTileCols];
    for (std::int64_t q = 0; q < nc; q += kTileCols) {
        const std::int64_t cols = std::min(kTileCols, nc - q);
        const double *bStrip = packedB + q * kc;
        for (std::int64_t p = 0; p < mc; p += kTileRows) {
            const std::int64_t rows = std::min(kTileRows, mc - p);
            double *cTile = c + p * ldc + q;
            const double *aPanel = packedA + p * kc;
            if (rows == kTileRows && cols == kTileCols) {
                kernels.tile(kc, aPanel, bStrip, cTile, ldc, fresh);
                continue;
            }
            if (cols == kTileCols && kernels.edges[rows]) {
                kernels.edges[rows](kc, aPanel, bStrip, cTile, ldc, fresh);
                continue;
            }
            // Any other tile at the edge goes through a full-size copy.
            for (std::int64_t r = 0; r < kTileRows; ++r)
                for (std::int64_t j = 0; j < kTileCols; ++j)
                    edge[r * kTileCols + j] = r < rows && j < cols && !fresh ? cTile[r * ldc + j] : 0.0;
            kernels.tile(kc, aPanel, bStrip, edge, kTileCols, false);
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(cTile + r * ldc, edge + r * kTileCols, sizeof(double) * cols);
        }
    }
}

// Runs body(part, begin, end) over [0, count) in exactly `parts` parts, part being the number of
// the range (the pool's ranges are nearly equal, the larger first), so that each part can use
// the scratch memory taken for it before the call.
template <class Body> void RunNumberedParts(std::int64_t count, int parts, Body &&body) noexcept {
    struct Context {
        std::remove_reference_t<Body> *body;
        std::int64_t count;
        int parts;
    } context{&body, count, parts};
    RunParts(count, parts,
             [](void *raw, std::int64_t begin, std::int64_t end) noexcept {
                 const Context &cx = *static_cast<const Context *>(raw);
                 const std::int64_t base = cx.count / cx.parts, extra = cx.count % cx.parts;
                 const std::int64_t firstSmall = extra * (base + 1);
                 const std::int64_t part = begin < firstSmall ? begin / (base + 1) : extra + (begin - firstSmall) / base;
                 (*cx.body)(static_cast<int>(part), begin, end);
             },
             &context);
}

// Work a part of a job must have to be worth waking a thread for, in multiply-adds of one
// summation block.
constexpr std::int64_t kPartWork = std::int64_t{1} << 20;
// Panels of A a packing task packs where A is shared; the spins of a tile waiting for the packing
// before it gives its time slice away.
constexpr std::int64_t kPackPanels = 4;
constexpr int kSpinsBeforeYield = 64;

inline void SpinPause() noexcept {
#ifdef NALVEX_HAVE_X86
    _mm_pause();
#endif
}

// Tiles of C the parts claim, per thread: whichever thread is free takes the next, so that a
// thread the machine slows down holds the others back by one tile at most. Where A is shared a
// smaller tile costs only some more reading of B, and there are more of them.
constexpr std::int64_t kTilesPerThread = 4, kSharedTilesPerThread = 8;
constexpr std::int64_t kMinTileCols = 64;   // columns of the narrowest tile of C
constexpr std::int64_t kMaxGroupBlocks = 64; // summation blocks in a group of B

// The sizes of a packed product's blocks and how many parts share it.
struct Blocking {
    std::int64_t kc, mc, nc;
    std::int64_t panels;       // row panels of kTileRows rows
    int parts;
    // The tiles of C the parts claim: tilePanels row panels by tileCols columns (a multiple of
    // kTileCols that divides kColBlock, so that no tile spans two packed panels of B).
    std::int64_t tilePanels, tileCols;
    // The part of B packed at once for the parts to share: groupCols columns by groupDepth
    // summation positions.
    std::int64_t groupCols, groupDepth;
    // A packed once for the parts to share as well, for each group of the summation (where it is
    // small: else each tile packs its own rows).
    bool sharedA;
};

// The doubles of B packed at once for the parts to share (16 MiB), or one panel where that is
// more.
constexpr std::int64_t kMaxSharedB = std::int64_t{1} << 21;
// The doubles of A packed at once for the parts to share (8 MiB) at most.
constexpr std::int64_t kMaxSharedA = std::int64_t{1} << 20;

Blocking ChooseBlocking(std::int64_t m, std::int64_t n, std::int64_t k, bool threads) noexcept {
    Blocking s;
    s.kc = std::min(kDepthBlock, k);
    const std::int64_t rowBlock = std::clamp(kRowBlockDoubles / s.kc / kTileRows * kTileRows, kMinRowBlock, kMaxRowBlock);
    s.mc = std::min(rowBlock, (m + kTileRows - 1) / kTileRows * kTileRows);
    s.nc = std::min(kColBlock, (n + kTileCols - 1) / kTileCols * kTileCols);
    s.panels = (m + kTileRows - 1) / kTileRows;
    s.parts = threads ? PartsFor(m * n, std::max<std::int64_t>(1, kPartWork / s.kc)) : 1;
    const std::int64_t padded = (n + kTileCols - 1) / kTileCols * kTileCols;
    const std::int64_t depth = std::max(kDepthBlock, kMaxSharedB / s.nc / kDepthBlock * kDepthBlock);
    s.groupDepth = std::min({k, depth, kMaxGroupBlocks * kDepthBlock});
    s.groupCols = std::min(padded, std::max(kColBlock, kMaxSharedB / s.groupDepth / kColBlock * kColBlock));
    s.sharedA = s.parts > 1 && s.panels * kTileRows * s.groupDepth <= kMaxSharedA;
    // Tiles as tall as a packed block of A and as wide as a panel of B, made smaller until
    // there are enough for every thread to claim several: narrower while much wider than tall
    // (each tile packs its own rows of A), else lower (each streams its columns of B).
    s.tilePanels = rowBlock / kTileRows;
    s.tileCols = kColBlock;
    while (s.tileCols / 2 >= padded) s.tileCols /= 2;
    auto tiles = [&] {
        return (s.panels + s.tilePanels - 1) / s.tilePanels * ((s.groupCols + s.tileCols - 1) / s.tileCols);
    };
    const std::int64_t wanted = s.parts * (s.sharedA ? kSharedTilesPerThread : kTilesPerThread);
    while (s.parts > 1 && tiles() < wanted) {
        const bool narrower = s.tileCols > 2 * kTileRows * s.tilePanels || s.tilePanels == 1;
        if (narrower && s.tileCols > kMinTileCols) s.tileCols /= 2;
        else if (s.tilePanels > 1) s.tilePanels = (s.tilePanels + 1) / 2;
        else break;
    }
    return s;
}

// The doubles of B packed at once: one panel on one thread, a group of columns for the parts.
std::int64_t PackedBDoubles(const Blocking &s) noexcept {
    return s.parts > 1 ? s.groupDepth * s.groupCols : s.kc * s.nc;
}

// The doubles of packed A: shared by the parts, or a block for each part.
std::int64_t PackedADoubles(const Blocking &s) noexcept {
    return s.sharedA ? s.panels * kTileRows * s.groupDepth : s.parts * s.mc * s.kc;
}

// The tiles of C in a group of columns, where parts share the product: each has a counter.
std::int64_t GroupTiles(const Blocking &s) noexcept {
    if (s.parts <= 1) return 0;
    return (s.panels + s.tilePanels - 1) / s.tilePanels * ((s.groupCols + s.tileCols - 1) / s.tileCols);
}

// The doubles of packing memory a product of this blocking needs: B's, A's and the tiles'
// counters.
std::size_t PackingDoubles(const Blocking &s) noexcept {
    static_assert(sizeof(std::atomic<std::int64_t>) == sizeof(double));
    return static_cast<std::size_t>(PackedBDoubles(s) + PackedADoubles(s) + GroupTiles(s));
}

// The tiles' counters, at the end of the packing memory.
std::atomic<std::int64_t> *TileCounters(const Blocking &s, double *room) noexcept {
    void *const at = room + PackedBDoubles(s) + PackedADoubles(s);
    auto *counters = static_cast<std::atomic<std::int64_t> *>(at);
    for (std::int64_t q = 0; q < GroupTiles(s); ++q) new (counters + q) std::atomic<std::int64_t>(0);
    return counters;
}

// C += A·B through packed blocks in the given memory (PackingDoubles of the blocking). On one
// thread B is packed a panel at a time, for each block of columns and of the summation in order.
// Parts share B packed once, a group of columns and summation positions at a time (all of B but
// for large products), the groups of the summation in order, and claim tiles of C over one
// summation block after the other; A is packed with B where it is small, else by each tile for
// its rows. A tile is whole elements of C, and it runs over the blocks of the group in order, so
// the result depends neither on the number of parts nor on which part takes which tile.
template <class MA, class MB>
void PackedProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                   std::int64_t ldc, const Blocking &s, double *room, bool overwrite) noexcept {
    static const Kernels kernels;
    double *const packedAll = room + PackedBDoubles(s);
    const std::int64_t aDoubles = s.mc * s.kc;
    if (s.parts <= 1) {
        for (std::int64_t j0 = 0; j0 < n; j0 += kColBlock) {
            const std::int64_t nc = std::min(kColBlock, n - j0);
            // The summation blocks run in increasing order: each element continues its own sum.
            for (std::int64_t t0 = 0; t0 < k; t0 += kDepthBlock) {
                const std::int64_t kc = std::min(kDepthBlock, k - t0);
                PackB(b, t0, kc, j0, nc, room);
                for (std::int64_t i0 = 0; i0 < m; i0 += s.mc) {
                    const std::int64_t mc = std::min(s.mc, m - i0);
                    PackA(a, i0, mc, t0, kc, packedAll);
                    MultiplyBlock(kernels, mc, nc, kc, packedAll, room, c + i0 * ldc + j0, ldc, overwrite && t0 == 0);
                }
            }
        }
        return;
    }
    const std::int64_t tileRows = s.tilePanels * kTileRows;
    const std::int64_t rowTiles = (m + tileRows - 1) / tileRows;
    // The shared packing of A's rows i.. (a multiple of kTileRows) for the summation block of kc
    // positions from t0 in the group that starts at d0: for each block (those before t0 whole)
    // the panels of all rows in order.
    std::int64_t d0 = 0;
    auto sharedPanelOf = [&](std::int64_t i, std::int64_t t0, std::int64_t kc) {
        return packedAll + (t0 - d0) * s.panels * kTileRows + i * kc;
    };
    // For each tile of a group, the summation blocks it has finished.
    std::atomic<std::int64_t> *const finished = TileCounters(s, room);
    for (std::int64_t g0 = 0; g0 < n; g0 += s.groupCols) {
        const std::int64_t gn = std::min(s.groupCols, n - g0);
        const std::int64_t bands = (gn + s.tileCols - 1) / s.tileCols, tiles = bands * rowTiles;
        for (d0 = 0; d0 < k; d0 += s.groupDepth) {
            const std::int64_t dn = std::min(s.groupDepth, k - d0);
            const std::int64_t depths = (dn + kDepthBlock - 1) / kDepthBlock;
            // The panel of columns j0.. (a block of nc) and summation positions t0..: the blocks
            // of columns follow each other, each with its summation blocks in order.
            auto panelOf = [&](std::int64_t j0, std::int64_t nc, std::int64_t t0) {
                return room + dn * (j0 - g0) + (t0 - d0) * ((nc + kTileCols - 1) / kTileCols * kTileCols);
            };
            // One job packs and multiplies, the threads waking once. Its tasks go through the
            // summation blocks in order: packing a block's A (where it is shared, a few panels
            // a task) and its B (a few strips a task), then every tile of C over that block. The
            // next block is packed before the tiles of this one, so that a tile rarely waits for
            // its packing; all the parts work on one block of B at a time, which stays in the
            // shared cache. A tile over block d starts once block d is packed and the same tile
            // has finished block d - 1, so that every element of C still receives its blocks in
            // order. Tasks are taken in order, so a task only ever waits for one that a running
            // part has taken.
            const std::int64_t aPanels = s.sharedA && (g0 == 0 || k > s.groupDepth) ? s.panels : 0;
            const std::int64_t aTasks = (aPanels + kPackPanels - 1) / kPackPanels;
            constexpr std::int64_t kPackCols = kPackStrips * kTileCols;
            const std::int64_t packTasks = aTasks + (gn + kPackCols - 1) / kPackCols;
            const std::int64_t period = packTasks + tiles;   // packing block d + 1, tiles over d
            const std::int64_t tasks = depths * period;
            std::atomic<std::int64_t> next{0}, packed[kMaxGroupBlocks];
            for (std::int64_t d = 0; d < depths; ++d) packed[d].store(0, std::memory_order_relaxed);
            for (std::int64_t q = 0; q < tiles; ++q) finished[q].store(0, std::memory_order_relaxed);
            auto waitFor = [](const std::atomic<std::int64_t> &counter, std::int64_t value) noexcept {
                for (int spins = 0; counter.load(std::memory_order_acquire) < value; ++spins) {
                    if (spins < kSpinsBeforeYield) SpinPause();
                    else std::this_thread::yield();
                }
            };
            auto pack = [&](std::int64_t d, std::int64_t task) noexcept {
                const std::int64_t t0 = d0 + d * kDepthBlock, kc = std::min(kDepthBlock, d0 + dn - t0);
                if (task < aTasks) {
                    const std::int64_t i = task * kPackPanels * kTileRows;
                    PackA(a, i, std::min(kPackPanels * kTileRows, m - i), t0, kc, sharedPanelOf(i, t0, kc));
                } else {
                    const std::int64_t j = g0 + (task - aTasks) * kPackCols;
                    const std::int64_t j0 = g0 + (j - g0) / kColBlock * kColBlock, nc = std::min(kColBlock, n - j0);
                    PackB(b, t0, kc, j, std::min(kPackCols, g0 + gn - j), panelOf(j0, nc, t0) + (j - j0) * kc);
                }
                packed[d].fetch_add(1, std::memory_order_release);
            };
            RunNumberedParts(s.parts, s.parts, [&](int part, std::int64_t, std::int64_t) noexcept {
                double *const ownA = packedAll + part * aDoubles;
                for (std::int64_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
                    if (task < packTasks) {
                        pack(0, task);
                        continue;
                    }
                    const std::int64_t d = (task - packTasks) / period, slot = (task - packTasks) % period;
                    const bool packing = d + 1 < depths;
                    if (packing && slot < packTasks) {
                        pack(d + 1, slot);
                        continue;
                    }
                    const std::int64_t tile = packing ? slot - packTasks : slot;
                    waitFor(packed[d], packTasks);
                    waitFor(finished[tile], d);
                    const std::int64_t t0 = d0 + d * kDepthBlock, kc = std::min(kDepthBlock, d0 + dn - t0);
                    const std::int64_t i0 = tile % rowTiles * tileRows, mc = std::min(tileRows, m - i0);
                    const std::int64_t jt = g0 + tile / rowTiles * s.tileCols, w = std::min(s.tileCols, g0 + gn - jt);
                    const std::int64_t j0 = g0 + (jt - g0) / kColBlock * kColBlock, nc = std::min(kColBlock, n - j0);
                    const double *packedA = ownA;
                    if (s.sharedA) packedA = sharedPanelOf(i0, t0, kc);
                    else PackA(a, i0, mc, t0, kc, ownA);
                    MultiplyBlock(kernels, mc, w, kc, packedA, panelOf(j0, nc, t0) + (jt - j0) * kc,
                                  c + i0 * ldc + jt, ldc, overwrite && t0 == 0);
                    finished[tile].store(d + 1, std::memory_order_release);
                }
            });
        }
    }
}

// Products with a narrow B (at most kNarrowCols columns, contiguous) and a summation short enough
// for B to stay in the caches: A's rows read where they lie, each row of B in a few vectors (the
// last masked to the columns there are), nothing packed. Each element of C still receives its
// products in increasing order of the summation index, a multiply then an add, so the result is
// the plain loop's; rows are independent, so how they are grouped into blocks changes nothing.
constexpr std::int64_t kNarrowCols = 16;
constexpr std::int64_t kNarrowCells = 32768;   // k·n, the doubles of B read for every row block

#ifdef NALVEX_HAVE_X86
template <int Rows, int Vecs, class MA, class MB>
__attribute__((target("avx2"))) void NarrowRowsAvx2(std::int64_t i0, std::int64_t k, const MA &aRef, const MB &bRef,
                                                    double *c, std::int64_t ldc, bool fresh, __m256i tail,
                                                    int last) noexcept {
    // Copies, so that the compiler keeps the strides in registers beside the accumulators.
    const MA a = aRef;
    const MB b = bRef;
    __m256d acc[Rows * Vecs];
    const double *aRow[Rows];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r) aRow[r] = a.Row(i0 + r);
#pragma GCC unroll 16
    for (int q = 0; q < Rows * Vecs; ++q) {
        const double *from = c + (i0 + q / Vecs) * ldc + 4 * (q % Vecs);
        acc[q] = fresh ? _mm256_setzero_pd()
                 : q % Vecs + 1 < Vecs ? _mm256_loadu_pd(from) : _mm256_maskload_pd(from, tail);
    }
    const std::int64_t bFirst = b.Col(0);
    for (std::int64_t t = 0; t < k; ++t) {
        const double *bRow = b.Row(t) + bFirst;
        __m256d bv[Vecs];
#pragma GCC unroll 4
        for (int v = 0; v < Vecs; ++v)
            bv[v] = v + 1 < Vecs ? _mm256_loadu_pd(bRow + 4 * v) : _mm256_maskload_pd(bRow + 4 * v, tail);
        const std::int64_t at = a.Col(t);
#pragma GCC unroll 16
        for (int q = 0; q < Rows * Vecs; ++q) {
            const __m256d x = _mm256_broadcast_sd(aRow[q / Vecs] + at);
            acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(x, bv[q % Vecs]));
        }
    }
    // A last vector of fewer than four columns goes out through the stack: a masked store is slow
    // on some processors.
#pragma GCC unroll 16
    for (int q = 0; q < Rows * Vecs; ++q) {
        double *to = c + (i0 + q / Vecs) * ldc + 4 * (q % Vecs);
        if (q % Vecs + 1 < Vecs || last == 4) {
            _mm256_storeu_pd(to, acc[q]);
        } else {
            alignas(32) double spill[4];
            _mm256_store_pd(spill, acc[q]);
            for (int j = 0; j < last; ++j) to[j] = spill[j];
        }
    }
}

// Rows [begin, end) of C, in blocks of as many rows as the registers hold accumulators for.
template <int Vecs, class MA, class MB>
__attribute__((target("avx2"))) void NarrowRangeAvx2(std::int64_t begin, std::int64_t end, std::int64_t n,
                                                     std::int64_t k, const MA &a, const MB &b, double *c,
                                                     std::int64_t ldc, bool fresh) noexcept {
    constexpr int kRows = Vecs >= 3 ? (Vecs == 4 ? 2 : 3) : 4;   // accumulators, B and A in 16 registers
    const int last = static_cast<int>(n - 4 * (Vecs - 1));   // columns in the last vector, 1 to 4
    const __m256i tail = _mm256_setr_epi64x(last > 0 ? -1 : 0, last > 1 ? -1 : 0, last > 2 ? -1 : 0, last > 3 ? -1 : 0);
    std::int64_t i = begin;
    for (; i + kRows <= end; i += kRows) NarrowRowsAvx2<kRows, Vecs>(i, k, a, b, c, ldc, fresh, tail, last);
    if (kRows > 2 && i + 2 <= end) NarrowRowsAvx2<2, Vecs>(i, k, a, b, c, ldc, fresh, tail, last), i += 2;
    if (i < end) NarrowRowsAvx2<1, Vecs>(i, k, a, b, c, ldc, fresh, tail, last);
}
#endif

// C += A·B by the narrow kernel, shared among the threads by rows; false when the processor or
// the shape does not suit it.
template <class MA, class MB>
bool NarrowProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                   std::int64_t ldc, bool fresh) noexcept {
#ifdef NALVEX_HAVE_X86
    if (n > kNarrowCols || k * n > kNarrowCells || !b.ColsContiguous(0, n) || !__builtin_cpu_supports("avx2"))
        return false;
    using Range = void (*)(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const MA &, const MB &,
                           double *, std::int64_t, bool) noexcept;
    static constexpr Range kRanges[] = {NarrowRangeAvx2<1, MA, MB>, NarrowRangeAvx2<2, MA, MB>,
                                        NarrowRangeAvx2<3, MA, MB>, NarrowRangeAvx2<4, MA, MB>};
    const Range range = kRanges[(n - 1) / 4];
    ParallelFor(m, std::max<std::int64_t>(4, kPartWork / (n * k)), [&](std::int64_t begin, std::int64_t end) noexcept {
        range(begin, end, n, k, a, b, c, ldc, fresh);
    });
    return true;
#else
    (void)m, (void)n, (void)k, (void)a, (void)b, (void)c, (void)ldc, (void)fresh;
    return false;
#endif
}

// C += A·B: the plain loop for small products and when the packing memory cannot be had.
template <class MA, class MB>
void Product(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
             std::int64_t ldc, bool overwrite) noexcept {
    // Small products gain nothing from packing.
    if (m * n * k < 4096) return PlainProduct(m, n, k, a, b, c, ldc, overwrite);
    if (NarrowProduct(m, n, k, a, b, c, ldc, overwrite)) return;
    const Blocking s = ChooseBlocking(m, n, k, true);
    double *room = PackingRoom(PackingDoubles(s));
    if (!room) return PlainProduct(m, n, k, a, b, c, ldc, overwrite);
    PackedProduct(m, n, k, a, b, c, ldc, s, room, overwrite);
}

// C_b += A_b · B_b for the products b of a batch, A_b and B_b the matrices a and b moved by the
// batch's offsets. Many products are shared among the threads whole, each part packing into its
// own memory; a few large ones run one after the other, each shared by tiles of C.
template <class MA, class MB>
void BatchedProduct(std::int64_t m, std::int64_t n, std::int64_t k, const MA &a, const MB &b, double *c,
                    std::int64_t ldc, const GemmBatch &batch) noexcept {
    auto offset = [](const std::int64_t *table, std::int64_t p) { return table ? table[p] : 0; };
    auto one = [&](std::int64_t p) noexcept {
        Product(m, n, k, a.Shifted(offset(batch.aOffset, p)), b.Shifted(offset(batch.bOffset, p)),
                c + offset(batch.cOffset, p), ldc, batch.overwrite);
    };
    const std::int64_t work = std::max<std::int64_t>(1, m * n * k);
    const int parts = PartsFor(batch.count, std::max<std::int64_t>(1, kPartWork / work));
    if (parts <= 1 || (batch.count < ThreadCount() && ChooseBlocking(m, n, k, true).parts > 1)) {
        for (std::int64_t p = 0; p < batch.count; ++p) one(p);
        return;
    }
    const bool packed = m * n * k >= 4096;
    const Blocking serial = ChooseBlocking(m, n, k, false);
    const std::size_t each = packed ? PackingDoubles(serial) : 0;
    double *room = packed ? PackingRoom(each * static_cast<std::size_t>(parts)) : nullptr;
    if (packed && !room) {
        for (std::int64_t p = 0; p < batch.count; ++p) one(p);
        return;
    }
    RunNumberedParts(batch.count, parts, [&](int part, std::int64_t begin, std::int64_t end) noexcept {
        for (std::int64_t p = begin; p < end; ++p) {
            const MA ap = a.Shifted(offset(batch.aOffset, p));
            const MB bp = b.Shifted(offset(batch.bOffset, p));
            double *cp = c + offset(batch.cOffset, p);
            if (packed) PackedProduct(m, n, k, ap, bp, cp, ldc, serial, room + part * each, batch.overwrite);
            else PlainProduct(m, n, k, ap, bp, cp, ldc, batch.overwrite);
        }
    });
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
                    std::int64_t ldc, const GemmBatch &batch) noexcept {
    const StridedMatrix ma{a, aRowStride, aColStride}, mb{b, bRowStride, bColStride};
    if (m == 0 || n == 0 || k == 0 || batch.count <= 0) return;
    BatchedProduct(m, n, k, ma, mb, c, ldc, batch);
}

bool GemmAxesPlan::Prepare(const MatrixAxis &aRows, const MatrixAxis &aCols, const MatrixAxis &bRows,
                           const MatrixAxis &bCols) noexcept {
    // Sides of one index each (a plain matrix product) are read through their strides alone.
    const MatrixAxis *axes[] = {&aRows, &aCols, &bRows, &bCols};
    plain_ = std::all_of(std::begin(axes), std::end(axes), [](const MatrixAxis *x) { return x->count <= 1; });
    auto extent = [](const MatrixAxis &x) -> std::int64_t { return x.count ? x.extent[0] : 1; };
    auto step = [](const MatrixAxis &x) -> std::int64_t { return x.count ? x.step[0] : 0; };
    if (plain_) {
        m_ = extent(aRows), k_ = extent(aCols), n_ = extent(bCols);
        steps_[0] = step(aRows), steps_[1] = step(aCols), steps_[2] = step(bRows), steps_[3] = step(bCols);
        return true;
    }
    std::int64_t kb;
    aRowOffsets_ = AxisOffsets(aRows, &m_);
    aColOffsets_ = AxisOffsets(aCols, &k_);
    bRowOffsets_ = AxisOffsets(bRows, &kb);
    bColOffsets_ = AxisOffsets(bCols, &n_);
    return aRowOffsets_ && aColOffsets_ && bRowOffsets_ && bColOffsets_;
}

void GemmAxesPlan::Run(const double *a, const double *b, double *c, const GemmBatch &batch) const noexcept {
    if (plain_) {
        GemmAccumulate(m_, n_, k_, a, steps_[0], steps_[1], b, steps_[2], steps_[3], c, n_, batch);
        return;
    }
    if (m_ == 0 || n_ == 0 || k_ == 0 || batch.count <= 0) return;
    const IndexedMatrix ma{a, aRowOffsets_.get(), aColOffsets_.get()};
    const IndexedMatrix mb{b, bRowOffsets_.get(), bColOffsets_.get()};
    BatchedProduct(m_, n_, k_, ma, mb, c, n_, batch);
}

bool GemmAccumulateAxes(const double *a, const MatrixAxis &aRows, const MatrixAxis &aCols, const double *b,
                        const MatrixAxis &bRows, const MatrixAxis &bCols, double *c, const GemmBatch &batch) noexcept {
    GemmAxesPlan plan;
    if (!plan.Prepare(aRows, aCols, bRows, bCols)) return false;
    plan.Run(a, b, c, batch);
    return true;
}

}  // namespace nalvex
