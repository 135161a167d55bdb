// The index-notation language of nalvex::expr: statements such as C(i,k) = A(i,j) * B(j,k) are
// tokenized, parsed into trees (all statements before the first one runs), and evaluated one
// after another. Every section read is copied into a double temporary labelled with its index
// names; names repeated in a section are summed, names shared by a product are summed over, and
// sums match their operands by name.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tensorOpsWalk.hpp"

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace nalvex;

namespace {

// ---- Index sets -------------------------------------------------------------------------------

constexpr int RANGE_END = -1;

// A bound is either an index of zero or more or RANGE_END. The step is never zero, because the
// parser refuses that, so the divisions by it below are defined.
struct IndexRange {
    int lo, hi, step;
};

// The ranges one index runs over, in written order.
struct IndexSet {
    // Ranges may overlap or repeat: (0,0,1) produces three indices, and each occurrence is read or
    // written on its own.
    std::vector<IndexRange> ranges;
};

// The number of indices a range produces (it always produces lo).
std::int64_t RangeCount(const IndexRange &r) noexcept {
    // The bounds are widened to 64 bits first, so that neither the difference nor the negated step
    // can overflow an int.
    const std::int64_t lo = r.lo, hi = r.hi, step = r.step;
    // For 0:9:3 this is 9/3 + 1 = 4, the indices 0, 3, 6 and 9. A range whose end lies on the
    // wrong side of its start, such as 5:2 with step 1, counts as the single index 5.
    if (step > 0) return hi >= lo ? (hi - lo) / step + 1 : 1;
    // A downward range divides by the size of the step: 5:2:-2 gives 3/2 + 1 = 2, the indices 5
    // and 3.
    return hi <= lo ? (lo - hi) / -step + 1 : 1;
}

std::int64_t NIndicesInRangeSet(const IndexSet &set) noexcept {
    std::int64_t n = 0;
    for (const IndexRange &r : set.ranges) n += RangeCount(r);
    return n;
}

std::int64_t MaxIndexInRangeSet(const IndexSet &set) noexcept {
    // Starting at -1 makes a set without ranges compare below each dimension's extent.
    std::int64_t max = -1;
    for (const IndexRange &r : set.ranges) {
        // For a downward range, or one that produces a single index, the start is already the
        // largest index.
        std::int64_t top = r.lo;
        // The largest index is the last one reached, which may lie short of the written end: 1:8:3
        // yields 1 + 3 * (7/3) = 7, so it fits an extent of 8 although its end does not.
        if (r.step > 0 && r.hi > r.lo) top = r.lo + std::int64_t{r.step} * ((std::int64_t{r.hi} - r.lo) / r.step);
        if (top > max) max = top;
    }
    return max;
}

// A negative bound can only mean "end" here, since the parser refuses negative numbers. The set
// must be a copy of the parsed one: once a bound is replaced, it can no longer follow a tensor of
// another size.
void ReplaceEndValueInIndexSet(IndexSet *set, int last) noexcept {
    for (IndexRange &r : set->ranges) {
        if (r.lo < 0) r.lo = last;
        if (r.hi < 0) r.hi = last;
    }
}

// Every index the set produces, in order.
std::vector<int> IndicesOfSet(const IndexSet &set) {
    std::vector<int> indices;
    // Reserving the exact count keeps the loop below from reallocating.
    indices.reserve(static_cast<std::size_t>(NIndicesInRangeSet(set)));
    for (const IndexRange &r : set.ranges) {
        const std::int64_t n = RangeCount(r);
        // The position is computed in 64 bits; the narrowing loses nothing, as each index lies
        // between the two int bounds of its range.
        for (std::int64_t k = 0; k < n; ++k) indices.push_back(static_cast<int>(r.lo + k * r.step));
    }
    return indices;
}

// ---- The parse tree ---------------------------------------------------------------------------

// The slot of an evaluation result: a scalar, or a double temporary with a name per index.
// A section of a double tensor read whole is not copied: the value borrows the tensor's block,
// read only, and takes a copy of its own before anything would change it (Materialize).
struct TensorValue {
    // When this is set, the number in scalar is the value and tensor is empty. Otherwise tensor
    // holds the elements and names has one entry per index of it.
    bool isScalar = false;
    double scalar = 0;
    std::unique_ptr<TempTensor> tensor;
    std::vector<std::string> names;
    bool borrowed = false;                 // tensor->data belongs to a registered tensor

    TensorValue() = default;
    // The members get their defaults first, so the Release inside the assignment finds nothing to
    // free.
    TensorValue(TensorValue &&other) noexcept { *this = std::move(other); }
    TensorValue &operator=(TensorValue &&other) noexcept {
        // The old block goes before the new one is taken over, so a value must not be moved onto
        // itself.
        Release();
        isScalar = other.isScalar;
        scalar = other.scalar;
        tensor = std::move(other.tensor);
        names = std::move(other.names);
        // The flag has to travel with the tensor and be cleared in the source. Exactly one value
        // then knows that the block is not its own.
        borrowed = std::exchange(other.borrowed, false);
        return *this;
    }
    ~TensorValue() { Release(); }

    void Release() noexcept {
        // The pointer is cleared before the reset, because destroying the TempTensor would
        // otherwise free a block that a registered tensor still uses.
        if (borrowed && tensor) tensor->data = nullptr;     // not ours to free
        tensor.reset();
        borrowed = false;
    }
    // Gives a borrowed value a block of its own, ready to be changed.
    int Materialize(Tcl_Interp *interp) {
        // A value that already owns its block is left as it is, so callers may ask for this before
        // each change without paying for a second copy.
        if (!borrowed) return TCL_OK;
        const char *shared = tensor->data;
        // Pointer and flag are dropped before allocating. Should the allocation fail, the value
        // then holds no block, and releasing it leaves the registered tensor's data alone.
        tensor->data = nullptr;
        borrowed = false;
        // An unfilled block is enough, since the copy below overwrites all of it.
        if (AllocDataUnfilled(interp, tensor.get()) != TCL_OK) return TCL_ERROR;
        std::int64_t bytes;
        BlockSize(nullptr, tensor->type, tensor->order, tensor->dims, &bytes);
        std::memcpy(tensor->data, shared, static_cast<std::size_t>(bytes));
        return TCL_OK;
    }

