// Writing byte tensors as binary portable anymaps: greymaps (P5) and pixmaps (P6).

#include "nalvex.h"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

namespace nalvex {

int WritePnmSection(Tcl_Interp *interp, const TensorRec *, const int *, const int *, Tcl_Channel) noexcept {
    return Fail(interp, "images cannot be written yet");
}

}  // namespace nalvex
