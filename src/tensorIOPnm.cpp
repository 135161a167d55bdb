// Portable anymaps: reading P1 to P6 into byte tensors (short tensors for samples of two bytes,
// maxval 256 to 65535), and writing byte and short tensors as binary greymaps (P5) and pixmaps
// (P6). Headers come from outside: every size and maxval is checked before anything is allocated,
// and no header makes the reader take more memory than the data that actually arrives.

#include "nalvex.h"
#include "nalvexInt.hpp"
#include "tensorIOChannel.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace nalvex {
namespace {

// ---- Reading ----------------------------------------------------------------------------------

constexpr ErrorCode kPnmShort{"FORMAT", "PNM", "SHORT"};
// The largest maxval of the format: samples of two bytes.
constexpr int kMaxWideMaxval = 65535;

// Reads one unsigned decimal number of a PNM header or ASCII raster, starting with the character
// in *current; comments (from a number sign to the end of the line) count as whitespace. The
// character that ends the number is left in *current. `what` names the part in messages, `part`
// (HEADER or DATA) in error codes.
int GetNumber(Tcl_Interp *interp, const char *what, const char *part, Tcl_Channel channel, int *current,
              int *value) noexcept {
    for (;;) {
        while (*current == '#') {
            int c;
            do c = ChanGetc(channel);
            while (c >= 0 && c != '\n');
            *current = c < 0 ? -1 : ChanGetc(channel);
        }
        if (*current < 0) {
            Message msg(interp);
            msg << "Premature EOF while reading " << what;
            return msg.Fail(kPnmShort);
        }
        if (!IsBlank(*current)) break;
        *current = ChanGetc(channel);
    }
    if (!IsDigit(*current)) {
        Message msg(interp);
        msg << "Unexpected non-digit in " << what;
        return msg.Fail({"FORMAT", "PNM", part});
    }
    std::int64_t number = 0;
    while (IsDigit(*current)) {
        number = number * 10 + (*current - '0');
        if (number > INT_MAX) {
            Message msg(interp);
            msg << "Number too large in " << what;
            return msg.Fail({"FORMAT", "PNM", part});
        }
        *current = ChanGetc(channel);
    }
    *value = static_cast<int>(number);
    return TCL_OK;
}

std::uint8_t ScaleSample(std::int64_t sample, int maxval) noexcept {
    double scaled = static_cast<double>(sample) * 255.0 / maxval + 0.5;
    return scaled > 255.0 ? 255 : static_cast<std::uint8_t>(scaled);
}

// A two-byte sample scaled to the full range: sample x 65535 / maxval + 0.5, truncated, in exact
// integer arithmetic; a sample above maxval saturates.
std::uint16_t ScaleWideSample(std::int64_t sample, int maxval) noexcept {
    const std::int64_t scaled = (2 * sample * kMaxWideMaxval + maxval) / (2 * std::int64_t{maxval});
    return static_cast<std::uint16_t>(std::min<std::int64_t>(scaled, kMaxWideMaxval));
}

// Describes the tensor of an image (byte, or short for wide samples) and checks its size; *count
// is its element count.
int DescribeImage(Tcl_Interp *interp, TensorRec *t, int height, int width, bool colour, bool wide,
                  std::int64_t *count) noexcept {
    t->type = wide ? ELEM_SHORT : ELEM_BYTE;
    t->order = colour ? 3 : 2;
    t->dims[0] = height;
    t->dims[1] = width;
    t->dims[2] = 3;
    std::int64_t bytes;
    if (BlockSize(interp, t->type, t->order, t->dims, &bytes) != TCL_OK) return TCL_ERROR;
    *count = bytes / Nalvex_ElemSize(t->type);
    t->data = nullptr;
    return TCL_OK;
}

int ReadAsciiBitmap(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, std::int64_t count) noexcept {
    GrowingBlock block(count);
    for (std::int64_t i = 0; i < count;) {
        int c = ChanGetc(channel);
        if (c == '#') {
            do c = ChanGetc(channel);
            while (c >= 0 && c != '\n');
            continue;
        }
        if (c < 0) return Fail(interp, "Error reading data from ASCII PBM file: premature EOF", kPnmShort);
        if (IsBlank(c)) continue;
        if (c != '0' && c != '1') {
            Message msg(interp);
            msg << "Illegal character \"" << ByteText(c).text << "\" encountered in PBM file data";
            return msg.Fail({"FORMAT", "PNM", "DATA"});
        }
        if (!block.Reserve(i + 1)) return NoMemory(interp);
        block.data()[i++] = c == '0' ? 255 : 0;
    }
    Adopt(t, &block);
    return TCL_OK;
}

// P2 and P3 rasters: count numbers, each scaled by maxval, into bytes or (wide) shorts.
template <class T>
int ReadAsciiSamples(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, std::int64_t count,
                     int maxval, const char *what) noexcept {
    GrowingBlock block(count * static_cast<std::int64_t>(sizeof(T)));
    int current = ChanGetc(channel);       // the character that ended maxval is dropped
    for (std::int64_t i = 0; i < count; ++i) {
        int sample;
        if (GetNumber(interp, what, "DATA", channel, &current, &sample) != TCL_OK) return TCL_ERROR;
        if (!block.Reserve((i + 1) * static_cast<std::int64_t>(sizeof(T)))) return NoMemory(interp);
        T *out = reinterpret_cast<T *>(block.data()) + i;
        if constexpr (sizeof(T) == 1) *out = ScaleSample(sample, maxval);
        else *out = ScaleWideSample(sample, maxval);
    }
    Adopt(t, &block);
    return TCL_OK;
}

int ReadBinaryBitmap(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, int height, int width,
                     std::int64_t count) noexcept {
    const std::int64_t rowBytes = (std::int64_t{width} + 7) / 8;
    const std::int64_t packedBytes = rowBytes * height;
    GrowingBlock packed(packedBytes);
    std::int64_t got;
    switch (ReadRawBlock(channel, &packed, packedBytes, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort:
        return Fail(interp, got == packedBytes - 1 && width % 8 != 0
                                ? "Error reading data from binary PBM file: last byte missing"
                                : "Error reading data from binary PBM file: premature EOF",
                    kPnmShort);
    case RawRead::kComplete: break;
    }
    // The pixels take eight times the packed bytes that did arrive: only now is the block taken.
    GrowingBlock pixels(count);
    if (!pixels.Reserve(count)) return NoMemory(interp);
    const unsigned char *row = reinterpret_cast<const unsigned char *>(packed.data());
    std::uint8_t *out = reinterpret_cast<std::uint8_t *>(pixels.data());
    for (int r = 0; r < height; ++r, row += rowBytes)
        for (int x = 0; x < width; ++x) *out++ = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    Adopt(t, &pixels);
    return TCL_OK;
}

// Moves n samples as the file stores them to their place as the tensor's (which may be where
// they are): two-byte samples most significant byte first, and each scaled by maxval (through
// `table` for one-byte samples).
void PlaceSamples(const char *from, char *to, std::int64_t n, int maxval, const std::uint8_t *table) noexcept {
    if (maxval > 255) {
        PlaceElements(from, to, n, 2, std::endian::native == std::endian::little);
        std::uint16_t *samples = reinterpret_cast<std::uint16_t *>(to);
        if (maxval != kMaxWideMaxval)
            for (std::int64_t i = 0; i < n; ++i) samples[i] = ScaleWideSample(samples[i], maxval);
    } else if (maxval != 255) {
        const std::uint8_t *bytes = reinterpret_cast<const std::uint8_t *>(from);
        std::uint8_t *out = reinterpret_cast<std::uint8_t *>(to);
        for (std::int64_t i = 0; i < n; ++i) out[i] = table[bytes[i]];
    } else {
        PlaceElements(from, to, n, 1, false);
    }
}

// P5 and P6 rasters: one byte per sample up to maxval 255, else two bytes, most significant
// first; each scaled by maxval.
int ReadBinarySamples(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, std::int64_t count,
                      int maxval, bool byPath) noexcept {
    const bool wide = maxval > 255;
    const std::int64_t bytes = wide ? 2 * count : count;
    GrowingBlock block(bytes);
    const char *shortData = "Premature EOF while reading data from PGM file";
    std::uint8_t table[256];
    if (!wide && maxval != 255)
        for (int v = 0; v < 256; ++v) table[v] = ScaleSample(v, maxval);
    // A plain file opened by path is read by position in parts on the pool's threads, each chunk
    // turned around on its way from the cache to its place.
    if (byPath && bytes > (1 << 16)) {
        const FileSpan span = PlainFileSpan(channel);
        if (span.fd >= 0) {
            if (span.left < bytes) return Fail(interp, shortData, kPnmShort);
            if (!block.Reserve(bytes)) return NoMemory(interp);
            std::int64_t bad;
            const SpanRead outcome = ReadSpan(span, count, wide ? 2 : 1,
                                              [&](char *chunk, std::int64_t first, std::int64_t n) noexcept {
                                                  PlaceSamples(chunk, block.data() + (wide ? 2 : 1) * first, n,
                                                               maxval, table);
                                                  return std::int64_t{-1};
                                              }, &bad);
            if (outcome == SpanRead::kNoMemory) return NoMemory(interp);
            if (outcome != SpanRead::kComplete) return Fail(interp, shortData, kPnmShort);
            Adopt(t, &block);
            return TCL_OK;
        }
    }
    // A file of two-byte samples that can tell its size is refused at once when it is too short
    // and otherwise read into a block taken whole, as the tensor readers do.
    const std::int64_t left = wide && bytes > (1 << 16) ? BytesLeft(channel) : -1;
    if (left >= 0 && left < bytes) return Fail(interp, shortData, kPnmShort);
    if (left >= 0 && !block.Reserve(bytes)) return NoMemory(interp);
    LargeBuffer buffer(channel);
    std::int64_t got;
    switch (ReadRawBlock(channel, &block, bytes, &got)) {
    case RawRead::kNoMemory: return NoMemory(interp);
    case RawRead::kShort: return Fail(interp, shortData, kPnmShort);
    case RawRead::kComplete: break;
    }
    PlaceSamples(block.data(), block.data(), count, maxval, table);
    Adopt(t, &block);
    return TCL_OK;
}

}  // namespace

int ReadPnmTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, bool byPath) noexcept {
    int format = ChanGetc(channel);
    if (format < 0) return Fail(interp, "Premature EOF in PM file: couldn't read magic number", kPnmShort);
    if (format < '1' || format > '6') {
        Message msg(interp);
        msg << "Unknown PM file magic number \"P" << ByteText(format).text << "\"";
        return msg.Fail({"FORMAT", "PNM", "MAGIC"});
    }
    format -= '0';
    // The whole image is read as bytes: exactly one byte ends the header, and every byte of a
    // binary raster is data, whatever the channel's end-of-line translation would make of them.
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    const char *header = "PM file header";
    int current = ChanGetc(channel);
    int width, height, maxval = 0;
    if (GetNumber(interp, header, "HEADER", channel, &current, &width) != TCL_OK ||
        GetNumber(interp, header, "HEADER", channel, &current, &height) != TCL_OK)
        return TCL_ERROR;
    if (format != 1 && format != 4 && GetNumber(interp, header, "HEADER", channel, &current, &maxval) != TCL_OK)
        return TCL_ERROR;

    static const char *const kZeroMaxval[] = {nullptr, nullptr, "Binary PGM file has maxval <= 0!",
                                             "ASCII PPM file has maxval <= 0!", nullptr,
                                             "Binary PGM file has maxval <= 0!",
                                             "Binary PPM file has maxval <= 0!"};
    static const char *const kLargeMaxval[] = {nullptr, nullptr, "ASCII PGM file has maxval > 65535!",
                                              "ASCII PPM file has maxval > 65535!", nullptr,
                                              "Binary PGM file has maxval > 65535!",
                                              "Binary PPM file has maxval > 65535!"};
    if (kZeroMaxval[format] && maxval <= 0) return Fail(interp, kZeroMaxval[format], {"FORMAT", "PNM", "HEADER"});
    if (kLargeMaxval[format] && maxval > kMaxWideMaxval)
        return Fail(interp, kLargeMaxval[format], {"FORMAT", "PNM", "HEADER"});

    const bool colour = format == 3 || format == 6;
    std::int64_t count;
    if (DescribeImage(interp, t, height, width, colour, maxval > 255, &count) != TCL_OK) return TCL_ERROR;
    if (count == 0) return TCL_OK;
    const char *what = colour ? "ASCII PPM file data" : "ASCII PGM file data";
    switch (format) {
    case 1: return ReadAsciiBitmap(interp, t, channel, count);
    case 2:
    case 3:
        return maxval > 255 ? ReadAsciiSamples<std::uint16_t>(interp, t, channel, count, maxval, what)
                            : ReadAsciiSamples<std::uint8_t>(interp, t, channel, count, maxval, what);
    case 4: return ReadBinaryBitmap(interp, t, channel, height, width, count);
    default: return ReadBinarySamples(interp, t, channel, count, maxval, byPath);
    }
}

