// NumPy .npy files: reading versions 1.0, 2.0 and 3.0 and writing version 1.0.

#include "nalvex.h"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

namespace nalvex {

int ReadNpyTensor(Tcl_Interp *interp, TensorRec *, Tcl_Channel) noexcept {
    return Fail(interp, "NumPy .npy files cannot be read yet");
}

int WriteNpySection(Tcl_Interp *interp, const TensorRec *, const int *, const int *, Tcl_Channel) noexcept {
    return Fail(interp, "NumPy .npy files cannot be written yet");
}

}  // namespace nalvex
