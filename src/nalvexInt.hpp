// What the modules share and other extensions never see: size arithmetic, whole and empty
// cross-sections, and the command procedures that the registry and the dispatch refer to.

#ifndef NALVEX_INT_HPP
#define NALVEX_INT_HPP

#include "nalvex.h"
#include "tclSupport.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace nalvex {

// ---- Worker threads (tensorThreads.cpp) --------------------------------------------------------

// The most threads the package runs work on.
constexpr int kMaxThreads = 256;

// The number of CPUs of the process's affinity mask (at least 1, at most kMaxThreads).
int DefaultThreadCount() noexcept;
// Sets the thread count from NALVEX_THREADS (a whole number of at least 1) or else the default,
// once per process: the first load of the package does it, later loads leave it.
void InitThreadCount() noexcept;
// The process's thread count; 1 means all work runs on the calling thread.
int ThreadCount() noexcept;
// Sets it, clamped to 1..kMaxThreads; work already running keeps its parts.
void SetThreadCount(int count) noexcept;

// The parts that ParallelFor makes of count items of which a part needs at least grain: 1 below
// 2 * grain, with a thread count of 1, and inside a part; else at most ThreadCount().
int PartsFor(std::int64_t count, std::int64_t grain) noexcept;

// Calls body(context, begin, end) once for each of `parts` nearly equal consecutive ranges of
// [0, count) (the larger ones first), on the pool's threads and the caller's, and returns when all
// are done. Bodies must not call Tcl.
using PartBody = void (*)(void *context, std::int64_t begin, std::int64_t end) noexcept;
void RunParts(std::int64_t count, int parts, PartBody body, void *context) noexcept;

// body(begin, end) over [0, count) in PartsFor(count, grain) parts. Each part must write only
// outputs of its own range, each computed whole, so that the results are the same for every
// thread count.
template <class Body> void ParallelFor(std::int64_t count, std::int64_t grain, Body &&body) noexcept {
    const int parts = PartsFor(count, grain);
    if (parts <= 1) {
        if (count > 0) body(std::int64_t{0}, count);
        return;
    }
    RunParts(count, parts,
             [](void *context, std::int64_t begin, std::int64_t end) noexcept {
                 (*static_cast<std::remove_reference_t<Body> *>(context))(begin, end);
             },
             const_cast<void *>(static_cast<const void *>(&body)));
}

// Work shared as it goes: the participants, up to PartsFor(count, chunk) of them with the caller
// as participant 0, claim the consecutive chunks of `chunk` items of [0, count) (the last one
// shorter) one at a time, so that a thread slowed down for a while takes fewer. Calls
// body(context, participant, begin, end) for each chunk; a participant number is used by one
// thread at a time. Below two chunks, with one participant and inside a part, one call on the
// calling thread covers all: body(context, 0, 0, count). Bodies must not call Tcl.
// With `first`, the caller runs first(firstContext) once the pool's threads are offered the
// chunks, and claims what is left after it: first is no part (outside one, it may call Tcl).
using ChunkBody = void (*)(void *context, int participant, std::int64_t begin, std::int64_t end) noexcept;
using CallerWork = void (*)(void *context) noexcept;
void RunChunks(std::int64_t count, std::int64_t chunk, int participants, ChunkBody body, void *context,
               CallerWork first = nullptr, void *firstContext = nullptr) noexcept;

// A chunk for count items of which one needs at least `least`: small enough for every thread to
// claim a few dozen, so that the slow ones hold up the end little.
std::int64_t ChunkFor(std::int64_t count, std::int64_t least) noexcept;

// body(participant, begin, end) over [0, count) in chunks, with participant below `participants`
// (taken from PartsFor(count, chunk) by a caller that sets up scratch space for each).
template <class Body>
void ParallelChunksOf(std::int64_t count, std::int64_t chunk, int participants, Body &&body) noexcept {
    if (participants <= 1 || count < 2 * chunk) {
        if (count > 0) body(0, std::int64_t{0}, count);
        return;
    }
    RunChunks(count, chunk, participants,
              [](void *context, int participant, std::int64_t begin, std::int64_t end) noexcept {
                  (*static_cast<std::remove_reference_t<Body> *>(context))(participant, begin, end);
              },
              const_cast<void *>(static_cast<const void *>(&body)));
}

// ParallelChunksOf, the caller running first() while the pool's threads start on the chunks (or
// before the chunks, where they run on the calling thread alone): work of the caller's own beside
// the job's, such as writing out what an earlier job made.
template <class First, class Body>
void ParallelChunksBeside(std::int64_t count, std::int64_t chunk, int participants, First &&first, Body &&body) noexcept {
    RunChunks(count, chunk, participants,
              [](void *context, int participant, std::int64_t begin, std::int64_t end) noexcept {
                  (*static_cast<std::remove_reference_t<Body> *>(context))(participant, begin, end);
              },
              const_cast<void *>(static_cast<const void *>(&body)),
              [](void *context) noexcept { (*static_cast<std::remove_reference_t<First> *>(context))(); },
              const_cast<void *>(static_cast<const void *>(&first)));
}

