// Tensor files through the C interface, on in-memory channels: every element type through both
// forms, the record TensorRead leaves after each kind of failure, TensorReadSection and
// TensorWriteSection, read failures of the channel, and the channel options that every binary
// read and write must put back. Plain files read by position, in parts at several thread counts.

#include "unitSupport.hpp"
#include "tensorIOChannel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

using unit::Bytes;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// ---- An in-memory channel -----------------------------------------------------------------------

// What a memory channel reads and writes. Reads hand out `input` at most `chunk` bytes at a time
// and then report the end of the data, or an error when `failAtEnd` is set. Writes append to
// `output` until `room` bytes are taken; a write that does not fit fails as on a full device.
struct MemoryStream {
    std::string input;
    std::size_t pos = 0;
    std::size_t chunk = std::numeric_limits<std::size_t>::max();
    bool failAtEnd = false;
    std::string output;
    std::size_t room = std::numeric_limits<std::size_t>::max();
};

// Both halves close at once: the channel is never half-closed.
int MemoryClose(ClientData, Tcl_Interp *, int flags) { return flags ? EINVAL : 0; }

int MemoryInput(ClientData data, char *buffer, int toRead, int *errorCode) {
    MemoryStream *stream = static_cast<MemoryStream *>(data);
    std::size_t n = std::min({static_cast<std::size_t>(toRead), stream->chunk, stream->input.size() - stream->pos});
    if (n == 0 && stream->failAtEnd) {
        *errorCode = EIO;
        return -1;
    }
    stream->input.copy(buffer, n, stream->pos);
    stream->pos += n;
    return static_cast<int>(n);
}

int MemoryOutput(ClientData data, const char *buffer, int toWrite, int *errorCode) {
    MemoryStream *stream = static_cast<MemoryStream *>(data);
    if (static_cast<std::size_t>(toWrite) > stream->room) {
        *errorCode = ENOSPC;
        return -1;
    }
    stream->room -= toWrite;
    stream->output.append(buffer, toWrite);
    return toWrite;
}

void MemoryWatch(ClientData, int) {}

int MemoryHandle(ClientData, int, ClientData *) { return TCL_ERROR; }

