// The linear algebra of nalvex::linalg on the system's LAPACK (and the BLAS behind it): each matrix
// of a stack copied once into LAPACK's column-major layout, or taken as it lies where the transposed
// matrix serves as well, then factored or decomposed in double or float. These results depend on
// the LAPACK and BLAS the system provides and on their threads, unlike every other operation.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

using namespace nalvex;

// The Fortran routines, called with their hidden string lengths (one size_t per character
// argument, after the others), as gfortran passes them. They are declared for their types only:
// the library is opened when nalvex::linalg is first used (below), so that loading the package
// neither loads the BLAS nor starts its threads.
extern "C" {
void dgetrf_(const int *m, const int *n, double *a, const int *lda, int *ipiv, int *info);
void sgetrf_(const int *m, const int *n, float *a, const int *lda, int *ipiv, int *info);
void dgetrs_(const char *trans, const int *n, const int *nrhs, const double *a, const int *lda, const int *ipiv,
             double *b, const int *ldb, int *info, std::size_t);
void sgetrs_(const char *trans, const int *n, const int *nrhs, const float *a, const int *lda, const int *ipiv,
             float *b, const int *ldb, int *info, std::size_t);
void dgesv_(const int *n, const int *nrhs, double *a, const int *lda, int *ipiv, double *b, const int *ldb,
            int *info);
void sgesv_(const int *n, const int *nrhs, float *a, const int *lda, int *ipiv, float *b, const int *ldb,
            int *info);
void dgetri_(const int *n, double *a, const int *lda, const int *ipiv, double *work, const int *lwork, int *info);
void sgetri_(const int *n, float *a, const int *lda, const int *ipiv, float *work, const int *lwork, int *info);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, std::size_t);
void spotrf_(const char *uplo, const int *n, float *a, const int *lda, int *info, std::size_t);
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work, const int *lwork,
             int *info);
void sgeqrf_(const int *m, const int *n, float *a, const int *lda, float *tau, float *work, const int *lwork,
             int *info);
void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau, double *work,
             const int *lwork, int *info);
void sorgqr_(const int *m, const int *n, const int *k, float *a, const int *lda, const float *tau, float *work,
             const int *lwork, int *info);
void dgesdd_(const char *jobz, const int *m, const int *n, double *a, const int *lda, double *s, double *u,
             const int *ldu, double *vt, const int *ldvt, double *work, const int *lwork, int *iwork, int *info,
             std::size_t);
void sgesdd_(const char *jobz, const int *m, const int *n, float *a, const int *lda, float *s, float *u,
             const int *ldu, float *vt, const int *ldvt, float *work, const int *lwork, int *iwork, int *info,
             std::size_t);
void dsyevd_(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *w, double *work,
             const int *lwork, int *iwork, const int *liwork, int *info, std::size_t, std::size_t);
void ssyevd_(const char *jobz, const char *uplo, const int *n, float *a, const int *lda, float *w, float *work,
             const int *lwork, int *iwork, const int *liwork, int *info, std::size_t, std::size_t);
void dgeev_(const char *jobvl, const char *jobvr, const int *n, double *a, const int *lda, double *wr, double *wi,
            double *vl, const int *ldvl, double *vr, const int *ldvr, double *work, const int *lwork, int *info,
            std::size_t, std::size_t);
void sgeev_(const char *jobvl, const char *jobvr, const int *n, float *a, const int *lda, float *wr, float *wi,
            float *vl, const int *ldvl, float *vr, const int *ldvr, float *work, const int *lwork, int *info,
            std::size_t, std::size_t);
void dgelsd_(const int *m, const int *n, const int *nrhs, double *a, const int *lda, double *b, const int *ldb,
             double *s, const double *rcond, int *rank, double *work, const int *lwork, int *iwork, int *info);
void sgelsd_(const int *m, const int *n, const int *nrhs, float *a, const int *lda, float *b, const int *ldb,
             float *s, const float *rcond, int *rank, float *work, const int *lwork, int *iwork, int *info);
double dlange_(const char *norm, const int *m, const int *n, const double *a, const int *lda, double *work,
               std::size_t);
float slange_(const char *norm, const int *m, const int *n, const float *a, const int *lda, float *work,
              std::size_t);
void dgemm_(const char *transa, const char *transb, const int *m, const int *n, const int *k, const double *alpha,
            const double *a, const int *lda, const double *b, const int *ldb, const double *beta, double *c,
            const int *ldc, std::size_t, std::size_t);
void sgemm_(const char *transa, const char *transb, const int *m, const int *n, const int *k, const float *alpha,
            const float *a, const int *lda, const float *b, const int *ldb, const float *beta, float *c,
            const int *ldc, std::size_t, std::size_t);
}

