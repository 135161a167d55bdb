// The element-wise kernels of section copy and arithmetic once more, built for processors with
// AVX2 (this file alone is compiled with -mavx2; tensorOps.cpp chooses at run time). Same
// arithmetic, same order, no FMA: the same values, in fewer instructions.

#define NALVEX_KERNELS avx2Kernels
#include "tensorOpsKernels.hpp"