// body(begin, end) over [0, count) in chunks, as ParallelFor's parts: each chunk must write only
// outputs of its own range, each computed whole.
template <class Body> void ParallelChunks(std::int64_t count, std::int64_t chunk, Body &&body) noexcept {
    ParallelChunksOf(count, chunk, PartsFor(count, chunk),
                     [&body](int, std::int64_t begin, std::int64_t end) noexcept { body(begin, end); });
}

// Largest element count of a tensor: the C interface counts elements in int.
constexpr std::int64_t kMaxElements = 2147483647;
// Tcl 8.6 takes allocation sizes as unsigned int: there a block must stay below 4 GiB. Tcl 9
// takes size_t, and the element limit alone bounds a block (16 GiB of doubles at most).
constexpr bool kBlockBytesLimited = TCL_MAJOR_VERSION < 9;
constexpr std::int64_t kMaxBlockBytes = 4294967295;       // where kBlockBytesLimited

enum class CountStatus { kOk, kNegative, kTooMany };

// Element count of the extents dims[0..order-1] (1 for order 0), computed without overflow.
// kNegative when any extent is negative; kTooMany past kMaxElements (then *count is unspecified).
CountStatus CountElements(int order, const int *dims, std::int64_t *count) noexcept;

// Sets a clear message for a failed count, with its code (SHAPE NEGATIVE or LIMIT ELEMENTS), and
// returns TCL_ERROR.
int CountFailure(Tcl_Interp *interp, CountStatus status) noexcept;

// The items of a list whose length the package keeps in an int (extents, index lists, tables):
// Tcl_ListObjGetElements, with a list longer than kMaxElements (which Tcl 9 can hold) refused by
// CountFailure's message for too many elements rather than cut short. Tcl's message for a word
// that is no list.
int GetListItems(Tcl_Interp *interp, Tcl_Obj *listObj, int *count, Tcl_Obj ***items) noexcept;

// Byte size of the block of a tensor of this type, order and extents, with the refusals of
// Nalvex_AllocData (negative extents, too many elements, and under Tcl 8.6 4 GiB or more) as its
// messages and codes.
int BlockSize(Tcl_Interp *interp, int type, int order, const int *dims, std::int64_t *bytes) noexcept;

// Nalvex_AllocData without the zero fill, for blocks that the caller writes in full. A block that
// cannot be had is NALVEX MEMORY.
int AllocDataUnfilled(Tcl_Interp *interp, TensorRec *t) noexcept;

// lo and hi covering the whole tensor (hi = -1 for an extent of 0).
void WholeSection(const TensorRec *t, int *lo, int *hi) noexcept;

// True when lo..hi is the whole tensor.
bool IsWholeSection(const TensorRec *t, const int *lo, const int *hi) noexcept;

// True when some index of the box has hi < lo.
bool SectionIsEmpty(int order, const int *lo, const int *hi) noexcept;

// The words of the messages for two cross-sections whose section shapes differ:
//   order1 <first order> order2 <second order> ")"
//   "dimension of index " <position> dims1 <first extent> dims2 <second extent> ")"
struct ShapeWords {
    const char *order1, *order2, *dims1, *dims2;
};

// TCL_OK when the two cross-sections have equal section shapes; otherwise the message for the
// first difference (NALVEX SHAPE MISMATCH) and TCL_ERROR.
int CheckSectionShapes(Tcl_Interp *interp, const ShapeWords &words, int order1, const int *lo1,
                       const int *hi1, int order2, const int *lo2, const int *hi2) noexcept;

// Makes `copy` a tensor of t's type with the given order and extents (which hold as many elements
// as the cross-section) and fills it with the section's elements in walk order. Without extents,
// the copy has t's order and the section's extents, as the file writers give a section. In the
// operations layer (tensorOps.cpp), beside the section copy it builds on.
int CopySectionOut(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, TempTensor *copy,
                   int order = -1, const int *dims = nullptr) noexcept;

// A batch of matrix products of one shape: product p reads A, B and C moved by the element
// offsets aOffset[p], bOffset[p], cOffset[p] (no table: offset 0). The default is one product.
// With overwrite, C = A · B where the summation has at least one position: C's old values are
// not read, and each element starts from +0.0 as a zero-filled C would.
struct GemmBatch {
    std::int64_t count = 1;
    const std::int64_t *aOffset = nullptr, *bOffset = nullptr, *cOffset = nullptr;
    bool overwrite = false;
};