namespace {

// Every routine used, by name, for the table of their addresses.
#define NALVEX_LAPACK_ROUTINES(X) \
    X(dgetrf_) X(sgetrf_) \
    X(dgetrs_) X(sgetrs_) \
    X(dgesv_) X(sgesv_) \
    X(dgetri_) X(sgetri_) \
    X(dpotrf_) X(spotrf_) \
    X(dgeqrf_) X(sgeqrf_) \
    X(dorgqr_) X(sorgqr_) \
    X(dgesdd_) X(sgesdd_) \
    X(dsyevd_) X(ssyevd_) \
    X(dgeev_) X(sgeev_) \
    X(dgelsd_) X(sgelsd_) \
    X(dlange_) X(slange_) \
    X(dgemm_) X(sgemm_)

enum RoutineId {
#define NALVEX_ROUTINE_ID(name) kRoutine_##name,
    NALVEX_LAPACK_ROUTINES(NALVEX_ROUTINE_ID)
#undef NALVEX_ROUTINE_ID
    kRoutineCount
};
const char *const kRoutineNames[] = {
#define NALVEX_ROUTINE_NAME(name) #name,
    NALVEX_LAPACK_ROUTINES(NALVEX_ROUTINE_NAME)
#undef NALVEX_ROUTINE_NAME
};

// The system's LAPACK (Debian's alternatives serve liblapack.so.3 from reference LAPACK or from
// OpenBLAS), opened once per process and kept open; error holds the reason when it cannot be had.
struct LapackLibrary {
    void *routine[kRoutineCount] = {};
    char error[512] = "";
};

LapackLibrary OpenLapack() noexcept {
    LapackLibrary library;
    void *handle = nullptr;
    for (const char *file : {"liblapack.so.3", "liblapack.so"})
        if ((handle = dlopen(file, RTLD_NOW | RTLD_LOCAL))) break;
    if (!handle) {
        const char *why = dlerror();
        std::snprintf(library.error, sizeof library.error, "%s", why ? why : "liblapack.so.3 not found");
        return library;
    }
    for (int i = 0; i < kRoutineCount; ++i) {
        library.routine[i] = dlsym(handle, kRoutineNames[i]);
        if (!library.routine[i]) {
            std::snprintf(library.error, sizeof library.error, "liblapack.so.3 has no %s", kRoutineNames[i]);
            return library;
        }
    }
    return library;
}

// Initialised once, by whichever thread comes first (a static local's guarantee).
const LapackLibrary &Library() noexcept {
    static const LapackLibrary library = OpenLapack();
    return library;
}

// The routine of the library, with the type of its declaration.
#define NALVEX_LAPACK(name) (*reinterpret_cast<decltype(&name)>(Library().routine[kRoutine_##name]))

// The routines of one precision under one set of names.
template <class T> struct Lapack;

template <> struct Lapack<double> {
    static constexpr const char *kPrefix = "d";
    static void getrf(const int *m, const int *n, double *a, const int *lda, int *ipiv, int *info) noexcept {
        NALVEX_LAPACK(dgetrf_)(m, n, a, lda, ipiv, info);
    }
    static void getrs(const char *tr, const int *n, const int *k, const double *a, const int *lda, const int *ipiv,
                      double *b, const int *ldb, int *info) noexcept {
        NALVEX_LAPACK(dgetrs_)(tr, n, k, a, lda, ipiv, b, ldb, info, 1);
    }
    static void gesv(const int *n, const int *k, double *a, const int *lda, int *ipiv, double *b, const int *ldb,
                     int *info) noexcept {
        NALVEX_LAPACK(dgesv_)(n, k, a, lda, ipiv, b, ldb, info);
    }
    static void getri(const int *n, double *a, const int *lda, const int *ipiv, double *w, const int *lw,
                      int *info) noexcept {
        NALVEX_LAPACK(dgetri_)(n, a, lda, ipiv, w, lw, info);
    }
    static void potrf(const char *uplo, const int *n, double *a, const int *lda, int *info) noexcept {
        NALVEX_LAPACK(dpotrf_)(uplo, n, a, lda, info, 1);
    }
    static void geqrf(const int *m, const int *n, double *a, const int *lda, double *tau, double *w, const int *lw,
                      int *info) noexcept {
        NALVEX_LAPACK(dgeqrf_)(m, n, a, lda, tau, w, lw, info);
    }
    static void orgqr(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau,
                      double *w, const int *lw, int *info) noexcept {
        NALVEX_LAPACK(dorgqr_)(m, n, k, a, lda, tau, w, lw, info);
    }
    static void gesdd(const char *jobz, const int *m, const int *n, double *a, const int *lda, double *s, double *u,
                      const int *ldu, double *vt, const int *ldvt, double *w, const int *lw, int *iw,
                      int *info) noexcept {
        NALVEX_LAPACK(dgesdd_)(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, w, lw, iw, info, 1);
    }
    static void syevd(const char *jobz, const char *uplo, const int *n, double *a, const int *lda, double *wv,
                      double *w, const int *lw, int *iw, const int *liw, int *info) noexcept {
        NALVEX_LAPACK(dsyevd_)(jobz, uplo, n, a, lda, wv, w, lw, iw, liw, info, 1, 1);
    }
    static void geev(const char *jobvr, const int *n, double *a, const int *lda, double *wr, double *wi,
                     double *vr, const int *ldvr, double *w, const int *lw, int *info) noexcept {
        const int one = 1;
        double vl;
        NALVEX_LAPACK(dgeev_)("N", jobvr, n, a, lda, wr, wi, &vl, &one, vr, ldvr, w, lw, info, 1, 1);
    }
    static void gelsd(const int *m, const int *n, const int *k, double *a, const int *lda, double *b,
                      const int *ldb, double *s, const double *rcond, int *rank, double *w, const int *lw,
                      int *iw, int *info) noexcept {
        NALVEX_LAPACK(dgelsd_)(m, n, k, a, lda, b, ldb, s, rcond, rank, w, lw, iw, info);
    }
    static double lange(const char *norm, const int *m, const int *n, const double *a, const int *lda,
                        double *w) noexcept {
        return NALVEX_LAPACK(dlange_)(norm, m, n, a, lda, w, 1);
    }
    static void gemm(const char *ta, const char *tb, const int *m, const int *n, const int *k, const double *a,
                     const int *lda, const double *b, const int *ldb, double *c, const int *ldc) noexcept {
        const double one = 1, zero = 0;
        NALVEX_LAPACK(dgemm_)(ta, tb, m, n, k, &one, a, lda, b, ldb, &zero, c, ldc, 1, 1);
    }
};

template <> struct Lapack<float> {
    static constexpr const char *kPrefix = "s";
    static void getrf(const int *m, const int *n, float *a, const int *lda, int *ipiv, int *info) noexcept {
        NALVEX_LAPACK(sgetrf_)(m, n, a, lda, ipiv, info);
    }
    static void getrs(const char *tr, const int *n, const int *k, const float *a, const int *lda, const int *ipiv,
                      float *b, const int *ldb, int *info) noexcept {
        NALVEX_LAPACK(sgetrs_)(tr, n, k, a, lda, ipiv, b, ldb, info, 1);
    }
    static void gesv(const int *n, const int *k, float *a, const int *lda, int *ipiv, float *b, const int *ldb,
                     int *info) noexcept {
        NALVEX_LAPACK(sgesv_)(n, k, a, lda, ipiv, b, ldb, info);
    }
    static void getri(const int *n, float *a, const int *lda, const int *ipiv, float *w, const int *lw,
                      int *info) noexcept {
        NALVEX_LAPACK(sgetri_)(n, a, lda, ipiv, w, lw, info);
    }
    static void potrf(const char *uplo, const int *n, float *a, const int *lda, int *info) noexcept {
        NALVEX_LAPACK(spotrf_)(uplo, n, a, lda, info, 1);
    }
    static void geqrf(const int *m, const int *n, float *a, const int *lda, float *tau, float *w, const int *lw,
                      int *info) noexcept {
        NALVEX_LAPACK(sgeqrf_)(m, n, a, lda, tau, w, lw, info);
    }
    static void orgqr(const int *m, const int *n, const int *k, float *a, const int *lda, const float *tau,
                      float *w, const int *lw, int *info) noexcept {
        NALVEX_LAPACK(sorgqr_)(m, n, k, a, lda, tau, w, lw, info);
    }
    static void gesdd(const char *jobz, const int *m, const int *n, float *a, const int *lda, float *s, float *u,
                      const int *ldu, float *vt, const int *ldvt, float *w, const int *lw, int *iw,
                      int *info) noexcept {
        NALVEX_LAPACK(sgesdd_)(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, w, lw, iw, info, 1);
    }
    static void syevd(const char *jobz, const char *uplo, const int *n, float *a, const int *lda, float *wv,
                      float *w, const int *lw, int *iw, const int *liw, int *info) noexcept {
        NALVEX_LAPACK(ssyevd_)(jobz, uplo, n, a, lda, wv, w, lw, iw, liw, info, 1, 1);
    }
    static void geev(const char *jobvr, const int *n, float *a, const int *lda, float *wr, float *wi, float *vr,
                     const int *ldvr, float *w, const int *lw, int *info) noexcept {
        const int one = 1;
        float vl;
        NALVEX_LAPACK(sgeev_)("N", jobvr, n, a, lda, wr, wi, &vl, &one, vr, ldvr, w, lw, info, 1, 1);
    }
    static void gelsd(const int *m, const int *n, const int *k, float *a, const int *lda, float *b, const int *ldb,
                      float *s, const float *rcond, int *rank, float *w, const int *lw, int *iw,
                      int *info) noexcept {
        NALVEX_LAPACK(sgelsd_)(m, n, k, a, lda, b, ldb, s, rcond, rank, w, lw, iw, info);
    }
    static float lange(const char *norm, const int *m, const int *n, const float *a, const int *lda,
                       float *w) noexcept {
        return NALVEX_LAPACK(slange_)(norm, m, n, a, lda, w, 1);
    }
    static void gemm(const char *ta, const char *tb, const int *m, const int *n, const int *k, const float *a,
                     const int *lda, const float *b, const int *ldb, float *c, const int *ldc) noexcept {
        const float one = 1, zero = 0;
        NALVEX_LAPACK(sgemm_)(ta, tb, m, n, k, &one, a, lda, b, ldb, &zero, c, ldc, 1, 1);
    }
};

constexpr std::int64_t kMaxLapackInt = 2147483647;

// Copies count elements of a floating type; false when one is NaN or infinite (all exponent bits
// set). Tested on the bits, so that the loop runs at the speed of a plain copy.
template <class T> bool CopyFinite(const T *src, T *dst, std::int64_t count) noexcept {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr Bits kExponent = sizeof(T) == 8 ? Bits(0x7ff0000000000000ull) : Bits(0x7f800000u);
    Bits notFinite = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        Bits bits;
        std::memcpy(&bits, src + i, sizeof bits);
        std::memcpy(dst + i, &bits, sizeof bits);
        notFinite |= (bits & kExponent) == kExponent;
    }
    return notFinite == 0;
}

