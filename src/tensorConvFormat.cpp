// The readable text of a tensor or cross-section: a header of type and extents, then the values in
// right-aligned columns, rows and planes laid out, large blocks elided in the middle. Builds on the
// element layer alone, reading the section where it lies in its tensor's block.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

using namespace nalvex;

namespace {

// Longest text of one element: a double with 17 significant digits and a three-digit exponent,
// with room to spare.
constexpr int kElemTextSize = 48;

// The block laid out: its shape (the tensor's own for the whole tensor, else the section shape),
// the element step of each of its indices, and which positions of each index are shown.
struct Layout {
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    std::int64_t step[MAX_TENSOR_ORDER];
    std::int64_t first = 0;
    bool elided = false;
    std::int64_t edgeItems = 0;
    int width = 0;  // of the widest element text

    // Positions of index d that are shown; with elision the first and last edgeItems.
    std::int64_t Shown(int d) const noexcept {
        return Elides(d) ? 2 * edgeItems : dims[d];
    }
    bool Elides(int d) const noexcept { return elided && dims[d] > 2 * edgeItems; }
    // The position of the j-th shown place of index d.
    std::int64_t Position(int d, std::int64_t j) const noexcept {
        return Elides(d) && j >= edgeItems ? dims[d] - 2 * edgeItems + j : j;
    }
    // True when "..." stands before the j-th shown place of index d.
    bool GapBefore(int d, std::int64_t j) const noexcept { return Elides(d) && j == edgeItems; }
};

// The text of a floating value: %g with the precision, keeping a decimal point or an exponent so
// that it reads as a float, and one spelling of NaN and the infinities.
int FloatText(double value, int precision, char *text) noexcept {
    if (std::isnan(value)) return std::snprintf(text, kElemTextSize, "NaN");
    if (std::isinf(value)) return std::snprintf(text, kElemTextSize, value < 0 ? "-Inf" : "Inf");
    int n = std::snprintf(text, kElemTextSize, "%.*g", precision, value);
    if (!std::strpbrk(text, ".e")) n += std::snprintf(text + n, kElemTextSize - n, ".0");
    return n;
}

// The text of an element (integers as their true values: unsigned ones above 2^31 stay positive).
template <class T> int ElemText(T value, int precision, char *text) noexcept {
    if constexpr (std::is_floating_point_v<T>) return FloatText(value, precision, text);
    else if constexpr (std::is_same_v<T, std::int32_t>) return std::snprintf(text, kElemTextSize, "%d", value);
    else return std::snprintf(text, kElemTextSize, "%u", static_cast<unsigned>(value));
}

// Where the text goes: first only counted, then written into a block of that length.
struct CountSink {
    std::int64_t length = 0;
    void Put(const char *, std::int64_t n) noexcept { length += n; }
    void Pad(std::int64_t n) noexcept { length += n; }
};

struct WriteSink {
    char *out;
    void Put(const char *text, std::int64_t n) noexcept {
        std::memcpy(out, text, static_cast<std::size_t>(n));
        out += n;
    }
    void Pad(std::int64_t n) noexcept {
        std::memset(out, ' ', static_cast<std::size_t>(n));
        out += n;
    }
};

template <class Sink> void PutText(Sink *sink, const char *text) noexcept {
    sink->Put(text, static_cast<std::int64_t>(std::strlen(text)));
}

template <class T> class Writer {
public:
    Writer(const Layout &layout, const T *data, int precision) noexcept
        : layout_(layout), data_(data), precision_(precision) {}

    // The widest element text among the shown elements.
    int Width() const noexcept {
        std::int64_t j[MAX_TENSOR_ORDER] = {};
        int width = 0;
        char text[kElemTextSize];
        if (layout_.order == 0) return ElemText(data_[layout_.first], precision_, text);
        for (;;) {
            std::int64_t offset = layout_.first;
            for (int d = 0; d < layout_.order; ++d) offset += layout_.Position(d, j[d]) * layout_.step[d];
            width = std::max(width, ElemText(data_[offset], precision_, text));
            int d = layout_.order - 1;
            while (d >= 0 && ++j[d] == layout_.Shown(d)) j[d--] = 0;
            if (d < 0) return width;
        }
    }

    // The values after the header: one element, a row, the rows of a matrix, or planes.
    template <class Sink> void Body(Sink *sink) const noexcept {
        if (layout_.order == 0) {
            char text[kElemTextSize];
            sink->Put(text, ElemText(data_[layout_.first], precision_, text));
            return;
        }
        if (layout_.order == 1) return Row(sink, layout_.first, 0);
        if (layout_.order == 2) return Plane(sink, layout_.first);
        // The indices before the last two pick the planes, each under its label, a blank line
        // between planes; an elided stretch of an index is a paragraph of "..." of its own.
        const int lead = layout_.order - 2;
        std::int64_t j[MAX_TENSOR_ORDER] = {};
        for (bool firstPlane = true;; firstPlane = false) {
            if (!firstPlane) PutText(sink, "\n\n");
            std::int64_t offset = layout_.first;
            PutText(sink, "[");
            for (int d = 0; d < lead; ++d) {
                const std::int64_t p = layout_.Position(d, j[d]);
                offset += p * layout_.step[d];
                char text[32];
                sink->Put(text, std::snprintf(text, sizeof text, "%lld, ", static_cast<long long>(p)));
            }
            PutText(sink, ":, :]\n");
            Plane(sink, offset);
            int d = lead - 1;
            while (d >= 0 && ++j[d] == layout_.Shown(d)) j[d--] = 0;
            if (d < 0) return;
            if (layout_.GapBefore(d, j[d])) PutText(sink, "\n\n...");
        }
    }

private:
    template <class Sink> void Row(Sink *sink, std::int64_t offset, int d) const noexcept {
        char text[kElemTextSize];
        for (std::int64_t j = 0; j < layout_.Shown(d); ++j) {
            if (j > 0) PutText(sink, " ");
            if (layout_.GapBefore(d, j)) PutText(sink, "... ");
            const int n = ElemText(data_[offset + layout_.Position(d, j) * layout_.step[d]], precision_, text);
            sink->Pad(layout_.width - n);
            sink->Put(text, n);
        }
    }

    // The last two indices as rows of columns.
    template <class Sink> void Plane(Sink *sink, std::int64_t offset) const noexcept {
        const int d = layout_.order - 2;
        for (std::int64_t j = 0; j < layout_.Shown(d); ++j) {
            if (j > 0) PutText(sink, "\n");
            if (layout_.GapBefore(d, j)) PutText(sink, "...\n");
            Row(sink, offset + layout_.Position(d, j) * layout_.step[d], d + 1);
        }
    }

    const Layout &layout_;
    const T *data_;
    int precision_;
};

// The header line: the type name and the extents, or "scalar" for order 0.
template <class Sink> void Header(Sink *sink, int type, const Layout &layout) noexcept {
    PutText(sink, kTypeNames[type]);
    if (layout.order == 0) PutText(sink, " scalar");
    for (int d = 0; d < layout.order; ++d) {
        char text[32];
        sink->Put(text, std::snprintf(text, sizeof text, d == 0 ? " %d" : " x %d", layout.dims[d]));
    }
}

bool HasElements(const Layout &layout) noexcept {
    for (int d = 0; d < layout.order; ++d)
        if (layout.dims[d] == 0) return false;
    return true;
}

}  // namespace

