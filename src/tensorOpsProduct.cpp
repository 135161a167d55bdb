// Contraction, tensor product and outer product: operations that build a new tensor, into a result
// record the caller supplies and releases. Every sum runs over its index in increasing order, in
// double precision, and is stored with the result type's conversion.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

using namespace nalvex;

namespace {

// The product of two elements as it enters a sum. Operands of one type keep their own arithmetic:
// int and unsigned products wrap modulo 2^32 before they are summed.
template <class A, class B> inline double ElemProduct(A a, B b) noexcept {
    if constexpr (std::is_same_v<A, B> && std::is_same_v<A, std::int32_t>) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
    } else if constexpr (std::is_same_v<A, B> && std::is_same_v<A, std::uint32_t>) {
        return static_cast<std::uint32_t>(a * b);
    } else {
        return ElemTraits<A>::Load(a) * ElemTraits<B>::Load(b);
    }
}

// Products a part of the typed product kernel takes at least.
constexpr std::int64_t kProductPartWork = std::int64_t{1} << 18;

std::int64_t Product(const int *dims, int from, int to) noexcept {
    std::int64_t p = 1;
    for (int k = from; k < to; ++k) p *= dims[k];
    return p;
}

// C[p1][p2][q1][q2] = sum over t of A[p1][t][p2] * B[q1][t][q2]: the operands seen as three-index
// tensors around their summation index. Each result element's sum runs over t in increasing
// order; the innermost index is handled in blocks so that a row of partial sums stays in cache.
template <class A, class B, class R>
void MultiplyKernel(const A *a, std::int64_t p1n, std::int64_t len, std::int64_t p2n, const B *b,
                    std::int64_t q1n, std::int64_t q2n, R *c) noexcept {
    constexpr std::int64_t kBlock = 256;
    // The rows (p1, p2) of the result, each q1n * q2n whole elements, go to the threads.
    const std::int64_t rowWork = std::max<std::int64_t>(1, len * q1n * q2n);
    ParallelFor(p1n * p2n, std::max<std::int64_t>(1, kProductPartWork / rowWork),
                [&](std::int64_t begin, std::int64_t end) noexcept {
        double sums[kBlock];
        R *out = c + begin * q1n * q2n;
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t p1 = row / p2n, p2 = row % p2n;
            const A *aRow = a + p1 * len * p2n + p2;            // A[p1][t][p2] at aRow[t * p2n]
            for (std::int64_t q1 = 0; q1 < q1n; ++q1) {
                const B *bMat = b + q1 * len * q2n;             // B[q1][t][q2] at bMat[t * q2n + q2]
                for (std::int64_t q0 = 0; q0 < q2n; q0 += kBlock) {
                    const std::int64_t w = std::min(kBlock, q2n - q0);
                    std::fill(sums, sums + w, 0.0);
                    for (std::int64_t t = 0; t < len; ++t) {
                        const A x = aRow[t * p2n];
                        const B *bRow = bMat + t * q2n + q0;
                        for (std::int64_t j = 0; j < w; ++j) sums[j] += ElemProduct(x, bRow[j]);
                    }
                    for (std::int64_t j = 0; j < w; ++j) out[q0 + j] = ElemTraits<R>::Store(sums[j]);
                }
                out += q2n;
            }
        }
    });
}