// The state of one call: the job, its messages, and the working blocks taken for it.
template <class T> class Runner {
public:
    Runner(Tcl_Interp *interp, const LinalgJob &job) noexcept : interp_(interp), job_(job) {}
    int Run() noexcept;

private:
    using L = Lapack<T>;
    static constexpr T kEps = std::numeric_limits<T>::epsilon();

    Tcl_Interp *interp_;
    const LinalgJob &job_;
    BlockPtr<T> work_, a_, b_, extra_;
    BlockPtr<int> ints_, iwork_;
    int lwork_ = 0, liwork_ = 0;

    T *Out(int k) const noexcept { return static_cast<T *>(job_.out[k]); }
    int *OutInt(int k) const noexcept { return static_cast<int *>(job_.out[k]); }
    static int Ld(int n) noexcept { return n > 1 ? n : 1; }

    int NoMemory() noexcept { return Fail(interp_, "out of storage", {"MEMORY"}); }
    int TooLarge(std::int64_t count) noexcept;
    int Refused(const char *routine, int info) noexcept;
    int Failed(std::int64_t matrix, const char *what, const char *detail) noexcept;
    int NotFinite(int operand, std::int64_t matrix) noexcept;

    template <class U> bool Take(BlockPtr<U> &block, std::int64_t count) noexcept {
        if (count < 1) count = 1;
        block.reset(static_cast<U *>(AllocBlock(sizeof(U) * count)));
        return block != nullptr;
    }
    // Takes the working blocks of the sizes a workspace query gave (in work[0] and iwork[0]).
    int TakeWork(T query, int iquery = 0) noexcept;
    bool Load(int operand, std::int64_t first, int rows, int cols, bool columnMajor, int ld, T *dst,
              std::int64_t matrices = 1) noexcept;
    // The position of the first matrix of the stack with NaN or Inf in the operand.
    std::int64_t FirstNotFinite(int operand, int rows, int cols) noexcept;

    int Solve() noexcept;
    int Inverse() noexcept;
    int Det(bool logarithm) noexcept;
    int Cholesky() noexcept;
    int Lu() noexcept;
    int Qr() noexcept;
    int Svd() noexcept;
    int Eigh() noexcept;
    int Eig() noexcept;
    int Norm() noexcept;
    int Cond() noexcept;
    int Rank() noexcept;
    int Pinv() noexcept;
    int Lstsq() noexcept;

    // The singular values of the matrix in a_ (destroyed), into s.
    int SingularValues(std::int64_t matrix, int m, int n, T *s) noexcept;
};

template <class T> int Runner<T>::TooLarge(std::int64_t count) noexcept {
    Message msg(interp_);
    msg << "linalg " << job_.name << " needs a block of " << static_cast<long long>(count)
        << " elements, more than LAPACK's 32-bit indices reach";
    return msg.Fail({"LIMIT", "ELEMENTS"});
}