// C (m x n, row stride ldc) += A (m x k) · B (k x n) for doubles, each element adding its products
// in increasing order of the summation index with a separate multiply and add: bit for bit the
// plain loop, whatever the thread count. A and B are read through their row and column strides.
// The package's threads share a product by tiles of C, a batch of many by products.
void GemmAccumulate(std::int64_t m, std::int64_t n, std::int64_t k, const double *a,
                    std::int64_t aRowStride, std::int64_t aColStride, const double *b,
                    std::int64_t bRowStride, std::int64_t bColStride, double *c,
                    std::int64_t ldc, const GemmBatch &batch = {}) noexcept;

// One side of a matrix laid over a tensor: the tensor indices that make it, slowest first, with
// their extents and element steps.
struct MatrixAxis {
    int count = 0;
    int extent[MAX_TENSOR_ORDER];
    std::int64_t step[MAX_TENSOR_ORDER];
    void Add(int n, std::int64_t elementStep) noexcept { extent[count] = n, step[count++] = elementStep; }
};

// C (rows of A by columns of B, row-major) += A · B as GemmAccumulate does, where the rows and
// columns of A and B are each made of several tensor indices, so that no operand needs reordering
// first; with a batch, each of its products. False (nothing changed) when the memory for the
// offsets cannot be had.
bool GemmAccumulateAxes(const double *a, const MatrixAxis &aRows, const MatrixAxis &aCols, const double *b,
                        const MatrixAxis &bRows, const MatrixAxis &bCols, double *c,
                        const GemmBatch &batch = {}) noexcept;

// The same in two steps: Prepare takes the offset tables (false when the memory cannot be had),
// after which Run cannot fail.
class GemmAxesPlan {
public:
    bool Prepare(const MatrixAxis &aRows, const MatrixAxis &aCols, const MatrixAxis &bRows,
                 const MatrixAxis &bCols) noexcept;
    void Run(const double *a, const double *b, double *c, const GemmBatch &batch = {}) const noexcept;

private:
    bool plain_ = true;                  // every side one index: read through strides
    std::int64_t m_ = 0, k_ = 0, n_ = 0;
    std::int64_t steps_[4] = {};         // A's rows and columns, B's rows and columns
    BlockPtr<std::int64_t> aRowOffsets_, aColOffsets_, bRowOffsets_, bColOffsets_;
};

// ---- Products written in place (tensorOpsProduct.cpp) ----------------------------------------

// TensorMultiply with its checks and messages, writing the product straight into the whole of
// target (which may be nullptr) where that gives what a copy would: target has the product's type
// and extents, holds elements, and shares no storage with either operand. *written tells
// whether it did; otherwise the product is in result, as TensorMultiply gives it. Nothing is
// written into target before the last check that can fail.
int MultiplyInto(Tcl_Interp *interp, const TensorRec *const operands[2], const int indexPair[2], TensorRec *target,
                 TensorRec *result, bool *written) noexcept;

// ---- Comparison masks written in place (tensorOpsCompare.cpp) --------------------------------

// True when the byte mask of the section lo..hi of t can be written straight into the section
// dLo..dHi of dst: dst is a byte tensor other than t, and the two sections have one shape.
bool MaskFitsInto(const TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                  const int *hi) noexcept;
// Write into such a section what TensorBoolScalar or TensorBoolTensor would give, followed by a
// copy of that mask; dst must be neither t nor t2. Nothing can fail.
void BoolScalarInto(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                    const int *hi, char op, double value) noexcept;
void BoolTensorInto(TensorRec *dst, const int *dLo, const int *dHi, const TensorRec *t, const int *lo,
                    const int *hi, const TensorRec *t2, const int *lo2, const int *hi2, char op) noexcept;

// The function of the apply table of that name (the defaults and those registered through
// Nalvex_AddApplyFunc), or nullptr (tensorOpsTransform.cpp).
using ApplyFuncPtr = double (*)(double);
ApplyFuncPtr LookupApplyFunc(const char *name) noexcept;

// ---- Reductions along indices of a cross-section (tensorOpsReduce.cpp) -------------------------

// A cross-section as the reductions see it: the tensor's own shape for the whole tensor, else its
// section shape (TensorSectionDims), with each index's element step in the block and the offset
// of the first element.
struct SectionGeometry {
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    std::int64_t step[MAX_TENSOR_ORDER];
    std::int64_t base = 0;
};
void DescribeSection(const TensorRec *t, const int *lo, const int *hi, SectionGeometry *shape) noexcept;

enum class ReduceOp { kSum, kProduct, kMean, kMin, kMax, kArgMin, kArgMax, kCount, kAll, kAny, kVar, kStd };

// What to reduce: the operation, a flag per index of the section shape, and the delta degrees of
// freedom of var and std.
struct ReduceSpec {
    ReduceOp op = ReduceOp::kSum;
    bool reduced[MAX_TENSOR_ORDER] = {};
    int ddof = 0;
};

// TCL_OK when the reduction has its elements: otherwise the message of a mean, extreme or spread
// of no elements (SHAPE EMPTY), or of a ddof that leaves nothing to divide by (ARGUMENT VALUE).
int CheckReduction(Tcl_Interp *interp, const SectionGeometry &shape, const ReduceSpec &spec) noexcept;

