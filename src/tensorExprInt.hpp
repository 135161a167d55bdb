// The private declarations of the nalvex::expr family: index sets, the shapes and values of the
// evaluation, the parse tree and the entry points that join the files (parse, evaluate, keep the
// program, the command). Included by the tensorExpr*.cpp files only.

#ifndef NALVEX_TENSOREXPRINT_HPP
#define NALVEX_TENSOREXPRINT_HPP

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tclSupport.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nalvex::expr {


// The codes by which a script tells the faults of a statement apart (NALVEX and these words):
// parse, name matching, index sets, orders and extents, limits, memory.
constexpr ErrorCode kSyntaxError{"EXPR", "SYNTAX"};
constexpr ErrorCode kNameError{"EXPR", "NAMES"};
constexpr ErrorCode kIndexRange{"INDEX", "RANGE"};
constexpr ErrorCode kShapeOrder{"SHAPE", "ORDER"};
constexpr ErrorCode kShapeMismatch{"SHAPE", "MISMATCH"};
constexpr ErrorCode kOrderLimit{"LIMIT", "ORDER"};
constexpr ErrorCode kNoMemory{"MEMORY"};

// ---- Index sets -------------------------------------------------------------------------------

// A bound written "end" (or "end-k", stored as kRangeEnd - k): the last position of the index
// (or k before it), known once the tensor is.
constexpr int kRangeEnd = -1;

struct IndexRange {
    int lo, hi, step;
};

// The ranges one index runs over, in written order.
struct IndexSet {
    std::vector<IndexRange> ranges;
};

// The range with "end" standing for the position last.
inline IndexRange ResolveEnd(IndexRange r, int last) noexcept {
    if (r.lo <= kRangeEnd) r.lo = last + 1 + r.lo;
    if (r.hi <= kRangeEnd) r.hi = last + 1 + r.hi;
    return r;
}

// The number of indices a range produces (it always produces lo).
inline std::int64_t RangeCount(const IndexRange &r) noexcept {
    const std::int64_t lo = r.lo, hi = r.hi, step = r.step;
    if (step > 0) return hi >= lo ? (hi - lo) / step + 1 : 1;
    return hi <= lo ? (lo - hi) / -step + 1 : 1;
}

// The number of indices a set produces when "end" is the position last.
inline std::int64_t SetCount(const IndexSet &set, int last) noexcept {
    std::int64_t n = 0;
    for (const IndexRange &r : set.ranges) n += RangeCount(ResolveEnd(r, last));
    return n;
}

// The largest index a set produces when "end" is the position last.
inline std::int64_t SetMaxIndex(const IndexSet &set, int last) noexcept {
    std::int64_t max = -1;
    for (const IndexRange &written : set.ranges) {
        const IndexRange r = ResolveEnd(written, last);
        std::int64_t top = r.lo;
        if (r.step > 0 && r.hi > r.lo) top = r.lo + std::int64_t{r.step} * ((std::int64_t{r.hi} - r.lo) / r.step);
        if (top > max) max = top;
    }
    return max;
}

// ---- Shapes and values ------------------------------------------------------------------------

// An index name as values carry it: a pointer into the parse tree, which outlives every run of
// it, so that evaluating copies no string.
using NameRef = const std::string *;

// True when two index names are the same: the same string of the tree, or equal text (index names
// are short and mostly differ in their first character, which is looked at before the rest).
inline bool SameName(const std::string &a, const std::string &b) noexcept {
    if (&a == &b) return true;
    const std::size_t n = a.size();
    return n == b.size() && (n == 0 || (a[0] == b[0] && std::memcmp(a.data(), b.data(), n) == 0));
}

// The position of the first of names[from..count-1] that is name, or -1.
inline int FindName(const NameRef *names, int count, const std::string &name, int from = 0) noexcept {
    for (int k = from; k < count; ++k)
        if (SameName(*names[k], name)) return k;
    return -1;
}

// What the checks of a statement look at: the names and extents of a value. A scalar has none;
// a tensor value of order 0 (an inner product) is not a scalar. The names of a value are always
// distinct: a section is self-contracted and a product keeps each name once.
struct ValueShape {
    bool isScalar = true;
    int order = 0;
    int dims[MAX_TENSOR_ORDER];            // the first `order` are used
    NameRef names[MAX_TENSOR_ORDER];

    // Values are made, moved and reset many times in a run: only the used entries are copied,
    // and none is cleared.
    ValueShape() noexcept {}
    ValueShape(const ValueShape &other) noexcept { *this = other; }
    ValueShape &operator=(const ValueShape &other) noexcept {
        if (this == &other) return *this;
        isScalar = other.isScalar;
        order = other.order;
        std::copy(other.dims, other.dims + other.order, dims);
        std::copy(other.names, other.names + other.order, names);
        return *this;
    }
    void SetScalar() noexcept {
        isScalar = true;
        order = 0;
    }
};

// The number of elements of a tensor shape that fits the limits.
inline std::int64_t ElementCount(const ValueShape &shape) noexcept {
    std::int64_t n = 1;
    for (int k = 0; k < shape.order; ++k) n *= shape.dims[k];
    return n;
}

// The two evaluations of a statement: over names and extents alone (every check, and each
// temporary weighed against the limits instead of taken), then over the elements.
enum class Pass { kShapes, kValues };

// The slot of an evaluation result: a scalar, or a tensor value whose elements lie in a block of
// doubles at element steps of their own (none in the shapes pass). A block the value takes is
// row-major; a section of a double tensor whose sets are single ranges is not copied: the value
// reads the tensor's block in place through its steps, and takes a block of its own before
// anything would change it (Materialize). A value may also be given a block to write that it does
// not own (the target of a statement, which nothing in it reads).
class TensorValue {
public:
    ValueShape shape;
    double scalar = 0;
    std::int64_t step[MAX_TENSOR_ORDER];    // element steps, the first shape.order used

    TensorValue() = default;
    TensorValue(const TensorValue &) = delete;
    TensorValue &operator=(const TensorValue &) = delete;
    TensorValue(TensorValue &&other) noexcept { *this = std::move(other); }
    // Takes over the other value, which is left the scalar 0.
    TensorValue &operator=(TensorValue &&other) noexcept {
        if (this == &other) return *this;
        Release();
        shape = other.shape;
        std::copy(other.step, other.step + other.shape.order, step);
        other.shape.SetScalar();
        scalar = std::exchange(other.scalar, 0.0);
        data_ = std::exchange(other.data_, nullptr);
        block_ = std::exchange(other.block_, nullptr);
        owned_ = std::exchange(other.owned_, false);
        return *this;
    }
    ~TensorValue() { Release(); }

    double *Data() const noexcept { return data_; }
    const char *Block() const noexcept { return block_; }
    bool Owns() const noexcept { return owned_; }
    // True when the value reads (not owns) the block of a tensor.
    bool Borrows(const char *block) const noexcept { return !owned_ && block && block_ == block; }
    // True when the value may be changed in place: a block of its own, row-major from data.
    bool IsOwnDense() const noexcept { return owned_ && IsDense(); }
    bool IsDense() const noexcept {
        std::int64_t s = 1;
        for (int k = shape.order - 1; k >= 0; --k) {
            if (shape.dims[k] != 1 && step[k] != s) return false;
            s *= shape.dims[k];
        }
        return true;
    }

    void SetScalar(double value) noexcept {
        Release();
        shape.SetScalar();
        scalar = value;
    }
    // Reads a block it does not own (a tensor's, or a statement's target) at these steps.
    void View(const ValueShape &s, const std::int64_t *steps, double *data, const char *block) noexcept {
        Release();
        shape = s;
        std::copy(steps, steps + s.order, step);
        data_ = data;
        block_ = block;
    }
    // Becomes a tensor value of this shape with a row-major block of its own, zero-filled when
    // asked. In the shapes pass it takes no block, but is refused as the block would be.
    int Make(Tcl_Interp *interp, const ValueShape &s, Pass pass, bool zeroFill) noexcept {
        const ValueShape wanted = s;
        Release();
        shape = wanted;
        SetRowMajor();
        if (pass == Pass::kShapes) {
            std::int64_t bytes;
            return BlockSize(interp, ELEM_DOUBLE, shape.order, shape.dims, &bytes);
        }
        TensorRec rec{ELEM_DOUBLE, shape.order, {}, nullptr};
        std::copy(shape.dims, shape.dims + shape.order, rec.dims);
        const int code = zeroFill ? Nalvex_AllocData(interp, &rec) : AllocDataUnfilled(interp, &rec);
        data_ = reinterpret_cast<double *>(rec.data);
        block_ = rec.data;
        owned_ = data_ != nullptr;
        return code;
    }
    // Becomes a row-major value of this shape written into a block it does not own.
    void MakeInto(const ValueShape &s, double *sink) noexcept {
        Release();
        shape = s;
        SetRowMajor();
        data_ = sink;
        block_ = reinterpret_cast<const char *>(sink);
    }
    // Gives a value that reads another block, or its own out of row-major order, a row-major
    // block of its own, ready to be changed.
    int Materialize(Tcl_Interp *interp) noexcept;
    void Release() noexcept {
        if (data_ && owned_) FreeBlock(const_cast<char *>(block_));
        data_ = nullptr;
        block_ = nullptr;
        owned_ = false;
    }
    // Leaves the block with the value and drops the steps down to the given shape (same block).
    void Reshape(const ValueShape &s, const std::int64_t *steps) noexcept {
        shape = s;
        std::copy(steps, steps + s.order, step);
    }

private:
    void SetRowMajor() noexcept {
        std::int64_t s = 1;
        for (int k = shape.order - 1; k >= 0; --k) {
            step[k] = s;
            s *= shape.dims[k];
        }
    }
    double *data_ = nullptr;
    const char *block_ = nullptr;          // the block data_ lies in
    bool owned_ = false;                   // block_ is the value's, freed with it
};

// ---- The parse tree ---------------------------------------------------------------------------

struct SectionNode {
    std::string name;
    std::optional<ObjRef> nameObj;          // the name as a value of its own, which keeps Tcl's lookup
    int nIndices = 0;
    std::string indexNames[MAX_TENSOR_ORDER];
    IndexSet sets[MAX_TENSOR_ORDER];        // as written: "end" is resolved on each run
    TensorRec *tensor = nullptr;            // found by the shapes pass, for the values pass
    bool fromEnd = false;                   // some bound is written "end-k"
};

enum class FactorKind { kUnset, kNumber, kSection, kNegate, kParen, kCall, kReduce };

// The reductions over named indices, written kind(names: expression).
enum class ReduceKind { kSum, kMax, kMin, kMean };

struct ExprNode;

struct FactorNode {
    FactorKind kind = FactorKind::kUnset;
    double number = 0;
    std::unique_ptr<SectionNode> section;
    std::unique_ptr<FactorNode> inner;
    std::unique_ptr<ExprNode> expr;
    std::string func;                       // kCall: the function; kReduce: the reduction word
    std::vector<std::unique_ptr<ExprNode>> args;  // kCall: the operands
    ReduceKind reduce = ReduceKind::kSum;   // kReduce: what it does over `bound`, the body in expr
    std::vector<std::string> bound;
    std::vector<std::string> sumNames;      // explicit mode: names summed over once read
    std::size_t position = 0;               // where it begins in the statement text
    TensorValue value;
};

// A chain of operands joined by operators; ops[k] stands between operand k and operand k + 1.
// The chains are vectors, so that a long chain is released without recursion.
struct TermNode {
    std::vector<std::unique_ptr<FactorNode>> factors;
    std::vector<char> ops;                 // '*' or '/'
    std::vector<std::string> sumNames;     // explicit mode: names summed over in this product
    TensorValue value;
};

struct ExprNode {
    std::vector<std::unique_ptr<TermNode>> terms;
    std::vector<char> ops;                 // '+' or '-'
    std::vector<std::string> sumNames;     // explicit mode: names summed over once combined
    TensorValue value;
};

// What the checks of a statement saw of a tensor it names: every check looks at these alone (and
// at which sections read the target), so a later run that finds its tensors alike in all of them
// passes every check again and need not make them.
struct CheckedTensor {
    int type = -1;
    int order = 0;
    int dims[MAX_TENSOR_ORDER];
    bool hasData = false;
    bool isTarget = false;                 // a section's tensor is the statement's target
};

// A statement whose whole work is one matrix product of two sections read in place, written
// straight into its target's block: the call, which follows from the shapes as the checks do, so
// that a run over tensors alike to those it was found with makes that call alone. The operands
// start at these element offsets into the blocks of the sections' tensors.
struct DirectProduct {
    bool valid = false;
    std::size_t left = 0, right = 0;       // positions in the statement's sections
    std::int64_t leftAt = 0, rightAt = 0;
    std::int64_t m = 0, n = 0, k = 0;
    std::int64_t steps[4] = {};            // left's rows and columns, right's rows and columns
};

struct ExprStatement {
    std::unique_ptr<SectionNode> target;
    char op = '=';                         // the first character of the assignment operator
    std::unique_ptr<ExprNode> expr;
    bool explicitMode = false;             // target names are the output, every other name summed
    int number = 1;                        // its place among the statements, from 1
    std::vector<SectionNode *> sections;   // every section the expression reads, as written
    // The tensors of the last run that passed the checks: one per section, then the target's
    // (room taken while parsing, so that a run takes none); valid when `checked` is.
    std::vector<CheckedTensor> seen;
    bool checked = false;
    DirectProduct direct;                  // valid only with `checked`, for the same tensors
};

inline const char *const kAssignOps[] = {"=", "+=", "-=", "*=", "/=", nullptr};

// Nesting of parentheses and unary minus is bounded, so that no input can exhaust the stack.
constexpr int kMaxNesting = 256;

using Program = std::vector<std::unique_ptr<ExprStatement>>;

// ---- Entry points of the family ---------------------------------------------------------------

// Tokenizes and parses the words objv[1..objc-1] into the program (tensorExprParse.cpp). Builds in
// standard containers: it may throw std::bad_alloc, which the command catches.
// The words are objv[0..objc-1]; in explicit mode the statements keep the target's names.
int ParseProgram(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool explicitMode, Program *program);

// Runs one parsed statement: every check first, then the values, then the write into the target,
// which a failure leaves as it was (tensorExprEval.cpp).
int RunStatement(Tcl_Interp *interp, ExprStatement *statement) noexcept;

// Releases the values a run left in the tree and forgets the tensors it found.
void ClearValues(SectionNode *section) noexcept;
void ClearValues(ExprNode *expr) noexcept;

// Parses the words (or takes the program kept in the one word) and runs every statement
// (tensorExprProgram.cpp). May throw std::bad_alloc while parsing.
int RunExpr(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

}  // namespace nalvex::expr

#endif