// The double product through the matrix kernel: A seen as P1 batches of an L x P2 matrix (or one
// P1 x L matrix), B as Q1 batches of an L x Q2 matrix (or one L x Q1 or L x Q2 matrix), and the
// result C[p1][p2][q1][q2] as matrices of rows p and columns q.
// With overwrite, the result's old values are not read (the summation has at least one position).
void MultiplyDoubles(const TensorRec *ta, std::int64_t p1n, std::int64_t len, std::int64_t p2n,
                     const TensorRec *tb, std::int64_t q1n, std::int64_t q2n, TensorRec *result,
                     bool overwrite) noexcept {
    const double *a = reinterpret_cast<const double *>(ta->data);
    const double *b = reinterpret_cast<const double *>(tb->data);
    double *c = reinterpret_cast<double *>(result->data);
    const std::int64_t ldc = q1n * q2n;
    const bool batchA = p2n > 1;
    const std::int64_t aBatches = batchA ? p1n : 1, rows = batchA ? p2n : p1n;
    const std::int64_t aRow = batchA ? 1 : len, aCol = batchA ? p2n : 1;
    const bool batchB = q1n > 1 && q2n > 1;
    const std::int64_t bBatches = batchB ? q1n : 1, cols = q1n == 1 ? q2n : (q2n == 1 ? q1n : q2n);
    const std::int64_t bRow = q2n == 1 && q1n > 1 ? 1 : q2n, bCol = q2n == 1 && q1n > 1 ? len : 1;
    const std::int64_t count = aBatches * bBatches;
    // The products as one batch, which the threads can share; one at a time when the offset
    // tables cannot be had.
    BlockPtr<std::int64_t> offsets(count > 1 ? static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t) * 3 * count))
                                             : nullptr);
    if (offsets) {
        std::int64_t *aOffset = offsets.get(), *bOffset = aOffset + count, *cOffset = bOffset + count;
        for (std::int64_t pb = 0, p = 0; pb < aBatches; ++pb)
            for (std::int64_t qb = 0; qb < bBatches; ++qb, ++p) {
                aOffset[p] = pb * len * p2n;
                bOffset[p] = qb * len * q2n;
                cOffset[p] = (batchA ? pb * p2n * ldc : 0) + (batchB ? qb * q2n : 0);
            }
        GemmAccumulate(rows, cols, len, a, aRow, aCol, b, bRow, bCol, c, ldc,
                       GemmBatch{count, aOffset, bOffset, cOffset, overwrite});
        return;
    }
    for (std::int64_t pb = 0; pb < aBatches; ++pb)
        for (std::int64_t qb = 0; qb < bBatches; ++qb)
            GemmAccumulate(rows, cols, len, a + pb * len * p2n, aRow, aCol, b + qb * len * q2n, bRow, bCol,
                           c + (batchA ? pb * p2n * ldc : 0) + (batchB ? qb * q2n : 0), ldc,
                           GemmBatch{1, nullptr, nullptr, nullptr, overwrite});
}