// Reduces the cross-section (already checked) into out, one double per output in row-major order
// of the kept indices: sums, means, spreads and products as doubles, extremes as the element
// values, positions and counts as whole numbers, all and any as 0 or 1. TCL_ERROR (NALVEX MEMORY)
// when its working memory cannot be had; out is then unspecified.
int TensorReduce(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const ReduceSpec &spec,
                 double *out) noexcept;

// The lanes of a sum or product: term i of an output goes to lane i mod kReduceLanes.
constexpr int kReduceLanes = 8;

// How the kernels walk a reduction: the section's indices with extents of 1 left out and
// neighbours of one kind that lie evenly in memory merged, each with its element step, its step in
// the output number (0 for a reduced index) and in the term number (0 for a kept index).
enum class ReduceMode {
    kPerOutput,     // the kept indices all come first: one output after the other
    kInterleaved,   // the last index is reduced, and a kept index lies between reduced ones
    kColumn,        // the last index is kept: each run updates a row of outputs
};
struct ReducePlan {
    ReduceMode mode = ReduceMode::kPerOutput;
    int order = 0;                           // at least 1
    int kept = 0;                            // kPerOutput: the number of leading kept indices
    std::int64_t extent[MAX_TENSOR_ORDER];
    std::int64_t step[MAX_TENSOR_ORDER];
    std::int64_t outStep[MAX_TENSOR_ORDER];
    std::int64_t termStep[MAX_TENSOR_ORDER];
    std::int64_t base = 0;
    std::int64_t outputs = 0;
    // The distance of one lane's accumulators from the next (sums, products): the outputs and a
    // cache line more, so that threads taking different lanes never write to one line.
    std::int64_t laneStride = 0;
};
// The share of a reduction that one thread computes, its outputs whole: kPerOutput the outputs
// [begin, end); kInterleaved the positions [begin, end) of the plan's index `split` (a kept one);
// kColumn the positions [begin, end) of the last index, of the lanes [laneBegin, laneEnd) only.
struct ReduceSlice {
    std::int64_t begin = 0, end = 0;
    int split = -1;
    int laneBegin = 0, laneEnd = kReduceLanes;
};
enum class ReduceKernel { kSum, kCentredSquares, kProduct, kCount, kMin, kMax, kArgMin, kArgMax };

// ---- Scans, histograms and counts of a cross-section (tensorOpsScan.cpp) ----------------------

// The running sums (or products) along the index of the section shape into out, one double per
// element in row-major order: each the previous one along the index combined with the element, in
// increasing order of the index. A section of order 0 gives its element.
void TensorScan(const TensorRec *t, const SectionGeometry &shape, int index, bool product, double *out) noexcept;

// The least and greatest values of the section other than NaN; false (and neither set to a
// number) when it has none.
bool SectionRange(const TensorRec *t, const SectionGeometry &shape, double *low, double *high) noexcept;

// Equal-width bins as np.histogram makes them: count + 1 edges, the last bin closed on the right.
struct HistogramBins {
    std::int64_t count = 0;
    const double *edges = nullptr;           // count + 1 of them
    double norm = 0;                         // count / (high - low)
};
// The edges of np.linspace(low, high, count + 1): each i * step + low, the last one high.
void HistogramEdges(std::int64_t count, double low, double high, double *edges) noexcept;
// The number of values in each bin (NaN and values outside the edges in none). TCL_ERROR (NALVEX
// MEMORY) when its working memory cannot be had.
int TensorHistogram(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const HistogramBins &bins,
                    std::int64_t *counts) noexcept;

// bincount of an integer section: the number of counts, the greatest value + 1 but at least
// minLength; a negative value, or one past the extents of a tensor, is refused (ARGUMENT VALUE).
int BincountLength(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, std::int64_t minLength,
                   std::int64_t *length) noexcept;
// The number of elements of each value 0..length-1 (all values of the section among them).
int TensorBincount(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, std::int64_t length,
                   std::int64_t *counts) noexcept;

// The distinct values of a section in increasing order, NaN last and once (-0.0 and +0.0 are one
// value, the one met first in row-major order), with the number of elements of each.
struct UniqueValues {
    BlockPtr<double> values;
    BlockPtr<std::int64_t> counts;
    std::int64_t count = 0;
};
int TensorUnique(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, UniqueValues *unique) noexcept;

// The names of the element types by type code, ended by a null pointer (tensorBasics.cpp).
extern const char *const kTypeNames[];

// The options of the object command's format: significant digits of floating elements, the
// element count above which each index shows only its first and last edgeItems positions.
struct FormatOptions {
    int precision = 6;
    std::int64_t threshold = 1000;
    int edgeItems = 3;
};

