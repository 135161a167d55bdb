// The matrix-product kernel behind tensor products: C += A·B for doubles, blocked and packed,
// with a register-tiled inner kernel (AVX2 where the processor has it, chosen at run time).
// Every element of C receives its products in increasing order of the summation index, one
// multiply and one add each (never fused), continuing from the value C holds: tiles split the
// rows and columns of C and blocks of the summation run in order, so the result is bit for bit
// that of the plain loop.

#include "nalvexInt.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NALVEX_HAVE_X86 1
#endif

namespace nalvex {
namespace {

constexpr std::int64_t MR = 6;      // rows of a register tile
constexpr std::int64_t NR = 8;      // columns of a register tile
constexpr std::int64_t KC = 256;    // summation block
constexpr std::int64_t MC = 96;     // rows of a packed block of A
constexpr std::int64_t NC = 1024;   // columns of a packed panel of B

struct Matrix {
    const double *data;
    std::int64_t rowStride, colStride;
    double At(std::int64_t r, std::int64_t c) const noexcept { return data[r * rowStride + c * colStride]; }
};

// The plain loop: the definition of the result, and the path when packing memory is short.
void PlainProduct(std::int64_t m, std::int64_t n, std::int64_t k, Matrix a, Matrix b, double *c,
                  std::int64_t ldc) noexcept {
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t t = 0; t < k; ++t) {
            const double x = a.At(i, t);
            double *row = c + i * ldc;
            for (std::int64_t j = 0; j < n; ++j) row[j] += x * b.At(t, j);
        }
}

// A block of rows i0.. (mc of them) and summation positions t0.. (kc), in panels of MR rows:
// panel p holds, for each t, the MR values of its rows (zeros past the last row).
void PackA(Matrix a, std::int64_t i0, std::int64_t mc, std::int64_t t0, std::int64_t kc, double *out) noexcept {
    for (std::int64_t p = 0; p < mc; p += MR) {
        const std::int64_t rows = std::min(MR, mc - p);
        for (std::int64_t t = 0; t < kc; ++t) {
            for (std::int64_t r = 0; r < rows; ++r) out[r] = a.At(i0 + p + r, t0 + t);
            for (std::int64_t r = rows; r < MR; ++r) out[r] = 0.0;
            out += MR;
        }
    }
}

// A panel of summation positions t0.. (kc) and columns j0.. (nc), in strips of NR columns.
void PackB(Matrix b, std::int64_t t0, std::int64_t kc, std::int64_t j0, std::int64_t nc, double *out) noexcept {
    for (std::int64_t q = 0; q < nc; q += NR) {
        const std::int64_t cols = std::min(NR, nc - q);
        for (std::int64_t t = 0; t < kc; ++t) {
            if (cols == NR && b.colStride == 1) {
                std::memcpy(out, &b.data[(t0 + t) * b.rowStride + (j0 + q)], sizeof(double) * NR);
            } else {
                for (std::int64_t j = 0; j < cols; ++j) out[j] = b.At(t0 + t, j0 + q + j);
                for (std::int64_t j = cols; j < NR; ++j) out[j] = 0.0;
            }
            out += NR;
        }
    }
}

// tile (MR x NR, row stride NR) += packed A panel · packed B strip over kc positions.
void TilePortable(std::int64_t kc, const double *a, const double *b, double *tile) noexcept {
    double acc[MR][NR];
    for (std::int64_t r = 0; r < MR; ++r)
        for (std::int64_t j = 0; j < NR; ++j) acc[r][j] = tile[r * NR + j];
    for (std::int64_t t = 0; t < kc; ++t, a += MR, b += NR)
        for (std::int64_t r = 0; r < MR; ++r)
            for (std::int64_t j = 0; j < NR; ++j) acc[r][j] += a[r] * b[j];
    for (std::int64_t r = 0; r < MR; ++r)
        for (std::int64_t j = 0; j < NR; ++j) tile[r * NR + j] = acc[r][j];
}

#ifdef NALVEX_HAVE_X86
// The same tile with AVX2: twelve accumulators, a separate multiply and add for every product.
__attribute__((target("avx2"))) void TileAvx2(std::int64_t kc, const double *a, const double *b,
                                              double *tile) noexcept {
    __m256d c0l = _mm256_loadu_pd(tile + 0), c0h = _mm256_loadu_pd(tile + 4);
    __m256d c1l = _mm256_loadu_pd(tile + 8), c1h = _mm256_loadu_pd(tile + 12);
    __m256d c2l = _mm256_loadu_pd(tile + 16), c2h = _mm256_loadu_pd(tile + 20);
    __m256d c3l = _mm256_loadu_pd(tile + 24), c3h = _mm256_loadu_pd(tile + 28);
    __m256d c4l = _mm256_loadu_pd(tile + 32), c4h = _mm256_loadu_pd(tile + 36);
    __m256d c5l = _mm256_loadu_pd(tile + 40), c5h = _mm256_loadu_pd(tile + 44);
    for (std::int64_t t = 0; t < kc; ++t, a += MR, b += NR) {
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
    _mm256_storeu_pd(tile + 0, c0l);  _mm256_storeu_pd(tile + 4, c0h);
    _mm256_storeu_pd(tile + 8, c1l);  _mm256_storeu_pd(tile + 12, c1h);
    _mm256_storeu_pd(tile + 16, c2l); _mm256_storeu_pd(tile + 20, c2h);
    _mm256_storeu_pd(tile + 24, c3l); _mm256_storeu_pd(tile + 28, c3h);
    _mm256_storeu_pd(tile + 32, c4l); _mm256_storeu_pd(tile + 36, c4h);
    _mm256_storeu_pd(tile + 40, c5l); _mm256_storeu_pd(tile + 44, c5h);
}
#endif

using TileKernel = void (*)(std::int64_t, const double *, const double *, double *) noexcept;

TileKernel ChooseTileKernel() noexcept {
#ifdef NALVEX_HAVE_X86
    if (__builtin_cpu_supports("avx2")) return TileAvx2;
#endif
    return TilePortable;
}

}  // namespace

void GemmAccumulate(std::int64_t m, std::int64_t n, std::int64_t k, const double *a,
                    std::int64_t aRowStride, std::int64_t aColStride, const double *b,
                    std::int64_t bRowStride, std::int64_t bColStride, double *c,
                    std::int64_t ldc) noexcept {
    const Matrix ma{a, aRowStride, aColStride}, mb{b, bRowStride, bColStride};
    if (m == 0 || n == 0 || k == 0) return;
    // Small products gain nothing from packing.
    if (m * n * k < 4096) return PlainProduct(m, n, k, ma, mb, c, ldc);
    const std::int64_t kcMax = std::min(KC, k);
    const std::int64_t mcMax = std::min(MC, (m + MR - 1) / MR * MR);
    const std::int64_t ncMax = std::min(NC, (n + NR - 1) / NR * NR);
    BlockPtr<double> packedA(static_cast<double *>(AllocBlock(sizeof(double) * mcMax * kcMax)));
    BlockPtr<double> packedB(static_cast<double *>(AllocBlock(sizeof(double) * kcMax * ncMax)));
    if (!packedA || !packedB) return PlainProduct(m, n, k, ma, mb, c, ldc);
    static const TileKernel tileKernel = ChooseTileKernel();
    alignas(32) double tile[MR * NR];

    for (std::int64_t j0 = 0; j0 < n; j0 += NC) {
        const std::int64_t nc = std::min(NC, n - j0);
        // The summation blocks run in increasing order: each element continues its own sum.
        for (std::int64_t t0 = 0; t0 < k; t0 += KC) {
            const std::int64_t kc = std::min(KC, k - t0);
            PackB(mb, t0, kc, j0, nc, packedB.get());
            for (std::int64_t i0 = 0; i0 < m; i0 += MC) {
                const std::int64_t mc = std::min(MC, m - i0);
                PackA(ma, i0, mc, t0, kc, packedA.get());
                for (std::int64_t q = 0; q < nc; q += NR) {
                    const std::int64_t cols = std::min(NR, nc - q);
                    const double *bStrip = packedB.get() + q * kc;
                    for (std::int64_t p = 0; p < mc; p += MR) {
                        const std::int64_t rows = std::min(MR, mc - p);
                        double *cTile = c + (i0 + p) * ldc + (j0 + q);
                        for (std::int64_t r = 0; r < MR; ++r)
                            for (std::int64_t j = 0; j < NR; ++j)
                                tile[r * NR + j] = r < rows && j < cols ? cTile[r * ldc + j] : 0.0;
                        tileKernel(kc, packedA.get() + p * kc, bStrip, tile);
                        for (std::int64_t r = 0; r < rows; ++r)
                            std::memcpy(cTile + r * ldc, tile + r * NR, sizeof(double) * cols);
                    }
                }
            }
        }
    }
}

}  // namespace nalvex