// The checks of a product and its result's type and extents, into shape (no data).
int CheckMultiply(Tcl_Interp *interp, const TensorRec *a, const TensorRec *b, int ia, int ib,
                  TensorRec *shape) noexcept {
    if (ia < 0 || ia >= a->order) {
        Tcl_ResetResult(interp);
        return Fail(interp, "Index # out of range for first tensor", {"INDEX", "RANGE"});
    }
    if (ib < 0 || ib >= b->order) {
        Tcl_ResetResult(interp);
        return Fail(interp, "Index # out of range for second tensor", {"INDEX", "RANGE"});
    }
    if (a->order + b->order - 2 > MAX_TENSOR_ORDER)
        return Fail(interp, "Order of tensor product exceeds limit", {"LIMIT", "ORDER"});
    // Unequal summation extents would read past the shorter operand: refuse them.
    if (a->dims[ia] != b->dims[ib]) {
        Message msg(interp);
        msg << "extent of summation index of first tensor (=" << a->dims[ia]
            << ") is not equal to extent of summation index of second tensor (=" << b->dims[ib] << ")";
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    shape->type = a->type == b->type ? a->type : ELEM_DOUBLE;
    shape->order = 0;
    for (int k = 0; k < a->order; ++k)
        if (k != ia) shape->dims[shape->order++] = a->dims[k];
    for (int k = 0; k < b->order; ++k)
        if (k != ib) shape->dims[shape->order++] = b->dims[k];
    return TCL_OK;
}

// True when the byte ranges of the two tensors' blocks meet.
bool SharesStorage(const TensorRec *a, const TensorRec *b) noexcept {
    if (!a->data || !b->data) return false;
    const auto aBegin = reinterpret_cast<std::uintptr_t>(a->data), bBegin = reinterpret_cast<std::uintptr_t>(b->data);
    const auto aBytes = static_cast<std::uintptr_t>(Nalvex_NElements(a)) * Nalvex_ElemSize(a->type);
    const auto bBytes = static_cast<std::uintptr_t>(Nalvex_NElements(b)) * Nalvex_ElemSize(b->type);
    return aBegin < bBegin + bBytes && bBegin < aBegin + aBytes;
}

// True when the product of this type and these extents can be written straight into target:
// the same type and extents, elements to hold, and no storage shared with an operand (which the
// first writes would change under the reads still to come).
bool FitsTarget(const TensorRec *target, const TensorRec &shape, const TensorRec *a, const TensorRec *b) noexcept {
    if (!target || !target->data || target->type != shape.type || target->order != shape.order) return false;
    for (int k = 0; k < shape.order; ++k)
        if (target->dims[k] != shape.dims[k]) return false;
    return !SharesStorage(target, a) && !SharesStorage(target, b);
}

// The product of a and b over indices ia and ib into out, whose extents CheckMultiply gave. With
// overwrite, out's old values are not read; else it comes zero-filled.
void ComputeProduct(const TensorRec *a, const TensorRec *b, int ia, int ib, TensorRec *out, bool overwrite) noexcept {
    const std::int64_t len = a->dims[ia];
    if (len == 0) {
        // An empty sum: every element is 0.
        if (overwrite)
            std::memset(out->data, 0, static_cast<std::size_t>(Nalvex_NElements(out)) * Nalvex_ElemSize(out->type));
        return;
    }
    const std::int64_t p1 = Product(a->dims, 0, ia), p2 = Product(a->dims, ia + 1, a->order);
    const std::int64_t q1 = Product(b->dims, 0, ib), q2 = Product(b->dims, ib + 1, b->order);
    if (a->type == ELEM_DOUBLE && b->type == ELEM_DOUBLE) {
        MultiplyDoubles(a, p1, len, p2, b, q1, q2, out, overwrite);
        return;
    }
    VisitElemType(a->type, [&](auto aTag) {
        VisitElemType(b->type, [&](auto bTag) {
            using A = typename decltype(aTag)::type;
            using B = typename decltype(bTag)::type;
            if constexpr (std::is_same_v<A, B>) {
                MultiplyKernel(reinterpret_cast<const A *>(a->data), p1, len, p2,
                               reinterpret_cast<const B *>(b->data), q1, q2, reinterpret_cast<A *>(out->data));
            } else {
                MultiplyKernel(reinterpret_cast<const A *>(a->data), p1, len, p2,
                               reinterpret_cast<const B *>(b->data), q1, q2,
                               reinterpret_cast<double *>(out->data));
            }
        });
    });
}

template <class T> void ContractKernel(const TensorRec *src, int n, const int *indices, TensorRec *result) noexcept {
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(src->order, src->dims, stride);
    // The contracted indices move together: one step along the diagonal.
    std::int64_t diagonal = 0;
    bool contracted[MAX_TENSOR_ORDER] = {};
    for (int k = 0; k < n; ++k) {
        diagonal += stride[indices[k]];
        contracted[indices[k]] = true;
    }
    std::int64_t freeStride[MAX_TENSOR_ORDER];
    for (int k = 0, j = 0; k < src->order; ++k)
        if (!contracted[k]) freeStride[j++] = stride[k];
    const std::int64_t len = src->dims[indices[0]];
    const T *data = reinterpret_cast<const T *>(src->data);
    double *out = reinterpret_cast<double *>(result->data);
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER];
    WholeSection(result, lo, hi);
    auto sumDiagonal = [data, diagonal, len, &out](const int *, const std::int64_t *at) {
        const std::int64_t base = at[0];
        double sum = 0.0;
        for (std::int64_t t = 0; t < len; ++t) sum += ElemTraits<T>::Load(data[base + t * diagonal]);
        *out++ = sum;
    };
    ForEachInBox(result->order, lo, hi, {0}, {freeStride}, sumDiagonal);
}

template <class A, class B> void OuterKernel(const TensorRec *ta, const TensorRec *tb, TensorRec *result) noexcept {
    const A *a = reinterpret_cast<const A *>(ta->data);
    const B *b = reinterpret_cast<const B *>(tb->data);
    const std::int64_t na = Nalvex_NElements(ta), nb = Nalvex_NElements(tb);
    double *c = reinterpret_cast<double *>(result->data);
    for (std::int64_t i = 0; i < na; ++i, c += nb) {
        const double x = ElemTraits<A>::Load(a[i]);
        for (std::int64_t j = 0; j < nb; ++j) c[j] = x * ElemTraits<B>::Load(b[j]);
    }
}

}  // namespace