const Tcl_ChannelType memoryChannelType = {
    "memory", TCL_CHANNEL_VERSION_5, TCL_CLOSE2PROC, MemoryInput, MemoryOutput,
    nullptr, nullptr, nullptr, MemoryWatch, MemoryHandle,
    MemoryClose, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A channel over a MemoryStream for a scope. Closing flushes what Tcl still buffers into the
// stream's output (a flush that fails is dropped).
class MemoryChannel {
public:
    MemoryChannel(MemoryStream *stream, int mask) {
        static int serial = 0;
        std::string name = "memory" + std::to_string(++serial);
        chan_ = Tcl_CreateChannel(&memoryChannelType, name.c_str(), stream, mask);
    }
    MemoryChannel(const MemoryChannel &) = delete;
    MemoryChannel &operator=(const MemoryChannel &) = delete;
    ~MemoryChannel() { Close(); }
    Tcl_Channel get() const { return chan_; }
    void Close() {
        if (chan_) Tcl_Close(nullptr, chan_);
        chan_ = nullptr;
    }
private:
    Tcl_Channel chan_ = nullptr;
};

std::string Option(Tcl_Channel chan, const char *name) {
    nalvex::DString value;
    if (Tcl_GetChannelOption(nullptr, chan, name, value.get()) != TCL_OK) return "(no such option)";
    return value.value();
}

void SetOption(Tcl_Channel chan, const char *name, const char *value) {
    ASSERT_EQ(Tcl_SetChannelOption(testInterp, chan, name, value), TCL_OK) << name << " " << value;
}

// The options that setting -translation binary changes: the translation, encoding and end-of-file
// character.
std::string TextOptions(Tcl_Channel chan) {
    return Option(chan, "-translation") + " | " + Option(chan, "-encoding") + " | " +
           Option(chan, "-eofchar");
}

// ---- Building file contents ---------------------------------------------------------------------

// 32-bit integers in the machine's byte order, as the binary form holds them.
std::string Int32s(std::initializer_list<std::int32_t> values) {
    std::string bytes;
    for (std::int32_t v : values) bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
    return bytes;
}

std::string BinaryHeader(const char *magic, std::int32_t order, std::initializer_list<std::int32_t> dims) {
    return std::string(magic) + Int32s({order}) + Int32s(dims);
}

std::string Doubles(std::initializer_list<double> values) {
    std::string bytes;
    for (double v : values) bytes.append(reinterpret_cast<const char *>(&v), sizeof v);
    return bytes;
}

// Reads one tensor from `bytes` into `t`; returns the completion code.
int ReadFrom(const std::string &bytes, TensorRec *t) {
    MemoryStream stream;
    stream.input = bytes;
    MemoryChannel chan(&stream, TCL_READABLE);
    return TensorRead(testInterp, t, chan.get());
}

// Writes `t` in the given form and returns the bytes written.
std::string WriteOf(const TensorRec *t, int binary) {
    MemoryStream stream;
    {
        MemoryChannel chan(&stream, TCL_WRITABLE);
        EXPECT_EQ(TensorWrite(testInterp, t, chan.get(), binary), TCL_OK) << Result();
    }
    return stream.output;
}

std::vector<int> Dims(const TensorRec *t) { return std::vector<int>(t->dims, t->dims + t->order); }

// ---- Round trips of every element type ----------------------------------------------------------

// The binary form moves the block as it is: any bit pattern (NaN payloads included) comes back.
TEST(TensorFileRoundTrip, BinaryFormKeepsEveryBitPatternOfEachType) {
    for (int type = ELEM_DOUBLE; type <= ELEM_UNSIGNED; ++type) {
        SCOPED_TRACE(TypeName(type));
        TestTensor t(type, {2, 3});
        const std::size_t bytes = 6 * Nalvex_ElemSize(type);
        for (std::size_t i = 0; i < bytes; ++i) t.data[i] = static_cast<char>(i * 73 + 0xf5);
        const std::string file = WriteOf(&t, 1);
        EXPECT_EQ(file.size(), 3 + 4 + 8 + bytes);
        nalvex::TempTensor back(type == ELEM_DOUBLE ? ELEM_BYTE : ELEM_DOUBLE);
        ASSERT_EQ(ReadFrom(file, &back), TCL_OK) << Result();
        EXPECT_EQ(back.type, type);
        EXPECT_EQ(Dims(&back), (std::vector<int>{2, 3}));
        EXPECT_EQ(Bytes(&back), Bytes(&t));
    }
}

TEST(TensorFileRoundTrip, AsciiFormKeepsTheExtremesOfEachType) {
    const double floatMax = FLT_MAX, floatTiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        int type;
        std::vector<double> values;
    } cases[] = {
        {ELEM_DOUBLE, {DBL_MAX, -DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 0.1, -1.0 / 3}},
        {ELEM_FLOAT, {floatMax, -floatMax, FLT_MIN, floatTiny, 0.1, -1.0 / 3}},
        {ELEM_INT, {INT_MIN, INT_MAX, -1, 0, 1, 1000000}},
        {ELEM_BYTE, {0, 255, 1, 13, 10, 26}},
        {ELEM_SHORT, {0, 65535, 32767, 32768, 1, 10}},
        {ELEM_UNSIGNED, {0, 4294967295.0, 2147483647, 2147483648.0, 1, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(TypeName(c.type));
        TestTensor t(c.type, {3, 2}, c.values);
        nalvex::TempTensor back;
        ASSERT_EQ(ReadFrom(WriteOf(&t, 0), &back), TCL_OK) << Result();
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(Dims(&back), (std::vector<int>{3, 2}));
        EXPECT_EQ(Bytes(&back), Bytes(&t));
    }
}

TEST(TensorFileRoundTrip, OneChannelHoldsTensorsOfBothFormsBackToBack) {
    TestTensor a(ELEM_SHORT, {3}, {1, 2, 65535});
    TestTensor b(ELEM_FLOAT, {}, {2.5});
    TestTensor c(ELEM_UNSIGNED, {2, 0});
    MemoryStream stream;
    stream.chunk = 1;       // every read of the channel brings one byte
    {
        MemoryChannel out(&stream, TCL_WRITABLE);
        ASSERT_EQ(TensorWrite(testInterp, &a, out.get(), 1), TCL_OK);
        ASSERT_EQ(TensorWrite(testInterp, &b, out.get(), 0), TCL_OK);
        ASSERT_EQ(TensorWrite(testInterp, &c, out.get(), 1), TCL_OK);
        ASSERT_EQ(TensorWrite(testInterp, &a, out.get(), 0), TCL_OK);
        ASSERT_EQ(Tcl_Write(out.get(), "rest", 4), 4);
    }
    stream.input = stream.output;
    MemoryChannel in(&stream, TCL_READABLE);
    nalvex::TempTensor r1, r2, r3, r4;
    ASSERT_EQ(TensorRead(testInterp, &r1, in.get()), TCL_OK) << Result();
    ASSERT_EQ(TensorRead(testInterp, &r2, in.get()), TCL_OK) << Result();
    ASSERT_EQ(TensorRead(testInterp, &r3, in.get()), TCL_OK) << Result();
    ASSERT_EQ(TensorRead(testInterp, &r4, in.get()), TCL_OK) << Result();
    EXPECT_EQ(Values(&r1), (std::vector<double>{1, 2, 65535}));
    EXPECT_EQ(r2.type, ELEM_FLOAT);
    EXPECT_EQ(r2.order, 0);
    EXPECT_EQ(Values(&r2), (std::vector<double>{2.5}));
    EXPECT_EQ(r3.type, ELEM_UNSIGNED);
    EXPECT_EQ(Dims(&r3), (std::vector<int>{2, 0}));
    EXPECT_EQ(r3.data, nullptr);
    EXPECT_EQ(Values(&r4), (std::vector<double>{1, 2, 65535}));
    char rest[8];
    EXPECT_EQ(std::string(rest, Tcl_Read(in.get(), rest, sizeof rest)), "rest");
}

// ---- The record after a failed read -------------------------------------------------------------

// Failures in the header leave `data` as it was; once the block was taken, a failure releases it
// and leaves `data` null, with the type and shape read from the file.
TEST(TensorReadState, HeaderFailuresLeaveTheBlockPointerAlone) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty", "", "Could not read magic number of tensor file"},
        {"bad magic", "T12", "Bad magic number \"T12\" in tensor file"},
        {"binary order", "T05\x01", "Error reading tensor order from binary tensor file"},
        {"binary order 17", BinaryHeader("T05", 17, {}), "Tensor order from binary tensor file is too large"},
        {"binary extents", BinaryHeader("T05", 2, {3}), "Error reading tensor dimensions from binary tensor file"},
        {"binary negative", BinaryHeader("T05", 2, {-3, -2}), "Number of tensor elements is negative!"},
        {"binary too many", BinaryHeader("T07", 2, {65536, 65536}),
         "tensor has too many elements (the limit is 2147483647)"},
#if TCL_MAJOR_VERSION < 9
        // Under Tcl 9 this header passes, and the read fails on the data that is missing.
        {"binary too large", BinaryHeader("T01", 1, {536870912}),
         "tensor of 4294967296 bytes is too large (the limit is 4294967295 bytes)"},
#endif
        {"ascii order", "T04\n", "Error reading integer"},
        {"ascii extent", "T042\n3\nx\n", "expected integer but got \"x\""},
        {"ascii negative", "T042\n3\n-1\n", "Number of tensor elements is negative!"},
        {"image magic", "P9", "Unknown PM file magic number \"P9\""},
        {"image header", "P5 2 x", "Unexpected non-digit in PM file header"},
        {"image maxval", "P6 2 2 65536\n", "Binary PPM file has maxval > 65535!"},
        {"image size", "P5 65536 65536 255\n", "tensor has too many elements (the limit is 2147483647)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char sentinel = 0;
        TensorRec t{ELEM_DOUBLE, 0, {}, &sentinel};
        EXPECT_EQ(ReadFrom(c.bytes, &t), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(t.data, &sentinel);
    }
}

TEST(TensorReadState, DataFailuresReleaseTheBlockAndKeepTheShape) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
        int type;
        std::vector<int> dims;
    } cases[] = {
        {"binary data", BinaryHeader("T05", 2, {3, 4}) + Int32s({1, 2, 3}),
         "Error reading tensor data from binary tensor file", ELEM_INT, {3, 4}},
        {"binary order 0", BinaryHeader("T03", 0, {}) + "\x01\x02",
         "Error reading tensor data from binary tensor file", ELEM_FLOAT, {}},
        {"binary huge claim", BinaryHeader("T07", 1, {INT_MAX}) + std::string(100000, 'x'),
         "Error reading tensor data from binary tensor file", ELEM_BYTE, {INT_MAX}},
#if TCL_MAJOR_VERSION >= 9
        // A block past 4 GiB is allowed here, and taken only as its data arrives.
        {"binary past 4 GiB", BinaryHeader("T01", 1, {536870912}) + std::string(100000, 'x'),
         "Error reading tensor data from binary tensor file", ELEM_DOUBLE, {536870912}},
#endif
        {"ascii double", "T002\n2\n2\n1\n2\n3\n", "Error reading double", ELEM_DOUBLE, {2, 2}},
        {"ascii short", "T081\n3\n1\n2 3\n", "Error reading integer: should have 1 item per line", ELEM_SHORT, {3}},
        {"P1", "P1 2 2\n1 0 1", "Error reading data from ASCII PBM file: premature EOF", ELEM_BYTE, {2, 2}},
        {"P2", "P2 2 2 9\n1 2 x", "Unexpected non-digit in ASCII PGM file data", ELEM_BYTE, {2, 2}},
        {"P3", "P3 1 1 9\n1 2", "Premature EOF while reading ASCII PPM file data", ELEM_BYTE, {1, 1, 3}},
        {"P4", "P4 9 2\n\xff\xff\xff", "Error reading data from binary PBM file: last byte missing", ELEM_BYTE, {2, 9}},
        {"P5", "P5 3 2 255\n\x01", "Premature EOF while reading data from PGM file", ELEM_BYTE, {2, 3}},
        {"P6", "P6 1 2 255\n\x01\x02\x03", "Premature EOF while reading data from PGM file", ELEM_BYTE, {2, 1, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nalvex::TempTensor t(ELEM_UNSIGNED);
        EXPECT_EQ(ReadFrom(c.bytes, &t), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(t.data, nullptr);
        EXPECT_EQ(t.type, c.type);
        EXPECT_EQ(Dims(&t), c.dims);
    }
}

// A successful read sets the type from the file and takes a block of its own; whatever `data`
// held before is neither used nor released.
TEST(TensorReadState, SuccessTakesAFreshBlock) {
    char sentinel = 0;
    TensorRec t{ELEM_SHORT, 5, {9, 9, 9, 9, 9}, &sentinel};
    ASSERT_EQ(ReadFrom(BinaryHeader("T01", 1, {2}) + Doubles({0.5, -4}), &t), TCL_OK) << Result();
    EXPECT_NE(t.data, &sentinel);
    EXPECT_NE(t.data, nullptr);
    EXPECT_EQ(t.type, ELEM_DOUBLE);
    EXPECT_EQ(Dims(&t), (std::vector<int>{2}));
    EXPECT_EQ(Values(&t), (std::vector<double>{0.5, -4}));
    Nalvex_FreeData(&t);
}

// A channel whose read fails is at the end of its data for every reader.
TEST(TensorReadState, AReadFailureOfTheChannelEndsTheData) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"magic", "", "Could not read magic number of tensor file"},
        {"digits", "T0", "Could not read magic number of tensor file"},
        {"binary data", BinaryHeader("T01", 1, {2}) + Doubles({1}), "Error reading tensor data from binary tensor file"},
        {"ascii element", "T041\n2\n1\n", "Error reading integer"},
        {"P4", "P4 8 2\n\x01", "Error reading data from binary PBM file: premature EOF"},
        {"P5 header", "P5 2 1", "Premature EOF while reading PM file header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream;
        stream.input = c.bytes;
        stream.failAtEnd = true;
        MemoryChannel chan(&stream, TCL_READABLE);
        nalvex::TempTensor t;
        EXPECT_EQ(TensorRead(testInterp, &t, chan.get()), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(t.data, nullptr);
    }
}

// ---- Reading into a section ---------------------------------------------------------------------

// The 3 x 4 int tensor 0 1 2 3 / 4 5 6 7 / 8 9 10 11.
std::vector<double> Grid() {
    std::vector<double> v;
    for (int i = 0; i < 12; ++i) v.push_back(i);
    return v;
}

int ReadSectionFrom(const std::string &bytes, TensorRec *t, std::initializer_list<int> lo,
                    std::initializer_list<int> hi) {
    MemoryStream stream;
    stream.input = bytes;
    MemoryChannel chan(&stream, TCL_READABLE);
    return TensorReadSection(testInterp, t, std::data(lo), std::data(hi), chan.get());
}

TEST(TensorReadSection, CopiesTheFileIntoTheSectionWithTheTargetsType) {
    TestTensor t(ELEM_BYTE, {3, 4}, Grid());
    ASSERT_EQ(ReadSectionFrom(BinaryHeader("T01", 1, {4}) + Doubles({1.9, -1, 300, 255}), &t, {1, 0}, {1, 3}),
              TCL_OK)
        << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{0, 1, 2, 3, 1, 255, 44, 255, 8, 9, 10, 11}));
}

