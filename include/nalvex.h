/*
 * nalvex.h --
 *
 *   The C interface of the Nalvex tensor extension: the tensor record, the element type codes and
 *   every function that other compiled extensions may call. Plain C (C99 and C++), no C++ types and
 *   no exceptions cross it. Errors are reported as TCL_ERROR with the message in the interpreter.
 *
 *   Records handed to these functions must be valid: a type code 0..5, an order 0..16, extents of
 *   0 or more, and `data` either NULL or a block of the right size taken with Nalvex_AllocData.
 *   A block in a record belongs to that record; release it with Nalvex_FreeData.
 */

#ifndef NALVEX_H
#define NALVEX_H

#include <tcl.h>

#if defined(BUILD_nalvex) && defined(__GNUC__)
#define NALVEX_API __attribute__((visibility("default")))
#else
#define NALVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define NALVEX_VERSION "4.0"
#define MAX_TENSOR_ORDER 16

enum { ELEM_DOUBLE = 0, ELEM_FLOAT = 1, ELEM_INT = 2,
       ELEM_BYTE = 3, ELEM_SHORT = 4, ELEM_UNSIGNED = 5 };

typedef struct TensorRec {
    int type;                    /* element type code, ELEM_DOUBLE .. ELEM_UNSIGNED */
    int order;                   /* number of indices, 0 .. MAX_TENSOR_ORDER */
    int dims[MAX_TENSOR_ORDER];  /* extent of each index; the first `order` are used */
    char *data;                  /* row-major elements; NULL exactly when there are none */
} TensorRec;

/* Package entry point: binds Tcl's stubs table, creates the nalvex:: commands and provides the
 * package Nalvex 4.0 with the library's own stubs table (nalvexDecls.h) as its client data. */
NALVEX_API int Nalvex_Init(Tcl_Interp *interp);

/* ---- Element access and storage ------------------------------------------------------------ */

/* Size in bytes of one element of the type (the code is not validated). */
NALVEX_API int Nalvex_ElemSize(int type);

/* The element at `elem` read as a double (short and unsigned read as unsigned numbers). */
NALVEX_API double Nalvex_GetElemValue(const void *elem, int type);

/* A new Tcl value (reference count 0) holding the element; unsigned elements of 2^31 and above
 * come out as the value less 2^32. */
NALVEX_API Tcl_Obj *Nalvex_GetElemObj(const void *elem, int type);

/* Stores `value` with the type's conversion: truncation toward zero and wrap-around for the
 * integer types, nearest rounding for float. */
NALVEX_API void Nalvex_SetElemValue(void *elem, int type, double value);

/* Element count of the record: the product of its extents, 1 for order 0. Returns -1 when an
 * extent is negative or the product exceeds 2147483647 (no allocated record has either). */
NALVEX_API int Nalvex_NElements(const TensorRec *t);

/* Address of the element at `index` (row-major, no bounds test). */
NALVEX_API char *Nalvex_GetElemPtr(const TensorRec *t, const int *index);

/* Takes a zero-filled block for the record's type, order and extents into t->data (NULL for no
 * elements). Refuses negative extents, more than 2147483647 elements and, under Tcl 8.6, blocks
 * of 4 GiB or more with a message and TCL_ERROR, leaving t->data as it was. A block already in
 * t->data is not released. */
NALVEX_API int Nalvex_AllocData(Tcl_Interp *interp, TensorRec *t);

/* Releases t->data, if any, and sets it to NULL. */
NALVEX_API void Nalvex_FreeData(TensorRec *t);

/* TCL_OK when every index lies within its extent, else TCL_ERROR with a message naming the
 * position of the first offending index. */
NALVEX_API int Nalvex_CheckIndex(Tcl_Interp *interp, const TensorRec *t, const int *index);

/* Odometer: steps `index` through the box lo..hi (inclusive) in row-major order. Returns 1 when it
 * advanced, 0 when it wrapped past the end (index is then lo again). */
NALVEX_API int Nalvex_NextIndex(int order, const int *lo, const int *hi, int *index);

/* ---- List conversion and cross-sections ---------------------------------------------------- */

/* Reads a list of at most 16 non-negative extents into dims; *count receives the list length. */
NALVEX_API int TensorGetDims(Tcl_Interp *interp, Tcl_Obj *list, int *count, int *dims);

/* Builds a tensor of the type preset in t->type from a nested list: order and extents are inferred
 * from the value. On failure t->data is NULL. An existing t->data is neither used nor released. */
NALVEX_API int TensorGet(Tcl_Interp *interp, Tcl_Obj *value, TensorRec *t);

/* Sets the interpreter result to the tensor as a nested list (a single value for order 0). */
NALVEX_API int TensorPut(Tcl_Interp *interp, const TensorRec *t);

