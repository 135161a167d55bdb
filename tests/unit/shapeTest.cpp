// Index reordering and slice editing in the C layer: flips, index permutations and the four slice
// edits checked against references built from their definitions, over every element type with bit
// patterns that only a raw move keeps (signalling and payload NaNs, -0.0, unsigned values from
// 2^31, integer extremes); failures leaving the tensor as it was; tensors without elements.

#include "unitSupport.hpp"
#include "elemTypes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

using unit::Bytes;
using unit::ElemCppTypes;
using unit::ElemTypeNames;
using unit::Result;
using unit::TestTensor;
using unit::TypeName;
using unit::Values;

namespace {

// Returns a copy, so extents read before an operation stay as they were when the tensor is then
// changed in place. Order 0 gives an empty vector.
std::vector<int> DimsOf(const TensorRec *t) { return std::vector<int>(t->dims, t->dims + t->order); }

// The product starts at 1, so an order-zero tensor counts one element, while a single zero extent
// makes the whole count 0.
std::size_t CountOfDims(const std::vector<int> &dims) {
    std::size_t n = 1;
    for (int d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

// Row-major offset of idx in a block of the given extents.
std::size_t OffsetOf(const std::vector<int> &dims, const int *idx) {
    std::size_t offset = 0;
    // Horner's scheme: for extents {4, 3, 5} and idx (1, 2, 3) the offset runs 1, then 1 * 3 + 2 =
    // 5, then 5 * 5 + 3 = 28. With no extents the loop is skipped and the offset is 0, the
    // scalar's only element.
    for (std::size_t k = 0; k < dims.size(); ++k) offset = offset * dims[k] + idx[k];
    return offset;
}

// Steps idx through all positions of the extents, last index fastest; false after the last one.
bool Step(const std::vector<int> &dims, int *idx) {
    // Counts like an odometer: in extents {2, 3}, (0, 2) carries to (1, 0), and (1, 2) wraps to
    // (0, 0) and ends the walk. Without extents the result is false at once, so a do-while loop
    // around it visits a scalar exactly once.
    for (int k = static_cast<int>(dims.size()) - 1; k >= 0; --k) {
        if (++idx[k] < dims[k]) return true;
        idx[k] = 0;
    }
    return false;
}

// The reference loops are do-while loops that handle a position before testing for the next, so
// they must not be entered when an extent is 0.
bool HasElements(const std::vector<int> &dims) { return CountOfDims(dims) > 0; }

// An element block described by its extents, as the references build it.
struct Block {
    std::vector<int> dims;
    // Row-major and tightly packed, in the layout that Bytes gives for a tensor, so the two can be
    // compared directly.
    std::vector<unsigned char> bytes;
};

// ---- References, from the definitions ------------------------------------------------------------

// T'(j) = T(i), j[k] = dims[k] - 1 - i[k] for the flipped k, i[k] otherwise.
Block ReferenceFlip(const TensorRec *t, const std::vector<int> &flipped) {
    const std::vector<int> dims = DimsOf(t);
    const std::vector<unsigned char> src = Bytes(t);
    Block out{dims, std::vector<unsigned char>(src.size())};
    // With a zero extent both byte vectors are empty, and the loop below would index past their
    // end.
    if (!HasElements(dims)) return out;
    const std::size_t size = Nalvex_ElemSize(t->type);
    // Only the first dims.size() entries are used. i must start at the origin for Step, while j is
    // filled afresh for each position.
    int i[MAX_TENSOR_ORDER] = {}, j[MAX_TENSOR_ORDER];
    do {
        for (std::size_t k = 0; k < dims.size(); ++k) j[k] = i[k];
        // Overwrites only the listed entries of the copy made above. With extents {2, 3} and
        // flipped {1}, i = (0, 0) goes to j = (0, 2) and i = (1, 1) stays at (1, 1).
        for (int k : flipped) j[k] = dims[k] - 1 - i[k];
        std::memcpy(&out.bytes[OffsetOf(dims, j) * size], &src[OffsetOf(dims, i) * size], size);
    } while (Step(dims, i));
    return out;
}

// dims'[k] = dims[p(k)], T'(j) = T(i) with j[k] = i[p(k)].
Block ReferencePermuteIndices(const TensorRec *t, const std::vector<int> &p) {
    const std::vector<int> dims = DimsOf(t);
    const std::vector<unsigned char> src = Bytes(t);
    // A permutation of the extents keeps their product, so the result needs exactly as many bytes
    // as the source.
    Block out{{}, std::vector<unsigned char>(src.size())};
    // Extents {3, 34, 2, 33} under p = {3, 1, 0, 2} become {33, 34, 3, 2}.
    for (int pk : p) out.dims.push_back(dims[pk]);
    if (!HasElements(dims)) return out;
    const std::size_t size = Nalvex_ElemSize(t->type);
    int i[MAX_TENSOR_ORDER] = {}, j[MAX_TENSOR_ORDER];
    do {
        // The same rule as for the extents, which keeps each j[k] below out.dims[k]: with p = {3,
        // 1, 0, 2}, i = (1, 2, 0, 5) lands at j = (5, 2, 1, 0). Source offsets must use the old
        // extents and target offsets the new ones.
        for (std::size_t k = 0; k < p.size(); ++k) j[k] = i[p[k]];
        std::memcpy(&out.bytes[OffsetOf(out.dims, j) * size], &src[OffsetOf(dims, i) * size], size);
    } while (Step(dims, i));
    return out;
}

// The tensor rebuilt along index dim: new slice q is old slice from[q], or zeros where from[q] < 0.
Block ReferenceSlices(const TensorRec *t, int dim, const std::vector<int> &from) {
    const std::vector<int> dims = DimsOf(t);
    const std::vector<unsigned char> src = Bytes(t);
    Block out{dims, {}};
    // The length of the map is the new extent, so one reference covers swaps and permutations
    // (same length), deletions (shorter) and insertions (longer).
    out.dims[dim] = static_cast<int>(from.size());
    const std::size_t size = Nalvex_ElemSize(t->type);
    // The zero fill is what inserted slices consist of; the loop below only writes slices that
    // have a source.
    out.bytes.assign(CountOfDims(out.dims) * size, 0);
    // Tests the new extents, not the old ones, because the loop walks positions of the result.
    if (!HasElements(out.dims)) return out;
    int j[MAX_TENSOR_ORDER] = {}, i[MAX_TENSOR_ORDER];
    do {
        // In a do-while loop, continue jumps to the condition, so Step still advances j and the
        // walk goes on past the zero slice.
        if (from[j[dim]] < 0) continue;
        std::copy(j, j + out.dims.size(), i);
        // Only the index along dim is redirected; the others are equal in the old and new tensor.
        // The source offset below therefore uses dims and the target offset out.dims.
        i[dim] = from[j[dim]];
        std::memcpy(&out.bytes[OffsetOf(out.dims, j) * size], &src[OffsetOf(dims, i) * size], size);
    } while (Step(out.dims, j));
    return out;
}

// As a slice map this means no change: new slice q is old slice q. The slice tests start from it
// and rearrange it.
std::vector<int> Identity(int n) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// ---- Bit patterns --------------------------------------------------------------------------------

template <class T> struct BitsOf;
// Each element type maps to an unsigned integer of its own width, so patterns can be written
// without a conversion of the value. The primary template has no definition, so an element type
// without an entry here fails to compile.
template <> struct BitsOf<double> { using type = std::uint64_t; };
template <> struct BitsOf<float> { using type = std::uint32_t; };
template <> struct BitsOf<std::int32_t> { using type = std::uint32_t; };
template <> struct BitsOf<std::uint8_t> { using type = std::uint8_t; };
template <> struct BitsOf<std::uint16_t> { using type = std::uint16_t; };
template <> struct BitsOf<std::uint32_t> { using type = std::uint32_t; };

// Values that a move through double, or through the wrong width, would alter.
template <class T> std::vector<std::uint64_t> SpecialBits() {
    // All patterns are returned in 64 bits and cut to the element's width by the caller. A new
    // element type needs its own branch, or it falls into the last one, which holds 32-bit
    // patterns.
    if constexpr (std::is_same_v<T, double>) {
        return {0x7FF0000000000001u,   // signalling NaN
                0xFFF4000000000000u,   // negative signalling NaN with a payload
                0x7FF8DEADBEEF0001u,   // quiet NaN with a payload
                0x8000000000000000u,   // -0.0
                0x0000000000000001u,   // smallest subnormal
                0xFFF0000000000000u};  // -inf
    } else if constexpr (std::is_same_v<T, float>) {
        // The same kinds of value as for double, in the same order, at single precision.
        return {0x7F800001u, 0xFFA00000u, 0x7FC12345u, 0x80000000u, 0x00000001u, 0xFF800000u};
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // The smallest and largest value, and -1, whose bits are all set.
        return {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu};
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return {0x00u, 0xFFu, 0x80u, 0x7Fu};
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return {0xFFFFu, 0x8000u, 0x7FFFu, 0x0001u};
    } else {
        // All of these have the top bit set, so a detour through a signed 32-bit integer would
        // make them negative.
        return {0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu};
    }
}

// Mixes an element number into well-spread bits (the finaliser of SplitMix64).
std::uint64_t Scramble(std::uint64_t x) {
    // Unsigned arithmetic wraps modulo 2^64, so the overflow here is well defined, and the same
    // element number gives the same bits in every run, which keeps failures reproducible.
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// A tensor whose every element has its own bits, with the type's special patterns spread through.
template <class T> struct PatternTensor : TestTensor {
    explicit PatternTensor(const std::vector<int> &extents)
        : TestTensor(nalvex::ElemTraits<T>::kCode, extents) {
        using Bits = typename BitsOf<T>::type;
        // A tensor without elements has no block to fill.
        if (!data) return;
        const std::vector<std::uint64_t> specials = SpecialBits<T>();
        const std::size_t n = unit::CountOf(this);
        for (std::size_t i = 0; i < n; ++i) {
            // Elements 0, 3, 6 and so on take the special patterns in turn, the others scrambled
            // bits. With the six patterns of double the specials repeat every 18 elements, so even
            // small tensors hold several of them.
            const Bits bits = static_cast<Bits>(i % 3 == 0 ? specials[(i / 3) % specials.size()] : Scramble(i));
            // The bits are copied as an integer and never pass through a T, since loading a
            // signalling NaN as a floating-point value can turn it into a quiet one on some
            // platforms.
            std::memcpy(data + i * sizeof(Bits), &bits, sizeof(Bits));
        }
    }
};

// Builds the trace text that names the failing case, for example "{ 3, 5, 7 } flip { 2, 0 }".
std::string Describe(const std::vector<int> &dims, const char *what, const std::vector<int> &list) {
    return testing::PrintToString(dims) + " " + what + " " + testing::PrintToString(list);
}

// ---- Per element type ----------------------------------------------------------------------------

template <class T> class ShapeMoves : public testing::Test {};

// Each TYPED_TEST of this suite is instantiated once for every type in ElemCppTypes, with
// TypeParam as that type.
TYPED_TEST_SUITE(ShapeMoves, ElemCppTypes, ElemTypeNames);

TYPED_TEST(ShapeMoves, FlipMatchesDefinition) {
    // The cases cover first, last, middle and all indices, an empty list, extents of 1 between
    // larger ones, and order zero. The last has order 16 and 288 elements, with the flipped
    // indices listed out of order.
    struct Case {
        std::vector<int> dims, flipped;
    } const cases[] = {
        {{100, 37}, {0}},     {{100, 37}, {1}},       {{100, 37}, {0, 1}},   {{100, 37}, {}},
        {{3, 5, 7}, {1}},     {{3, 5, 7}, {2, 0}},    {{3, 5, 7}, {0, 1, 2}}, {{33, 1, 35}, {1}},
        {{33, 1, 35}, {0, 2}}, {{9}, {0}},            {{}, {}},
        {{1, 2, 1, 3, 1, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 3}, {15, 1, 3, 10, 13}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Describe(c.dims, "flip", c.flipped));
        PatternTensor<TypeParam> t(c.dims);
        // The reference has to be built before the call, because the flip changes t in place.
        const Block expected = ReferenceFlip(&t, c.flipped);
        ASSERT_EQ(TensorFlipIndices(testInterp, &t, c.flipped.data(), static_cast<int>(c.flipped.size())), TCL_OK)
            << Result();
        EXPECT_EQ(t.type, nalvex::ElemTraits<TypeParam>::kCode);
        EXPECT_EQ(DimsOf(&t), expected.dims);
        // Bytes are compared rather than values: a NaN is unequal to itself, and -0.0 equals 0.0,
        // so a comparison of values would both fail wrongly and miss changes.
        EXPECT_EQ(Bytes(&t), expected.bytes);
    }
}

// The transposes cross the 32-wide tiles of the permutation at whole and partial tiles.
TYPED_TEST(ShapeMoves, PermuteIndicesMatchesDefinition) {
    // With tiles of 32, 64 splits into two whole tiles, 65 leaves a remainder of 1, and 100 x 37
    // leaves 4 and 5. The cases of {40, 35, 33} run through all six permutations of three indices.
    struct Case {
        std::vector<int> dims, perm;
    } const cases[] = {
        {{100, 37}, {1, 0}},          {{37, 100}, {1, 0}},          {{64, 65}, {1, 0}},
        {{1, 70}, {1, 0}},            {{70, 1}, {1, 0}},            {{100, 37}, {0, 1}},
        {{40, 35, 33}, {0, 1, 2}},    {{40, 35, 33}, {0, 2, 1}},    {{40, 35, 33}, {1, 0, 2}},
        {{40, 35, 33}, {1, 2, 0}},    {{40, 35, 33}, {2, 0, 1}},    {{40, 35, 33}, {2, 1, 0}},
        {{3, 34, 2, 33}, {3, 1, 0, 2}}, {{3, 34, 2, 33}, {2, 3, 0, 1}}, {{3, 34, 2, 33}, {0, 3, 2, 1}},
        {{9}, {0}},                   {{}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Describe(c.dims, "permuted by", c.perm));
        PatternTensor<TypeParam> t(c.dims);
        const Block expected = ReferencePermuteIndices(&t, c.perm);
        ASSERT_EQ(TensorPermuteIndices(testInterp, &t, c.perm.data(), static_cast<int>(c.perm.size())), TCL_OK)
            << Result();
        EXPECT_EQ(t.type, nalvex::ElemTraits<TypeParam>::kCode);
        EXPECT_EQ(t.order, static_cast<int>(c.dims.size()));
        // The extents must move along with the elements: {40, 35, 33} permuted by {1, 2, 0} has to
        // end as {35, 33, 40}.
        EXPECT_EQ(DimsOf(&t), expected.dims);
        EXPECT_EQ(Bytes(&t), expected.bytes);
    }
}

// Each edit along each index of a 4 x 3 x 5 tensor, as the map from new slices to old ones.
TYPED_TEST(ShapeMoves, SliceEditsMatchDefinition) {
    // Three different extents, so that mixing up two indices shows. Each is at least 3, which
    // keeps the fixed positions 1 and 2 used below valid along every index.
    const std::vector<int> dims = {4, 3, 5};
    for (int dim = 0; dim < 3; ++dim) {
        const int n = dims[dim];
        SCOPED_TRACE("along index " + std::to_string(dim));
        // The outermost slices, then two neighbours given in descending order, as the pair need
        // not be sorted.
        for (const std::vector<int> &pair : {std::vector<int>{0, n - 1}, std::vector<int>{2, 1}}) {
            SCOPED_TRACE("swap " + testing::PrintToString(pair));
            PatternTensor<TypeParam> t(dims);
            std::vector<int> from = Identity(n);
            // For n = 4 and the pair {0, 3} the map becomes {3, 1, 2, 0}.
            std::swap(from[pair[0]], from[pair[1]]);
            const Block expected = ReferenceSlices(&t, dim, from);
            ASSERT_EQ(TensorSwap(testInterp, &t, dim, pair.data()), TCL_OK) << Result();
            EXPECT_EQ(DimsOf(&t), expected.dims);
            EXPECT_EQ(Bytes(&t), expected.bytes);
        }
        std::vector<int> reversed = Identity(n), rotated = Identity(n);
        std::reverse(reversed.begin(), reversed.end());
        // For n = 4 this gives {1, 2, 3, 0}. Unlike the reversal, a rotation of three or more
        // slices is not its own inverse, so applying the permutation in the wrong direction would
        // be caught.
        std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
        for (const std::vector<int> &perm : {reversed, rotated}) {
            SCOPED_TRACE("permute " + testing::PrintToString(perm));
            PatternTensor<TypeParam> t(dims);
            const Block expected = ReferenceSlices(&t, dim, perm);
            ASSERT_EQ(TensorPermute(testInterp, &t, dim, perm.data()), TCL_OK) << Result();
            EXPECT_EQ(DimsOf(&t), expected.dims);
            EXPECT_EQ(Bytes(&t), expected.bytes);
        }
        // Taken by value because TensorDelete sorts the list it is given. The first list is
        // descending, so the deletion cannot rely on sorted input.
        for (std::vector<int> positions : {std::vector<int>{n - 1, 0}, std::vector<int>{1}}) {
            SCOPED_TRACE("delete " + testing::PrintToString(positions));
            PatternTensor<TypeParam> t(dims);
            std::vector<int> kept;
            // Collects the surviving slices in their old order: for n = 4, deleting {3, 0} keeps
            // {1, 2}, and deleting {1} keeps {0, 2, 3}.
            for (int q = 0; q < n; ++q)
                if (std::find(positions.begin(), positions.end(), q) == positions.end()) kept.push_back(q);
            const Block expected = ReferenceSlices(&t, dim, kept);
            ASSERT_EQ(TensorDelete(testInterp, &t, dim, static_cast<int>(positions.size()), positions.data()), TCL_OK)
                << Result();
            EXPECT_EQ(DimsOf(&t), expected.dims);
            EXPECT_EQ(Bytes(&t), expected.bytes);
        }
        // Insertion at the front, in the middle and behind the last slice; a position equal to the
        // extent is valid and appends.
        const struct {
            int num, position;
        } inserts[] = {{2, 0}, {1, 1}, {3, n}};
        for (const auto &ins : inserts) {
            SCOPED_TRACE("insert " + std::to_string(ins.num) + " at " + std::to_string(ins.position));
            PatternTensor<TypeParam> t(dims);
            std::vector<int> from;
            // Old slices before the position, then the new zero slices marked -1, then the
            // remaining old ones. For n = 4, one slice at position 1 gives {0, -1, 1, 2, 3}.
            for (int q = 0; q < ins.position; ++q) from.push_back(q);
            for (int m = 0; m < ins.num; ++m) from.push_back(-1);
            for (int q = ins.position; q < n; ++q) from.push_back(q);
            const Block expected = ReferenceSlices(&t, dim, from);
            ASSERT_EQ(TensorInsert(testInterp, &t, ins.num, dim, ins.position), TCL_OK) << Result();
            EXPECT_EQ(DimsOf(&t), expected.dims);
            EXPECT_EQ(Bytes(&t), expected.bytes);
        }
    }
}

// ---- TensorFlipIndices and TensorPermuteIndices --------------------------------------------------

TEST(TensorFlipIndices, MatrixRowsAndColumns) {
    TestTensor t(ELEM_INT, {2, 3}, {1, 2, 3, 4, 5, 6});
    const int cols[] = {1}, both[] = {0, 1};
    ASSERT_EQ(TensorFlipIndices(testInterp, &t, cols, 1), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{3, 2, 1, 6, 5, 4}));
    // Works on the result of the first flip: flipping both indices reverses the whole block, so 3
    // 2 1 6 5 4 turns into 4 5 6 1 2 3.
    ASSERT_EQ(TensorFlipIndices(testInterp, &t, both, 2), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{4, 5, 6, 1, 2, 3}));
}

// A list of indices that must be rejected, with the exact interpreter result expected for it.
struct FailCase {
    std::vector<int> list;
    const char *message;
};

// A failure is decided before anything moves: the block, its bytes and the extents stay as they were.
template <class Op> void ExpectFailuresLeaveTensor(const std::vector<int> &dims, const FailCase *begin,
                                                   const FailCase *end, Op op) {
    for (const FailCase *c = begin; c != end; ++c) {
        SCOPED_TRACE(Describe(dims, "with", c->list));
        // A fresh tensor for each case, so one case cannot hide or cause a failure in the next.
        TestTensor t(ELEM_DOUBLE, dims, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        const char *block = t.data;
        const std::vector<unsigned char> before = Bytes(&t);
        EXPECT_EQ(op(&t, c->list), TCL_ERROR);
        EXPECT_EQ(Result(), c->message);
        // An equal pointer shows that the block was not replaced; the comparison of bytes further
        // down shows that it was not written to either.
        EXPECT_EQ(t.data, block);
        EXPECT_EQ(t.order, static_cast<int>(dims.size()));
        EXPECT_EQ(DimsOf(&t), dims);
        EXPECT_EQ(Bytes(&t), before);
    }
}

TEST(TensorFlipIndices, FailuresInOrderOfTheChecks) {
    const char *tooMany = "number of flipped indices exceeds tensor order";
    const char *range = "indices to be flipped must be >= 0 and less than the tensor order";
    // Several lists break more than one rule, which fixes the order of the checks: count, range,
    // repetition. {5, 5, 5} is too long, out of range and repeated but reports the count; {2, 2}
    // is out of range and repeated but reports the range.
    const FailCase cases[] = {
        {{0, 1, 0}, tooMany},
        {{5, 5, 5}, tooMany},
        {{2}, range},
        {{-1}, range},
        {{0, INT_MIN}, range},
        {{2, 2}, range},
        {{1, 1}, "Index 1 is repeated in list of indices to be flipped"},
        {{0, 0}, "Index 0 is repeated in list of indices to be flipped"},
    };
    ExpectFailuresLeaveTensor({2, 3}, std::begin(cases), std::end(cases), [](TensorRec *t, const std::vector<int> &l) {
        return TensorFlipIndices(testInterp, t, l.data(), static_cast<int>(l.size()));
    });
}

TEST(TensorPermuteIndices, FailuresInOrderOfTheChecks) {
    const char *length = "length of list of permuted indices must equal tensor order";
    const char *range = "indices in permutation list must be >= 0 and less than the tensor order";
    // Here the list must have exactly as many entries as the order, so short lists fail too. After
    // the length comes the range, then repetition, which is reported in the same words as for
    // TensorFlipIndices.
    const FailCase cases[] = {
        {{}, length},
        {{0}, length},
        {{0, 1, 2}, length},
        {{0, 2}, range},
        {{-1, 0}, range},
        {{2, 2}, range},
        {{0, 0}, "Index 0 is repeated in list of indices to be flipped"},
        {{1, 1}, "Index 1 is repeated in list of indices to be flipped"},
    };
    ExpectFailuresLeaveTensor({2, 3}, std::begin(cases), std::end(cases), [](TensorRec *t, const std::vector<int> &l) {
        return TensorPermuteIndices(testInterp, t, l.data(), static_cast<int>(l.size()));
    });
}

TEST(TensorFlipIndices, OrderZeroAndNoElements) {
    TestTensor scalar(ELEM_DOUBLE, {}, {2.5});
    // A null list is accepted together with a count of 0.
    ASSERT_EQ(TensorFlipIndices(testInterp, &scalar, nullptr, 0), TCL_OK) << Result();
    EXPECT_EQ(Values(&scalar), std::vector<double>{2.5});
    // Index 0 does not exist in a scalar, but the count of 1 already exceeds the order 0, so that
    // message comes first.
    const int one[] = {0};
    EXPECT_EQ(TensorFlipIndices(testInterp, &scalar, one, 1), TCL_ERROR);
    EXPECT_EQ(Result(), "number of flipped indices exceeds tensor order");

    TestTensor empty(ELEM_INT, {0, 3});
    const int both[] = {1, 0};
    ASSERT_EQ(TensorFlipIndices(testInterp, &empty, both, 2), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&empty), (std::vector<int>{0, 3}));
    EXPECT_EQ(empty.data, nullptr);
}

TEST(TensorPermuteIndices, OrderZeroAndNoElements) {
    TestTensor scalar(ELEM_DOUBLE, {}, {2.5});
    ASSERT_EQ(TensorPermuteIndices(testInterp, &scalar, nullptr, 0), TCL_OK) << Result();
    EXPECT_EQ(Values(&scalar), std::vector<double>{2.5});

    // Without elements only the extents move.
    TestTensor matrix(ELEM_INT, {0, 3});
    const int transpose[] = {1, 0};
    ASSERT_EQ(TensorPermuteIndices(testInterp, &matrix, transpose, 2), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&matrix), (std::vector<int>{3, 0}));
    EXPECT_EQ(matrix.data, nullptr);
    TestTensor cube(ELEM_BYTE, {4, 0, 2});
    // New extent k is old extent rotate[k]: {4, 0, 2} becomes {2, 4, 0}.
    const int rotate[] = {2, 0, 1};
    ASSERT_EQ(TensorPermuteIndices(testInterp, &cube, rotate, 3), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&cube), (std::vector<int>{2, 4, 0}));
    EXPECT_EQ(cube.data, nullptr);
}