namespace {

// ---- Writing ----------------------------------------------------------------------------------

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
// neither bytes nor shorts (samples of two bytes), of an order other than 2 or 3, of order 3 without three samples per pixel, or
// without a single pixel (which netpbm's tools refuse to read).
int CheckImage(Tcl_Interp *interp, const TensorRec *t, const ImageShape &shape) noexcept {
    if (t->type != ELEM_BYTE && t->type != ELEM_SHORT) {
        Message msg(interp);
        msg << "pnm format needs a byte or short tensor, not " << kTypeNames[t->type];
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

// Short samples go out most significant byte first, through a buffer of a few pages.
bool WriteWideSamples(Tcl_Channel channel, const std::uint16_t *samples, std::int64_t count) noexcept {
    unsigned char buffer[1 << 14];
    constexpr std::int64_t kPerBuffer = sizeof buffer / 2;
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = std::min(count - done, kPerBuffer);
        for (std::int64_t i = 0; i < n; ++i) {
            buffer[2 * i] = static_cast<unsigned char>(samples[done + i] >> 8);
            buffer[2 * i + 1] = static_cast<unsigned char>(samples[done + i] & 0xff);
        }
        if (!WriteBytes(channel, reinterpret_cast<const char *>(buffer), 2 * n)) return false;
        done += n;
    }
    return true;
}

int WriteImageData(Tcl_Interp *interp, const ImageShape &shape, int type, const char *pixels,
                   Tcl_Channel channel) noexcept {
    BinaryMode binary(channel);
    if (binary.Enter(interp) != TCL_OK) return TCL_ERROR;
    const bool colour = shape.order == 3;
    const bool wide = type == ELEM_SHORT;
    char header[64];
    const int length = std::snprintf(header, sizeof header, "P%c\n%d %d\n%d\n", colour ? '6' : '5',
                                     shape.dims[1], shape.dims[0], wide ? kMaxWideMaxval : 255);
    if (!WriteBytes(channel, header, length)) return Fail(interp, "Error writing header to PNM file", kWriteFailed);
    const std::int64_t count = std::int64_t{shape.dims[0]} * shape.dims[1] * (colour ? 3 : 1);
    LargeBuffer buffer(channel);
    const bool written = wide ? WriteWideSamples(channel, reinterpret_cast<const std::uint16_t *>(pixels), count)
                              : WriteBytes(channel, pixels, count);
    if (!written) return Fail(interp, "Error writing data to PNM file", kWriteFailed);
    return TCL_OK;
}

int WriteImage(Tcl_Interp *interp, const ImageShape &shape, int type, const char *pixels,
               Tcl_Channel channel) noexcept {
    ChannelHold hold(interp, channel);
    return hold.Result(WriteImageData(interp, shape, type, pixels, channel), "written to");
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
    if (IsWholeSection(t, lo, hi)) return WriteImage(interp, shape, t->type, t->data, channel);
    TempTensor image;
    if (CopySectionOut(interp, t, lo, hi, &image, shape.order, shape.dims) != TCL_OK) return TCL_ERROR;
    return WriteImage(interp, shape, t->type, image.data, channel);
}

}  // namespace nalvex
