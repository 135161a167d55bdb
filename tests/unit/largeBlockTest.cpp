// Blocks past the 32-bit byte range: an index list read from a double tensor beyond byte 2^31,
// and under Tcl 9, where only the element limit bounds a block, blocks of 4 GiB and more: sized,
// taken and worked on past their first 4 GiB. The large blocks are mapped or taken without being
// filled, so that only the pages a test writes take memory.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using unit::Result;

namespace {

// MemAvailable of /proc/meminfo in bytes, or 0 where it cannot be read.
std::int64_t AvailableBytes() {
    std::FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    long long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
    std::fclose(f);
    return static_cast<std::int64_t>(kb) * 1024;
}

// An anonymous mapping: its pages read as zeros and take memory only once written.
class SparseBlock {
public:
    explicit SparseBlock(std::size_t bytes) : bytes_(bytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    }
    SparseBlock(const SparseBlock &) = delete;
    SparseBlock &operator=(const SparseBlock &) = delete;
    ~SparseBlock() {
        if (data_) munmap(data_, bytes_);
    }
    char *data() const { return data_; }

private:
    std::size_t bytes_;
    char *data_;
};

// The entries of an index list given as the name of a double tensor are read at element offsets
// whose byte offsets pass 2^31 from 2^28 entries on. The tensor's block is a sparse mapping lent
// to a registered tensor for the call; the list itself (1 GiB of ints) is real.
TEST(LargeBlocks, IndexListFromADoubleTensorIsReadPastTwoGiB) {
    if (AvailableBytes() < (std::int64_t{4} << 30)) GTEST_SKIP() << "needs 4 GiB of available memory";
    constexpr int kCount = (1 << 28) + 2;
    SparseBlock block(std::size_t{8} * kCount);
    ASSERT_NE(block.data(), nullptr);
    Nalvex_SetElemValue(block.data() + 8, ELEM_DOUBLE, -3);
    Nalvex_SetElemValue(block.data() + std::size_t{8} * (kCount - 2), ELEM_DOUBLE, 5);
    Nalvex_SetElemValue(block.data() + std::size_t{8} * (kCount - 1), ELEM_DOUBLE, 7.9);

    ASSERT_EQ(Tcl_Eval(testInterp, "nalvex::create lbIndices -size 1"), TCL_OK) << Result();
    TensorRec *t = Nalvex_Lookup(testInterp, "lbIndices");
    ASSERT_NE(t, nullptr);
    char *own = std::exchange(t->data, block.data());
    t->dims[0] = kCount;
    nalvex::NumberList<int> list;
    nalvex::ObjRef nameObj(Tcl_NewStringObj("lbIndices", -1));
    const int code = nalvex::GetIntList(testInterp, nameObj.get(), "not order one", &list);
    t->data = own;
    t->dims[0] = 1;
    Tcl_Eval(testInterp, "rename lbIndices {}");

    ASSERT_EQ(code, TCL_OK) << Result();
    ASSERT_EQ(list.count, kCount);
    EXPECT_EQ(list.values[0], 0);
    EXPECT_EQ(list.values[1], -3);
    EXPECT_EQ(list.values[kCount - 3], 0);
    EXPECT_EQ(list.values[kCount - 2], 5);
    EXPECT_EQ(list.values[kCount - 1], 7);       // truncated toward zero
}

#if TCL_MAJOR_VERSION >= 9

// Under Tcl 9 the shapes that Tcl 8.6 refuses for their bytes are sized like any other; the
// element limit still holds.
TEST(LargeBlocks, OnlyTheElementLimitBoundsABlockUnderTcl9) {
    struct Case {
        int type;
        std::vector<int> extents;
        std::int64_t bytes;            // -1: refused for its element count
    } cases[] = {
        {ELEM_DOUBLE, {536870912}, 4294967296},
        {ELEM_INT, {1024, 1024, 1024}, 4294967296},
        {ELEM_UNSIGNED, {2, 536870912}, 4294967296},
        {ELEM_DOUBLE, {65536, 8192}, 4294967296},
        {ELEM_FLOAT, {2147483647}, 8589934588},
        {ELEM_DOUBLE, {2147483647}, 17179869176},
        {ELEM_DOUBLE, {2147483647, 1, 1}, 17179869176},
        {ELEM_DOUBLE, {1073741824, 2}, -1},
        {ELEM_BYTE, {65536, 32768}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << unit::TypeName(c.type) << " " << testing::PrintToString(c.extents));
        std::int64_t bytes = 0;
        const int code = nalvex::BlockSize(testInterp, c.type, static_cast<int>(c.extents.size()),
                                           c.extents.data(), &bytes);
        if (c.bytes < 0) {
            EXPECT_EQ(code, TCL_ERROR);
            EXPECT_EQ(Result(), "tensor has too many elements (the limit is 2147483647)");
        } else {
            EXPECT_EQ(code, TCL_OK) << Result();
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

// A double tensor of 107374184 rows of 5, taken unfilled (only the pages written take memory):
// its last row, wholly past byte 2^32, is set, changed through a cross-section, read as a list
// and copied out, and the copy matches what was set.
TEST(LargeBlocks, ElementsPastFourGiBAreSetReadAndCopiedUnderTcl9) {
    nalvex::TempTensor t(ELEM_DOUBLE);
    t.order = 2;
    t.dims[0] = 107374184;
    t.dims[1] = 5;
    ASSERT_EQ(nalvex::AllocDataUnfilled(testInterp, &t), TCL_OK) << Result();
    ASSERT_EQ(Nalvex_NElements(&t), 536870920);
    const int lastRow = t.dims[0] - 1;
    for (int j = 0; j < 5; ++j) {
        const int index[] = {lastRow, j};
        char *elem = Nalvex_GetElemPtr(&t, index);
        EXPECT_EQ(elem - t.data, 4294967320 + 8 * j);
        Nalvex_SetElemValue(elem, ELEM_DOUBLE, j + 0.5);
    }
    // The last row past 4 GiB, its elements 1..3 raised by 10.
    const int lo[] = {lastRow, 1}, hi[] = {lastRow, 3};
    ASSERT_EQ(TensorOpScalar(testInterp, &t, lo, hi, '+', 10), TCL_OK);
    ASSERT_EQ(TensorPutSection(testInterp, &t, lo, hi), TCL_OK) << Result();
    EXPECT_EQ(Result(), "11.5 12.5 13.5");

    const int rowLo[] = {lastRow, 0}, rowHi[] = {lastRow, 4};
    nalvex::TempTensor copy;
    ASSERT_EQ(nalvex::CopySectionOut(testInterp, &t, rowLo, rowHi, &copy), TCL_OK) << Result();
    ASSERT_EQ(copy.order, 2);
    EXPECT_EQ(unit::Values(&copy), (std::vector<double>{0.5, 11.5, 12.5, 13.5, 4.5}));
}

#endif

}  // namespace