// ---- Slice editing -------------------------------------------------------------------------------

// ((1, 2), (3, 4), (5, 6)).
TestTensor Matrix32(int type = ELEM_INT) { return TestTensor(type, {3, 2}, {1, 2, 3, 4, 5, 6}); }

TEST(TensorSwap, RowsAndColumns) {
    TestTensor rows = Matrix32();
    const int outer[] = {0, 2}, cols[] = {0, 1};
    ASSERT_EQ(TensorSwap(testInterp, &rows, 0, outer), TCL_OK) << Result();
    EXPECT_EQ(Values(&rows), (std::vector<double>{5, 6, 3, 4, 1, 2}));
    TestTensor columns = Matrix32();
    ASSERT_EQ(TensorSwap(testInterp, &columns, 1, cols), TCL_OK) << Result();
    EXPECT_EQ(Values(&columns), (std::vector<double>{2, 1, 4, 3, 6, 5}));
}

TEST(TensorSwap, SliceWithItselfAndNoElements) {
    TestTensor t = Matrix32();
    // Both positions may name the same slice, and the tensor must then come out unchanged.
    const int same[] = {1, 1};
    ASSERT_EQ(TensorSwap(testInterp, &t, 0, same), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    TestTensor empty(ELEM_INT, {0, 2});
    const int cols[] = {0, 1};
    ASSERT_EQ(TensorSwap(testInterp, &empty, 1, cols), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&empty), (std::vector<int>{0, 2}));
    EXPECT_EQ(empty.data, nullptr);
}