TEST(TensorReadSection, ABlockOfTheTargetFromAnAsciiFileOrAnImage) {
    TestTensor t(ELEM_INT, {3, 4}, Grid());
    ASSERT_EQ(ReadSectionFrom("T002\n2\n2\n-1.5\n2.5\n3\n4\n", &t, {1, 1}, {2, 2}), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{0, 1, 2, 3, 4, -1, 2, 7, 8, 3, 4, 11}));
    ASSERT_EQ(ReadSectionFrom("P5 2 2 255\n\x0a\x0b\x0c\x0d", &t, {0, 2}, {1, 3}), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{0, 1, 10, 11, 4, -1, 12, 13, 8, 3, 4, 11}));
}

TEST(TensorReadSection, ASingleElementFromAnOrderZeroFile) {
    TestTensor t(ELEM_SHORT, {3, 4}, Grid());
    ASSERT_EQ(ReadSectionFrom("T080\n70000\n", &t, {2, 3}, {2, 3}), TCL_OK) << Result();
    EXPECT_EQ(Values(&t).back(), 4464);
}

TEST(TensorReadSection, MismatchesAndReadFailuresLeaveTheTargetAsItWas) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<int> lo, hi;
        const char *message;
    } cases[] = {
        // A section written with TensorWriteSection keeps the order of its tensor: {1 *} of a
        // 3 x 4 is a 1 x 4 file, of order 2, while the section's shape has order 1.
        {"order 2 into a row", BinaryHeader("T05", 2, {1, 4}) + Int32s({1, 2, 3, 4}), {1, 0}, {1, 3},
         "Order of tensor section doesn't match order of tensor from file"},
        {"order 1 into a block", "T041\n4\n1\n2\n3\n4\n", {0, 0}, {1, 1},
         "Order of tensor section doesn't match order of tensor from file"},
        {"order 1 into an element", "T041\n1\n5\n", {0, 0}, {0, 0},
         "Order of tensor section doesn't match order of tensor from file"},
        {"short row", BinaryHeader("T05", 1, {3}) + Int32s({1, 2, 3}), {1, 0}, {1, 3},
         "dimension of index 0 of destination tensor section (=4) is not equal to corresponding "
         "dimension of source tensor section (=3)"},
        {"wide block", "P5 3 2 255\n\x01\x02\x03\x04\x05\x06", {0, 0}, {1, 1},
         "dimension of index 1 of destination tensor section (=2) is not equal to corresponding "
         "dimension of source tensor section (=3)"},
        {"bad file", "T05\x01", {1, 0}, {1, 3}, "Error reading tensor order from binary tensor file"},
        {"short data", BinaryHeader("T05", 1, {4}) + Int32s({1, 2}), {1, 0}, {1, 3},
         "Error reading tensor data from binary tensor file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestTensor t(ELEM_INT, {3, 4}, Grid());
        MemoryStream stream;
        stream.input = c.bytes;
        MemoryChannel chan(&stream, TCL_READABLE);
        EXPECT_EQ(TensorReadSection(testInterp, &t, c.lo.data(), c.hi.data(), chan.get()), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(Values(&t), Grid());
    }
}

// ---- Writing a section --------------------------------------------------------------------------

std::string SectionOf(const TensorRec *t, std::initializer_list<int> lo, std::initializer_list<int> hi,
                      int binary) {
    MemoryStream stream;
    {
        MemoryChannel chan(&stream, TCL_WRITABLE);
        EXPECT_EQ(TensorWriteSection(testInterp, t, std::data(lo), std::data(hi), chan.get(), binary), TCL_OK)
            << Result();
    }
    return stream.output;
}

TEST(TensorWriteSection, WritesTheSectionAsATensorOfTheTargetsOrderAndType) {
    TestTensor t(ELEM_FLOAT, {3, 4}, Grid());
    float row[] = {4, 5, 6, 7};
    EXPECT_EQ(SectionOf(&t, {1, 0}, {1, 3}, 1),
              BinaryHeader("T03", 2, {1, 4}) + std::string(reinterpret_cast<const char *>(row), sizeof row));
    EXPECT_EQ(SectionOf(&t, {0, 3}, {2, 3}, 0), "T022\n3\n1\n" + std::string(14, ' ') + "3\n" +
                                                    std::string(14, ' ') + "7\n" + std::string(13, ' ') + "11\n");
}

TEST(TensorWriteSection, KeepsIndicesOfExtentOneAndEmptySectionsWriteTheHeaderOnly) {
    TestTensor t(ELEM_INT, {1, 3, 1}, {7, 8, 9});
    EXPECT_EQ(SectionOf(&t, {0, 0, 0}, {0, 2, 0}, 1), BinaryHeader("T05", 3, {1, 3, 1}) + Int32s({7, 8, 9}));
    EXPECT_EQ(SectionOf(&t, {0, 1, 0}, {0, 0, 0}, 1), BinaryHeader("T05", 3, {1, 0, 1}));
    EXPECT_EQ(SectionOf(&t, {0, 1, 0}, {0, 0, 0}, 0), "T043\n1\n0\n1\n");
    TestTensor empty(ELEM_DOUBLE, {0, 2});
    EXPECT_EQ(SectionOf(&empty, {0, 0}, {-1, 1}, 1), BinaryHeader("T01", 2, {0, 2}));
}

// ---- Channel options around binary calls --------------------------------------------------------

// Each binary read and write switches the channel to binary and must put back the translation,
// encoding and end-of-file character it found, whether it succeeds or fails.
TEST(ChannelOptions, PutBackAroundEveryBinaryReadOnSuccessAndFailure) {
    const std::string grid = BinaryHeader("T05", 2, {3, 4}) + Int32s({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    struct Case {
        const char *name;
        std::string bytes;
        bool section;    // through TensorReadSection into a 3 x 4 row
        int code;
    } cases[] = {
        {"binary", grid, false, TCL_OK},
        {"binary order", "T01\x01", false, TCL_ERROR},
        {"binary order too large", BinaryHeader("T01", -1, {}), false, TCL_ERROR},
        {"binary extents", BinaryHeader("T01", 2, {1}), false, TCL_ERROR},
        {"binary negative", BinaryHeader("T01", 1, {-1}), false, TCL_ERROR},
        {"binary too large", BinaryHeader("T01", 1, {INT_MAX}), false, TCL_ERROR},
        {"binary data", BinaryHeader("T01", 1, {2}) + "\x1a\x0d\x0a", false, TCL_ERROR},
        {"P4", "P4 9 1\n\x01\x1a", false, TCL_OK},
        {"P4 short", "P4 9 2\n\x01\x1a\x0d", false, TCL_ERROR},
        {"P5", "P5 3 1 255\n\x01\x1a\x0d", false, TCL_OK},
        {"P5 short", "P5 2 1 255\n\x01", false, TCL_ERROR},
        {"P6", "P6 1 1 15\n\x01\x0d\x0a", false, TCL_OK},
        {"P6 short", "P6 1 1 15\n\x01\x1a", false, TCL_ERROR},
        {"section", BinaryHeader("T05", 1, {4}) + Int32s({1, 2, 3, 4}), true, TCL_OK},
        {"section order", grid, true, TCL_ERROR},
        {"section data", BinaryHeader("T05", 1, {4}) + Int32s({1, 2, 3}), true, TCL_ERROR},
    };
    struct Setting {
        int mask;
        const char *translation, *encoding, *eofChar, *expected;
    } settings[] = {
        {TCL_READABLE, "crlf", "utf-8", "\x1a", "crlf | utf-8 | \x1a"},
        // No end-of-file character reads back as {} before Tcl 9 and as the empty string from 9 on;
        // Tcl 9 has one for input only, so a channel both ways reads back that one alone.
        {TCL_READABLE, "auto", "iso8859-1", "",
         TCL_MAJOR_VERSION < 9 ? "auto | iso8859-1 | {}" : "auto | iso8859-1 | "},
        {TCL_READABLE | TCL_WRITABLE, "cr lf", "utf-8", "\x1a {}",
         TCL_MAJOR_VERSION < 9 ? "cr lf | utf-8 | \x1a {}" : "cr lf | utf-8 | \x1a"},
    };
    for (const Setting &s : settings) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + s.expected);
            MemoryStream stream;
            stream.input = c.bytes;
            MemoryChannel chan(&stream, s.mask);
            SetOption(chan.get(), "-translation", s.translation);
            SetOption(chan.get(), "-encoding", s.encoding);
            SetOption(chan.get(), "-eofchar", s.eofChar);
            ASSERT_EQ(TextOptions(chan.get()), s.expected);
            TestTensor target(ELEM_INT, {3, 4});
            nalvex::TempTensor t;
            const int lo[] = {1, 0}, hi[] = {1, 3};
            int code = c.section ? TensorReadSection(testInterp, &target, lo, hi, chan.get())
                                 : TensorRead(testInterp, &t, chan.get());
            EXPECT_EQ(code, c.code) << Result();
            EXPECT_EQ(TextOptions(chan.get()), s.expected);
        }
    }
}