namespace nalvex {

int MultiplyInto(Tcl_Interp *interp, const TensorRec *const operands[2], const int indexPair[2], TensorRec *target,
                 TensorRec *result, bool *written) noexcept {
    const TensorRec *a = operands[0], *b = operands[1];
    const int ia = indexPair[0], ib = indexPair[1];
    *written = false;
    TensorRec shape{};
    if (CheckMultiply(interp, a, b, ia, ib, &shape) != TCL_OK) return TCL_ERROR;
    if (FitsTarget(target, shape, a, b)) {
        ComputeProduct(a, b, ia, ib, target, true);
        *written = true;
        return TCL_OK;
    }
    result->type = shape.type;
    result->order = shape.order;
    std::copy(shape.dims, shape.dims + shape.order, result->dims);
    result->data = nullptr;
    if (Nalvex_AllocData(interp, result) != TCL_OK) return TCL_ERROR;
    if (result->data) ComputeProduct(a, b, ia, ib, result, false);
    return TCL_OK;
}

}  // namespace nalvex

extern "C" {

int TensorContract(Tcl_Interp *interp, const TensorRec *src, int n, const int *indices, TensorRec *result) {
    if (n < 1) return Fail(interp, "Empty index list", {"ARGUMENT", "VALUE"});
    if (src->order < n)
        return Fail(interp, "Length of index list is greater than tensor order", {"ARGUMENT", "VALUE"});
    for (int k = 0; k < n; ++k) {
        if (indices[k] < 0 || indices[k] >= src->order) {
            Message msg(interp);
            msg << "Index #" << k << " is out of range";
            return msg.Fail({"INDEX", "RANGE"});
        }
        for (int j = 0; j < k; ++j) {
            if (indices[j] == indices[k]) {
                Message msg(interp);
                msg << "Index #" << k << " is a duplicate of a previous index";
                return msg.Fail({"INDEX", "DUPLICATE"});
            }
        }
    }
    for (int k = 1; k < n; ++k)
        if (src->dims[indices[k]] != src->dims[indices[0]])
            return Fail(interp, "selected indices do not all have the same dimension", {"SHAPE", "MISMATCH"});
    result->type = ELEM_DOUBLE;
    result->order = 0;
    for (int k = 0; k < src->order; ++k)
        if (std::find(indices, indices + n, k) == indices + n) result->dims[result->order++] = src->dims[k];
    result->data = nullptr;
    if (Nalvex_AllocData(interp, result) != TCL_OK) return TCL_ERROR;
    if (!result->data) return TCL_OK;
    VisitElemType(src->type, [&](auto tag) {
        ContractKernel<typename decltype(tag)::type>(src, n, indices, result);
    });
    return TCL_OK;
}

int TensorMultiply(Tcl_Interp *interp, const TensorRec *const operands[2], const int indexPair[2],
                   TensorRec *result) {
    bool written;
    return nalvex::MultiplyInto(interp, operands, indexPair, nullptr, result, &written);
}

int TensorOuterProduct(Tcl_Interp *interp, const TensorRec *const operands[2], TensorRec *result) {
    const TensorRec *a = operands[0], *b = operands[1];
    if (a->order + b->order > MAX_TENSOR_ORDER)
        return Fail(interp, "dimension of outer product is too large", {"LIMIT", "ORDER"});
    result->type = ELEM_DOUBLE;
    result->order = a->order + b->order;
    std::copy(a->dims, a->dims + a->order, result->dims);
    std::copy(b->dims, b->dims + b->order, result->dims + a->order);
    result->data = nullptr;
    if (Nalvex_AllocData(interp, result) != TCL_OK) return TCL_ERROR;
    if (!result->data) return TCL_OK;
    VisitElemType(a->type, [&](auto aTag) {
        VisitElemType(b->type, [&](auto bTag) {
            OuterKernel<typename decltype(aTag)::type, typename decltype(bTag)::type>(a, b, result);
        });
    });
    return TCL_OK;
}

}  // extern "C"
