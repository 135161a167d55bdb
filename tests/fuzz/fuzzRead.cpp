// Fuzz target: the tensor file and image readers on arbitrary bytes. The first byte picks the way
// in (bits 0-1): TensorRead on a stream channel or on a seekable one, each time again on what is
// left after a tensor that was read; TensorReadSection into a cross-section of a fixed tensor
// (bits 2-4 pick which); or nalvex::create -initfile on an in-memory file, the path that reads
// past the tensor. Bit 5 puts the channel into binary translation, bit 6 gives it a tiny buffer.
// On the path, bit 7 adds -astype with the element type that bits 2-4 pick (mod 6), which NumPy
// files are converted to value by value and other files refuse.

#include "fuzzSupport.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Every successful read must give a valid record whose block holds all its elements.
void CheckRecord(const TensorRec &t) {
    if (t.type < ELEM_DOUBLE || t.type > ELEM_UNSIGNED || t.order < 0 || t.order > MAX_TENSOR_ORDER) {
        std::fprintf(stderr, "invalid record: type %d order %d\n", t.type, t.order);
        std::abort();
    }
    for (int k = 0; k < t.order; ++k)
        if (t.dims[k] < 0) std::abort();
    // Extents of 0 make any others allowed; otherwise the count must be within the limit.
    std::int64_t count = std::find(t.dims, t.dims + t.order, 0) == t.dims + t.order;
    for (int k = 0; k < t.order && count > 0; ++k) {
        count *= t.dims[k];
        if (count > INT32_MAX) {
            std::fprintf(stderr, "record of more than 2^31 - 1 elements\n");
            std::abort();
        }
    }
    if ((count == 0) != (t.data == nullptr)) {
        std::fprintf(stderr, "record of %lld elements with data %p\n", static_cast<long long>(count),
                     static_cast<void *>(t.data));
        std::abort();
    }
    const int size = Nalvex_ElemSize(t.type);
    volatile double sum = 0;
    for (std::int64_t i = 0; i < count; ++i) sum = sum + Nalvex_GetElemValue(t.data + i * size, t.type);
}

// The cross-sections that TensorReadSection reads into.
struct SectionTarget {
    int type, order, dims[4], lo[4], hi[4];
};
constexpr SectionTarget kTargets[8] = {
    {ELEM_DOUBLE, 2, {3, 4}, {0, 0}, {2, 3}},                 // whole matrix
    {ELEM_FLOAT, 2, {3, 4}, {1, 0}, {1, 3}},                  // one row
    {ELEM_INT, 3, {2, 3, 4}, {0, 1, 1}, {1, 1, 3}},           // the middle index fixed
    {ELEM_BYTE, 0, {}, {}, {}},                               // a scalar
    {ELEM_UNSIGNED, 1, {5}, {1}, {3}},                        // a range
    {ELEM_SHORT, 4, {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1, 1, 1}},
    {ELEM_DOUBLE, 2, {3, 4}, {0, 2}, {2, 2}},                 // one column
    {ELEM_BYTE, 3, {3, 4, 3}, {0, 0, 0}, {2, 3, 2}},          // a small colour image
};

TensorRec *SectionRecord(int which) {
    static TensorRec records[8];
    static bool made = false;
    if (!made) {
        for (int i = 0; i < 8; ++i) {
            records[i] = TensorRec{kTargets[i].type, kTargets[i].order, {}, nullptr};
            for (int k = 0; k < kTargets[i].order; ++k) records[i].dims[k] = kTargets[i].dims[k];
            if (Nalvex_AllocData(nullptr, &records[i]) != TCL_OK) std::abort();
        }
        made = true;
    }
    TensorRec *t = &records[which];
    std::memset(t->data, 0, static_cast<std::size_t>(Nalvex_NElements(t)) * Nalvex_ElemSize(t->type));
    return t;
}

void Configure(Tcl_Channel channel, std::uint8_t flags) {
    if (flags & 0x20) Tcl_SetChannelOption(nullptr, channel, "-translation", "binary");
    if (flags & 0x40) Tcl_SetChannelBufferSize(channel, 7);
}

void ReadFromChannel(const std::uint8_t *data, std::size_t size, std::uint8_t flags) {
    Tcl_Interp *interp = fuzz::Interp();
    Tcl_Channel channel = fuzz::OpenMemoryChannel(data, size, flags & 1);
    Configure(channel, flags);
    // Tensors may follow one another on a channel: read on while they do.
    for (int i = 0; i < 4; ++i) {
        TensorRec t{ELEM_DOUBLE, 0, {}, nullptr};
        const int code = TensorRead(interp, &t, channel);
        if (code == TCL_OK) CheckRecord(t);
        else if (t.data) std::abort();      // a failed read leaves no block
        Nalvex_FreeData(&t);
        if (code != TCL_OK || Tcl_Eof(channel)) break;
    }
    Tcl_Close(nullptr, channel);
}

void ReadIntoSection(const std::uint8_t *data, std::size_t size, std::uint8_t flags) {
    const int which = (flags >> 2) & 7;
    TensorRec *t = SectionRecord(which);
    Tcl_Channel channel = fuzz::OpenMemoryChannel(data, size, true);
    Configure(channel, flags);
    TensorReadSection(fuzz::Interp(), t, kTargets[which].lo, kTargets[which].hi, channel);
    CheckRecord(*t);
    Tcl_Close(nullptr, channel);
}

// The bytes as a file in memory, read by path like any file.
void ReadFromPath(const std::uint8_t *data, std::size_t size, std::uint8_t flags) {
    static const int fd = memfd_create("nalvexfuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = pwrite(fd, data + written, size - written, static_cast<off_t>(written));
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    Tcl_Interp *interp = fuzz::Interp();
    static const char *const kTypeNames[] = {"double", "float", "int", "byte", "short", "unsigned"};
    Tcl_Obj *words[] = {Tcl_NewStringObj("nalvex::create", -1), Tcl_NewStringObj("fuzzfile", -1),
                        Tcl_NewStringObj("-initfile", -1), Tcl_NewStringObj(path.c_str(), -1),
                        Tcl_NewStringObj("-astype", -1), Tcl_NewStringObj(kTypeNames[(flags >> 2 & 7) % 6], -1)};
    fuzz::Obj command(Tcl_NewListObj(flags & 0x80 ? 6 : 4, words));
    if (fuzz::Eval(command.get()) == TCL_OK) {
        TensorRec *t = Nalvex_Lookup(interp, "fuzzfile");
        if (!t) std::abort();
        CheckRecord(*t);
        Tcl_DeleteCommand(interp, "fuzzfile");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::Interp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    const std::uint8_t flags = data[0];
    switch (flags & 3) {
    case 0:
    case 1: ReadFromChannel(data + 1, size - 1, flags); break;
    case 2: ReadIntoSection(data + 1, size - 1, flags); break;
    default: ReadFromPath(data + 1, size - 1, flags); break;
    }
    Tcl_ResetResult(fuzz::Interp());
    return 0;
}