// Sets the interpreter result to the readable text of the cross-section lo..hi (tensorConvFormat.cpp):
// a header line of type and extents (the tensor's own for the whole tensor, else the section
// shape), then its values in right-aligned columns, one row per line, the planes of higher orders
// under index labels, separated by blank lines.
int FormatSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                  const FormatOptions &options) noexcept;

// The formats of write and writechannel, named by their format word ("binary" when none is given).
enum class FileFormat { kAscii, kBinary, kNpy, kPnm };

// NumPy .npy files: the reader takes over after the first byte (0x93) of the magic string has been
// read from the channel, into the element type asType (each value checked to arrive exactly) or,
// when asType is -1, the type of the file's dtype; the writer writes the cross-section as a
// version 1.0 file. `byPath` when the channel is a file that the caller opened by path and closes
// after the read: its data may then be read by position, leaving the channel's position anywhere.
int ReadNpyTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, int asType = -1,
                  bool byPath = false) noexcept;
int WriteNpySection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                    Tcl_Channel channel) noexcept;

// Portable anymaps: the reader takes over after the leading P has been read (P1 to P6; byte
// tensors, short tensors for a maxval above 255). The writer writes a byte or short cross-section
// of order 2 as a greymap (P5), of order 3 whose last extent is 3 as a pixmap (P6). `byPath` as
// for ReadNpyTensor.
int ReadPnmTensor(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, bool byPath = false) noexcept;
int WritePnmSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi,
                    Tcl_Channel channel) noexcept;
// TCL_OK when WritePnmSection would take the cross-section; otherwise its message.
int CheckPnmSection(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi) noexcept;

// Tk photo images (tensorIOPhoto.cpp). The options of nalvex::create -initphoto: the region
// {x y width height} of the image and the channels of each pixel (1 grey, 3 RGB, 4 RGBA).
struct PhotoRead {
    bool hasRegion = false;
    int region[4] = {0, 0, 0, 0};
    int channels = 3;
};
bool IsPhotoReadOption(const char *option) noexcept;
int ParsePhotoReadOption(Tcl_Interp *interp, const char *option, Tcl_Obj *valueObj, PhotoRead *read) noexcept;
// Reads the photo image into a byte tensor of rows x columns (x channels when more than one).
int ReadPhoto(Tcl_Interp *interp, TensorRec *t, Tcl_Obj *imageObj, const PhotoRead &read) noexcept;
// The subcommand writephoto: the cross-section put into a photo image.
int WritePhotoSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos) noexcept;

// Reads the tensor or image file at the path ("Could not read file ..." when it cannot be opened).
// An asType other than -1 names the element type of a NumPy file's tensor; other files are then
// refused.
int ReadTensorFile(Tcl_Interp *interp, TensorRec *t, Tcl_Obj *pathObj, int asType = -1) noexcept;
// TensorRead with the asType of ReadTensorFile.
int ReadTensorChannel(Tcl_Interp *interp, TensorRec *t, Tcl_Channel channel, int asType) noexcept;

// The commands' uses of a channel named by a script, each with its own messages: the source of
// nalvex::create -initchannel, the channel operand, and the target of writechannel.
enum class ChannelUse { kCreate, kOperand, kWrite };

// The channel of that name, open for reading (or for writing, for kWrite); otherwise nullptr, with
// the use's message for a name that is no open channel or for a channel open the other way only.
Tcl_Channel GetChannelFor(Tcl_Interp *interp, Tcl_Obj *nameObj, ChannelUse use) noexcept;

// The script commands (tensorCmd.cpp): nalvex::create, nalvex::exists and the object command.
int TensorCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
int IsTensorCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
int TensorObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// nalvex::new: nalvex::create with a name chosen by the package (tensorCmd.cpp, which it shares).
int NewTensorCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// nalvex::names: the tensor commands among those [info commands] lists (tensorCmdInfo.cpp).
int NamesCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;
// nalvex::configure: the thread count (tensorCmdInfo.cpp).
int ConfigureCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

// ---- Shared by the subcommands of the object command (tensorCmdWords.cpp) ---------------------

// Sets the object command's usage text for the tensor command `name` as the result, with the
// code NALVEX ARGUMENT USAGE.
void TensorObjUsage(Tcl_Interp *interp, const char *name) noexcept;

// The object command's usage text for the command word of objv; returns TCL_ERROR.
int ObjUsage(Tcl_Interp *interp, Tcl_Obj *const objv[]) noexcept;

// True when the word is exactly the keyword.
bool IsWord(Tcl_Obj *wordObj, const char *keyword) noexcept;

// The numbers of a word that names an order-1 tensor or is a list of numbers.
template <class T> struct NumberList {
    T *values = nullptr;     // count entries; `copy`, or the named tensor's own block (see below)
    int count = 0;
    BlockPtr<T> copy;
};