namespace nalvex {

int FormatSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                  const FormatOptions &options) noexcept {
    Layout layout;
    std::int64_t rowMajor[MAX_TENSOR_ORDER];
    for (std::int64_t k = t->order - 1, s = 1; k >= 0; s *= t->dims[k], --k) rowMajor[k] = s;
    if (IsWholeSection(t, lo, hi)) {
        // The tensor's own shape, extents of 1 and 0 included.
        layout.order = t->order;
        std::copy(t->dims, t->dims + t->order, layout.dims);
        std::copy(rowMajor, rowMajor + t->order, layout.step);
    } else {
        int map[MAX_TENSOR_ORDER];
        TensorSectionDims(t->order, lo, hi, &layout.order, layout.dims, map);
        if (!SectionIsEmpty(t->order, lo, hi)) {
            for (int k = 0; k < t->order; ++k) layout.first += lo[k] * rowMajor[k];
            for (int p = 0; p < layout.order; ++p) layout.step[p] = rowMajor[map[p]];
        }
    }
    std::int64_t count = 1;
    for (int d = 0; d < layout.order; ++d) count *= layout.dims[d];
    layout.elided = count > options.threshold;
    layout.edgeItems = options.edgeItems;

    const bool hasElements = HasElements(layout);
    CountSink counter;
    Header(&counter, t->type, layout);
    if (hasElements) {
        VisitElemType(t->type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            Writer<T> writer(layout, reinterpret_cast<const T *>(t->data), options.precision);
            layout.width = writer.Width();
            PutText(&counter, "\n");
            writer.Body(&counter);
        });
    }
    if (counter.length > INT_MAX) {
        Message msg(interp);
        msg << "formatted text of " << static_cast<long long>(counter.length)
            << " bytes is too long for a Tcl string";
        return msg.Fail({"LIMIT", "BYTES"});
    }

    // The text is written once into a block of its exact length, which becomes the value's string.
    // Tcl 9's allocator gives a void pointer, Tcl 8.6's a char pointer.
    char *bytes = RefuseAllocation() ? nullptr
                                     : static_cast<char *>(Tcl_AttemptAlloc(static_cast<unsigned>(counter.length + 1)));
    if (!bytes) return Fail(interp, "couldn't allocate memory for the formatted text", {"MEMORY"});
    WriteSink writer{bytes};
    Header(&writer, t->type, layout);
    if (hasElements) {
        VisitElemType(t->type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            PutText(&writer, "\n");
            Writer<T>(layout, reinterpret_cast<const T *>(t->data), options.precision).Body(&writer);
        });
    }
    *writer.out = '\0';
    Tcl_Obj *textObj = Tcl_NewObj();
    Tcl_InvalidateStringRep(textObj);
    textObj->bytes = bytes;
    textObj->length = static_cast<Tcl_Size>(counter.length);
    Tcl_SetObjResult(interp, textObj);
    return TCL_OK;
}

}  // namespace nalvex
