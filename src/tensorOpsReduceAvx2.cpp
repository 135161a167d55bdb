// The loops of the reductions once more, built for processors with AVX2 (tensorOpsReduce.cpp
// chooses at run time). What has external linkage comes in first with the baseline's options, so
// that no inline function shared with other files is built for AVX2 here; the element layer and
// the walks (internal to each file) and the loops follow under the AVX2 target. Same arithmetic,
// same order, no FMA: the same values, in fewer instructions.

#include "nalvex.h"
#include "tclSupport.hpp"
#include "nalvexInt.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#pragma GCC target("avx2")
#include "elemTypes.hpp"
#include "tensorOpsWalk.hpp"
#define NALVEX_REDUCE_VECTOR_BYTES 32
#define NALVEX_REDUCE_KERNELS avx2Reduce
#include "tensorOpsReduceKernels.hpp"
#endif
