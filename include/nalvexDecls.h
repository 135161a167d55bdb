/*
 * nalvexDecls.h --
 *
 *   The stubs table of the Nalvex C interface, included by nalvex.h. The library hands the table
 *   to Tcl as the client data of the package Nalvex; an extension built with USE_NALVEX_STUBS
 *   calls every function of nalvex.h through it, so that it needs no link-time dependency on
 *   libnalvex: it links libnalvexstub.a (and Tcl's stub library) and calls Nalvex_InitStubs
 *   after Tcl_InitStubs in its init function.
 *
 *   The members are the functions of nalvex.h but Nalvex_Init, with the same prototypes. New
 *   functions are only ever appended, raising NALVEX_STUBS_REVISION: an extension accepts a table
 *   of its own revision or a later one.
 */

#ifndef NALVEXDECLS_H
#define NALVEXDECLS_H

#include "nalvex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NALVEX_STUBS_MAGIC 0x4E4C5658 /* "NLVX" */
#define NALVEX_STUBS_REVISION 1

typedef struct NalvexStubs {
    int magic;
    int revision;

    /* element access and storage */
    int (*nalvex_ElemSize)(int type);
    double (*nalvex_GetElemValue)(const void *elem, int type);
    Tcl_Obj *(*nalvex_GetElemObj)(const void *elem, int type);
    void (*nalvex_SetElemValue)(void *elem, int type, double value);
    int (*nalvex_NElements)(const TensorRec *t);
    char *(*nalvex_GetElemPtr)(const TensorRec *t, const int *index);
    int (*nalvex_AllocData)(Tcl_Interp *interp, TensorRec *t);
    void (*nalvex_FreeData)(TensorRec *t);
    int (*nalvex_CheckIndex)(Tcl_Interp *interp, const TensorRec *t, const int *index);
    int (*nalvex_NextIndex)(int order, const int *lo, const int *hi, int *index);

    /* list conversion and cross-sections */
    int (*tensorGetDims)(Tcl_Interp *interp, Tcl_Obj *list, int *count, int *dims);
    int (*tensorGet)(Tcl_Interp *interp, Tcl_Obj *value, TensorRec *t);
    int (*tensorPut)(Tcl_Interp *interp, const TensorRec *t);
    int (*tensorGetSectionIndex)(Tcl_Interp *interp, Tcl_Obj *section, const TensorRec *t,
                                 int *lo, int *hi);
    int (*tensorPutSection)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi);

    /* plain numeric arrays */
    int (*nalvex_GetFloatArray)(Tcl_Interp *interp, const char *string, float **array,
                                int *length, int *mustFree);
    int (*nalvex_GetDoubleArray)(Tcl_Interp *interp, const char *string, double **array,
                                 int *length, int *mustFree);

    /* registry */
    Tcl_Command (*nalvex_Register)(Tcl_Interp *interp, TensorRec *t, const char *name);
    TensorRec *(*nalvex_Lookup)(Tcl_Interp *interp, const char *name);

    /* section copy and element-wise arithmetic */
    void (*tensorSectionDims)(int order, const int *lo, const int *hi, int *secOrder,
                              int *secDims, int *indexMap);
    int (*tensorCopySection)(Tcl_Interp *interp, TensorRec *dst, const int *dstLo,
                             const int *dstHi, const TensorRec *src, const int *srcLo,
                             const int *srcHi);
    int (*tensorOpScalar)(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int op,
                          double value);
    int (*tensorOpTensor)(Tcl_Interp *interp, TensorRec *dst, const int *dstLo, const int *dstHi,
                          int op, const TensorRec *src, const int *srcLo, const int *srcHi);

    /* contraction and products */
    int (*tensorContract)(Tcl_Interp *interp, const TensorRec *src, int n, const int *indices,
                          TensorRec *result);
    int (*tensorMultiply)(Tcl_Interp *interp, const TensorRec *const operands[2],
                          const int indexPair[2], TensorRec *result);
    int (*tensorOuterProduct)(Tcl_Interp *interp, const TensorRec *const operands[2],
                              TensorRec *result);

    /* index reordering and slice editing */
    int (*tensorFlipIndices)(Tcl_Interp *interp, TensorRec *t, const int *indices, int n);
    int (*tensorPermuteIndices)(Tcl_Interp *interp, TensorRec *t, const int *indices, int n);
    int (*tensorSwap)(Tcl_Interp *interp, TensorRec *t, int dim, const int positions[2]);
    int (*tensorPermute)(Tcl_Interp *interp, TensorRec *t, int dim, const int *positions);
    int (*tensorDelete)(Tcl_Interp *interp, TensorRec *t, int dim, int n, int *positions);
    int (*tensorInsert)(Tcl_Interp *interp, TensorRec *t, int num, int dim, int position);

    /* comparisons and masks */
    int (*tensorCmpScalar)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                           int op, double value);
    int (*tensorCmpTensor)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                           int op, const TensorRec *t2, const int *lo2, const int *hi2);
    int (*tensorListIndicesScalar)(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                   const int *hi, const int *components, int nComponents, int op,
                                   double value);
    int (*tensorListIndicesTensor)(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                                   const int *hi, const int *components, int nComponents, int op,
                                   const TensorRec *t2, const int *lo2, const int *hi2);
    int (*tensorBoolScalar)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                            char op, double value, TensorRec *mask);
    int (*tensorBoolTensor)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                            const TensorRec *t2, const int *lo2, const int *hi2, char op,
                            TensorRec *mask);

    /* element transforms and the apply-function table */
    int (*tensorMinMax)(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                        int withIndices);
    void (*nalvex_AddApplyFunc)(const char *name, double (*func)(double));
    int (*tensorApplyFunc)(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                           const char *name);
    void (*tensorSaturate)(TensorRec *t, const int *lo, const int *hi, double lower,
                           double upper);
    void (*tensorSubst)(TensorRec *t, const int *lo, const int *hi, int n, const double *table);
    void (*tensorSequ)(TensorRec *t, const int *lo, const int *hi);
    void (*tensorPutIntoArray)(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                               const int *hi, Tcl_Obj *arrayName, int condition, double value,
                               const int *offsets);

    /* tensor files and images */
    int (*tensorRead)(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel);
    int (*tensorWrite)(Tcl_Interp *interp, const TensorRec *t, Tcl_Channel channel, int binary);
    int (*tensorReadSection)(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                             Tcl_Channel channel);
    int (*tensorWriteSection)(Tcl_Interp *interp, const TensorRec *t, const int *lo,
                              const int *hi, Tcl_Channel channel, int binary);

    /* the expression command's procedure */
    int (*tensorExprCmd)(ClientData clientData, Tcl_Interp *interp, int objc,
                         Tcl_Obj *const objv[]);
} NalvexStubs;