TEST(ChannelOptions, PutBackAroundEveryBinaryWriteOnSuccessAndFailure) {
    TestTensor t(ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6});
    // 39 bytes in all: magic 3, order 4, extents 8, block 24.
    for (std::size_t room : {0, 2, 3, 7, 10, 15, 26, 27, 38, 39, 1000}) {
        for (bool section : {false, true}) {
            SCOPED_TRACE(std::to_string(room) + (section ? " section" : " whole"));
            MemoryStream stream;
            stream.room = room;
            MemoryChannel chan(&stream, TCL_WRITABLE);
            SetOption(chan.get(), "-buffering", "none");
            SetOption(chan.get(), "-translation", "crlf");
            SetOption(chan.get(), "-encoding", "utf-8");
            SetOption(chan.get(), "-eofchar", "\x1a");
            const std::string before = TextOptions(chan.get());
            const int lo[] = {0, 0}, hi[] = {1, 2}, rowLo[] = {1, 0}, rowHi[] = {1, 2};
            int code = section ? TensorWriteSection(testInterp, &t, rowLo, rowHi, chan.get(), 1)
                               : TensorWriteSection(testInterp, &t, lo, hi, chan.get(), 1);
            const std::size_t size = section ? 3 + 4 + 8 + 12 : 39;
            EXPECT_EQ(code, room >= size ? TCL_OK : TCL_ERROR) << Result();
            EXPECT_EQ(TextOptions(chan.get()), before);
            EXPECT_LE(stream.output.size(), size);
        }
    }
}