// Integers: list items as Tcl integers, tensor elements truncated toward zero. Always a copy, which
// the caller may change. A tensor of another order is refused with the message notOrderOne
// (NALVEX SHAPE ORDER).
int GetIntList(Tcl_Interp *interp, Tcl_Obj *wordObj, const char *notOrderOne, NumberList<int> *list) noexcept;

// Doubles: list items as Tcl doubles, tensor elements read as doubles. A double tensor's own block
// is used as it is, and must not be written through `values`.
int GetDoubleList(Tcl_Interp *interp, Tcl_Obj *wordObj, const char *notOrderOne,
                  NumberList<double> *list) noexcept;

// A dimension given as a number 0..15 or by name (the row names are 0, the column names 1).
int GetDimensionNo(Tcl_Interp *interp, Tcl_Obj *wordObj, int *dim) noexcept;

// The message of a -type option without its value, listing the type names.
int MissingTypeValue(Tcl_Interp *interp) noexcept;

// TCL_OK when a new tensor may take the name: nalvex::create's messages for a tensor or another
// command of that name (NALVEX NAME EXISTS).
int CheckNewTensorName(Tcl_Interp *interp, const char *name) noexcept;

// The names nalvex::new chooses, ::tensor1, ::tensor2, ...: the interpreter's counter of them
// (nullptr when its memory cannot be had), and the next name that no command has, counted on.
constexpr int kNewNameSize = 40;
std::int64_t *NewNameCounter(Tcl_Interp *interp) noexcept;
void ChooseNewName(Tcl_Interp *interp, std::int64_t *counter, char (&name)[kNewNameSize]) noexcept;

// ---- The subcommands (tensorCmdShape.cpp, tensorCmdTransform.cpp, tensorCmdOperand.cpp) ---------

// The queries, recognised only as the first word and only without further words.
int OrderQuery(Tcl_Interp *interp, TensorRec *t) noexcept;
int TypeQuery(Tcl_Interp *interp, TensorRec *t) noexcept;
int IsEmptyQuery(Tcl_Interp *interp, TensorRec *t) noexcept;
int DimensionsQuery(Tcl_Interp *interp, TensorRec *t) noexcept;
// The type, order, extents, element count and block size as a dict (tensorCmdInfo.cpp).
int InfoQuery(Tcl_Interp *interp, TensorRec *t) noexcept;

// The shape subcommands, recognised only as the first word: the tensor and the call's words.
using ShapeHandler = int (*)(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int FlipIndicesSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int PermuteIndicesSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int ReshapeSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int SwapSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int PermuteSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int DeleteSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;
int InsertSub(Tcl_Interp *interp, TensorRec *t, int objc, Tcl_Obj *const objv[]) noexcept;

// Handlers of the words that follow the optional cross-section of the object command: the target
// tensor, its cross-section, the words of the call and the position of the handler's word.
using SectionHandler = int (*)(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi,
                               int objc, Tcl_Obj *const objv[], int pos) noexcept;
int OperatorSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept;
int ListIndicesSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                   Tcl_Obj *const objv[], int pos) noexcept;
int MinMaxSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
              Tcl_Obj *const objv[], int pos) noexcept;
int ApplySub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
             Tcl_Obj *const objv[], int pos) noexcept;
int SaturateSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept;
int SubstituteSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos) noexcept;
int SequenceSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept;
int PutSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
           Tcl_Obj *const objv[], int pos) noexcept;
// The options of format, then the text of FormatSection (tensorCmdInfo.cpp).
int FormatSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
              Tcl_Obj *const objv[], int pos) noexcept;
// A subcommand that makes a tensor leaves its record (a block of its own, with its data, now the
// caller's) and the name it is to have (a word of the call, or a new value of count 0) for the
// dispatch to register, which then returns the name; otherwise the record stays null and the
// result is set.
struct MadeTensor {
    TensorRec *record = nullptr;
    Tcl_Obj *nameObj = nullptr;
    std::int64_t *counter = nullptr;     // the counter of a name the package chose, else null
};
// The handlers of such subcommands: a SectionHandler with the tensor it makes.
using MakingHandler = int (*)(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                              Tcl_Obj *const objv[], int pos, MadeTensor *made) noexcept;

// The reductions along indices of the cross-section (tensorCmdReduce.cpp).
int ReductionSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                 int pos, ReduceOp op, MadeTensor *made) noexcept;

// The scans and counts of the cross-section (tensorCmdScan.cpp): cumsum, cumprod and bincount
// make one tensor, histogram (-edges) and unique (-counts) a second one beside their result,
// left in made[1] for the dispatch to register; made points to two.
int ScanSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
            int pos, bool product, MadeTensor *made) noexcept;
int BincountSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int pos, MadeTensor *made) noexcept;
int HistogramSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                   Tcl_Obj *const objv[], int pos, MadeTensor *made) noexcept;
int UniqueSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                int pos, MadeTensor *made) noexcept;

// ---- The result side of the operations that make a tensor (tensorCmdReduce.cpp) ---------------