    // Valid only for a tensor value; for a scalar one the tensor pointer is null.
    double *Data() const noexcept { return reinterpret_cast<double *>(tensor->data); }
};

// The name, index names and written sets come from parsing and stay fixed for the life of the
// program. The tensor pointer, the resolved sets and the value belong to one evaluation and are
// set again by the next.
struct SectionNode {
    std::string name;
    TensorRec *tensor = nullptr;
    int nIndices = 0;
    std::string indexNames[MAX_TENSOR_ORDER];
    IndexSet sets[MAX_TENSOR_ORDER];        // as written
    IndexSet resolved[MAX_TENSOR_ORDER];    // "end" resolved for the tensor of this evaluation
    TensorValue value;
};

// The kind says which member of a FactorNode is in use: number, section, inner for a negation, or
// expr for parentheses. FACTOR_UNSET falls through to the error branch of the evaluation.
enum FactorKind { FACTOR_UNSET = -1, FACTOR_NUMBER = 0, FACTOR_SECTION = 1, FACTOR_NEGATE = 2, FACTOR_PAREN = 3 };

struct ExprNode;

struct FactorNode {
    FactorKind kind = FACTOR_UNSET;
    double number = 0;
    std::unique_ptr<SectionNode> section;
    std::unique_ptr<FactorNode> inner;
    std::unique_ptr<ExprNode> expr;
    TensorValue value;
};

// A chain of operands joined by operators; ops[k] stands between operand k and operand k + 1.
// The chains are vectors, so that a long chain is released without recursion.
struct TermNode {
    // There is one more factor than there are operators; the evaluation relies on this when it
    // takes ops[f - 1] for factor f.
    std::vector<std::unique_ptr<FactorNode>> factors;
    std::vector<char> ops;                 // "*" or "/"
    TensorValue value;
};

struct ExprNode {
    std::vector<std::unique_ptr<TermNode>> terms;
    std::vector<char> ops;                 // "+" or "-"
    TensorValue value;
};

// The op string is one of the entries of assignOpList. The target is resolved after the expression
// has been evaluated.
struct ExprStatement {
    std::unique_ptr<SectionNode> target;
    std::string op;
    std::unique_ptr<ExprNode> expr;
};

// The null entry ends the search in ParseStatements. The assignment looks only at the first
// character of an entry, so a new operator must differ from the others there.
const char *const assignOpList[] = {"=", "+=", "-=", "*=", "/=", nullptr};

// Nesting of parentheses and unary minus is bounded, so that no input can exhaust the stack.
constexpr int kMaxNesting = 256;

// ---- Tokenizer --------------------------------------------------------------------------------

bool InStr(char c, const char *set) noexcept {
    // The test for the null character is needed because strchr also finds the terminator of the
    // set, which would make a null byte in the text count as a member.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// The cast matters in these three helpers: the ctype functions are undefined for negative values,
// which a plain char can hold for bytes above 127.
bool IsSpace(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) noexcept { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

int IllegalCharacter(Tcl_Interp *interp, char c, const char *after) noexcept {
    const char text[2] = {c, '\0'};
    Message msg(interp);
    msg << "Illegal character \"" << text << "\"" << after;
    return msg.Fail();
}

// Splits the text into words, numbers and operators, appending to the tokens already there. For
// example, "C(i)+=2.5e-1;" becomes C ( i ) += 2.5e-1 and the semicolon. The token vector keeps
// what was read before an error, so the caller must drop it on failure.
int Tokenize(Tcl_Interp *interp, const char *s, std::size_t length, std::vector<std::string> *tokens) {
    std::size_t i = 0;
    while (i < length) {
        const char c = s[i];
        if (IsSpace(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // A number has to begin with a digit, so ".5" is refused at its point while "5." is
        // accepted. A sign is never part of the number; the parser handles it as a negation or as
        // the sign of a range step.
        if (IsDigit(c)) {
            while (i < length && IsDigit(s[i])) ++i;
            if (i < length && s[i] == '.') {
                ++i;
                while (i < length && IsDigit(s[i])) ++i;
            }
            // An "e" right after digits always starts an exponent, so "2e" is an error and not a
            // number followed by a name.
            if (i < length && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < length && (s[i] == '+' || s[i] == '-')) ++i;
                if (i == length) return Fail(interp, "Premature end of floating-point number");
                if (!IsDigit(s[i])) return IllegalCharacter(interp, s[i], " in float exponent");
                while (i < length && IsDigit(s[i])) ++i;
            }
        } else if (IsAlpha(c) || c == '_') {
            while (i < length && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '_')) ++i;
        } else if (InStr(c, "():,;=")) {
            ++i;
        } else if (InStr(c, "+-*/")) {
            // An operator directly followed by "=" forms one token of two characters. A plain "="
            // is taken by the branch above.
            i += (i + 1 < length && s[i + 1] == '=') ? 2 : 1;
        } else {
            return IllegalCharacter(interp, c, "");
        }
        tokens->emplace_back(s + start, i - start);
    }
    return TCL_OK;
}

// ---- Parser -----------------------------------------------------------------------------------

class Parser {
public:
    // The tokens are held by reference, so the vector must outlive the parser. The tree copies the
    // strings it needs and does not depend on them.
    Parser(Tcl_Interp *interp, const std::vector<std::string> &tokens) noexcept
        : interp_(interp), tokens_(tokens) {}

    // Token reads without a bounds check. Each step of pos_ is therefore followed by a test of
    // AtEnd, here or in the caller, before the next token is looked at.
    bool AtEnd() const noexcept { return pos_ >= tokens_.size(); }
    const std::string &Token() const noexcept { return tokens_[pos_]; }
    bool TokenIs(const char *text) const noexcept { return !AtEnd() && Token() == text; }

    // Each pass reads a target, an operator and an expression. No tokens at all give an empty
    // program, and one ";" after the last statement is allowed because the loop then finds the
    // end.
    int ParseStatements(std::vector<std::unique_ptr<ExprStatement>> *statements) {
        while (!AtEnd()) {
            // The statement joins the list before it is filled, so after an error the program
            // holds a partial tree and must be discarded.
            statements->push_back(std::make_unique<ExprStatement>());
            ExprStatement *statement = statements->back().get();
            if (ParseTensorSection(&statement->target) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "No assignment operator");
            const char *const *op = assignOpList;
            while (*op && Token() != *op) ++op;
            if (!*op) return Fail(interp_, "Expecting assignment op, didn't get one");
            statement->op = *op;
            ++pos_;
            if (AtEnd()) return Fail(interp_, "No expression follows assignment operator");
            if (ParseTensorExpr(&statement->expr) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) break;
            if (Token() != ";") return Fail(interp_, "Expecting \";\"");
            ++pos_;
        }
        return TCL_OK;
    }

private:
    // The test looks at the whole token, but the tokenizer already guarantees the rest once the
    // first character fits.
    static bool TokenIsWord(const std::string &token) noexcept {
        if (token.empty() || !(IsAlpha(token[0]) || token[0] == '_')) return false;
        for (char c : token)
            if (!(IsAlpha(c) || IsDigit(c) || c == '_')) return false;
        return true;
    }

    // An index bound: "end", or an integer that fits an int exactly (no wrap-around).
    int ParseBound(int *bound) noexcept {
        // The position stays on the bound, and the caller steps past it. The word "end" is special
        // only here; as an index name it is an ordinary word.
        if (Token() == "end") {
            *bound = RANGE_END;
        } else {
            if (GetExactInt(Token(), bound) != TCL_OK) return TCL_ERROR;
            if (*bound < 0) return Fail(interp_, "Indices cannot be negative");
        }
        return TCL_OK;
    }

    // The token is converted twice and the results compared. If the first conversion wraps
    // 4294967295 to -1, the wide one still holds 4294967295, and the mismatch is reported.
    int GetExactInt(const std::string &token, int *value) noexcept {
        if (Tcl_GetInt(interp_, token.c_str(), value) != TCL_OK) return TCL_ERROR;
        Tcl_WideInt wide;
        ObjRef tokenObj(Tcl_NewStringObj(token.c_str(), -1));
        if (Tcl_GetWideIntFromObj(nullptr, tokenObj.get(), &wide) != TCL_OK || wide != *value)
            return Fail(interp_, "integer value too large to represent");
        return TCL_OK;
    }

    // Reads lo, lo:hi or lo:hi:step and adds one range. Thus end:0:-1 walks a dimension backwards,
    // and a single 4 is stored as 4:4:1.
    int ParseRange(IndexSet *set) {
        IndexRange range;
        if (ParseBound(&range.lo) != TCL_OK) return TCL_ERROR;
        // With hi copied from lo, a lone "end" has RANGE_END in both places, and both become the
        // last index later.
        range.hi = range.lo;
        range.step = 1;
        // Running out of tokens is an error at this point, because a range always stands inside a
        // section that still has to be closed.
        if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range");
        if (Token() == ":") {
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range");
            if (ParseBound(&range.hi) != TCL_OK) return TCL_ERROR;
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range");
            if (Token() == ":") {
                if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range");
                // The tokenizer delivers "-2" as two tokens, so the sign is noted first and
                // applied after the number has been read and found to be nonzero.
                bool negative = false;
                if (Token() == "-") {
                    negative = true;
                    if (++pos_, AtEnd()) return Fail(interp_, "No number after \"-\" in index range step");
                }
                if (GetExactInt(Token(), &range.step) != TCL_OK) return TCL_ERROR;
                if (range.step == 0) return Fail(interp_, "Index range step cannot be zero");
                if (negative) range.step = -range.step;
                // The end of the tokens is not tested after the step; the callers do that before
                // they read the next token.
                ++pos_;
            }
        }
        set->ranges.push_back(range);
        return TCL_OK;
    }

    // Without a parenthesis the set is one range, as in i=0:3. With one it is a list such as
    // i=(0:3,7), whose ranges are kept in written order and not merged.
    int ParseIndexSet(IndexSet *set) {
        if (!TokenIs("(")) return ParseRange(set);
        if (++pos_, AtEnd()) return Fail(interp_, "'(' not followed by index set");
        for (;;) {
            if (ParseRange(set) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "Premature end of index set");
            if (Token() == ")") {
                ++pos_;
                return TCL_OK;
            }
            if (Token() != ",") return Fail(interp_, "Expected comma, didn't get one");
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index set");
        }
    }

    // Reads name(index, ...), used both for assignment targets and for factors. Whether the tensor
    // exists and has that many indices is settled at evaluation, so a program can be parsed before
    // its tensors are created.
    int ParseTensorSection(std::unique_ptr<SectionNode> *slot) {
        if (AtEnd()) return Fail(interp_, "No tensor section found.");
        if (!TokenIsWord(Token())) return Fail(interp_, "Expecting word, didn't get one.");
        *slot = std::make_unique<SectionNode>();
        SectionNode *section = slot->get();
        section->name = Token();
        if (++pos_, AtEnd()) return Fail(interp_, "No \"(\" found.");
        if (Token() != "(") return Fail(interp_, "Expecting \"(\", got something else.");
        if (++pos_, AtEnd()) return Fail(interp_, "Missing index");
        // Empty parentheses leave nIndices at 0, the form for a tensor of order 0.
        if (Token() == ")") {
            ++pos_;
            return TCL_OK;
        }
        for (;;) {
            const int k = section->nIndices;
            // The check comes before the arrays are written, since both have exactly
            // MAX_TENSOR_ORDER places.
            if (k == MAX_TENSOR_ORDER) return Fail(interp_, "Too many indices");
            if (AtEnd()) return Fail(interp_, "Missing tensor index");
            if (!TokenIsWord(Token())) return Fail(interp_, "Expected word, didn't get one");
            section->indexNames[k] = Token();
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index list");
            if (Token() == "=") {
                if (++pos_, AtEnd()) return Fail(interp_, "'=' not followed by index set");
                if (ParseIndexSet(&section->sets[k]) != TCL_OK) return TCL_ERROR;
            } else {
                // A bare index name stands for the whole extent, 0:end:1.
                section->sets[k].ranges.push_back({0, RANGE_END, 1});
            }
            // The count goes up only when both the name and the set of this index are stored.
            ++section->nIndices;
            if (AtEnd()) return Fail(interp_, "Premature end of index list");
            if (Token() == ")") {
                ++pos_;
                return TCL_OK;
            }
            if (Token() != ",") return Fail(interp_, "Expected ',' or ')'");
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index list");
        }
    }

    int ParseTensorExpr(std::unique_ptr<ExprNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing expression");
        *slot = std::make_unique<ExprNode>();
        ExprNode *expr = slot->get();
        for (;;) {
            // An empty slot is added first and filled in place. The pointer to it stays valid,
            // because nested expressions grow the vectors of their own nodes and not this one.
            expr->terms.emplace_back();
            if (ParseTensorTerm(&expr->terms.back()) != TCL_OK) return TCL_ERROR;
            // Any other token ends the expression without being consumed: ";" is left to
            // ParseStatements and ")" to the factor that opened the parenthesis.
            if (AtEnd() || !(Token() == "+" || Token() == "-")) return TCL_OK;
            expr->ops.push_back(Token()[0]);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another term in expression");
        }
    }

    // Products are gathered one level below sums, which gives "*" and "/" their precedence. In
    // A(i) + B(i) * 2 the second term holds both factors.
    int ParseTensorTerm(std::unique_ptr<TermNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing term");
        *slot = std::make_unique<TermNode>();
        TermNode *term = slot->get();
        for (;;) {
            term->factors.emplace_back();
            if (ParseTensorFactor(&term->factors.back()) != TCL_OK) return TCL_ERROR;
            if (AtEnd() || !(Token() == "*" || Token() == "/")) return TCL_OK;
            term->ops.push_back(Token()[0]);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another factor in expression");
        }
    }

    int ParseTensorFactor(std::unique_ptr<FactorNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing term");
        // Minus signs and parentheses each add a level, and the later walks over the tree recurse
        // along the same levels. The limit thus bounds their stack use as well as the parser's.
        if (depth_ > kMaxNesting) {
            Message msg(interp_);
            msg << "Expression nested too deeply (more than " << kMaxNesting << " levels)";
            return msg.Fail();
        }
        *slot = std::make_unique<FactorNode>();
        FactorNode *factor = slot->get();
        // The reference stays good when pos_ moves on, as the token vector does not change during
        // parsing.
        const std::string &token = Token();
        if (token == "-") {
            factor->kind = FACTOR_NEGATE;
            if (++pos_, AtEnd()) return Fail(interp_, "Expected factor after \"-\"");
            ++depth_;
            // The minus applies to one factor only, so -A(i) * B(i) is read as (-A(i)) * B(i).
            int code = ParseTensorFactor(&factor->inner);
            // The level is given back before the result is looked at, so that it is restored on
            // the error path too.
            --depth_;
            return code;
        }
        if (token == "(") {
            factor->kind = FACTOR_PAREN;
            if (++pos_, AtEnd()) return Fail(interp_, "Expected expression after \"(\"");
            ++depth_;
            int code = ParseTensorExpr(&factor->expr);
            --depth_;
            if (code != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "Missing right paren");
            if (Token() != ")") return Fail(interp_, "Expected right paren, didn't get one");
            ++pos_;
            return TCL_OK;
        }
        if (TokenIsWord(token)) {
            factor->kind = FACTOR_SECTION;
            return ParseTensorSection(&factor->section);
        }
        // What remains is a number or a token that cannot begin a factor, such as "=". The
        // conversion tells them apart, and the message then names the token.
        if (Tcl_GetDouble(interp_, token.c_str(), &factor->number) != TCL_OK) {
            Message msg(interp_);
            msg << "Expecting factor, got \"" << token.c_str() << "\"";
            return msg.Fail();
        }
        factor->kind = FACTOR_NUMBER;
        ++pos_;
        return TCL_OK;
    }

    Tcl_Interp *interp_;
    const std::vector<std::string> &tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// ---- Values -----------------------------------------------------------------------------------

void SetScalar(TensorValue *value, double scalar) noexcept {
    value->Release();
    value->names.clear();
    value->isScalar = true;
    value->scalar = scalar;
}

// The source ends up as a fresh, empty value, so no stale scalar flag or borrowed mark is left in
// the tree. The two must be different objects.
void XferTensorValue(TensorValue *dst, TensorValue *src) noexcept {
    *dst = std::move(*src);
    *src = TensorValue();
}

// A new double temporary with these extents and names, zero-filled.
int MakeTensorValue(Tcl_Interp *interp, TensorValue *value, int order, const int *dims,
                    std::vector<std::string> names) {
    // The old block is released before the new one is allocated, which keeps the peak memory down.
    // It also means that dims must not point into the tensor of this same value.
    value->Release();
    auto tensor = std::make_unique<TempTensor>(ELEM_DOUBLE);
    tensor->order = order;
    std::copy(dims, dims + order, tensor->dims);
    // The tensor is attached to the value only after its allocation has succeeded.
    if (Nalvex_AllocData(interp, tensor.get()) != TCL_OK) return TCL_ERROR;
    value->isScalar = false;
    value->tensor = std::move(tensor);
    value->names = std::move(names);
    return TCL_OK;
}

// Calls visit(idx) for every index vector of the box 0..dims-1 (row-major; once for order 0).
template <class Fn> void ForEachIndex(int order, const int *dims, Fn &&visit) {
    int lo[MAX_TENSOR_ORDER] = {0}, hi[MAX_TENSOR_ORDER], idx[MAX_TENSOR_ORDER] = {0};
    for (int k = 0; k < order; ++k) {
        // An extent of 0 anywhere means that there is nothing to visit; without this return the
        // loop below would still make one call.
        if (dims[k] == 0) return;
        hi[k] = dims[k] - 1;
    }
    // The body runs before the first advance, which is what gives an order of 0 its single visit.
    do visit(idx);
    while (Nalvex_NextIndex(order, lo, hi, idx));
}

// Division by zero leaves the dividend unchanged, so 6 / 0 gives 6. Negative zero compares equal
// to zero and is treated alike.
inline double Divide(double x, double y) noexcept { return y == 0.0 ? x : x / y; }

// The element-wise combination of two doubles by an operator character.
inline double Combine(char op, double x, double y) noexcept {
    switch (op) {
    case '+': return x + y;
    case '-': return x - y;
    case '*': return x * y;
    default: return Divide(x, y);
    }
}

int NameMessage(Tcl_Interp *interp, const char *before, const std::string &name, const char *after) noexcept {
    Message msg(interp);
    msg << before << name.c_str() << after;
    return msg.Fail();
}

// Left becomes left op right, for + - * /, scalars and tensor values matched by index name.
int OperateOnTensorValue(Tcl_Interp *interp, TensorValue *left, TensorValue *right, char op) {
    // The results are written into the left block, which may still be the block of a registered
    // tensor. Taking a copy first keeps an expression from changing its operands.
    if (!left->isScalar && left->Materialize(interp) != TCL_OK) return TCL_ERROR;
    if (left->isScalar && right->isScalar) {
        left->scalar = Combine(op, left->scalar, right->scalar);
        return TCL_OK;
    }
    if (!left->isScalar && right->isScalar) {
        // Dividing by zero would give back each element as it is, so the loop can be skipped.
        if (op == '/' && right->scalar == 0.0) return TCL_OK;
        double *x = left->Data();
        const std::int64_t n = Nalvex_NElements(left->tensor.get());
        const double y = right->scalar;
        for (std::int64_t e = 0; e < n; ++e) x[e] = Combine(op, x[e], y);
        return TCL_OK;
    }
    if (left->isScalar) {
        // The number is saved and spread over a tensor shaped like the right one, after which the
        // general case below applies. For 5 - A(i) each element starts as 5 and then has its
        // partner subtracted.
        const double s = left->scalar;
        const TensorRec *r = right->tensor.get();
        if (MakeTensorValue(interp, left, r->order, r->dims, right->names) != TCL_OK) return TCL_ERROR;
        double *x = left->Data();
        const std::int64_t n = Nalvex_NElements(r);
        for (std::int64_t e = 0; e < n; ++e) x[e] = s;
    }
    TensorRec *l = left->tensor.get();
    const TensorRec *r = right->tensor.get();
    // With equal orders, distinct names on the left and each of them found on the right, the names
    // of the two sides match one to one. No index of the right operand can be left over.
    if (l->order != r->order) return Fail(interp, "Tensor orders don't match");
    std::int64_t rStride[MAX_TENSOR_ORDER], matched[MAX_TENSOR_ORDER];
    RowMajorStrides(r->order, r->dims, rStride);
    for (int a = 0; a < l->order; ++a) {
        const std::string &name = left->names[a];
        for (int later = a + 1; later < l->order; ++later)
            if (left->names[later] == name) return NameMessage(interp, "Duplicate index name \"", name, "\"");
        int b = 0;
        while (b < r->order && right->names[b] != name) ++b;
        if (b == r->order) return NameMessage(interp, "Index \"", name, "\" has no match.");
        if (l->dims[a] != r->dims[b]) return NameMessage(interp, "Dimension mismatch for index \"", name, "\"");
        // This is the step in the right block for one step of the left index a. With left (i,j) of
        // 2 x 3 and right (j,i) of 3 x 2, the right strides are 2 and 1, so matched is {1, 2}.
        // Left element (0,2) at offset 2 pairs with the right one at 0*1 + 2*2 = 4.
        matched[a] = rStride[b];
    }
    double *x = left->Data();
    const double *y = right->Data();
    std::int64_t e = 0;
    // The walk follows the left tensor's own row-major order, so a running counter serves as its
    // offset and only the right one has to be computed.
    ForEachIndex(l->order, l->dims, [&](const int *idx) {
        std::int64_t at = 0;
        for (int a = 0; a < l->order; ++a) at += idx[a] * matched[a];
        x[e] = Combine(op, x[e], y[at]);
        ++e;
    });
    return TCL_OK;
}

// Left becomes the product (or quotient) of two tensor values, summed over their shared names.
// Each result element adds its contributions in the walk order of the combined names (the first
// operand's, then the second's new ones; the last varying fastest).
int MultiplyTensorValues(Tcl_Interp *interp, TensorValue *left, TensorValue *right, char op) {
    const TensorRec *l = left->tensor.get();
    const TensorRec *r = right->tensor.get();
    // The combined list starts with L's names in order, so position a of the list is also index a
    // of L. The strides and the matrix layout below depend on that.
    std::vector<std::string> names(left->names);
    int extents[MAX_TENSOR_ORDER];
    std::copy(l->dims, l->dims + l->order, extents);
    // A shared name is summed and does not appear in the result. Each operand's names are already
    // distinct, since a section is self-contracted when read, so a match here is always between L
    // and R.
    bool shared[MAX_TENSOR_ORDER] = {};
    int rPosition[MAX_TENSOR_ORDER];                 // position in the combined list of R's index b
    for (int b = 0; b < r->order; ++b) {
        const std::string &name = right->names[b];
        std::size_t u = 0;
        while (u < names.size() && names[u] != name) ++u;
        if (u < names.size()) {
            if (extents[u] != r->dims[b]) return Fail(interp, "Dimension mismatch");
            shared[u] = true;
        } else {
            // The limit counts all names of the pair, summed ones included, and so can be reached
            // although the result would have fewer indices.
            if (names.size() == MAX_TENSOR_ORDER) return Fail(interp, "Too many index names in term");
            extents[u] = r->dims[b];
            names.push_back(name);
        }
        rPosition[b] = static_cast<int>(u);
    }
    const int nNames = static_cast<int>(names.size());
    std::vector<std::string> kept;
    int keptDims[MAX_TENSOR_ORDER];
    for (int u = 0; u < nNames; ++u) {
        if (shared[u]) continue;
        keptDims[kept.size()] = extents[u];
        kept.push_back(names[u]);
    }
    // The product is built in a value of its own, because the operands are read until the last
    // element is done.
    TensorValue result;
    if (MakeTensorValue(interp, &result, static_cast<int>(kept.size()), keptDims, kept) != TCL_OK)
        return TCL_ERROR;
    // Element steps of L, R and the result for one step of each combined name.
    std::int64_t lStride[MAX_TENSOR_ORDER], rStride[MAX_TENSOR_ORDER], resStride[MAX_TENSOR_ORDER];
    // A name that an operand lacks keeps step 0 there. For A(i,j) * B(j,k) with extents 2, 3 and
    // 4, the names i, j, k get stepL {3,1,0}, stepR {0,4,1} and stepRes {4,0,1}; the 0 for j in
    // the result is what makes its contributions add up in one place.
    std::int64_t stepL[MAX_TENSOR_ORDER] = {}, stepR[MAX_TENSOR_ORDER] = {}, stepRes[MAX_TENSOR_ORDER] = {};
    RowMajorStrides(l->order, l->dims, lStride);
    RowMajorStrides(r->order, r->dims, rStride);
    RowMajorStrides(result.tensor->order, result.tensor->dims, resStride);
    for (int a = 0; a < l->order; ++a) stepL[a] = lStride[a];
    for (int b = 0; b < r->order; ++b) stepR[rPosition[b]] = rStride[b];
    for (int u = 0, k = 0; u < nNames; ++u)
        if (!shared[u]) stepRes[u] = resStride[k++];
    if (op == '*' && result.tensor->data) {
        // Laid over matrices (kept names of L by shared names, shared names by kept names of R,
        // the shared ones in their combined order), the product is one matrix product read in
        // place: each element still sums over the shared names in their walk order.
        MatrixAxis lRows, lCols, rRows, rCols;
        // The order in which axes are added matters. The kept ones must follow the order of the
        // result's indices, and the shared ones must be added to lCols and rRows together so that
        // both sides walk them in step.
        for (int a = 0; a < l->order; ++a)
            if (!shared[a]) lRows.Add(l->dims[a], lStride[a]);
        for (int a = 0; a < l->order; ++a) {
            if (!shared[a]) continue;
            lCols.Add(l->dims[a], lStride[a]);
            for (int b = 0; b < r->order; ++b)
                if (rPosition[b] == a) rRows.Add(r->dims[b], rStride[b]);
        }
        for (int b = 0; b < r->order; ++b)
            if (!shared[rPosition[b]]) rCols.Add(r->dims[b], rStride[b]);
        if (!GemmAccumulateAxes(left->Data(), lRows, lCols, right->Data(), rRows, rCols, result.Data()))
            return Fail(interp, "couldn't allocate memory for tensor");
        XferTensorValue(left, &result);
        return TCL_OK;
    }
    const double *x = left->Data();
    const double *y = right->Data();
    double *out = result.Data();
    // Both operands are tensors of order 0, for example full contractions in parentheses. There is
    // no last name to walk, and one element is the whole result.
    if (nNames == 0) {
        out[0] = op == '*' ? x[0] * y[0] : Divide(x[0], y[0]);
    } else {
        // The last combined name is walked by a plain loop, the others by the odometer.
        const int inner = nNames - 1;
        // Because the last name runs fastest, taking it out of the odometer keeps the order of the
        // additions and leaves three fixed steps in the inner loop.
        const std::int64_t len = extents[inner];
        const std::int64_t sl = stepL[inner], sr = stepR[inner], so = stepRes[inner];
        ForEachIndex(inner, extents, [&](const int *idx) {
            std::int64_t ol = 0, orr = 0, oo = 0;
            for (int u = 0; u < inner; ++u) {
                ol += idx[u] * stepL[u];
                orr += idx[u] * stepR[u];
                oo += idx[u] * stepRes[u];
            }
            if (len == 0) return;
            if (op == '*') {
                // The additions rely on the zero fill of the new result. When the last name is a
                // summed one, so is 0 and the whole loop adds into a single element.
                for (std::int64_t t = 0; t < len; ++t) out[oo + t * so] += x[ol + t * sl] * y[orr + t * sr];
            } else {
                for (std::int64_t t = 0; t < len; ++t) out[oo + t * so] += Divide(x[ol + t * sl], y[orr + t * sr]);
            }
        });
    }
    // The old left block is released here, so x must not be used after this.
    XferTensorValue(left, &result);
    return TCL_OK;
}

// ---- Evaluation -------------------------------------------------------------------------------

int EvalTensorExpr(Tcl_Interp *interp, ExprNode *expr);

// Resolves "end" in every set of a section of tensor t and returns the first set that does not
// fit its dimension, or -1.
int ResolveSets(SectionNode *section, const TensorRec *t) {
    // The loop goes on after a misfit, so that all sets are resolved when the caller composes its
    // message. The section must have as many indices as t has dimensions, which the callers check
    // first.
    int bad = -1;
    for (int k = 0; k < section->nIndices; ++k) {
        section->resolved[k].ranges = section->sets[k].ranges;     // the parsed sets stay as written
        ReplaceEndValueInIndexSet(&section->resolved[k], t->dims[k] - 1);
        // The test of the extent is needed on its own: in an empty dimension "end" becomes -1, and
        // the largest index -1 would pass as less than 0.
        if (bad < 0 && !(t->dims[k] >= 1 && MaxIndexInRangeSet(section->resolved[k]) < t->dims[k])) bad = k;
    }
    return bad;
}

// The extents of the dense box of a section's sets: the counts of indices they produce.
int SetCounts(Tcl_Interp *interp, const SectionNode *section, int *counts) noexcept {
    for (int k = 0; k < section->nIndices; ++k) {
        const std::int64_t n = NIndicesInRangeSet(section->resolved[k]);
        // The check precedes the cast, since repeated ranges can produce more indices than the
        // dimension holds and the sum may not fit an int.
        if (n > kMaxElements) return CountFailure(interp, CountStatus::kTooMany);
        counts[k] = static_cast<int>(n);
    }
    return TCL_OK;
}

// Element offsets in t of the indices each set produces, so that a walk needs no range arithmetic.
std::vector<std::vector<std::int64_t>> SetOffsets(const SectionNode *section, const TensorRec *t) {
    // In a 2 x 3 tensor the strides are 3 and 1, so i=1 gives the offset 3 and j=(0,2) gives 0 and
    // 2. Adding one entry per index yields 3 and 5, the places of the two selected elements.
    std::int64_t stride[MAX_TENSOR_ORDER];
    RowMajorStrides(t->order, t->dims, stride);
    std::vector<std::vector<std::int64_t>> offsets(static_cast<std::size_t>(section->nIndices));
    for (int k = 0; k < section->nIndices; ++k)
        for (int index : IndicesOfSet(section->resolved[k])) offsets[k].push_back(index * stride[k]);
    return offsets;
}

// Sums over the first pair of equal names until every name is distinct.
int SelfContract(Tcl_Interp *interp, TensorValue *value) {
    // Each pass removes two indices of the same name, so the loop ends. A name written three times
    // loses one pair and stays as an ordinary index.
    for (;;) {
        const TensorRec *t = value->tensor.get();
        int i = -1, j = -1;
        for (int a = 0; a < t->order && i < 0; ++a)
            for (int b = a + 1; b < t->order; ++b)
                if (value->names[a] == value->names[b]) {
                    i = a;
                    j = b;
                    break;
                }
        if (i < 0) return TCL_OK;
        // The lengths compared are those of the selected ranges, so A(i=0:2, i=3:5) can be
        // contracted although its ranges differ.
        if (t->dims[i] != t->dims[j]) return Fail(interp, "Contraction dimensions don't match");
        std::vector<std::string> names;
        int dims[MAX_TENSOR_ORDER];
        std::int64_t stride[MAX_TENSOR_ORDER], keptStride[MAX_TENSOR_ORDER];
        RowMajorStrides(t->order, t->dims, stride);
        for (int a = 0; a < t->order; ++a) {
            if (a == i || a == j) continue;
            keptStride[names.size()] = stride[a];
            dims[names.size()] = t->dims[a];
            names.push_back(value->names[a]);
        }
        TensorValue contracted;
        // The order is taken before the names are moved into the new value by the next call.
        const int order = static_cast<int>(names.size());
        if (MakeTensorValue(interp, &contracted, order, dims, std::move(names)) != TCL_OK) return TCL_ERROR;
        const double *src = value->Data();
        double *out = contracted.Data();
        // One step along the diagonal advances both indices at once. In a 3 x 3 tensor the strides
        // 3 and 1 give 4, and the sum takes the elements 0, 4 and 8.
        const std::int64_t len = t->dims[i], diagonal = stride[i] + stride[j];
        std::int64_t e = 0;
        ForEachIndex(order, dims, [&](const int *idx) {
            std::int64_t base = 0;
            for (int a = 0; a < order; ++a) base += idx[a] * keptStride[a];
            double sum = 0.0;
            for (std::int64_t s = 0; s < len; ++s) sum += src[base + s * diagonal];
            out[e++] = sum;
        });
        // This replaces the tensor that t points to, which is why t is fetched again at the top of
        // the loop. If the value was borrowed, the registered tensor's block is let go and not
        // freed.
        XferTensorValue(value, &contracted);
    }
}

// True when the offsets are consecutive elements: the whole extent, or a range of step 1.
bool IsRun(const std::vector<std::int64_t> &offsets) noexcept {
    // A single offset counts as a run. A reversed or repeated selection does not and takes the
    // lookup path.
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] != offsets[0] + static_cast<std::int64_t>(i)) return false;
    return true;
}

template <class T>
void ReadSectionKernel(const TensorRec *t, const std::vector<std::vector<std::int64_t>> &offsets, double *out) {
    const T *data = reinterpret_cast<const T *>(t->data);
    const int n = static_cast<int>(offsets.size());
    // A tensor of order 0 has one element and no last index for the loops below to use.
    if (n == 0) {
        out[0] = ElemTraits<T>::Load(data[0]);
        return;
    }
    int dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < n; ++k) dims[k] = static_cast<int>(offsets[k].size());
    const std::vector<std::int64_t> &last = offsets[n - 1];
    const bool contiguous = IsRun(last);
    const std::int64_t len = static_cast<std::int64_t>(last.size());
    // The outer indices are visited in row-major order and the last one runs inside, so the output
    // is filled strictly from front to back and needs no offset of its own.
    ForEachIndex(n - 1, dims, [&](const int *d) {
        std::int64_t base = 0;
        for (int k = 0; k < n - 1; ++k) base += offsets[k][d[k]];
        if (contiguous) {
            // All outer offsets are added once per row; the row then is one stretch of memory
            // starting at the first selected column.
            const T *row = data + base + last[0];
            for (std::int64_t i = 0; i < len; ++i) out[i] = ElemTraits<T>::Load(row[i]);
            out += len;
        } else {
            for (std::int64_t off : last) *out++ = ElemTraits<T>::Load(data[base + off]);
        }
    });
}

// True when every set of the section is the whole extent of its dimension, once, in order.
bool CoversWholeTensor(const SectionNode *section, const TensorRec *t) noexcept {
    // The test is on the resolved ranges, so i and i=0:end both qualify. An equivalent selection
    // in pieces, such as (0:1,2:3), does not; it is copied, with the same result.
    for (int k = 0; k < section->nIndices; ++k) {
        const std::vector<IndexRange> &ranges = section->resolved[k].ranges;
        if (ranges.size() != 1 || ranges[0].lo != 0 || ranges[0].hi != t->dims[k] - 1 || ranges[0].step != 1)
            return false;
    }
    return true;
}

// A section read: the selected elements, densely, as a double temporary named by the section's
// index names, self-contracted; a scalar when no index is left.
int ReadSection(Tcl_Interp *interp, SectionNode *section, TensorValue *value) {
    // The lookup is repeated on each evaluation, because a kept program may run again after the
    // tensor has been deleted or replaced.
    TensorRec *t = Nalvex_Lookup(interp, section->name.c_str());
    section->tensor = t;
    if (!t) return NameMessage(interp, "Tensor \"", section->name, "\" does not exist");
    if (t->order != section->nIndices) {
        Message msg(interp);
        msg << "Order of tensor \"" << section->name.c_str() << "\" (= " << t->order
            << "doesn't match number of indices (= " << section->nIndices << ")";
        return msg.Fail();
    }
    const int bad = ResolveSets(section, t);
    if (bad >= 0) {
        Message msg(interp);
        msg << "Index out of range (max = " << static_cast<long long>(MaxIndexInRangeSet(section->resolved[bad]))
            << ", max allowed =" << t->dims[bad] - 1 << ")";
        return msg.Fail();
    }
    int counts[MAX_TENSOR_ORDER];
    if (SetCounts(interp, section, counts) != TCL_OK) return TCL_ERROR;
    // The names are copied, since the temporary takes them over while the tree needs its own for
    // the next run.
    std::vector<std::string> names(section->indexNames, section->indexNames + section->nIndices);
    if (t->type == ELEM_DOUBLE && CoversWholeTensor(section, t)) {
        // The temporary would be the tensor's block itself: borrow it.
        auto view = std::make_unique<TempTensor>(ELEM_DOUBLE);
        view->order = t->order;
        std::copy(t->dims, t->dims + t->order, view->dims);
        // From here until borrowed is set, both the view and the registered tensor point to the
        // block. Nothing in between may fail or throw, or the view would be destroyed as if it
        // owned the data.
        view->data = t->data;
        value->Release();
        value->isScalar = false;
        value->tensor = std::move(view);
        value->names = std::move(names);
        value->borrowed = true;
        // For distinct names this changes nothing and the value stays borrowed. A contraction
        // reads the shared block and leaves a value with a block of its own.
        if (SelfContract(interp, value) != TCL_OK) return TCL_ERROR;
        // The element is passed by value and so is read before SetScalar releases the tensor.
        if (value->tensor->order == 0) SetScalar(value, value->Data()[0]);
        return TCL_OK;
    }
    if (MakeTensorValue(interp, &section->value, section->nIndices, counts, std::move(names)) != TCL_OK)
        return TCL_ERROR;
    if (section->value.tensor->data) {
        const auto offsets = SetOffsets(section, t);
        VisitElemType(t->type, [&](auto tag) {
            ReadSectionKernel<typename decltype(tag)::type>(t, offsets, section->value.Data());
        });
    }
    if (SelfContract(interp, &section->value) != TCL_OK) return TCL_ERROR;
    // The temporary was built in the section's own slot and is now handed on, leaving that slot
    // empty.
    XferTensorValue(value, &section->value);
    if (value->tensor->order == 0) SetScalar(value, value->Data()[0]);
    return TCL_OK;
}

int EvalTensorFactor(Tcl_Interp *interp, FactorNode *factor) {
    switch (factor->kind) {
    case FACTOR_NUMBER:
        // The number is set anew on each run, since the term takes the value away and ClearValues
        // empties the slot.
        SetScalar(&factor->value, factor->number);
        return TCL_OK;
    case FACTOR_NEGATE: {
        if (EvalTensorFactor(interp, factor->inner.get()) != TCL_OK) return TCL_ERROR;
        XferTensorValue(&factor->value, &factor->inner->value);
        TensorValue &v = factor->value;
        if (v.isScalar) {
            v.scalar = -v.scalar;
        } else {
            // The sign is changed in place, so a borrowed block has to be copied first; otherwise
            // -A(i) would negate the tensor A itself.
            if (v.Materialize(interp) != TCL_OK) return TCL_ERROR;
            double *x = v.Data();
            const std::int64_t n = Nalvex_NElements(v.tensor.get());
            for (std::int64_t e = 0; e < n; ++e) x[e] = -x[e];
        }
        return TCL_OK;
    }
    case FACTOR_PAREN:
        if (EvalTensorExpr(interp, factor->expr.get()) != TCL_OK) return TCL_ERROR;
        XferTensorValue(&factor->value, &factor->expr->value);
        return TCL_OK;
    case FACTOR_SECTION:
        return ReadSection(interp, factor->section.get(), &factor->value);
    default:
        // A tree that parsed without error does not get here, as each accepted factor has its kind
        // set.
        return Fail(interp, "INTERNAL ERROR: unknown factor type in EvalTensorFactor");
    }
}

int EvalTensorTerm(Tcl_Interp *interp, TermNode *term) {
    for (std::size_t f = 0; f < term->factors.size(); ++f) {
        FactorNode *factor = term->factors[f].get();
        if (EvalTensorFactor(interp, factor) != TCL_OK) return TCL_ERROR;
        if (f == 0) {
            XferTensorValue(&term->value, &factor->value);
        } else {
            // Factors combine from left to right, and names are summed pair by pair. In A(i,j) *
            // B(j,k) * C(j) the first product already sums j, so the j of C is a new name and
            // remains in the result.
            const char op = term->ops[f - 1];
            TensorValue *left = &term->value, *right = &factor->value;
            // Contraction needs two tensors. If either side is a scalar, the operation is element
            // by element and keeps the names of the other side.
            const int code = !left->isScalar && !right->isScalar
                                 ? MultiplyTensorValues(interp, left, right, op)
                                 : OperateOnTensorValue(interp, left, right, op);
            if (code != TCL_OK) return TCL_ERROR;
        }
        // The operand is dropped as soon as it has been used, so a long product does not hold all
        // its temporaries at once.
        factor->value = TensorValue();
    }
    return TCL_OK;
}

int EvalTensorExpr(Tcl_Interp *interp, ExprNode *expr) {
    for (std::size_t k = 0; k < expr->terms.size(); ++k) {
        TermNode *term = expr->terms[k].get();
        if (EvalTensorTerm(interp, term) != TCL_OK) return TCL_ERROR;
        if (k == 0) {
            // The first term becomes the running sum without a copy. It may still be borrowed; the
            // first operation that changes it takes the copy.
            XferTensorValue(&expr->value, &term->value);
        } else if (OperateOnTensorValue(interp, &expr->value, &term->value, expr->ops[k - 1]) != TCL_OK) {
            return TCL_ERROR;
        }
        term->value = TensorValue();
    }
    return TCL_OK;
}

// ---- Assignment -------------------------------------------------------------------------------

// Applies the operator to every element of the target section. The right-hand side is a scalar
// (step all 0 and y pointing at it) or the value's temporary, whose element for the dense counters
// d is y[sum of d[k] * step[k]]. The last index is walked by a plain loop.
template <class T>
void AssignKernel(TensorRec *t, const std::vector<std::vector<std::int64_t>> &offsets, char op,
                  const double *y, const std::int64_t *step) {
    T *data = reinterpret_cast<T *>(t->data);
    const int n = static_cast<int>(offsets.size());
    // Plain assignment does not read the old element. The other operators load it as a double,
    // combine and store it back, so integer elements are computed in double as well.
    auto apply = [op](T &x, double v) {
        x = op == '=' ? ElemTraits<T>::Store(v) : ElemTraits<T>::Store(Combine(op, ElemTraits<T>::Load(x), v));
    };
    if (n == 0) {
        apply(data[0], y[0]);
        return;
    }
    int dims[MAX_TENSOR_ORDER];
    for (int k = 0; k < n; ++k) dims[k] = static_cast<int>(offsets[k].size());
    const std::vector<std::int64_t> &last = offsets[n - 1];
    const bool contiguous = IsRun(last);
    // With a step of 0, as for a scalar, each element of the row gets the same y[0].
    const std::int64_t len = dims[n - 1], yStep = step[n - 1];
    // If the target's set repeats an index, the operator is applied once for each occurrence:
    // A(i=(0,0)) += 1 adds 2 to the first element.
    ForEachIndex(n - 1, dims, [&](const int *d) {
        std::int64_t at = 0, from = 0;
        for (int k = 0; k < n - 1; ++k) {
            at += offsets[k][d[k]];
            from += d[k] * step[k];
        }
        const double *v = y + from;
        if (contiguous) {
            T *x = data + at + last[0];
            for (std::int64_t i = 0; i < len; ++i) apply(x[i], v[i * yStep]);
        } else {
            for (std::int64_t i = 0; i < len; ++i) apply(data[at + last[i]], v[i * yStep]);
        }
    });
}

int EvalTensorAssignment(Tcl_Interp *interp, ExprStatement *statement) {
    // The right-hand side is complete before the target is looked up or written, so A(i) = A(i) +
    // 1 reads old values and a failing expression leaves the target unchanged.
    if (EvalTensorExpr(interp, statement->expr.get()) != TCL_OK) return TCL_ERROR;
    const TensorValue &value = statement->expr->value;
    SectionNode *target = statement->target.get();
    TensorRec *t = Nalvex_Lookup(interp, target->name.c_str());
    target->tensor = t;
    if (!t) return NameMessage(interp, "Tensor \"", target->name, "\" does not exist");
    if (target->nIndices != t->order) {
        Message msg(interp);
        msg << "Number of indices (=" << target->nIndices << ") does not match tensor order (=" << t->order << ")";
        return msg.Fail();
    }
    const int bad = ResolveSets(target, t);
    if (bad >= 0) {
        Message msg(interp);
        msg << "Index " << bad + 1 << " has an out-of-range index";
        return msg.Fail();
    }
    // The first character is enough: "+=" gives '+' for Combine, and a plain "=" gives '=', which
    // AssignKernel treats as a store.
    const char op = statement->op[0];
    if (value.isScalar) {
        // Placed after the checks of the target, so a missing tensor or a bad index is still
        // reported when there is nothing to change.
        if (op == '/' && value.scalar == 0.0) return TCL_OK;
        const auto offsets = SetOffsets(target, t);
        // With all steps 0 the kernel reads the same number for each element, which spreads a
        // scalar over the whole section.
        const std::int64_t noStep[MAX_TENSOR_ORDER] = {};
        VisitElemType(t->type, [&](auto tag) {
            AssignKernel<typename decltype(tag)::type>(t, offsets, op, &value.scalar, noStep);
        });
        return TCL_OK;
    }
    const TensorRec *v = value.tensor.get();
    if (target->nIndices != v->order) return Fail(interp, "Tensors are different order");
    int match[MAX_TENSOR_ORDER];
    // Finds for each target index the value's index of the same name; the order may differ, so
    // C(k,i) can take a value named (i,k). The extents compared are those of the selected ranges,
    // not of the tensor.
    for (int k = 0; k < target->nIndices; ++k) {
        int b = 0;
        while (b < v->order && value.names[b] != target->indexNames[k]) ++b;
        if (b == v->order) return Fail(interp, "Unmatched tensor index name!!!");
        if (NIndicesInRangeSet(target->resolved[k]) != v->dims[b]) return Fail(interp, "Range extents don't match");
        match[k] = b;
    }
    // This check is reached for tensor values only. A scalar has no names to match, so A(i,i) = 0
    // fills all of A and not just its diagonal.
    for (int k = 0; k < target->nIndices; ++k)
        for (int earlier = 0; earlier < k; ++earlier)
            if (target->indexNames[earlier] == target->indexNames[k])
                return NameMessage(interp, "Duplicate index name \"", target->indexNames[k], "\"");
    std::int64_t vStride[MAX_TENSOR_ORDER], step[MAX_TENSOR_ORDER];
    RowMajorStrides(v->order, v->dims, vStride);
    // For a value (i,k) of 2 x 4 and the target C(k,i), the strides 4 and 1 become the steps {1,
    // 4}. The target element k=3, i=1 then reads 3*1 + 1*4 = 7, the value's element (1,3).
    for (int k = 0; k < target->nIndices; ++k) step[k] = vStride[match[k]];
    // A value that still borrows the target's own block is copied before the target changes.
    if (value.borrowed && v->data == t->data && statement->expr->value.Materialize(interp) != TCL_OK)
        return TCL_ERROR;
    // A tensor without a block has no elements to read or write, so the statement is already done.
    if (!t->data || !v->data) return TCL_OK;
    const auto offsets = SetOffsets(target, t);
    VisitElemType(t->type, [&](auto tag) {
        AssignKernel<typename decltype(tag)::type>(t, offsets, op, reinterpret_cast<const double *>(v->data), step);
    });
    return TCL_OK;
}

using Program = std::vector<std::unique_ptr<ExprStatement>>;

// Releases the values an evaluation left in the tree, so that a kept program holds no tensors.
void ClearValues(ExprNode *expr);
void ClearValues(SectionNode *section) {
    if (section) section->value = TensorValue();
}
// The recursion follows the nesting of the tree, which the parser limits; the chains of terms and
// factors are walked by loops.
void ClearValues(FactorNode *factor) {
    if (!factor) return;
    factor->value = TensorValue();
    ClearValues(factor->section.get());
    ClearValues(factor->inner.get());
    ClearValues(factor->expr.get());
}
void ClearValues(ExprNode *expr) {
    if (!expr) return;
    expr->value = TensorValue();
    for (auto &term : expr->terms) {
        if (!term) continue;
        term->value = TensorValue();
        for (auto &factor : term->factors) ClearValues(factor.get());
    }
}

int ParseProgram(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Program *program) {
    std::vector<std::string> tokens;
    // The words are tokenized separately into one list. A statement may thus spread over several
    // words, but a word boundary always ends a token.
    for (int w = 1; w < objc; ++w) {
        int length;
        const char *text = Tcl_GetStringFromObj(objv[w], &length);
        if (Tokenize(interp, text, static_cast<std::size_t>(length), &tokens) != TCL_OK) return TCL_ERROR;
    }
    Parser parser(interp, tokens);
    return parser.ParseStatements(program);
}

// A statement text given as one word keeps its parsed program in the word's internal
// representation, so that a loop running the same text parses it once. Nothing else is kept:
// tensors are looked up on every run.
void FreeProgramRep(Tcl_Obj *obj) noexcept {
    // This drops one reference only. A run in progress holds its own, so the tree survives if the
    // word loses its representation meanwhile.
    delete static_cast<std::shared_ptr<Program> *>(obj->internalRep.twoPtrValue.ptr1);
    obj->typePtr = nullptr;
}

void DupProgramRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept;

// There is no procedure to rebuild the string, so a word must have its text in place before it is
// given this type.
const Tcl_ObjType programType = {"nalvexprogram", FreeProgramRep, DupProgramRep, nullptr, nullptr};

void DupProgramRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept {
    auto *shared = static_cast<std::shared_ptr<Program> *>(src->internalRep.twoPtrValue.ptr1);
    // The copy refers to the same parsed program and does not parse again. A callback from Tcl
    // must not throw, hence the nothrow form; without memory the copy simply has no type and is
    // parsed when it is next run.
    dup->internalRep.twoPtrValue.ptr1 = new (std::nothrow) std::shared_ptr<Program>(*shared);
    dup->typePtr = dup->internalRep.twoPtrValue.ptr1 ? &programType : nullptr;
}

std::shared_ptr<Program> ProgramOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // Returning a copy of the pointer gives the caller a share of its own, independent of what
    // later happens to the word.
    if (objc == 2 && objv[1]->typePtr == &programType)
        return *static_cast<std::shared_ptr<Program> *>(objv[1]->internalRep.twoPtrValue.ptr1);
    auto program = std::make_shared<Program>();
    // After a parse error nothing is stored in the word, so the same text is parsed and reported
    // again next time.
    if (ParseProgram(interp, objc, objv, program.get()) != TCL_OK) return nullptr;
    if (objc == 2) {
        Tcl_Obj *word = objv[1];
        Tcl_GetString(word);                              // the text stays the word's value
        // Allocated before the old representation is freed, so that an exception here leaves the
        // word as it was.
        auto *holder = new std::shared_ptr<Program>(program);
        // Another type's representation must be released by its own procedure before its storage
        // is overwritten below.
        if (word->typePtr && word->typePtr->freeIntRepProc) word->typePtr->freeIntRepProc(word);
        word->internalRep.twoPtrValue.ptr1 = holder;
        word->typePtr = &programType;
    }
    return program;
}

int RunExpr(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // This reference keeps the tree alive for the whole run, whatever becomes of the word it came
    // from.
    std::shared_ptr<Program> program = ProgramOf(interp, objc, objv);
    if (!program) return TCL_ERROR;
    int code = TCL_OK;
    for (auto &statement : *program) {
        // After an error the remaining statements are skipped, but the loop still goes through
        // them to clear their values. What earlier statements assigned stays in place.
        if (code == TCL_OK) code = EvalTensorAssignment(interp, statement.get());
        ClearValues(statement->target.get());
        ClearValues(statement->expr.get());
    }
    return code;
}

}  // namespace

extern "C" {

int TensorExprCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // The parse tree and its bookkeeping live in standard containers: should memory run out for
    // them, the command fails cleanly rather than ending the process.
    try {
        return RunExpr(interp, objc, objv);
    } catch (const std::bad_alloc &) {
        // The exception has to end here, since the caller is Tcl's C code, which cannot handle it.
        return Fail(interp, "out of memory");
    }
}

}  // extern "C"
