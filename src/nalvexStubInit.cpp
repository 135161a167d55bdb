// The stubs table of the C interface: every exported function but Nalvex_Init, handed to Tcl as
// the client data of the package so that extensions built with USE_NALVEX_STUBS reach the library
// through it alone. The designated members make the compiler check each entry's name, order and
// prototype against nalvexDecls.h.

#include "nalvex.h"

extern "C" const NalvexStubs nalvexStubs = {
    .magic = NALVEX_STUBS_MAGIC,
    .revision = NALVEX_STUBS_REVISION,

    .nalvex_ElemSize = Nalvex_ElemSize,
    .nalvex_GetElemValue = Nalvex_GetElemValue,
    .nalvex_GetElemObj = Nalvex_GetElemObj,
    .nalvex_SetElemValue = Nalvex_SetElemValue,
    .nalvex_NElements = Nalvex_NElements,
    .nalvex_GetElemPtr = Nalvex_GetElemPtr,
    .nalvex_AllocData = Nalvex_AllocData,
    .nalvex_FreeData = Nalvex_FreeData,
    .nalvex_CheckIndex = Nalvex_CheckIndex,
    .nalvex_NextIndex = Nalvex_NextIndex,

    .tensorGetDims = TensorGetDims,
    .tensorGet = TensorGet,
    .tensorPut = TensorPut,
    .tensorGetSectionIndex = TensorGetSectionIndex,
    .tensorPutSection = TensorPutSection,

    .nalvex_GetFloatArray = Nalvex_GetFloatArray,
    .nalvex_GetDoubleArray = Nalvex_GetDoubleArray,

    .nalvex_Register = Nalvex_Register,
    .nalvex_Lookup = Nalvex_Lookup,

    .tensorSectionDims = TensorSectionDims,
    .tensorCopySection = TensorCopySection,
    .tensorOpScalar = TensorOpScalar,
    .tensorOpTensor = TensorOpTensor,

    .tensorContract = TensorContract,
    .tensorMultiply = TensorMultiply,
    .tensorOuterProduct = TensorOuterProduct,

    .tensorFlipIndices = TensorFlipIndices,
    .tensorPermuteIndices = TensorPermuteIndices,
    .tensorSwap = TensorSwap,
    .tensorPermute = TensorPermute,
    .tensorDelete = TensorDelete,
    .tensorInsert = TensorInsert,

    .tensorCmpScalar = TensorCmpScalar,
    .tensorCmpTensor = TensorCmpTensor,
    .tensorListIndicesScalar = TensorListIndicesScalar,
    .tensorListIndicesTensor = TensorListIndicesTensor,
    .tensorBoolScalar = TensorBoolScalar,
    .tensorBoolTensor = TensorBoolTensor,

    .tensorMinMax = TensorMinMax,
    .nalvex_AddApplyFunc = Nalvex_AddApplyFunc,
    .tensorApplyFunc = TensorApplyFunc,
    .tensorSaturate = TensorSaturate,
    .tensorSubst = TensorSubst,
    .tensorSequ = TensorSequ,
    .tensorPutIntoArray = TensorPutIntoArray,

    .tensorRead = TensorRead,
    .tensorWrite = TensorWrite,
    .tensorReadSection = TensorReadSection,
    .tensorWriteSection = TensorWriteSection,

    .tensorExprCmd = TensorExprCmd,
};