template <class T> int Runner<T>::Refused(const char *routine, int info) noexcept {
    Message msg(interp_);
    msg << "LAPACK's " << L::kPrefix << routine << " refused its argument " << -info;
    return msg.Fail({"LINALG", "LAPACK"});
}

// The position of a matrix in a stack is part of the message only where there is a stack.
template <class T> int Runner<T>::Failed(std::int64_t matrix, const char *what, const char *detail) noexcept {
    Message msg(interp_);
    if (job_.stacked) msg << "matrix " << static_cast<long long>(matrix) << " of the stack";
    else msg << "the matrix";
    msg << " " << what;
    return msg.Fail({"LINALG", detail});
}

template <class T> int Runner<T>::NotFinite(int operand, std::int64_t matrix) noexcept {
    Message msg(interp_);
    msg << "linalg " << job_.name << ": \"" << job_.nameObj[operand] << "\" holds NaN or Inf";
    if (job_.stacked) msg << " in matrix " << static_cast<long long>(matrix) << " of the stack";
    return msg.Fail({"ARGUMENT", "VALUE"});
}

template <class T> int Runner<T>::TakeWork(T query, int iquery) noexcept {
    // A float query can round the size down: a little more is always taken.
    const double size = std::ceil(static_cast<double>(query) * (1 + 4 * static_cast<double>(kEps))) + 1;
    if (size > static_cast<double>(kMaxLapackInt)) return TooLarge(static_cast<std::int64_t>(size));
    lwork_ = static_cast<int>(size);
    if (!Take(work_, lwork_)) return NoMemory();
    if (iquery > 0) {
        liwork_ = iquery;
        if (!Take(iwork_, liwork_)) return NoMemory();
    }
    return TCL_OK;
}

// Copies `matrices` matrices of the operand from `first` on (rows x cols, row-major in the
// tensor, of any element type) into dst in T, one after the other: as they lie (so that LAPACK
// sees each transposed) or column-major with leading extent ld. False when an element is NaN or
// infinite.
template <class T>
bool Runner<T>::Load(int operand, std::int64_t first, int rows, int cols, bool columnMajor, int ld, T *dst,
                     std::int64_t matrices) noexcept {
    const TensorRec *t = job_.operand[operand];
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    bool finite = true;
    VisitElemType(t->type, [&](auto tag) {
        using S = typename decltype(tag)::type;
        const S *src = reinterpret_cast<const S *>(t->data) + first * count;
        if constexpr (std::is_same_v<S, T>) {
            if (!columnMajor) {
                finite = CopyFinite(src, dst, count * matrices);
                return;
            }
        }
        if (!columnMajor) {
            for (std::int64_t i = 0; i < count * matrices; ++i) {
                const T v = static_cast<T>(ElemTraits<S>::Load(src[i]));
                dst[i] = v;
                finite &= std::isfinite(v);
            }
            return;
        }
        for (std::int64_t mat = 0; mat < matrices; ++mat, src += count, dst += static_cast<std::int64_t>(ld) * cols) {
            for (int i = 0; i < rows; ++i) {
                const S *row = src + static_cast<std::int64_t>(i) * cols;
                for (int j = 0; j < cols; ++j) {
                    const T v = static_cast<T>(ElemTraits<S>::Load(row[j]));
                    dst[i + static_cast<std::int64_t>(j) * ld] = v;
                    finite &= std::isfinite(v);
                }
            }
        }
    });
    return finite;
}

template <class T> std::int64_t Runner<T>::FirstNotFinite(int operand, int rows, int cols) noexcept {
    BlockPtr<T> one;
    if (!Take(one, static_cast<std::int64_t>(rows) * cols)) return 0;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat)
        if (!Load(operand, mat, rows, cols, false, cols, one.get())) return mat;
    return 0;
}

template <class T> int Runner<T>::Run() noexcept {
    switch (job_.op) {
    case LinalgOp::kSolve: return Solve();
    case LinalgOp::kInverse: return Inverse();
    case LinalgOp::kDet: return Det(false);
    case LinalgOp::kSlogdet: return Det(true);
    case LinalgOp::kCholesky: return Cholesky();
    case LinalgOp::kLu: return Lu();
    case LinalgOp::kQr: return Qr();
    case LinalgOp::kSvd: return Svd();
    case LinalgOp::kEigh: return Eigh();
    case LinalgOp::kEig: return Eig();
    case LinalgOp::kNorm: return Norm();
    case LinalgOp::kCond: return Cond();
    case LinalgOp::kRank: return Rank();
    case LinalgOp::kPinv: return Pinv();
    case LinalgOp::kLstsq: return Lstsq();
    }
    return TCL_ERROR;
}

// A x = b. The matrix is factored as it lies, which is Aᵀ to LAPACK, and the transposed system
// solved; a single right-hand side needs no reordering either. Small matrices are reordered instead,
// the whole stack at once, so that each system is one LAPACK call in a tight loop.
template <class T> int Runner<T>::Solve() noexcept {
    const int n = job_.n, k = job_.k, ld = Ld(n);
    const std::int64_t nn = static_cast<std::int64_t>(n) * n, nk = static_cast<std::int64_t>(n) * k;
    if (!Take(ints_, n)) return NoMemory();
    if (n <= 16) {
        const std::int64_t all = job_.batch;
        if (!Take(a_, nn * all) || (k > 1 && !Take(b_, nk * all))) return NoMemory();
        T *b = k > 1 ? b_.get() : Out(0);
        if (!Load(0, 0, n, n, true, n, a_.get(), all)) return NotFinite(0, FirstNotFinite(0, n, n));
        if (!Load(1, 0, n, k, k > 1, n, b, all)) return NotFinite(1, FirstNotFinite(1, n, k));
        int info = 0;
        T *a = a_.get();
        int *ipiv = ints_.get();
        std::int64_t mat = 0;
        for (; mat < all; ++mat, a += nn, b += nk) {
            L::gesv(&n, &k, a, &ld, ipiv, b, &ld, &info);
            if (info != 0) break;
        }
        if (info < 0) return Refused("gesv", info);
        if (info > 0) return Failed(mat, "is singular", "SINGULAR");
        if (k > 1) {
            T *x = Out(0);
            b = b_.get();
            for (std::int64_t mat = 0; mat < all; ++mat, x += nk, b += nk)
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < k; ++j) x[static_cast<std::int64_t>(i) * k + j] = b[i + static_cast<std::int64_t>(j) * n];
        }
        return TCL_OK;
    }
    if (!Take(a_, nn) || (k > 1 && !Take(b_, nk))) return NoMemory();
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, n, n, false, n, a_.get())) return NotFinite(0, mat);
        T *x = Out(0) + mat * nk;
        T *b = k > 1 ? b_.get() : x;
        if (!Load(1, mat, n, k, k > 1, n, b)) return NotFinite(1, mat);
        int info = 0;
        L::getrf(&n, &n, a_.get(), &ld, ints_.get(), &info);
        if (info == 0) L::getrs("T", &n, &k, a_.get(), &ld, ints_.get(), b, &ld, &info);
        if (info < 0) return Refused("getrf", info);
        if (info > 0) return Failed(mat, "is singular", "SINGULAR");
        if (k > 1)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < k; ++j) x[static_cast<std::int64_t>(i) * k + j] = b[i + static_cast<std::int64_t>(j) * n];
    }
    return TCL_OK;
}