/* Requires the package Nalvex (Tcl_PkgRequireEx: version and exact as there) and, in an
 * extension built with USE_NALVEX_STUBS, binds its calls to the package's stubs table. Returns the
 * version provided, or NULL with the interpreter's error when the package cannot be had or offers
 * no table this extension can use. Without USE_NALVEX_STUBS it only requires the package. */
const char *Nalvex_InitStubs(Tcl_Interp *interp, const char *version, int exact);

#if defined(BUILD_nalvex)
/* The library's own table, handed to Tcl_PkgProvideEx by Nalvex_Init. */
extern const NalvexStubs nalvexStubs;
#endif

#if defined(USE_NALVEX_STUBS)

/* Set by Nalvex_InitStubs (in libnalvexstub.a). */
extern const NalvexStubs *nalvexStubsPtr;

#define Nalvex_ElemSize (nalvexStubsPtr->nalvex_ElemSize)
#define Nalvex_GetElemValue (nalvexStubsPtr->nalvex_GetElemValue)
#define Nalvex_GetElemObj (nalvexStubsPtr->nalvex_GetElemObj)
#define Nalvex_SetElemValue (nalvexStubsPtr->nalvex_SetElemValue)
#define Nalvex_NElements (nalvexStubsPtr->nalvex_NElements)
#define Nalvex_GetElemPtr (nalvexStubsPtr->nalvex_GetElemPtr)
#define Nalvex_AllocData (nalvexStubsPtr->nalvex_AllocData)
#define Nalvex_FreeData (nalvexStubsPtr->nalvex_FreeData)
#define Nalvex_CheckIndex (nalvexStubsPtr->nalvex_CheckIndex)
#define Nalvex_NextIndex (nalvexStubsPtr->nalvex_NextIndex)
#define TensorGetDims (nalvexStubsPtr->tensorGetDims)
#define TensorGet (nalvexStubsPtr->tensorGet)
#define TensorPut (nalvexStubsPtr->tensorPut)
#define TensorGetSectionIndex (nalvexStubsPtr->tensorGetSectionIndex)
#define TensorPutSection (nalvexStubsPtr->tensorPutSection)
#define Nalvex_GetFloatArray (nalvexStubsPtr->nalvex_GetFloatArray)
#define Nalvex_GetDoubleArray (nalvexStubsPtr->nalvex_GetDoubleArray)
#define Nalvex_Register (nalvexStubsPtr->nalvex_Register)
#define Nalvex_Lookup (nalvexStubsPtr->nalvex_Lookup)
#define TensorSectionDims (nalvexStubsPtr->tensorSectionDims)
#define TensorCopySection (nalvexStubsPtr->tensorCopySection)
#define TensorOpScalar (nalvexStubsPtr->tensorOpScalar)
#define TensorOpTensor (nalvexStubsPtr->tensorOpTensor)
#define TensorContract (nalvexStubsPtr->tensorContract)
#define TensorMultiply (nalvexStubsPtr->tensorMultiply)
#define TensorOuterProduct (nalvexStubsPtr->tensorOuterProduct)
#define TensorFlipIndices (nalvexStubsPtr->tensorFlipIndices)
#define TensorPermuteIndices (nalvexStubsPtr->tensorPermuteIndices)
#define TensorSwap (nalvexStubsPtr->tensorSwap)
#define TensorPermute (nalvexStubsPtr->tensorPermute)
#define TensorDelete (nalvexStubsPtr->tensorDelete)
#define TensorInsert (nalvexStubsPtr->tensorInsert)
#define TensorCmpScalar (nalvexStubsPtr->tensorCmpScalar)
#define TensorCmpTensor (nalvexStubsPtr->tensorCmpTensor)
#define TensorListIndicesScalar (nalvexStubsPtr->tensorListIndicesScalar)
#define TensorListIndicesTensor (nalvexStubsPtr->tensorListIndicesTensor)
#define TensorBoolScalar (nalvexStubsPtr->tensorBoolScalar)
#define TensorBoolTensor (nalvexStubsPtr->tensorBoolTensor)
#define TensorMinMax (nalvexStubsPtr->tensorMinMax)
#define Nalvex_AddApplyFunc (nalvexStubsPtr->nalvex_AddApplyFunc)
#define TensorApplyFunc (nalvexStubsPtr->tensorApplyFunc)
#define TensorSaturate (nalvexStubsPtr->tensorSaturate)
#define TensorSubst (nalvexStubsPtr->tensorSubst)
#define TensorSequ (nalvexStubsPtr->tensorSequ)
#define TensorPutIntoArray (nalvexStubsPtr->tensorPutIntoArray)
#define TensorRead (nalvexStubsPtr->tensorRead)
#define TensorWrite (nalvexStubsPtr->tensorWrite)
#define TensorReadSection (nalvexStubsPtr->tensorReadSection)
#define TensorWriteSection (nalvexStubsPtr->tensorWriteSection)
#define TensorExprCmd (nalvexStubsPtr->tensorExprCmd)

#else /* !USE_NALVEX_STUBS */

/* Linked against the library itself: the package only has to be there. */
#define Nalvex_InitStubs(interp, version, exact) \
    Tcl_PkgRequireEx((interp), "Nalvex", (version), (exact), NULL)

#endif /* USE_NALVEX_STUBS */

#ifdef __cplusplus
}
#endif

#endif /* NALVEXDECLS_H */