TEST(TensorPermute, NewSliceTakesOldSliceOfItsPosition) {
    TestTensor t = Matrix32();
    // New row 0 is old row 2, new row 1 is old row 0. Read the other way round, the list would
    // give 3 4 5 6 1 2.
    const int perm[] = {2, 0, 1};
    ASSERT_EQ(TensorPermute(testInterp, &t, 0, perm), TCL_OK) << Result();
    EXPECT_EQ(Values(&t), (std::vector<double>{5, 6, 1, 2, 3, 4}));
    TestTensor empty(ELEM_INT, {0, 2});
    const int cols[] = {1, 0};
    ASSERT_EQ(TensorPermute(testInterp, &empty, 1, cols), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&empty), (std::vector<int>{0, 2}));
    EXPECT_EQ(empty.data, nullptr);
}

TEST(TensorDelete, SortsTheCallersPositionsInPlace) {
    struct Case {
        std::vector<int> positions, sorted;
        std::vector<double> values;
    } const cases[] = {
        {{2, 0}, {0, 2}, {20, 21, 40, 41, 50, 51}},
        {{4, 1, 3}, {1, 3, 4}, {10, 11, 30, 31}},
        {{3, 2, 1}, {1, 2, 3}, {10, 11, 50, 51}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.positions));
        // The tens digit of each value tells the row, counted from 1, and the units digit the
        // column, so the expected values show which rows survive.
        TestTensor t(ELEM_SHORT, {5, 2}, {10, 11, 20, 21, 30, 31, 40, 41, 50, 51});
        std::vector<int> positions = c.positions;
        ASSERT_EQ(TensorDelete(testInterp, &t, 0, static_cast<int>(positions.size()), positions.data()), TCL_OK)
            << Result();
        // The sorting is visible to the caller, who gets the list back in ascending order and must
        // not count on the order that was passed in.
        EXPECT_EQ(positions, c.sorted);
        EXPECT_EQ(DimsOf(&t), (std::vector<int>{5 - static_cast<int>(c.positions.size()), 2}));
        EXPECT_EQ(Values(&t), c.values);
    }
}

