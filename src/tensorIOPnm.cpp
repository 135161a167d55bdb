// Writing byte tensors as binary portable anymaps: greymaps (P5) and pixmaps (P6).

#include "nalvex.h"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

#include <cstdint>
#include <cstdio>

namespace nalvex {
namespace {

// The shape of the image that a cross-section holds: rows, columns and, for a pixmap, the three
// samples of a pixel. An index that the cross-section fixes to one position out of several is
// left out, as in every section shape; an index whose whole extent is 1 stays, so that an image
// of one row (as the reader makes it from a file one pixel high) is written as it was read.
struct ImageShape {
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
};

ImageShape ShapeOfSection(const TensorRec *t, const int *lo, const int *hi) noexcept {
    ImageShape shape;
    for (int k = 0; k < t->order; ++k) {
        const int extent = hi[k] - lo[k] + 1;
        if (extent != 1 || t->dims[k] == 1) shape.dims[shape.order++] = extent;
    }
    return shape;
}

// Refuses, with a message for each case, a cross-section that is no image of the two formats:
// not bytes, of an order other than 2 or 3, of order 3 without three samples per pixel, or
// without a single pixel (which netpbm's tools refuse to read).
int CheckImage(Tcl_Interp *interp, const TensorRec *t, const ImageShape &shape) noexcept {
    if (t->type != ELEM_BYTE) {
        Message msg(interp);
        msg << "pnm format needs a byte tensor, not " << kTypeNames[t->type];
        return msg.Fail({"ARGUMENT", "TYPE"});
    }
    if (shape.order != 2 && shape.order != 3) {
        Message msg(interp);
        msg << "pnm format needs an image of order 2 (grey) or 3 (colour), not " << shape.order;
        return msg.Fail({"SHAPE", "ORDER"});
    }
    if (shape.order == 3 && shape.dims[2] != 3) {
        Message msg(interp);
        msg << "pnm format needs a last extent of 3 (red, green, blue) in an image of order 3, not "
            << shape.dims[2];
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    if (shape.dims[0] == 0 || shape.dims[1] == 0) {
        Message msg(interp);
        msg << "pnm format needs an image of at least one row and one column, not "
            << shape.dims[0] << " x " << shape.dims[1];
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    return TCL_OK;
}

int WriteImageData(Tcl_Interp *interp, const ImageShape &shape, const char *pixels, Tcl_Channel channel) noexcept {
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    const bool colour = shape.order == 3;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P%c\n%d %d\n255\n", colour ? '6' : '5',
                                     shape.dims[1], shape.dims[0]);
    if (!WriteBytes(channel, header, length)) return Fail(interp, "Error writing header to PNM file", kWriteFailed);
    const std::int64_t bytes = std::int64_t{shape.dims[0]} * shape.dims[1] * (colour ? 3 : 1);
    LargeBuffer buffer(channel);
    if (!WriteBytes(channel, pixels, bytes)) return Fail(interp, "Error writing data to PNM file", kWriteFailed);
    return TCL_OK;
}

int WriteImage(Tcl_Interp *interp, const ImageShape &shape, const char *pixels, Tcl_Channel channel) noexcept {
    ChannelHold hold(interp, channel);
    return hold.Result(WriteImageData(interp, shape, pixels, channel), "written to");
}

}  // namespace

int CheckPnmSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi) noexcept {
    return CheckImage(interp, t, ShapeOfSection(t, lo, hi));
}

int WritePnmSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                    Tcl_Channel channel) noexcept {
    const ImageShape shape = ShapeOfSection(t, lo, hi);
    if (CheckImage(interp, t, shape) != TCL_OK) return TCL_ERROR;
    // The whole tensor is written in place; any other section through a copy of the image's shape.
    if (IsWholeSection(t, lo, hi)) return WriteImage(interp, shape, t->data, channel);
    TempTensor image;
    if (CopySectionOut(interp, t, lo, hi, &image, shape.order, shape.dims) != TCL_OK) return TCL_ERROR;
    return WriteImage(interp, shape, image.data, channel);
}

}  // namespace nalvex
