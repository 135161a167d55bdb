/* The public header compiles as plain C99 with every warning an error: its declarations, and with
 * USE_NALVEX_STUBS the calls through the stubs table. */
#define USE_NALVEX_STUBS
#include "nalvex.h"

/* With USE_NALVEX_STUBS each function of the interface must be a macro naming its member of the
 * table: &func is then the member's address. Were it still the function, the comparison would be
 * of distinct pointer types, an error here. */
#define STUB(func, member) (void)sizeof(&(func) == &nalvexStubsPtr->member)

int NalvexHeaderCheck(void);

int NalvexHeaderCheck(void) {
    TensorRec t = {ELEM_DOUBLE, 0, {0}, NULL};
    STUB(Nalvex_ElemSize, nalvex_ElemSize);
    STUB(Nalvex_GetElemValue, nalvex_GetElemValue);
    STUB(Nalvex_GetElemObj, nalvex_GetElemObj);
    STUB(Nalvex_SetElemValue, nalvex_SetElemValue);
    STUB(Nalvex_NElements, nalvex_NElements);
    STUB(Nalvex_GetElemPtr, nalvex_GetElemPtr);
    STUB(Nalvex_AllocData, nalvex_AllocData);
    STUB(Nalvex_FreeData, nalvex_FreeData);
    STUB(Nalvex_CheckIndex, nalvex_CheckIndex);
    STUB(Nalvex_NextIndex, nalvex_NextIndex);
    STUB(TensorGetDims, tensorGetDims);
    STUB(TensorGet, tensorGet);
    STUB(TensorPut, tensorPut);
    STUB(TensorGetSectionIndex, tensorGetSectionIndex);
    STUB(TensorPutSection, tensorPutSection);
    STUB(Nalvex_GetFloatArray, nalvex_GetFloatArray);
    STUB(Nalvex_GetDoubleArray, nalvex_GetDoubleArray);
    STUB(Nalvex_Register, nalvex_Register);
    STUB(Nalvex_Lookup, nalvex_Lookup);
    STUB(TensorSectionDims, tensorSectionDims);
    STUB(TensorCopySection, tensorCopySection);
    STUB(TensorOpScalar, tensorOpScalar);
    STUB(TensorOpTensor, tensorOpTensor);
    STUB(TensorContract, tensorContract);
    STUB(TensorMultiply, tensorMultiply);
    STUB(TensorOuterProduct, tensorOuterProduct);
    STUB(TensorFlipIndices, tensorFlipIndices);
    STUB(TensorPermuteIndices, tensorPermuteIndices);
    STUB(TensorSwap, tensorSwap);
    STUB(TensorPermute, tensorPermute);
    STUB(TensorDelete, tensorDelete);
    STUB(TensorInsert, tensorInsert);
    STUB(TensorCmpScalar, tensorCmpScalar);
    STUB(TensorCmpTensor, tensorCmpTensor);
    STUB(TensorListIndicesScalar, tensorListIndicesScalar);
    STUB(TensorListIndicesTensor, tensorListIndicesTensor);
    STUB(TensorBoolScalar, tensorBoolScalar);
    STUB(TensorBoolTensor, tensorBoolTensor);
    STUB(TensorMinMax, tensorMinMax);
    STUB(Nalvex_AddApplyFunc, nalvex_AddApplyFunc);
    STUB(TensorApplyFunc, tensorApplyFunc);
    STUB(TensorSaturate, tensorSaturate);
    STUB(TensorSubst, tensorSubst);
    STUB(TensorSequ, tensorSequ);
    STUB(TensorPutIntoArray, tensorPutIntoArray);
    STUB(TensorRead, tensorRead);
    STUB(TensorWrite, tensorWrite);
    STUB(TensorReadSection, tensorReadSection);
    STUB(TensorWriteSection, tensorWriteSection);
    STUB(TensorExprCmd, tensorExprCmd);
    return t.order < MAX_TENSOR_ORDER ? Nalvex_ElemSize(t.type) : 0;
}