// The result words that follow an operation's own words: -keepdims, -ddof, -into, -as, -type.
struct ResultWords {
    bool keepDims = false;
    int ddof = 0;
    Tcl_Obj *intoObj = nullptr;
    TensorRec *into = nullptr;           // the tensor -into names, looked up
    Tcl_Obj *asObj = nullptr;
    int type = -1;                       // -1: the operation's own
};

// True when the word is one of the result words' options (so not an indices word).
bool IsResultOption(Tcl_Obj *wordObj) noexcept;

// The indices word: positions in the section shape of this order, or dimension names, none twice
// (INDEX RANGE, INDEX DUPLICATE). Sets reduced[0..order-1] and the number of indices given.
int ReadIndices(Tcl_Interp *interp, Tcl_Obj *wordObj, int order, bool *reduced, int *count) noexcept;

// The one index an operation along an index works on, from the word at objv[*w] when it is not a
// result option (then *w moves past it), else the last index of the order; more than one is refused
// with the name of the subcommand objv[pos] (ARGUMENT VALUE).
int ReadOneIndex(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int pos, int order, int *w,
                 int *index) noexcept;

// What an operation takes among the result words beyond -into, -as and -type. Without
// kTakesKeepDims, -keepdims is an unknown option; -ddof without kTakesDdof is refused as applying
// to var and std only for a reduction (kTakesKeepDims), else as an unknown option. With
// kIntoNamesOnly the word of -into is kept as it is, not looked up (an operation of several
// results takes a list of names there).
enum ResultWordFlags : unsigned { kTakesKeepDims = 1, kTakesDdof = 2, kIntoNamesOnly = 4 };

// An operation's own options among the result words: read(interp, objc, objv, &w, context) is
// called for each word objv[w] that is no result word; it returns TCL_CONTINUE for a word that is
// none of its options either, else reads the option (moving w onto its last value word) and
// returns TCL_OK or TCL_ERROR with its message.
struct OptionReader {
    int (*read)(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *w, void *context) noexcept = nullptr;
    void *context = nullptr;
};

// Reads the options from objv[w] on, for the subcommand named by objv[pos]: an unknown option,
// an option without its value, -into of no tensor, -into with -as or with -type are refused.
int ReadResultWords(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int pos, int w, unsigned flags,
                    ResultWords *words, const OptionReader &extra = {}) noexcept;

// Stores the doubles into n elements of a block of the type, each with the type's conversion.
void StoreValues(int type, char *data, const double *values, std::int64_t n) noexcept;

struct RecordFree {
    void operator()(TensorRec *t) const noexcept;      // FreeTensor
};
using RecordPtr = std::unique_ptr<TensorRec, RecordFree>;

// A result being made, between PrepareResult and FinishResult: `data` holds `count` elements of
// `type` in row-major order of `dims`, for the kernel to fill in full. For a new tensor it is the
// tensor's own block; for -into and for an order-0 value it is a block of its own, so that a
// kernel that fails leaves the target as it was.
struct PreparedResult {
    int type = -1;
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    std::int64_t count = 0;
    char *data = nullptr;
    // Where the elements go at FinishResult.
    TensorRec *into = nullptr;
    Tcl_Obj *intoObj = nullptr;
    Tcl_Obj *asObj = nullptr;
    std::int64_t *counter = nullptr;     // the names nalvex::new chooses, for a new unnamed tensor
    bool asValue = false;
    RecordPtr record;
    BlockPtr<char> staging;
    BlockPtr<double> doubles;            // ResultDoubles' values, stored at FinishResult
    alignas(8) char value[8];
};

// Appends the shape to a message as a list, "{2 3}".
void AppendShape(Message &msg, int order, const int *dims) noexcept;

// Prepares the result of this shape for the words: of -into's type (a target of another shape is
// refused, SHAPE MISMATCH), else of -type's or defaultType; an order-0 result without -into or -as
// becomes a value; a new tensor's name is checked (nalvex::create's messages for a name in use) and
// its record and block made. On failure nothing is made and the message is set.
int PrepareResult(Tcl_Interp *interp, const ResultWords &words, int defaultType, int order, const int *dims,
                  PreparedResult *result) noexcept;

// Where a kernel that computes doubles writes the result's count values: the result's own
// elements for a double result, else a block of doubles that FinishResult stores into the
// elements with the type's conversion. TCL_ERROR (NALVEX MEMORY) when that block cannot be had.
int ResultDoubles(Tcl_Interp *interp, PreparedResult *result, double **values) noexcept;

// Hands the filled result over: stores ResultDoubles' values, copies the elements into -into's target and sets its name as the
// result, sets an order-0 value as the result, or leaves a new tensor's record and name in made
// for the dispatch to register. Cannot fail; returns TCL_OK.
int FinishResult(Tcl_Interp *interp, PreparedResult *result, MadeTensor *made) noexcept;