// inv(Aᵀ) = inv(A)ᵀ: the matrix inverted as it lies, in the result's own block.
template <class T> int Runner<T>::Inverse() noexcept {
    const int n = job_.n, ld = Ld(n), query = -1;
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    if (!Take(ints_, n)) return NoMemory();
    int info = 0;
    T size = 0;
    L::getri(&n, Out(0), &ld, ints_.get(), &size, &query, &info);
    if (info < 0) return Refused("getri", info);
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        T *a = Out(0) + mat * nn;
        if (!Load(0, mat, n, n, false, n, a)) return NotFinite(0, mat);
        if (n == 0) continue;
        L::getrf(&n, &n, a, &ld, ints_.get(), &info);
        if (info == 0) L::getri(&n, a, &ld, ints_.get(), work_.get(), &lwork_, &info);
        if (info < 0) return Refused("getri", info);
        if (info > 0) return Failed(mat, "is singular", "SINGULAR");
    }
    return TCL_OK;
}

// det(Aᵀ) = det(A): the LU factors of the matrix as it lies. A singular matrix has the
// determinant 0 (slogdet: sign 0, logarithm -Inf).
template <class T> int Runner<T>::Det(bool logarithm) noexcept {
    const int n = job_.n, ld = Ld(n);
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    if (!Take(a_, nn) || !Take(ints_, n)) return NoMemory();
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, n, n, false, n, a_.get())) return NotFinite(0, mat);
        int info = 0;
        if (n > 0) L::getrf(&n, &n, a_.get(), &ld, ints_.get(), &info);
        if (info < 0) return Refused("getrf", info);
        T sign = 1, value = 1, logAbs = 0;
        for (int i = 0; i < n; ++i) {
            const T d = a_.get()[i + static_cast<std::int64_t>(i) * n];
            const bool swapped = ints_.get()[i] != i + 1;
            if (logarithm) {
                if (d < 0) sign = -sign;
                if (swapped) sign = -sign;
                logAbs += std::log(std::fabs(d));
            } else {
                value *= swapped ? -d : d;
            }
        }
        if (!logarithm) {
            Out(0)[mat] = info > 0 ? T(0) : value;
        } else if (info > 0) {
            Out(0)[mat] = 0;
            Out(1)[mat] = -std::numeric_limits<T>::infinity();
        } else {
            Out(0)[mat] = sign;
            Out(1)[mat] = logAbs;
        }
    }
    return TCL_OK;
}

// The lower triangle of the row-major matrix is LAPACK's upper one of Aᵀ, and its factor Uᵀ... lies
// in memory as the row-major L with A = L·Lᵀ.
template <class T> int Runner<T>::Cholesky() noexcept {
    const int n = job_.n, ld = Ld(n);
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        T *a = Out(0) + mat * nn;
        if (!Load(0, mat, n, n, false, n, a)) return NotFinite(0, mat);
        int info = 0;
        if (n > 0) L::potrf("U", &n, a, &ld, &info);
        if (info < 0) return Refused("potrf", info);
        if (info > 0) return Failed(mat, "is not positive definite", "NOTPOSDEF");
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) a[static_cast<std::int64_t>(i) * n + j] = 0;
    }
    return TCL_OK;
}

// P·A = L·U with partial pivoting: L (m x k, unit diagonal), U (k x n), and the row of A that
// each row of L·U is.
template <class T> int Runner<T>::Lu() noexcept {
    const int m = job_.m, n = job_.n, k = std::min(m, n), ld = Ld(m);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    if (!Take(a_, mn) || !Take(ints_, k)) return NoMemory();
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        const T *a = a_.get();
        if (!Load(0, mat, m, n, true, m, a_.get())) return NotFinite(0, mat);
        int info = 0;
        if (k > 0) L::getrf(&m, &n, a_.get(), &ld, ints_.get(), &info);
        if (info < 0) return Refused("getrf", info);
        T *lower = Out(0) + mat * m * static_cast<std::int64_t>(k);
        T *upper = Out(1) + mat * k * static_cast<std::int64_t>(n);
        int *perm = OutInt(2) + mat * m;
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < k; ++j)
                lower[static_cast<std::int64_t>(i) * k + j] =
                    i > j ? a[i + static_cast<std::int64_t>(j) * m] : T(i == j ? 1 : 0);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < n; ++j)
                upper[static_cast<std::int64_t>(i) * n + j] = j >= i ? a[i + static_cast<std::int64_t>(j) * m] : T(0);
        for (int i = 0; i < m; ++i) perm[i] = i;
        for (int i = 0; i < k; ++i) std::swap(perm[i], perm[ints_.get()[i] - 1]);
    }
    return TCL_OK;
}

