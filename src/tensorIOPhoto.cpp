// Tk photo images: a photo image, or a region of it, read into a byte tensor (grey, RGB or RGBA),
// and a byte cross-section (or one of another type scaled by an explicit range) put into a photo
// image.
//
// Tk is bound at run time through its stubs table, which Tk hands to an interpreter that has
// loaded it: the library has no link-time dependency on Tk, and loads as before where there is
// none. Nothing here runs a script between finding a photo image and copying its pixels, so a
// script cannot delete or resize the image in the middle of a copy; each call finds the image
// afresh and reads its size then.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#ifdef NALVEX_TK_STUBS
#include <tk.h>
#endif

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace nalvex {
namespace {

// The pixels a tensor of each channel count holds: grey samples, or red, green, blue (and alpha).
struct ChannelWord {
    const char *name;
    int channels;
};
const ChannelWord kChannelWords[] = {{"grey", 1}, {"rgb", 3}, {"rgba", 4}, {nullptr, 0}};

// ---- Binding Tk -------------------------------------------------------------------------------

int NoTk(Tcl_Interp *interp) noexcept {
    return Fail(interp, "photo images need Tk: load it first with \"package require Tk\"",
                {"LOOKUP", "PACKAGE", "Tk"});
}

#ifdef NALVEX_TK_STUBS

// Tk's stubs table is one per process, as Tk is: set once, by the first interpreter that has Tk
// and uses a photo command, under a lock so that interpreters of several threads may race to it.
std::atomic<bool> tkBound{false};
Tcl_Mutex tkBindMutex;

// TCL_OK when Tk is loaded in this interpreter (it is never loaded here: that would make a main
// window the script did not ask for) and its stubs are bound.
int NeedTk(Tcl_Interp *interp) noexcept {
    if (!Tcl_PkgPresentEx(interp, "Tk", "8.6", 0, nullptr)) {
        Tcl_ResetResult(interp);
        return NoTk(interp);
    }
    if (tkBound.load(std::memory_order_acquire)) return TCL_OK;
    Tcl_MutexLock(&tkBindMutex);
    const bool bound = tkBound.load(std::memory_order_relaxed) || Tk_InitStubs(interp, "8.6", 0) != nullptr;
    if (bound) tkBound.store(true, std::memory_order_release);
    Tcl_MutexUnlock(&tkBindMutex);
    if (!bound) {
        Tcl_ResetResult(interp);
        return NoTk(interp);
    }
    return TCL_OK;
}

// The photo image of that name; otherwise nullptr, with Tk's own words for the failure.
Tk_PhotoHandle FindPhoto(Tcl_Interp *interp, Tcl_Obj *nameObj) noexcept {
    Tk_PhotoHandle photo = Tk_FindPhoto(interp, Tcl_GetString(nameObj));
    if (!photo) {
        Message msg(interp);
        msg << "image \"" << nameObj << "\" doesn't exist or is not a photo image";
        msg.Fail({"LOOKUP", "IMAGE", Tcl_GetString(nameObj)});
    }
    return photo;
}

#else

// A build against a Tcl that has no Tk 8.6 beside it (Tcl 9 on Debian 12): the commands exist and
// say why they cannot work.
int NeedTk(Tcl_Interp *interp) noexcept {
    if (!Tcl_PkgPresentEx(interp, "Tk", nullptr, 0, nullptr)) {
        Tcl_ResetResult(interp);
        return NoTk(interp);
    }
    return Fail(interp, "photo images need Tk 8.6, which this build of the package cannot bind",
                {"LOOKUP", "PACKAGE", "Tk"});
}

#endif

// ---- Words ------------------------------------------------------------------------------------

// A list of exactly `count` integers, each at least `least`, for the option named in messages.
int GetIntegers(Tcl_Interp *interp, const char *option, const char *form, Tcl_Obj *listObj, int count,
                const int *least, int *values) noexcept {
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, listObj, &n, &items) != TCL_OK) return TCL_ERROR;
    if (n != count) {
        Message msg(interp);
        msg << option << " needs a list {" << form << "}, not \"" << listObj << "\"";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    for (int k = 0; k < count; ++k) {
        if (Tcl_GetIntFromObj(interp, items[k], &values[k]) != TCL_OK) return TCL_ERROR;
        if (values[k] < least[k]) {
            Message msg(interp);
            msg << option << " needs a list {" << form << "} of " << (least[k] ? "positive" : "non-negative")
                << " numbers, not \"" << listObj << "\"";
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
    }
    return TCL_OK;
}

// The shape that a cross-section holds, as the pnm writer sees it: an index fixed to one of
// several positions is left out, one whose whole extent is 1 stays.
struct PixelShape {
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
};

PixelShape ShapeOfSection(const TensorRec *t, const int *lo, const int *hi) noexcept {
    PixelShape shape;
    for (int k = 0; k < t->order; ++k) {
        const int extent = hi[k] - lo[k] + 1;
        if (extent != 1 || t->dims[k] == 1) shape.dims[shape.order++] = extent;
    }
    return shape;
}

// ---- Photo to tensor ----------------------------------------------------------------------------

#ifdef NALVEX_TK_STUBS
// Grey from red, green and blue with the weights of ITU-R BT.601, rounded: grey pixels keep
// their sample.
std::uint8_t GreyOf(const unsigned char *pixel, const int *offset) noexcept {
    const int sum = 299 * pixel[offset[0]] + 587 * pixel[offset[1]] + 114 * pixel[offset[2]];
    return static_cast<std::uint8_t>((sum + 500) / 1000);
}
#endif

}  // namespace

bool IsPhotoReadOption(const char *option) noexcept {
    return std::strcmp(option, "-region") == 0 || std::strcmp(option, "-channels") == 0;
}

int ParsePhotoReadOption(Tcl_Interp *interp, const char *option, Tcl_Obj *valueObj, PhotoRead *read) noexcept {
    if (std::strcmp(option, "-channels") == 0) {
        int which;
        if (Tcl_GetIndexFromObjStruct(interp, valueObj, kChannelWords, sizeof(ChannelWord), "channel form",
                                      TCL_EXACT, &which) != TCL_OK) {
            SetErrorCode(interp, {"ARGUMENT", "VALUE"});
            return TCL_ERROR;
        }
        read->channels = kChannelWords[which].channels;
        return TCL_OK;
    }
    static const int kLeast[] = {0, 0, 0, 0};
    if (GetIntegers(interp, "-region", "x y width height", valueObj, 4, kLeast, read->region) != TCL_OK)
        return TCL_ERROR;
    read->hasRegion = true;
    return TCL_OK;
}

int ReadPhoto(Tcl_Interp *interp, TensorRec *t, Tcl_Obj *imageObj, const PhotoRead &read) noexcept {
    if (NeedTk(interp) != TCL_OK) return TCL_ERROR;
#ifdef NALVEX_TK_STUBS
    Tk_PhotoHandle photo = FindPhoto(interp, imageObj);
    if (!photo) return TCL_ERROR;
    int width, height;
    Tk_PhotoGetSize(photo, &width, &height);
    int x = 0, y = 0, w = width, h = height;
    if (read.hasRegion) {
        x = read.region[0];
        y = read.region[1];
        w = read.region[2];
        h = read.region[3];
        if (std::int64_t{x} + w > width || std::int64_t{y} + h > height) {
            Message msg(interp);
            msg << "region {" << x << " " << y << " " << w << " " << h
                << "} reaches beyond the photo image \"" << imageObj << "\" of " << width << " x " << height
                << " pixels";
            return msg.Fail({"INDEX", "RANGE"});
        }
    }
    TempTensor image(ELEM_BYTE);
    image.order = read.channels == 1 ? 2 : 3;
    image.dims[0] = h;
    image.dims[1] = w;
    image.dims[2] = read.channels;
    if (AllocDataUnfilled(interp, &image) != TCL_OK) return TCL_ERROR;
    if (w > 0 && h > 0) {
        Tk_PhotoImageBlock block;
        Tk_PhotoGetImage(photo, &block);
        unsigned char *out = reinterpret_cast<unsigned char *>(image.data);
        for (int r = 0; r < h; ++r) {
            const unsigned char *pixel = block.pixelPtr + std::int64_t{y + r} * block.pitch +
                                         std::int64_t{x} * block.pixelSize;
            for (int c = 0; c < w; ++c, pixel += block.pixelSize) {
                if (read.channels == 1) {
                    *out++ = GreyOf(pixel, block.offset);
                    continue;
                }
                for (int k = 0; k < read.channels; ++k) *out++ = pixel[block.offset[k]];
            }
        }
    }
    t->type = image.type;
    t->order = image.order;
    for (int k = 0; k < image.order; ++k) t->dims[k] = image.dims[k];
    t->data = std::exchange(image.data, nullptr);
    return TCL_OK;
#else
    (void)t;
    (void)imageObj;
    (void)read;
    return TCL_ERROR;
#endif
}

// ---- Tensor to photo ----------------------------------------------------------------------------

namespace {

// A sample scaled from lo..hi to 0..255, rounded to the nearest and saturated; NaN becomes 0.
template <class T> void ScaleToBytes(const T *in, std::int64_t count, double lo, double hi, unsigned char *out) noexcept {
    const double factor = 255.0 / (hi - lo);
    for (std::int64_t i = 0; i < count; ++i) {
        const double v = (ElemTraits<T>::Load(in[i]) - lo) * factor;
        out[i] = !(v > 0) ? 0 : v >= 255 ? 255 : static_cast<unsigned char>(std::nearbyint(v));
    }
}

int WritePhotoUsage(Tcl_Interp *interp, Tcl_Obj *const objv[], int pos) noexcept {
    Message msg(interp);
    msg << "usage: " << objv[0] << " ?section S? " << objv[pos] << " image ?-to {x y}? ?-range {lo hi}?";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

}  // namespace

int WritePhotoSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos) noexcept {
    if (objc < pos + 2 || (objc - pos) % 2 != 0) return WritePhotoUsage(interp, objv, pos);
    Tcl_Obj *imageObj = objv[pos + 1];
    int to[2] = {0, 0};
    double range[2] = {0, 0};
    bool hasRange = false;
    for (int i = pos + 2; i < objc; i += 2) {
        const char *option = Tcl_GetString(objv[i]);
        if (std::strcmp(option, "-to") == 0) {
            static const int kLeast[] = {0, 0};
            if (GetIntegers(interp, "-to", "x y", objv[i + 1], 2, kLeast, to) != TCL_OK) return TCL_ERROR;
        } else if (std::strcmp(option, "-range") == 0) {
            Tcl_Size n;
            Tcl_Obj **items;
            if (Tcl_ListObjGetElements(interp, objv[i + 1], &n, &items) != TCL_OK) return TCL_ERROR;
            if (n != 2) {
                Message msg(interp);
                msg << "-range needs a list {lo hi}, not \"" << objv[i + 1] << "\"";
                return msg.Fail({"ARGUMENT", "VALUE"});
            }
            for (int k = 0; k < 2; ++k)
                if (Tcl_GetDoubleFromObj(interp, items[k], &range[k]) != TCL_OK) return TCL_ERROR;
            if (!(range[0] < range[1]) || !std::isfinite(range[0]) || !std::isfinite(range[1])) {
                Message msg(interp);
                msg << "-range needs finite numbers lo < hi, not \"" << objv[i + 1] << "\"";
                return msg.Fail({"ARGUMENT", "VALUE"});
            }
            hasRange = true;
        } else {
            Message msg(interp);
            msg << "Unknown option \"" << option << "\": must be -to or -range";
            return msg.Fail({"ARGUMENT", "USAGE"});
        }
    }
    if (t->type != ELEM_BYTE && !hasRange) {
        Message msg(interp);
        msg << "photo images need a byte tensor, not " << kTypeNames[t->type]
            << " (-range {lo hi} scales other types)";
        return msg.Fail({"ARGUMENT", "TYPE"});
    }
    const PixelShape shape = ShapeOfSection(t, lo, hi);
    if (shape.order != 2 && shape.order != 3) {
        Message msg(interp);
        msg << "photo images need an image of order 2 (grey) or 3 (colour), not " << shape.order;
        return msg.Fail({"SHAPE", "ORDER"});
    }
    const int channels = shape.order == 2 ? 1 : shape.dims[2];
    if (channels != 1 && channels != 3 && channels != 4) {
        Message msg(interp);
        msg << "photo images need a last extent of 3 (red, green, blue) or 4 (and alpha) in an image "
            << "of order 3, not " << channels;
        return msg.Fail({"SHAPE", "MISMATCH"});
    }
    const int rows = shape.dims[0], columns = shape.dims[1];
    // Tk keeps four bytes a pixel in an int-sized block: the photo that the block grows to must fit.
    if ((std::int64_t{to[0]} + columns) * (std::int64_t{to[1]} + rows) > INT_MAX / 4) {
        char size[64];
        std::snprintf(size, sizeof size, "%lld x %lld", static_cast<long long>(to[0]) + columns,
                      static_cast<long long>(to[1]) + rows);
        Message msg(interp);
        msg << "a photo image of " << size << " pixels is too large";
        return msg.Fail({"LIMIT", "BYTES"});
    }
    if (NeedTk(interp) != TCL_OK) return TCL_ERROR;
#ifdef NALVEX_TK_STUBS
    // Every word is checked, and the samples made, before the image is looked up.
    const bool inPlace = IsWholeSection(t, lo, hi);
    TempTensor pixels;
    if (!inPlace && CopySectionOut(interp, t, lo, hi, &pixels, shape.order, shape.dims) != TCL_OK)
        return TCL_ERROR;
    const TensorRec *source = inPlace ? t : &pixels;
    const std::int64_t count = std::int64_t{rows} * columns * channels;
    BlockPtr<unsigned char> scaled;
    const unsigned char *samples = reinterpret_cast<const unsigned char *>(source->data);
    if (hasRange && count > 0) {
        scaled.reset(static_cast<unsigned char *>(AllocBlock(static_cast<std::size_t>(count))));
        if (!scaled) return Fail(interp, "couldn't allocate memory for tensor", {"MEMORY"});
        VisitElemType(source->type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            ScaleToBytes(reinterpret_cast<const T *>(source->data), count, range[0], range[1], scaled.get());
            return 0;
        });
        samples = scaled.get();
    }
    Tk_PhotoHandle photo = FindPhoto(interp, imageObj);
    if (!photo) return TCL_ERROR;
    if (count == 0) return TCL_OK;
    Tk_PhotoImageBlock block;
    block.pixelPtr = const_cast<unsigned char *>(samples);
    block.width = columns;
    block.height = rows;
    block.pixelSize = channels;
    block.pitch = columns * channels;
    // An alpha offset beyond the pixel tells Tk that the pixels are opaque.
    const int alpha = channels == 4 ? 3 : channels;
    if (channels == 1) {
        block.offset[0] = block.offset[1] = block.offset[2] = 0;
    } else {
        block.offset[0] = 0;
        block.offset[1] = 1;
        block.offset[2] = 2;
    }
    block.offset[3] = alpha;
    return Tk_PhotoPutBlock(interp, photo, &block, to[0], to[1], columns, rows, TK_PHOTO_COMPOSITE_SET);
#else
    (void)imageObj;
    return TCL_ERROR;
#endif
}

}  // namespace nalvex