TEST(TensorDelete, EveryPositionLeavesOrderAndExtentZero) {
    TestTensor t = Matrix32();
    int positions[] = {1, 0};
    ASSERT_EQ(TensorDelete(testInterp, &t, 1, 2, positions), TCL_OK) << Result();
    EXPECT_EQ(t.order, 2);
    // Only the extent drops to 0; the index itself stays, and with no elements left the tensor has
    // no block.
    EXPECT_EQ(DimsOf(&t), (std::vector<int>{3, 0}));
    EXPECT_EQ(t.data, nullptr);
}

TEST(TensorDelete, NoPositionsAndNoElementsChangeNothing) {
    TestTensor t = Matrix32();
    // With a count of 0 the entry must have no effect, although 7 would lie outside the extent of
    // 3.
    int none[1] = {7};
    ASSERT_EQ(TensorDelete(testInterp, &t, 0, 0, none), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&t), (std::vector<int>{3, 2}));
    EXPECT_EQ(Values(&t), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // A tensor without elements is returned as it is, extents included.
    TestTensor empty(ELEM_INT, {0, 3});
    // These positions are valid for the extent of 3, yet it stays 3 instead of shrinking to 1.
    // TensorInsert differs here, as it does change the extents of a tensor without elements.
    int positions[] = {2, 0};
    ASSERT_EQ(TensorDelete(testInterp, &empty, 1, 2, positions), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&empty), (std::vector<int>{0, 3}));
    EXPECT_EQ(empty.data, nullptr);
}