// A = Q·R: Householder reflectors (geqrf), then Q made from them (orgqr), with k = min(m, n)
// columns, or m for the complete Q.
template <class T> int Runner<T>::Qr() noexcept {
    const int m = job_.m, n = job_.n, k = std::min(m, n), ld = Ld(m);
    const int qCols = job_.complete ? m : k, rRows = job_.complete ? m : k, cols = std::max(n, qCols);
    const std::int64_t size = static_cast<std::int64_t>(ld) * std::max(cols, 1);
    if (size > kMaxLapackInt) return TooLarge(size);
    if (!Take(a_, size) || !Take(b_, k)) return NoMemory();
    int info = 0, query = -1;
    T sizeR = 0, sizeQ = 0;
    L::geqrf(&m, &n, a_.get(), &ld, b_.get(), &sizeR, &query, &info);
    if (info < 0) return Refused("geqrf", info);
    L::orgqr(&m, &qCols, &k, a_.get(), &ld, b_.get(), &sizeQ, &query, &info);
    if (info < 0) return Refused("orgqr", info);
    if (TakeWork(std::max(sizeR, sizeQ)) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        const T *a = a_.get();
        if (!Load(0, mat, m, n, true, ld, a_.get())) return NotFinite(0, mat);
        if (k > 0) L::geqrf(&m, &n, a_.get(), &ld, b_.get(), work_.get(), &lwork_, &info);
        if (info < 0) return Refused("geqrf", info);
        T *r = Out(1) + mat * rRows * static_cast<std::int64_t>(n);
        for (int i = 0; i < rRows; ++i)
            for (int j = 0; j < n; ++j)
                r[static_cast<std::int64_t>(i) * n + j] = j >= i && i < k ? a[i + static_cast<std::int64_t>(j) * ld] : T(0);
        if (qCols > 0 && m > 0) L::orgqr(&m, &qCols, &k, a_.get(), &ld, b_.get(), work_.get(), &lwork_, &info);
        if (info < 0) return Refused("orgqr", info);
        T *q = Out(0) + mat * m * static_cast<std::int64_t>(qCols);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < qCols; ++j) q[static_cast<std::int64_t>(i) * qCols + j] = a[i + static_cast<std::int64_t>(j) * ld];
    }
    return TCL_OK;
}

// The matrix as it lies is Aᵀ = U'·S·V'ᵀ, so A = V'·S·U'ᵀ: LAPACK's column-major U' lies in memory
// as the row-major Vᵀ of A, and its V'ᵀ as the row-major U. No reordering on either side.
template <class T> int Runner<T>::Svd() noexcept {
    const int m = job_.m, n = job_.n, k = std::min(m, n), ld = Ld(n);
    const bool values = job_.valuesOnly, complete = job_.complete;
    const char *jobz = values ? "N" : complete ? "A" : "S";
    const int uRows = complete ? n : k;           // rows of Vᵀ, LAPACK's columns of U'
    const int ldu = Ld(n), ldvt = Ld(complete ? m : k);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    if (!Take(a_, mn)) return NoMemory();
    T *s = values ? Out(0) : Out(1);
    T dummyU = 0, dummyVt = 0, size = 0;
    int info = 0, query = -1;
    if (!Take(iwork_, 8 * static_cast<std::int64_t>(k))) return NoMemory();
    L::gesdd(jobz, &n, &m, a_.get(), &ld, s, &dummyU, &ldu, &dummyVt, &ldvt, &size, &query, iwork_.get(), &info);
    if (info < 0) return Refused("gesdd", info);
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, false, n, a_.get())) return NotFinite(0, mat);
        T *sv = s + mat * k;
        T *u = values ? &dummyU : Out(0) + mat * m * static_cast<std::int64_t>(complete ? m : k);
        T *vt = values ? &dummyVt : Out(2) + mat * uRows * static_cast<std::int64_t>(n);
        if (k == 0) {
            // LAPACK returns at once: a complete U or Vᵀ of an empty side is still an identity.
            if (complete && !values) {
                for (int i = 0; i < m; ++i)
                    for (int j = 0; j < m; ++j) u[static_cast<std::int64_t>(i) * m + j] = T(i == j);
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) vt[static_cast<std::int64_t>(i) * n + j] = T(i == j);
            }
            continue;
        }
        L::gesdd(jobz, &n, &m, a_.get(), &ld, sv, vt, &ldu, u, &ldvt, work_.get(), &lwork_, iwork_.get(), &info);
        if (info < 0) return Refused("gesdd", info);
        if (info > 0) return Failed(mat, "has an SVD that did not converge", "NOCONVERGE");
    }
    return TCL_OK;
}

template <class T> int Runner<T>::SingularValues(std::int64_t matrix, int m, int n, T *s) noexcept {
    const int ld = Ld(n), one = 1;
    T dummy = 0;
    int info = 0;
    if (std::min(m, n) == 0) return TCL_OK;
    L::gesdd("N", &n, &m, a_.get(), &ld, s, &dummy, &one, &dummy, &one, work_.get(), &lwork_, iwork_.get(), &info);
    if (info < 0) return Refused("gesdd", info);
    if (info > 0) return Failed(matrix, "has an SVD that did not converge", "NOCONVERGE");
    return TCL_OK;
}

// The lower triangle of the row-major matrix, LAPACK's upper one of what it sees. LAPACK's vectors
// are its columns, which lie in memory as rows: they are turned into the result's columns.
template <class T> int Runner<T>::Eigh() noexcept {
    const int n = job_.n, ld = Ld(n);
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    const char *jobz = job_.valuesOnly ? "N" : "V";
    if (!Take(a_, nn)) return NoMemory();
    T size = 0;
    int isize = 0, info = 0, query = -1;
    L::syevd(jobz, "U", &n, a_.get(), &ld, Out(0), &size, &query, &isize, &query, &info);
    if (info < 0) return Refused("syevd", info);
    if (TakeWork(size, std::max(isize, 1)) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, n, n, false, n, a_.get())) return NotFinite(0, mat);
        if (n == 0) continue;
        L::syevd(jobz, "U", &n, a_.get(), &ld, Out(0) + mat * n, work_.get(), &lwork_, iwork_.get(), &liwork_,
                 &info);
        if (info < 0) return Refused("syevd", info);
        if (info > 0) return Failed(mat, "has eigenvalues that did not converge", "NOCONVERGE");
        if (job_.valuesOnly) continue;
        T *v = Out(1) + mat * nn;
        const T *a = a_.get();
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) v[static_cast<std::int64_t>(i) * n + j] = a[i + static_cast<std::int64_t>(j) * n];
    }
    return TCL_OK;
}