/* Parses a cross-section (one item per index: "*", a position, or a pair of positions) against
 * the tensor into the inclusive bounds lo and hi. */
NALVEX_API int TensorGetSectionIndex(Tcl_Interp *interp, Tcl_Obj *section, const TensorRec *t,
                                     int *lo, int *hi);

/* Sets the interpreter result to the values of the cross-section lo..hi, with the indices fixed
 * to a single position dropped. */
NALVEX_API int TensorPutSection(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                const int *hi);

/* ---- Registry ------------------------------------------------------------------------------ */

/* Makes the record (itself a block from Tcl_Alloc) the tensor command `name`; from then on the
 * record belongs to the command, which frees it when deleted. */
NALVEX_API Tcl_Command Nalvex_Register(Tcl_Interp *interp, TensorRec *t, const char *name);

/* The record of the tensor command `name`, or NULL when `name` is no tensor. */
NALVEX_API TensorRec *Nalvex_Lookup(Tcl_Interp *interp, const char *name);

/* ---- Section copy and element-wise arithmetic ---------------------------------------------- */

/* Reduces the cross-section lo..hi of a tensor of the given order to its section shape: the
 * extents of the indices whose range holds more than one position, and for each the index it
 * came from. An empty cross-section has the shape (0) and the map (0). */
NALVEX_API void TensorSectionDims(int order, const int *lo, const int *hi,
                                  int *secOrder, int *secDims, int *indexMap);

/* Copies the source cross-section into the destination cross-section, converting each element
 * to the destination's type. Fails, writing nothing, when the section shapes differ. */
NALVEX_API int TensorCopySection(Tcl_Interp *interp, TensorRec *dst, const int *dstLo,
                                 const int *dstHi, const TensorRec *src, const int *srcLo,
                                 const int *srcHi);

/* Combines every element of the cross-section with `value`: op is 'c' (assign), '+', '-', '*' or
 * '/' (division by zero changes nothing); any other code leaves the elements as they are. */
NALVEX_API int TensorOpScalar(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                              int op, double value);

/* Combines the destination cross-section element by element with the source cross-section, which
 * must have the same section shape; where '/' meets a zero, the element keeps its value. */
NALVEX_API int TensorOpTensor(Tcl_Interp *interp, TensorRec *dst, const int *dstLo,
                              const int *dstHi, int op, const TensorRec *src, const int *srcLo,
                              const int *srcHi);

/* ---- Contraction and products: the result record's data must be NULL on entry ------------- */

/* Contracts the tensor over the n listed indices (a generalised trace) into a double tensor of
 * its other indices. */
NALVEX_API int TensorContract(Tcl_Interp *interp, const TensorRec *src, int n, const int *indices,
                              TensorRec *result);

/* The product of two tensors summed over one index of each (indexPair[0] of the first,
 * indexPair[1] of the second): of the operands' type when they share one, else double. */
NALVEX_API int TensorMultiply(Tcl_Interp *interp, const TensorRec *const operands[2],
                              const int indexPair[2], TensorRec *result);

/* The outer product of two tensors, a double tensor of the first's indices then the second's. */
NALVEX_API int TensorOuterProduct(Tcl_Interp *interp, const TensorRec *const operands[2],
                                  TensorRec *result);

/* ---- Index reordering and slice editing ---------------------------------------------------- */
/* Elements move bit for bit. On failure the tensor is unchanged. */

/* Reverses the positions along each listed index. */
NALVEX_API int TensorFlipIndices(Tcl_Interp *interp, TensorRec *t, const int *indices, int n);

/* Permutes the indices: new index k is old index indices[k] ({1 0} transposes a matrix). */
NALVEX_API int TensorPermuteIndices(Tcl_Interp *interp, TensorRec *t, const int *indices, int n);

/* Slice editing along index `dim`; callers pass positions within the extent, without repeats. */
NALVEX_API int TensorSwap(Tcl_Interp *interp, TensorRec *t, int dim, const int positions[2]);
NALVEX_API int TensorPermute(Tcl_Interp *interp, TensorRec *t, int dim, const int *positions);
/* Deletes the n listed slices (sorting `positions` in place). */
NALVEX_API int TensorDelete(Tcl_Interp *interp, TensorRec *t, int dim, int n, int *positions);
/* Inserts num zero-filled slices so that the first of them is at `position`. */
NALVEX_API int TensorInsert(Tcl_Interp *interp, TensorRec *t, int num, int dim, int position);

/* ---- Comparisons and masks ------------------------------------------------------------------ */
/* Comparison codes: '<', '>', 'l' (<=), 'g' (>=), '=' (==), '!' (!=); with a NaN on either side
 * only '!' holds. */

/* Sets the interpreter result to 1 when the comparison holds for every element of the section. */
NALVEX_API int TensorCmpScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                               const int *hi, int op, double value);
NALVEX_API int TensorCmpTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                               const int *hi, int op, const TensorRec *t2, const int *lo2,
                               const int *hi2);