TEST(TensorInsert, ZeroSlicesAmongTheOld) {
    struct Case {
        int num, dim, position;
        std::vector<int> dims;
        std::vector<double> values;
    } const cases[] = {
        {2, 1, 1, {3, 4}, {1, 0, 0, 2, 3, 0, 0, 4, 5, 0, 0, 6}},
        {2, 1, 2, {3, 4}, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}},
        {1, 0, 0, {4, 2}, {0, 0, 1, 2, 3, 4, 5, 6}},
        {1, 0, 3, {4, 2}, {1, 2, 3, 4, 5, 6, 0, 0}},
        {0, 0, 1, {3, 2}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << " along " << c.dim << " at " << c.position);
        TestTensor t = Matrix32(ELEM_FLOAT);
        ASSERT_EQ(TensorInsert(testInterp, &t, c.num, c.dim, c.position), TCL_OK) << Result();
        EXPECT_EQ(DimsOf(&t), c.dims);
        EXPECT_EQ(Values(&t), c.values);
    }
}

TEST(TensorInsert, IntoTensorWithoutElements) {
    // Two rows of two columns bring the tensor from no elements to four, so a zeroed block has to
    // appear where there was none.
    TestTensor rows(ELEM_DOUBLE, {0, 2});
    ASSERT_EQ(TensorInsert(testInterp, &rows, 2, 0, 0), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&rows), (std::vector<int>{2, 2}));
    ASSERT_NE(rows.data, nullptr);
    EXPECT_EQ(Bytes(&rows), std::vector<unsigned char>(4 * sizeof(double), 0));

    // Widening the rows leaves the number of rows at 0, so only the extent grows, from 2 to 5, and
    // there is still no block.
    TestTensor columns(ELEM_DOUBLE, {0, 2});
    ASSERT_EQ(TensorInsert(testInterp, &columns, 3, 1, 2), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&columns), (std::vector<int>{0, 5}));
    EXPECT_EQ(columns.data, nullptr);
}