// The ASCII form goes through the channel's own translation: lines end as the channel ends them.
TEST(ChannelOptions, AsciiCallsUseTheChannelsTranslation) {
    TestTensor t(ELEM_BYTE, {2}, {1, 2});
    MemoryStream stream;
    {
        MemoryChannel chan(&stream, TCL_WRITABLE);
        SetOption(chan.get(), "-translation", "crlf");
        ASSERT_EQ(TensorWrite(testInterp, &t, chan.get(), 0), TCL_OK) << Result();
        EXPECT_EQ(Option(chan.get(), "-translation"), "crlf");
    }
    EXPECT_EQ(stream.output, "T061\r\n2\r\n1\r\n2\r\n");
    stream.input = "T061\r2\r7\r8\r";
    MemoryChannel chan(&stream, TCL_READABLE);
    SetOption(chan.get(), "-translation", "cr");
    nalvex::TempTensor back;
    ASSERT_EQ(TensorRead(testInterp, &back, chan.get()), TCL_OK) << Result();
    EXPECT_EQ(Values(&back), (std::vector<double>{7, 8}));
    EXPECT_EQ(Option(chan.get(), "-translation"), "cr");
}

// ---- Plain files read by position --------------------------------------------------------------

// A scratch file of `bytes` bytes, byte i being i * 7 mod 251, open for reading by its descriptor.
class ScratchFile {
public:
    explicit ScratchFile(std::size_t bytes) {
        char path[] = "/tmp/nalvexSpanXXXXXX";
        fd_ = mkstemp(path);
        if (fd_ < 0) return;
        unlink(path);
        content_.resize(bytes);
        for (std::size_t i = 0; i < bytes; ++i) content_[i] = static_cast<char>(i * 7 % 251);
        if (write(fd_, content_.data(), bytes) != static_cast<ssize_t>(bytes)) content_.clear();
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    ~ScratchFile() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    const std::string &content() const { return content_; }

private:
    int fd_ = -1;
    std::string content_;
};

// Several parts of several chunks each at 8 threads, and a last chunk cut short; the elements
// start at an odd offset in the file.
constexpr std::int64_t kSpanOffset = 13;
constexpr std::int64_t kSpanCount = (8 * nalvex::kReadPartBytes + 3 * nalvex::kReadChunkBytes + 20) / 4;

TEST(FileSpanRead, EveryElementArrivesOnceInItsPlaceAtEveryThreadCount) {
    ScratchFile file(kSpanOffset + 4 * kSpanCount);
    ASSERT_GE(file.fd(), 0);
    ASSERT_FALSE(file.content().empty());
    const nalvex::FileSpan span{file.fd(), kSpanOffset, 4 * kSpanCount};
    for (int threads : {1, 2, 3, 8}) {
        ThreadCountScope scope(threads);
        std::string out(static_cast<std::size_t>(4 * kSpanCount), '\0');
        std::vector<char> seen(static_cast<std::size_t>(kSpanCount), 0);
        std::int64_t bad = 0;
        const nalvex::SpanRead outcome = nalvex::ReadSpan(
            span, kSpanCount, 4,
            [&](char *chunk, std::int64_t first, std::int64_t n) noexcept {
                std::memcpy(out.data() + 4 * first, chunk, static_cast<std::size_t>(4 * n));
                for (std::int64_t i = first; i < first + n; ++i) ++seen[static_cast<std::size_t>(i)];
                return std::int64_t{-1};
            },
            &bad);
        EXPECT_EQ(outcome, nalvex::SpanRead::kComplete) << threads;
        EXPECT_EQ(bad, -1) << threads;
        EXPECT_TRUE(out == file.content().substr(kSpanOffset)) << threads;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kSpanCount) << threads;
    }
}

