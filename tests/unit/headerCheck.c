/* The public header compiles as plain C99 with every warning an error. */
#include "nalvex.h"

int NalvexHeaderCheck(void);

int NalvexHeaderCheck(void) {
    TensorRec t = {ELEM_DOUBLE, 0, {0}, NULL};
    return t.order < MAX_TENSOR_ORDER ? Nalvex_ElemSize(t.type) : 0;
}