// The general eigenproblem (geev): the real and imaginary parts of the eigenvalues and, unless
// only values are asked for, of the unit eigenvectors (columns), unpacked from LAPACK's pairs.
template <class T> int Runner<T>::Eig() noexcept {
    const int n = job_.n, ld = Ld(n);
    const std::int64_t nn = static_cast<std::int64_t>(n) * n;
    const bool vectors = !job_.valuesOnly;
    const char *jobvr = vectors ? "V" : "N";
    const int ldvr = vectors ? ld : 1;
    if (!Take(a_, nn) || (vectors && !Take(b_, nn))) return NoMemory();
    T size = 0;
    int info = 0, query = -1;
    L::geev(jobvr, &n, a_.get(), &ld, Out(0), Out(1), b_.get(), &ldvr, &size, &query, &info);
    if (info < 0) return Refused("geev", info);
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, n, n, true, n, a_.get())) return NotFinite(0, mat);
        if (n == 0) continue;
        T *wr = Out(0) + mat * n, *wi = Out(1) + mat * n;
        L::geev(jobvr, &n, a_.get(), &ld, wr, wi, b_.get(), &ldvr, work_.get(), &lwork_, &info);
        if (info < 0) return Refused("geev", info);
        if (info > 0) return Failed(mat, "has eigenvalues that did not converge", "NOCONVERGE");
        if (!vectors) continue;
        T *re = Out(2) + mat * nn, *im = Out(3) + mat * nn;
        const T *vr = b_.get();
        for (int j = 0; j < n; ++j) {
            const T *col = vr + static_cast<std::int64_t>(j) * n;
            if (wi[j] == 0 || j + 1 == n) {
                for (int i = 0; i < n; ++i) re[static_cast<std::int64_t>(i) * n + j] = col[i], im[static_cast<std::int64_t>(i) * n + j] = 0;
                continue;
            }
            // A complex pair: the vector of wr + i·wi is col + i·next, its partner's the conjugate.
            const T *next = col + n;
            for (int i = 0; i < n; ++i) {
                const std::int64_t at = static_cast<std::int64_t>(i) * n + j;
                re[at] = col[i], im[at] = next[i];
                re[at + 1] = col[i], im[at + 1] = -next[i];
            }
            ++j;
        }
    }
    return TCL_OK;
}

// LAPACK sees the transpose, whose 1-norm is the matrix's inf-norm and the other way round.
template <class T> int Runner<T>::Norm() noexcept {
    const int m = job_.m, n = job_.n, ld = Ld(n);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    const int k = std::min(m, n);
    if (!Take(a_, mn) || !Take(extra_, std::max(m, n)) || !Take(b_, k)) return NoMemory();
    if (job_.norm == LinalgNorm::kTwo) {
        if (!Take(iwork_, 8 * static_cast<std::int64_t>(k))) return NoMemory();
        T size = 0, dummy = 0;
        int info = 0, query = -1, one = 1;
        L::gesdd("N", &n, &m, a_.get(), &ld, b_.get(), &dummy, &one, &dummy, &one, &size, &query, iwork_.get(),
                 &info);
        if (info < 0) return Refused("gesdd", info);
        if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    }
    const char *which = job_.norm == LinalgNorm::kOne ? "I" : job_.norm == LinalgNorm::kInf ? "1" : "F";
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, false, n, a_.get())) return NotFinite(0, mat);
        T value = 0;
        if (k == 0) {
            value = 0;
        } else if (job_.norm == LinalgNorm::kTwo) {
            if (SingularValues(mat, m, n, b_.get()) != TCL_OK) return TCL_ERROR;
            value = b_.get()[0];
        } else {
            value = L::lange(which, &n, &m, a_.get(), &ld, extra_.get());
        }
        Out(0)[mat] = value;
    }
    return TCL_OK;
}

// The 2-norm condition number is σmax/σmin; the others are ‖A‖·‖A⁻¹‖, infinite for a singular
// matrix.
template <class T> int Runner<T>::Cond() noexcept {
    const int m = job_.m, n = job_.n, ld = Ld(n), k = std::min(m, n);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    const bool two = job_.norm == LinalgNorm::kTwo;
    if (!Take(a_, mn) || !Take(b_, k) || !Take(ints_, n) || !Take(extra_, n)) return NoMemory();
    T size = 0, dummy = 0;
    int info = 0, query = -1, one = 1;
    if (two) {
        if (!Take(iwork_, 8 * static_cast<std::int64_t>(k))) return NoMemory();
        L::gesdd("N", &n, &m, a_.get(), &ld, b_.get(), &dummy, &one, &dummy, &one, &size, &query, iwork_.get(),
                 &info);
        if (info < 0) return Refused("gesdd", info);
    } else {
        L::getri(&n, a_.get(), &ld, ints_.get(), &size, &query, &info);
        if (info < 0) return Refused("getri", info);
    }
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    const char *which = job_.norm == LinalgNorm::kOne ? "I" : job_.norm == LinalgNorm::kInf ? "1" : "F";
    const T inf = std::numeric_limits<T>::infinity();
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, false, n, a_.get())) return NotFinite(0, mat);
        T value = 0;
        if (k == 0) {
            value = 0;
        } else if (two) {
            if (SingularValues(mat, m, n, b_.get()) != TCL_OK) return TCL_ERROR;
            value = b_.get()[k - 1] == 0 ? inf : b_.get()[0] / b_.get()[k - 1];
        } else {
            const T norm = L::lange(which, &n, &n, a_.get(), &ld, extra_.get());
            L::getrf(&n, &n, a_.get(), &ld, ints_.get(), &info);
            if (info == 0) L::getri(&n, a_.get(), &ld, ints_.get(), work_.get(), &lwork_, &info);
            if (info < 0) return Refused("getri", info);
            value = info > 0 ? inf : norm * L::lange(which, &n, &n, a_.get(), &ld, extra_.get());
        }
        Out(0)[mat] = value;
    }
    return TCL_OK;
}