// Refusals in the first, a middle and the last part: the lowest is the outcome whatever the
// parts; a file that ends before the span does fails in every part layout, and so does one
// truncated between the size check and the read (the span still claims the old size).
TEST(FileSpanRead, TheFirstRefusalWinsAndAShortFileFailsAtEveryThreadCount) {
    ScratchFile file(kSpanOffset + 4 * kSpanCount);
    ASSERT_GE(file.fd(), 0);
    const nalvex::FileSpan span{file.fd(), kSpanOffset, 4 * kSpanCount};
    const std::vector<std::vector<std::int64_t>> refusals = {
        {kSpanCount - 1}, {kSpanCount / 2 + 7, kSpanCount - 3}, {5, kSpanCount / 2, kSpanCount - 1}};
    for (int threads : {1, 2, 3, 8}) {
        ThreadCountScope scope(threads);
        for (const auto &refused : refusals) {
            std::int64_t bad = 0;
            const nalvex::SpanRead outcome = nalvex::ReadSpan(
                span, kSpanCount, 4,
                [&](char *, std::int64_t first, std::int64_t n) noexcept {
                    for (std::int64_t at : refused)
                        if (at >= first && at < first + n) return at;
                    return std::int64_t{-1};
                },
                &bad);
            EXPECT_EQ(outcome, nalvex::SpanRead::kComplete);
            EXPECT_EQ(bad, refused[0]) << threads;
        }
        std::int64_t bad = 0;
        auto keep = [](char *, std::int64_t, std::int64_t) noexcept { return std::int64_t{-1}; };
        EXPECT_EQ(nalvex::ReadSpan(span, kSpanCount + 1, 4, keep, &bad), nalvex::SpanRead::kShort) << threads;
        const nalvex::FileSpan later{file.fd(), kSpanOffset + 4 * kSpanCount - 8, 4 * kSpanCount};
        EXPECT_EQ(nalvex::ReadSpan(later, kSpanCount, 4, keep, &bad), nalvex::SpanRead::kShort) << threads;
    }
}

}  // namespace