// ---- Order statistics and sorting along indices of a cross-section (tensorOpsSort.cpp) --------

// TCL_OK when every reduced index has positions; otherwise the message of a median or percentile
// of no elements (SHAPE EMPTY).
int CheckQuantile(Tcl_Interp *interp, const SectionGeometry &shape, const bool *reduced, bool median) noexcept;

// The median (NumPy's: the mean of the two middle terms of an even count) or the percentile with
// linear interpolation at q (0..1, NumPy's default method) of the terms of each output, the
// reduced indices' elements read as doubles, into out in row-major order of the kept indices; NaN
// where a NaN is among the terms. Checked by CheckQuantile first. TCL_ERROR (NALVEX MEMORY) when
// its working memory cannot be had.
int TensorQuantile(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, const bool *reduced,
                   bool median, double q, double *out) noexcept;

// Sorts the cross-section along the index axis of its shape, stable, NaN after every number and
// -0.0 equal to +0.0: the elements (positions false) or their positions along the index, into out,
// elements of outType in row-major order of the section shape (through doubles and outType's
// conversion where the types differ). TCL_ERROR (NALVEX MEMORY) when its working memory cannot be
// had; out is then unspecified.
int TensorSortAlong(Tcl_Interp *interp, const TensorRec *t, const SectionGeometry &shape, int axis,
                    bool positions, int outType, char *out) noexcept;

// The medians, percentiles, sorts and sort positions of the object command (tensorCmdSort.cpp).
// median (median true) and percentile q (false); sort (positions false) and argsort (true).
int QuantileSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                int pos, bool median, MadeTensor *made) noexcept;
int SortAlongSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                 int pos, bool positions, MadeTensor *made) noexcept;

// ---- Linear algebra on LAPACK (tensorOpsLinalg.cpp) -------------------------------------------

enum class LinalgOp { kSolve, kInverse, kDet, kSlogdet, kLstsq, kCholesky, kLu, kQr, kSvd, kEigh, kEig, kNorm,
                      kCond, kRank, kPinv };
enum class LinalgNorm { kFrobenius, kOne, kTwo, kInf };

// One call of nalvex::linalg, checked: `batch` matrices of m x n (k right-hand sides for solve and
// lstsq), row-major in the operands' blocks one after the other, and the outputs' blocks in row-major
// order, each of the working precision (float when `single`, else double) or, for the pivots and
// ranks, of int. tolerance is NaN for the default.
struct LinalgJob {
    LinalgOp op = LinalgOp::kSolve;
    const char *name = "";               // the subcommand, for messages
    bool single = false;
    bool stacked = false;                // the operand has indices before its matrices
    std::int64_t batch = 1;
    int m = 0, n = 0, k = 1;
    bool complete = false, valuesOnly = false;
    LinalgNorm norm = LinalgNorm::kFrobenius;
    double tolerance = 0;
    const TensorRec *operand[2] = {};
    Tcl_Obj *nameObj[2] = {};
    void *out[4] = {};
};

// Runs the job matrix by matrix. TCL_ERROR with the message when an operand holds NaN or Inf
// (ARGUMENT VALUE), a matrix is singular or not positive definite where that matters (LINALG
// SINGULAR, LINALG NOTPOSDEF), LAPACK does not converge (LINALG NOCONVERGE), a working block is
// beyond 32-bit indices (LIMIT ELEMENTS) or cannot be had (MEMORY); the outputs are then unspecified.
int TensorLinalg(Tcl_Interp *interp, const LinalgJob &job) noexcept;

// nalvex::linalg (tensorCmdLinalg.cpp).
int LinalgCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept;

// ---- The registry (tensorRegistry.cpp; Nalvex_Lookup is its exported half) --------------------

// Releases a registered record and its block.
void FreeTensor(TensorRec *t) noexcept;

// The delete procedure of every tensor command: frees the record at once, or leaves that to the
// outermost InUse mark of the tensor when a command of it is still running.
void DeleteTensor(ClientData clientData) noexcept;

// Marks a tensor whose command is running. Such a command may run scripts before it is done
// (variable traces of put into, reflected channels and virtual file systems of write and of the
// file and channel operands), and a script may delete the tensor or try to reshape it: a tensor
// deleted meanwhile is freed only when the outermost command using it returns, and the shape
// subcommands refuse to change a tensor in use. An interpreter runs in one thread only, so the
// marks of a thread, a stack through the C++ frames, are all that can hold its tensors.
class InUse {
public:
    explicit InUse(TensorRec *t) noexcept;
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;
    ~InUse();
    static bool Holds(const TensorRec *t) noexcept;
    // Leaves the freeing of a deleted tensor to the outermost command using it; false when none is.
    static bool DeferFree(const TensorRec *t) noexcept;
private:
    TensorRec *t_;
    InUse *outer_;
    bool deleted_ = false;
    static thread_local InUse *innermost_;
};

}  // namespace nalvex

#endif