// Past the limits of an extent or of the element count, nothing changes.
TEST(TensorInsert, LimitsLeaveTensorAsItWas) {
    struct Case {
        std::vector<int> dims;
        int num, dim, position;
        const char *message;
    } const cases[] = {
        {{0, 5}, INT_MAX - 4, 1, 5, "inserting 2147483643 slices would make extent 1 larger than 2147483647"},
        {{0, 5}, INT_MAX, 1, 0, "inserting 2147483647 slices would make extent 1 larger than 2147483647"},
        {{3, 2}, INT_MAX - 2, 0, 1, "inserting 2147483645 slices would make extent 0 larger than 2147483647"},
        {{0, 2}, INT_MAX, 0, 0, "tensor has too many elements (the limit is 2147483647)"},
        {{3, 2}, 1073741822, 0, 3, "tensor has too many elements (the limit is 2147483647)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.dims) << " + " << c.num);
        TestTensor t(ELEM_BYTE, c.dims, {1, 2, 3, 4, 5, 6});
        const char *block = t.data;
        const std::vector<unsigned char> before = Bytes(&t);
        EXPECT_EQ(TensorInsert(testInterp, &t, c.num, c.dim, c.position), TCL_ERROR);
        EXPECT_EQ(Result(), c.message);
        EXPECT_EQ(DimsOf(&t), c.dims);
        EXPECT_EQ(t.data, block);
        EXPECT_EQ(Bytes(&t), before);
    }
    // 5 + (INT_MAX - 5) is exactly INT_MAX, the largest extent allowed. The other extent is 0, so
    // the element count stays 0 and no block is needed.
    TestTensor wide(ELEM_BYTE, {0, 5});
    ASSERT_EQ(TensorInsert(testInterp, &wide, INT_MAX - 5, 1, 5), TCL_OK) << Result();
    EXPECT_EQ(DimsOf(&wide), (std::vector<int>{0, INT_MAX}));
    EXPECT_EQ(wide.data, nullptr);
}

}  // namespace