// The singular values above the tolerance, by default σmax·max(m, n)·ε.
template <class T> int Runner<T>::Rank() noexcept {
    const int m = job_.m, n = job_.n, ld = Ld(n), k = std::min(m, n);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    if (!Take(a_, mn) || !Take(b_, k) || !Take(iwork_, 8 * static_cast<std::int64_t>(k))) return NoMemory();
    T size = 0, dummy = 0;
    int info = 0, query = -1, one = 1;
    L::gesdd("N", &n, &m, a_.get(), &ld, b_.get(), &dummy, &one, &dummy, &one, &size, &query, iwork_.get(), &info);
    if (info < 0) return Refused("gesdd", info);
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, false, n, a_.get())) return NotFinite(0, mat);
        if (SingularValues(mat, m, n, b_.get()) != TCL_OK) return TCL_ERROR;
        const T *s = b_.get();
        const T tol = std::isnan(job_.tolerance) ? (k ? s[0] : T(0)) * static_cast<T>(std::max(m, n)) * kEps
                                                 : static_cast<T>(job_.tolerance);
        int rank = 0;
        for (int i = 0; i < k; ++i) rank += s[i] > tol;
        OutInt(0)[mat] = rank;
    }
    return TCL_OK;
}

// pinv(A) = V·S⁺·Uᵀ. From the SVD of the transpose that LAPACK sees (Aᵀ = U'·S·V'ᵀ), the
// column-major m x n result pinv(A)ᵀ = V'·S⁺·U'ᵀ is the row-major n x m pinv(A): one product, no
// reordering. Singular values up to rcond·σmax count as 0.
template <class T> int Runner<T>::Pinv() noexcept {
    const int m = job_.m, n = job_.n, ld = Ld(n), k = std::min(m, n), ldvt = Ld(k), ldc = Ld(m);
    const std::int64_t mn = static_cast<std::int64_t>(m) * n;
    if (!Take(a_, mn) || !Take(b_, k) || !Take(extra_, static_cast<std::int64_t>(n) * k) ||
        !Take(iwork_, 8 * static_cast<std::int64_t>(k)))
        return NoMemory();
    BlockPtr<T> vt;
    if (!Take(vt, static_cast<std::int64_t>(k) * m)) return NoMemory();
    T size = 0;
    int info = 0, query = -1;
    L::gesdd("S", &n, &m, a_.get(), &ld, b_.get(), extra_.get(), &ld, vt.get(), &ldvt, &size, &query, iwork_.get(),
             &info);
    if (info < 0) return Refused("gesdd", info);
    if (TakeWork(size) != TCL_OK) return TCL_ERROR;
    const T rcond = static_cast<T>(std::isnan(job_.tolerance) ? 1e-15 : job_.tolerance);
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, false, n, a_.get())) return NotFinite(0, mat);
        T *c = Out(0) + mat * mn;
        if (k == 0) {
            std::fill(c, c + mn, T(0));
            continue;
        }
        T *s = b_.get(), *w = extra_.get();
        L::gesdd("S", &n, &m, a_.get(), &ld, s, w, &ld, vt.get(), &ldvt, work_.get(), &lwork_, iwork_.get(), &info);
        if (info < 0) return Refused("gesdd", info);
        if (info > 0) return Failed(mat, "has an SVD that did not converge", "NOCONVERGE");
        const T cutoff = rcond * s[0];
        for (int j = 0; j < k; ++j) {
            const T scale = s[j] > cutoff ? T(1) / s[j] : T(0);
            for (int i = 0; i < n; ++i) w[i + static_cast<std::int64_t>(j) * n] *= scale;
        }
        L::gemm("T", "T", &m, &n, &k, vt.get(), &ldvt, w, &ld, c, &ldc);
    }
    return TCL_OK;
}

// The least-squares solution of the smallest norm (gelsd), with the effective rank and the
// singular values; the matrix is reordered, the right-hand sides only when there are several.
template <class T> int Runner<T>::Lstsq() noexcept {
    const int m = job_.m, n = job_.n, k = job_.k, lda = Ld(m), ldb = Ld(std::max(m, n)), r = std::min(m, n);
    const std::int64_t bSize = static_cast<std::int64_t>(ldb) * k;
    if (bSize > kMaxLapackInt) return TooLarge(bSize);
    if (!Take(a_, static_cast<std::int64_t>(m) * n) || !Take(b_, bSize)) return NoMemory();
    const T rcond = static_cast<T>(std::isnan(job_.tolerance) ? kEps * std::max(m, n) : job_.tolerance);
    T size = 0, dummyS = 0;
    int info = 0, query = -1, isize = 0, rank = 0;
    L::gelsd(&m, &n, &k, a_.get(), &lda, b_.get(), &ldb, &dummyS, &rcond, &rank, &size, &query, &isize, &info);
    if (info < 0) return Refused("gelsd", info);
    if (TakeWork(size, std::max(isize, 1)) != TCL_OK) return TCL_ERROR;
    for (std::int64_t mat = 0; mat < job_.batch; ++mat) {
        if (!Load(0, mat, m, n, true, m, a_.get())) return NotFinite(0, mat);
        if (!Load(1, mat, m, k, k > 1, ldb, b_.get())) return NotFinite(1, mat);
        T *x = Out(0) + mat * n * static_cast<std::int64_t>(k);
        if (r == 0 || k == 0) {
            std::fill(x, x + static_cast<std::int64_t>(n) * k, T(0));
            OutInt(1)[mat] = 0;
            continue;
        }
        L::gelsd(&m, &n, &k, a_.get(), &lda, b_.get(), &ldb, Out(2) + mat * r, &rcond, &rank, work_.get(), &lwork_,
                 iwork_.get(), &info);
        if (info < 0) return Refused("gelsd", info);
        if (info > 0) return Failed(mat, "has an SVD that did not converge", "NOCONVERGE");
        OutInt(1)[mat] = rank;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < k; ++j) x[static_cast<std::int64_t>(i) * k + j] = b_.get()[i + static_cast<std::int64_t>(j) * ldb];
    }
    return TCL_OK;
}

}  // namespace

namespace nalvex {

int TensorLinalg(Tcl_Interp *interp, const LinalgJob &job) noexcept {
    if (Library().error[0]) {
        Message msg(interp);
        msg << "linalg " << job.name << " needs the system's LAPACK, which cannot be loaded: " << Library().error;
        return msg.Fail({"LINALG", "LAPACK"});
    }
    if (job.single) return Runner<float>(interp, job).Run();
    return Runner<double>(interp, job).Run();
}

}  // namespace nalvex