/* Sets the interpreter result to the list of the positions (absolute index vectors, reduced to
 * the listed components) of the elements for which the comparison holds. */
NALVEX_API int TensorListIndicesScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                       const int *hi, const int *components, int nComponents,
                                       int op, double value);
NALVEX_API int TensorListIndicesTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                       const int *hi, const int *components, int nComponents,
                                       int op, const TensorRec *t2, const int *lo2,
                                       const int *hi2);

/* Fills `mask` (data NULL on entry) with a byte tensor of the section's shape: 1 where the
 * comparison holds, else 0. */
NALVEX_API int TensorBoolScalar(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                const int *hi, char op, double value, TensorRec *mask);
NALVEX_API int TensorBoolTensor(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                const int *hi, const TensorRec *t2, const int *lo2,
                                const int *hi2, char op, TensorRec *mask);

/* ---- Element transforms and the apply-function table ---------------------------------------- */

/* Sets the interpreter result to the minimum and maximum of the section (as doubles), or with
 * withIndices to their index vectors; ties keep the first position, a NaN never replaces one. */
NALVEX_API int TensorMinMax(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                            int withIndices);

/* Registers (or replaces) a function for the object command's "apply", for every interpreter of
 * the process. */
NALVEX_API void Nalvex_AddApplyFunc(const char *name, double (*func)(double));

/* Replaces every element of the section by the named function of it. */
NALVEX_API int TensorApplyFunc(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                               const char *name);

/* Clamps the elements into lower..upper (NaN stays). */
NALVEX_API void TensorSaturate(TensorRec *t, const int *lo, const int *hi, double lower,
                               double upper);

/* Replaces each element v by table[v] (truncated; below 0 the first entry, past the end the last;
 * NaN stays). An empty table leaves the elements as they are. */
NALVEX_API void TensorSubst(TensorRec *t, const int *lo, const int *hi, int n, const double *table);

/* Numbers the elements of the section 0, 1, 2, ... in row-major order. */
NALVEX_API void TensorSequ(TensorRec *t, const int *lo, const int *hi);

/* Sets arrayName(i0+o0,i1+o1,...) to each element of the section that meets the condition
 * (0 every element; 1 "==", 2 "!=", 3 ">", 4 ">=", 5 "<", 6 "<=" against value). */
NALVEX_API void TensorPutIntoArray(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                   const int *hi, Tcl_Obj *arrayName, int condition, double value,
                                   const int *offsets);

/* ---- Plain numeric arrays ------------------------------------------------------------------- */
/* From the name of an order-1 tensor or a list of numbers. *mustFree 1: *array was taken with
 * Tcl_Alloc for the caller, who releases it with Tcl_Free; 0: it is the tensor's own block, valid
 * until the tensor changes shape or is deleted. */
NALVEX_API int Nalvex_GetFloatArray(Tcl_Interp *interp, const char *string, float **array,
                                    int *length, int *mustFree);
NALVEX_API int Nalvex_GetDoubleArray(Tcl_Interp *interp, const char *string, double **array,
                                     int *length, int *mustFree);

/* ---- Tensor files and images --------------------------------------------------------------- */

/* Reads one tensor from the channel into the record (its type comes from the file): an ASCII or
 * binary tensor file, or a P1..P6 portable anymap image as a byte tensor. Consumes exactly that
 * tensor and leaves what follows on the channel. On failure t->data is NULL. */
NALVEX_API int TensorRead(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel);

/* Writes the tensor to the channel, in the ASCII form (binary 0) or the binary form. */
NALVEX_API int TensorWrite(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel, int binary);

/* Reads a tensor from the channel into the cross-section lo..hi of an existing tensor, converting
 * its elements; its section shape must match. */
NALVEX_API int TensorReadSection(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                                 Tcl_Channel channel);

/* Writes the cross-section lo..hi as a tensor of the same order whose extents are those of the
 * cross-section. */
NALVEX_API int TensorWriteSection(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                  const int *hi, Tcl_Channel channel, int binary);

/* ---- The expression command ---------------------------------------------------------------- */

/* The procedure of nalvex::expr: runs index-notation statements such as
 * C(i,k) = A(i,j) * B(j,k) into existing tensors. Like every command procedure of the package it
 * throws nothing, which C++ callers see declared. */
#ifdef __cplusplus
#define NALVEX_NOEXCEPT noexcept
#else
#define NALVEX_NOEXCEPT
#endif
NALVEX_API int TensorExprCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                             Tcl_Obj *const objv[]) NALVEX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* The stubs table, and with USE_NALVEX_STUBS the calls through it. */
#include "nalvexDecls.h"

#endif /* NALVEX_H */
