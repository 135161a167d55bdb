// The parsing half of nalvex::expr: the tokenizer and the recursive-descent parser that turn the
// statement words into the parse tree of tensorExprInt.hpp, all statements before the first runs.

#include "tensorExprInt.hpp"

#include <cctype>
#include <cstdio>

namespace nalvex::expr {
namespace {

// The null check comes first because strchr also matches the terminating zero of set, so a zero
// byte inside a word would otherwise pass as punctuation. With it, such a byte ends in
// IllegalCharacter.
bool InStr(char c, const char *set) noexcept {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// The cast matters in all three helpers: the ctype functions are undefined for negative values
// other than EOF, and a plain char may be negative for bytes above 127.
bool IsSpace(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) noexcept { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

int IllegalCharacter(Tcl_Interp *interp, char c, const char *after) noexcept {
    const char text[2] = {c, '\0'};
    Message msg(interp);
    msg << "Illegal character \"" << text << "\"" << after;
    return msg.Fail(kSyntaxError);
}

// Appends the tokens of one word to the shared lists, where (*offsets)[k] is the place of
// (*tokens)[k] in the joined text and origin is the place of s[0]. A token cannot cross from one
// word into the next. On failure the tokens already appended stay, and *failedAt holds the start
// of the token being read, so a bad exponent is reported at the first digit of its number.
int Tokenize(Tcl_Interp *interp, const char *s, std::size_t length, std::size_t origin,
             std::vector<std::string> *tokens, std::vector<std::size_t> *offsets, std::size_t *failedAt) {
    std::size_t i = 0;
    while (i < length) {
        const char c = s[i];
        if (IsSpace(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        *failedAt = origin + i;
        // A number begins with a digit and carries no sign: ".5" is refused at the dot, "1." is
        // accepted, and "-3" becomes the two tokens "-" and "3". The parser relies on this
        // wherever it looks for a separate "-".
        if (IsDigit(c)) {
            while (i < length && IsDigit(s[i])) ++i;
            if (i < length && s[i] == '.') {
                ++i;
                while (i < length && IsDigit(s[i])) ++i;
            }
            // An "e" right after digits commits to an exponent, so "3end" fails at the "n" instead
            // of splitting into "3" and "end". The digits must follow in the same word.
            if (i < length && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < length && (s[i] == '+' || s[i] == '-')) ++i;
                if (i == length) return Fail(interp, "Premature end of floating-point number", kSyntaxError);
                if (!IsDigit(s[i])) return IllegalCharacter(interp, s[i], " in float exponent");
                while (i < length && IsDigit(s[i])) ++i;
            }
        } else if (IsAlpha(c) || c == '_') {
            while (i < length && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '_')) ++i;
        } else if (InStr(c, "():,;=")) {
            ++i;
        } else if (InStr(c, "+-*/")) {
            // An operator directly followed by "=" is taken as one token, so "+=" matches an entry
            // of kAssignOps, while "+ =" gives two tokens and does not.
            i += (i + 1 < length && s[i + 1] == '=') ? 2 : 1;
        } else {
            return IllegalCharacter(interp, c, "");
        }
        tokens->emplace_back(s + start, i - start);
        offsets->push_back(origin + start);
    }
    return TCL_OK;
}

// ---- Parser -----------------------------------------------------------------------------------

class Parser {
public:
    // Keeps references to the two lists, not copies, so both must outlive the parser and stay
    // unchanged while it runs.
    Parser(Tcl_Interp *interp, const std::vector<std::string> &tokens, const std::vector<std::size_t> &offsets,
           bool explicitMode) noexcept
        : interp_(interp), tokens_(tokens), offsets_(offsets), explicit_(explicitMode) {}

    // Where parsing stopped: the offset of the token it was looking at, or the end.
    std::size_t Position(std::size_t end) const noexcept { return AtEnd() ? end : offsets_[pos_]; }
    int Statement() const noexcept { return statement_; }

    bool AtEnd() const noexcept { return pos_ >= tokens_.size(); }
    // Reads without a bounds check, so a caller must have ruled out AtEnd() since pos_ last moved.
    // This is why the steps below are written as "++pos_, AtEnd()".
    const std::string &Token() const noexcept { return tokens_[pos_]; }
    bool TokenIs(const char *text) const noexcept { return !AtEnd() && Token() == text; }

    // Parses statements separated by ";" until the tokens run out. A ";" after the last statement
    // is accepted and no tokens at all give an empty program, but ";;" fails because a target must
    // follow. On failure the unfinished statement stays in the list.
    int ParseStatements(std::vector<std::unique_ptr<ExprStatement>> *statements) {
        while (!AtEnd()) {
            statements->push_back(std::make_unique<ExprStatement>());
            ExprStatement *statement = statements->back().get();
            statement->explicitMode = explicit_;
            // Set before anything of the statement is parsed, so that an error in its target
            // already carries the right number.
            statement->number = statement_ = static_cast<int>(statements->size());
            if (ParseTensorSection(&statement->target) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "No assignment operator", kSyntaxError);
            const char *const *op = kAssignOps;
            while (*op && Token() != *op) ++op;
            if (!*op) return Fail(interp_, "Expecting assignment op, didn't get one", kSyntaxError);
            statement->op = (*op)[0];
            ++pos_;
            if (AtEnd()) return Fail(interp_, "No expression follows assignment operator", kSyntaxError);
            // Set only after the target is parsed, so the list holds the sections the expression
            // reads and not the target. The stored pointers stay good because each node is held by
            // its own unique_ptr and does not move when a vector grows.
            sections_ = &statement->sections;
            if (ParseTensorExpr(&statement->expr) != TCL_OK) return TCL_ERROR;
            sections_ = nullptr;
            statement->seen.resize(statement->sections.size() + 1);
            // Needs the finished tree of this statement, since where a name is summed depends on
            // all of its uses.
            if (explicit_) FindSums(statement);
            if (AtEnd()) break;
            if (Token() != ";") return Fail(interp_, "Expecting \";\"", kSyntaxError);
            ++pos_;
        }
        return TCL_OK;
    }

private:
    static bool TokenIsWord(const std::string &token) noexcept {
        if (token.empty() || !(IsAlpha(token[0]) || token[0] == '_')) return false;
        for (char c : token)
            if (!(IsAlpha(c) || IsDigit(c) || c == '_')) return false;
        return true;
    }

    // An index bound: "end", or an integer that fits an int exactly (no wrap-around).
    int ParseBound(int *bound) noexcept {
        // Leaves pos_ on the last token of the bound, and the caller steps past it. In "end-3"
        // that is the "3", and the bound becomes -1 - 3 = -4, which ResolveEnd turns into 9 + 1 -
        // 4 = 6 when the last position is 9.
        if (Token() == "end") {
            *bound = kRangeEnd;
            // end-k: k positions before the last (the token after a bound is never "-" otherwise).
            if (pos_ + 2 < tokens_.size() && tokens_[pos_ + 1] == "-" && IsDigit(tokens_[pos_ + 2][0])) {
                int back;
                pos_ += 2;
                if (GetExactInt(Token(), &back) != TCL_OK) return TCL_ERROR;
                // Keeps the stored bound at or above -1073741824, so the subtraction below cannot
                // overflow an int.
                if (back > 0x3fffffff) return Fail(interp_, "integer value too large to represent", kSyntaxError);
                *bound = kRangeEnd - back;
                fromEnd_ = true;
            }
        } else {
            if (GetExactInt(Token(), bound) != TCL_OK) return TCL_ERROR;
            // Negative values are reserved for the forms counted from "end", so a written index
            // must not be able to produce one.
            if (*bound < 0) return Fail(interp_, "Indices cannot be negative", kIndexRange);
        }
        return TCL_OK;
    }

    // Tcl_GetInt can accept unsigned values beyond the int range and wrap them, so 4294967295 may
    // come back as -1. Reading the same text again as a wide integer exposes the difference. The
    // second reading gets no interpreter, so that it leaves no message of its own.
    int GetExactInt(const std::string &token, int *value) noexcept {
        if (Tcl_GetInt(interp_, token.c_str(), value) != TCL_OK) return TCL_ERROR;
        Tcl_WideInt wide;
        ObjRef tokenObj(Tcl_NewStringObj(token.c_str(), -1));
        if (Tcl_GetWideIntFromObj(nullptr, tokenObj.get(), &wide) != TCL_OK || wide != *value)
            return Fail(interp_, "integer value too large to represent", kSyntaxError);
        return TCL_OK;
    }

    // Reads lo, lo:hi or lo:hi:step and appends one range: "4" gives {4, 4, 1}, and "2:8:3" gives
    // {2, 8, 3}, which stands for 2, 5 and 8. It stops on the token after the range; after a
    // written step that may be the end of the input, which the callers check.
    int ParseRange(IndexSet *set) {
        IndexRange range;
        if (ParseBound(&range.lo) != TCL_OK) return TCL_ERROR;
        range.hi = range.lo;
        range.step = 1;
        if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range", kSyntaxError);
        if (Token() == ":") {
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range", kSyntaxError);
            if (ParseBound(&range.hi) != TCL_OK) return TCL_ERROR;
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range", kSyntaxError);
            if (Token() == ":") {
                if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index range", kSyntaxError);
                bool negative = false;
                // The sign of a step is a token of its own. GetExactInt then reads only the
                // digits, at most 2147483647, so negating the value cannot overflow.
                if (Token() == "-") {
                    negative = true;
                    if (++pos_, AtEnd())
                        return Fail(interp_, "No number after \"-\" in index range step", kSyntaxError);
                }
                if (GetExactInt(Token(), &range.step) != TCL_OK) return TCL_ERROR;
                if (range.step == 0) return Fail(interp_, "Index range step cannot be zero", kSyntaxError);
                if (negative) range.step = -range.step;
                ++pos_;
            }
        }
        set->ranges.push_back(range);
        return TCL_OK;
    }

    // A single range needs no parentheses. A list such as "(0:2,7)" is appended in written order
    // as {0, 2, 1} and {7, 7, 1}, four indices in all. An empty "()" fails because ")" is no
    // bound.
    int ParseIndexSet(IndexSet *set) {
        if (!TokenIs("(")) return ParseRange(set);
        if (++pos_, AtEnd()) return Fail(interp_, "'(' not followed by index set", kSyntaxError);
        for (;;) {
            if (ParseRange(set) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "Premature end of index set", kSyntaxError);
            if (Token() == ")") {
                ++pos_;
                return TCL_OK;
            }
            if (Token() != ",") return Fail(interp_, "Expected comma, didn't get one", kSyntaxError);
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index set", kSyntaxError);
        }
    }

    // Reads name(index, ...) for the target as well as for the factors. The node goes into *slot
    // before its indices are read, so after a failure the tree still owns the partly filled
    // section.
    int ParseTensorSection(std::unique_ptr<SectionNode> *slot) {
        if (AtEnd()) return Fail(interp_, "No tensor section found.", kSyntaxError);
        if (!TokenIsWord(Token())) return Fail(interp_, "Expecting word, didn't get one.", kSyntaxError);
        *slot = std::make_unique<SectionNode>();
        SectionNode *section = slot->get();
        section->name = Token();
        section->nameObj.emplace(Tcl_NewStringObj(section->name.data(), static_cast<Tcl_Size>(section->name.size())));
        if (++pos_, AtEnd()) return Fail(interp_, "No \"(\" found.", kSyntaxError);
        if (Token() != "(") return Fail(interp_, "Expecting \"(\", got something else.", kSyntaxError);
        if (++pos_, AtEnd()) return Fail(interp_, "Missing index", kSyntaxError);
        // Empty parentheses are a section without indices, nIndices 0.
        if (Token() == ")") {
            ++pos_;
            return TCL_OK;
        }
        for (;;) {
            const int k = section->nIndices;
            // Tested before the name is stored, because indexNames and sets have room for exactly
            // MAX_TENSOR_ORDER entries.
            if (k == MAX_TENSOR_ORDER) return Fail(interp_, "Too many indices", kOrderLimit);
            if (AtEnd()) return Fail(interp_, "Missing tensor index", kSyntaxError);
            if (!TokenIsWord(Token())) return Fail(interp_, "Expected word, didn't get one", kSyntaxError);
            section->indexNames[k] = Token();
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index list", kSyntaxError);
            if (Token() == "=") {
                if (++pos_, AtEnd()) return Fail(interp_, "'=' not followed by index set", kSyntaxError);
                // ParseBound only ever sets this flag, so it is cleared for each index, and the
                // section then gathers the results with "or".
                fromEnd_ = false;
                if (ParseIndexSet(&section->sets[k]) != TCL_OK) return TCL_ERROR;
                section->fromEnd = section->fromEnd || fromEnd_;
            } else {
                // An index without "=" runs over the whole extent, as if written 0:end. A plain
                // "end" does not set fromEnd.
                section->sets[k].ranges.push_back({0, kRangeEnd, 1});
            }
            // Counted only once the name and its set are both complete.
            ++section->nIndices;
            if (AtEnd()) return Fail(interp_, "Premature end of index list", kSyntaxError);
            if (Token() == ")") {
                ++pos_;
                return TCL_OK;
            }
            if (Token() != ",") return Fail(interp_, "Expected ',' or ')'", kSyntaxError);
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index list", kSyntaxError);
        }
    }

    // Collects terms joined by "+" or "-" into a flat chain: "a(i)-b(i)+c(i)" gives three terms
    // and the ops '-' and '+', one operator fewer than terms. It stops at the first token that is
    // neither and leaves it to the caller, which knows whether ")", "," or ";" may stand there.
    int ParseTensorExpr(std::unique_ptr<ExprNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing expression", kSyntaxError);
        *slot = std::make_unique<ExprNode>();
        ExprNode *expr = slot->get();
        for (;;) {
            // The empty slot is added first and filled in place. The pointer to it stays valid
            // because nested parsing fills nodes further down and does not grow this vector.
            expr->terms.emplace_back();
            if (ParseTensorTerm(&expr->terms.back()) != TCL_OK) return TCL_ERROR;
            if (AtEnd() || !(Token() == "+" || Token() == "-")) return TCL_OK;
            expr->ops.push_back(Token()[0]);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another term in expression", kSyntaxError);
        }
    }

    // Works like ParseTensorExpr one level down. As each operand of "+" and "-" is a whole
    // product, "*" and "/" bind tighter.
    int ParseTensorTerm(std::unique_ptr<TermNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing term", kSyntaxError);
        *slot = std::make_unique<TermNode>();
        TermNode *term = slot->get();
        for (;;) {
            term->factors.emplace_back();
            if (ParseTensorFactor(&term->factors.back()) != TCL_OK) return TCL_ERROR;
            if (AtEnd() || !(Token() == "*" || Token() == "/")) return TCL_OK;
            term->ops.push_back(Token()[0]);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another factor in expression", kSyntaxError);
        }
    }

    int ParseTensorFactor(std::unique_ptr<FactorNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing term", kSyntaxError);
        // Each recursion into a factor, expression, call or reduction raises depth_ first, so
        // every route to deeper nesting passes this test. Depth 256 is still accepted, 257 is
        // refused.
        if (depth_ > kMaxNesting) {
            Message msg(interp_);
            msg << "Expression nested too deeply (more than " << kMaxNesting << " levels)";
            return msg.Fail(kSyntaxError);
        }
        *slot = std::make_unique<FactorNode>();
        FactorNode *factor = slot->get();
        const std::string &token = Token();
        if (token == "-") {
            factor->kind = FactorKind::kNegate;
            if (++pos_, AtEnd()) return Fail(interp_, "Expected factor after \"-\"", kSyntaxError);
            ++depth_;
            // Takes one factor and not a product, so "-a(i)*b(i)" is read as (-a(i))*b(i).
            // Repeated signs nest, each costing one level of depth.
            int code = ParseTensorFactor(&factor->inner);
            --depth_;
            return code;
        }
        if (token == "(") {
            factor->kind = FactorKind::kParen;
            if (++pos_, AtEnd()) return Fail(interp_, "Expected expression after \"(\"", kSyntaxError);
            ++depth_;
            int code = ParseTensorExpr(&factor->expr);
            --depth_;
            if (code != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "Missing right paren", kSyntaxError);
            if (Token() != ")") return Fail(interp_, "Expected right paren, didn't get one", kSyntaxError);
            ++pos_;
            return TCL_OK;
        }
        if (TokenIsWord(token)) {
            factor->position = offsets_[pos_];
            // CallKind only looks ahead and leaves pos_ on the word, so each of the three branches
            // starts from the name itself.
            switch (CallKind()) {
            case FactorKind::kCall: return ParseCall(factor);
            case FactorKind::kReduce: return ParseReduce(factor);
            default: break;
            }
            factor->kind = FactorKind::kSection;
            if (ParseTensorSection(&factor->section) != TCL_OK) return TCL_ERROR;
            // Runs for sections inside parentheses, calls and reductions too, so the list follows
            // the order in the text.
            if (sections_) sections_->push_back(factor->section.get());
            return TCL_OK;
        }
        // Words were dealt with above, so names such as "inf" or "nan" are read as sections and do
        // not reach this conversion as numbers.
        if (Tcl_GetDouble(interp_, token.c_str(), &factor->number) != TCL_OK) {
            Message msg(interp_);
            msg << "Expecting factor, got \"" << token.c_str() << "\"";
            return msg.Fail(kSyntaxError);
        }
        factor->kind = FactorKind::kNumber;
        ++pos_;
        return TCL_OK;
    }

    // What a word followed by "(" begins: a call when an operand follows that a section's index
    // list cannot hold (a word and "(", or for a known function a number, "-" or "("), a
    // reduction when a list of words ends in ":", else a section.
    FactorKind CallKind() const noexcept {
        // Examples of the choice: "f(g(i))" is a call because a word and "(" follow, "abs(-x(i))"
        // is one because abs is a known function, "sum(i,j: a(i,j))" is a reduction, and "sum(i)"
        // or "sum(i=0:3)" reads a tensor called sum.
        std::size_t p = pos_ + 1;
        if (p >= tokens_.size() || tokens_[p] != "(" || ++p >= tokens_.size()) return FactorKind::kSection;
        const std::string &first = tokens_[p];
        // A number, "-" or "(" after a name that is no function keeps the base language's message.
        if (first == "-" || first == "(" || IsDigit(first[0]))
            return IsFunction(tokens_[pos_]) ? FactorKind::kCall : FactorKind::kSection;
        if (!TokenIsWord(first) || p + 1 >= tokens_.size()) return FactorKind::kSection;
        if (tokens_[p + 1] == "(") return FactorKind::kCall;
        if (!IsReduction(tokens_[pos_])) return FactorKind::kSection;
        // Steps over pairs of "," and a word. For "sum(i,j:" p goes from the first "," straight to
        // the ":", which decides for a reduction. In "max(i,a(i))" it stops at the second "(" and
        // the text is taken as a section.
        for (++p; p + 1 < tokens_.size() && tokens_[p] == "," && TokenIsWord(tokens_[p + 1]); p += 2) {}
        return p < tokens_.size() && tokens_[p] == ":" ? FactorKind::kReduce : FactorKind::kSection;
    }

    // Asked only when a number, "-" or "(" follows the parenthesis. A name followed by a word and
    // "(" becomes a call without this test.
    static bool IsFunction(const std::string &word) noexcept {
        return word == "pow" || word == "min" || word == "max" || word == "abs" || LookupApplyFunc(word.c_str());
    }

    // "max" and "min" are in both lists, and what follows tells them apart: "max(a(i),0)" is a
    // call, "max(i: a(i))" a reduction.
    static bool IsReduction(const std::string &word) noexcept {
        return word == "sum" || word == "max" || word == "min" || word == "mean";
    }

    // name "(" expression { "," expression } ")"
    int ParseCall(FactorNode *factor) {
        factor->kind = FactorKind::kCall;
        factor->func = Token();
        // Skips the name and the "(", both seen by CallKind, which also made sure that a token
        // follows.
        pos_ += 2;
        // The error returns below leave depth_ raised, which has no effect because any failure
        // ends the whole parse.
        ++depth_;
        for (;;) {
            factor->args.emplace_back();
            if (ParseTensorExpr(&factor->args.back()) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "Missing right paren", kSyntaxError);
            if (Token() == ")") break;
            if (Token() != ",") return Fail(interp_, "Expected ',' or ')' after a function's operand", kSyntaxError);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another operand", kSyntaxError);
        }
        --depth_;
        ++pos_;
        return TCL_OK;
    }

    // kind "(" name { "," name } ":" expression ")"
    int ParseReduce(FactorNode *factor) {
        factor->kind = FactorKind::kReduce;
        factor->func = Token();
        // CallKind lets through only the four words of IsReduction, so the last case can only be
        // "mean".
        factor->reduce = Token() == "sum" ? ReduceKind::kSum
                         : Token() == "max" ? ReduceKind::kMax
                         : Token() == "min" ? ReduceKind::kMin
                                            : ReduceKind::kMean;
        pos_ += 2;
        // The loop reads tokens without testing for the end because CallKind has already matched
        // the whole list of words and commas up to the ":".
        for (;;) {
            if (std::find(factor->bound.begin(), factor->bound.end(), Token()) != factor->bound.end()) {
                Message msg(interp_);
                msg << "Statement " << statement_ << ", index \"" << Token().c_str() << "\": listed twice in "
                    << factor->func.c_str();
                return msg.Fail({"INDEX", "DUPLICATE"});
            }
            factor->bound.push_back(Token());
            ++pos_;
            if (Token() == ":") break;
            ++pos_;                                   // the "," that CallKind saw
        }
        if (++pos_, AtEnd()) return Fail(interp_, "Expected expression after \":\"", kSyntaxError);
        ++depth_;
        const int code = ParseTensorExpr(&factor->expr);
        --depth_;
        if (code != TCL_OK) return TCL_ERROR;
        if (AtEnd()) return Fail(interp_, "Missing right paren", kSyntaxError);
        if (Token() != ")") return Fail(interp_, "Expected right paren, didn't get one", kSyntaxError);
        ++pos_;
        return TCL_OK;
    }

    // ---- Where explicit mode sums ---------------------------------------------------------------

    // A node that can sum: the level of a path from the statement's expression to a use of a name.
    struct Level {
        int kind;                                    // 0 expression, 1 product, 2 section
        void *node;
        // Nodes are compared by address. The kind needs no comparison, as it only records which
        // type the pointer is cast back to; for a section that is the FactorNode around it, which
        // carries sumNames.
        bool operator==(const Level &other) const noexcept { return node == other.node; }
    };
    // One use is recorded for each index position, so a(j,j) gives two with the same path. The
    // path runs from the statement's expression down to the section, or to the enclosing product
    // when the use is inside a call or reduction.
    struct Use {
        std::string name;
        std::vector<Level> path;
    };

    // Every name that is not on the target is summed at the deepest node whose subtree holds all
    // of its uses: a section, a product, a sum or a parenthesised expression. Function operands
    // and reduction bodies are elementwise: a name used there is summed outside the call, unless
    // the reduction binds it.
    void FindSums(ExprStatement *statement) {
        // For c(i) = a(i,j)*b(j,k) the uses of j share the path expression, product, so j is
        // summed in the product, while k occurs in b alone and is summed at that section. In
        // a(j)+b(j) the paths part right below the expression, and j is summed there.
        std::vector<Use> uses;
        std::vector<std::string> bound;
        std::vector<Level> path;
        CollectExpr(statement->expr.get(), &path, -1, &bound, &uses);
        const SectionNode *target = statement->target.get();
        std::vector<std::string> done;
        for (const Use &use : uses) {
            const std::string &name = use.name;
            if (std::find(target->indexNames, target->indexNames + target->nIndices, name) !=
                    target->indexNames + target->nIndices ||
                std::find(done.begin(), done.end(), name) != done.end())
                continue;
            // The later uses of a name are skipped, since the first one already compares its path
            // with those of all the others.
            done.push_back(name);
            std::vector<Level> common = use.path;
            for (const Use &other : uses) {
                if (other.name != name) continue;
                std::size_t n = 0;
                while (n < common.size() && n < other.path.size() && common[n] == other.path[n]) ++n;
                common.resize(n);
            }
            // The path cannot be empty: every use starts with the statement's own expression, and
            // a cut path still keeps at least that expression and one product.
            const Level &at = common.back();
            std::vector<std::string> *sums = at.kind == 0   ? &static_cast<ExprNode *>(at.node)->sumNames
                                             : at.kind == 1 ? &static_cast<TermNode *>(at.node)->sumNames
                                                            : &static_cast<FactorNode *>(at.node)->sumNames;
            sums->push_back(name);
        }
    }

    // cut is the length of the path a use inside a call is seen at (-1 outside any call).
    void CollectExpr(ExprNode *expr, std::vector<Level> *path, int cut, std::vector<std::string> *bound,
                     std::vector<Use> *uses) {
        // Every push is matched by a pop, so the shared path is the same on return as on entry,
        // which the sibling operands rely on.
        path->push_back({0, expr});
        for (auto &term : expr->terms) {
            path->push_back({1, term.get()});
            for (auto &factor : term->factors) CollectFactor(factor.get(), path, cut, bound, uses);
            path->pop_back();
        }
        path->pop_back();
    }

    void CollectFactor(FactorNode *factor, std::vector<Level> *path, int cut, std::vector<std::string> *bound,
                       std::vector<Use> *uses) {
        switch (factor->kind) {
        case FactorKind::kSection: {
            path->push_back({2, factor});
            const SectionNode *section = factor->section.get();
            for (int k = 0; k < section->nIndices; ++k) {
                const std::string &name = section->indexNames[k];
                // A name bound by an enclosing reduction is consumed there and must not be summed
                // a second time outside.
                if (std::find(bound->begin(), bound->end(), name) != bound->end()) continue;
                Use use{name, *path};
                // Shortens the path to the product that holds the outermost call. In 2*abs(a(j))
                // the cut is 2, so j is seen at the product and is summed after abs has been
                // applied.
                if (cut >= 0) use.path.resize(static_cast<std::size_t>(cut));
                uses->push_back(std::move(use));
            }
            path->pop_back();
            return;
        }
        // A minus adds no level of its own, so the section below it is still a place where a name
        // can be summed.
        case FactorKind::kNegate: CollectFactor(factor->inner.get(), path, cut, bound, uses); return;
        case FactorKind::kParen: CollectExpr(factor->expr.get(), path, cut, bound, uses); return;
        case FactorKind::kCall:
            for (auto &arg : factor->args)
                CollectExpr(arg.get(), path, cut >= 0 ? cut : static_cast<int>(path->size()), bound, uses);
            return;
        case FactorKind::kReduce: {
            // The bound names act as a stack: those of this reduction are visible in its body
            // only. Cutting back by length keeps an outer reduction's entry even when the same
            // name is bound again inside.
            const std::size_t before = bound->size();
            bound->insert(bound->end(), factor->bound.begin(), factor->bound.end());
            CollectExpr(factor->expr.get(), path, cut >= 0 ? cut : static_cast<int>(path->size()), bound, uses);
            bound->resize(before);
            return;
        }
        default: return;
        }
    }

    Tcl_Interp *interp_;
    const std::vector<std::string> &tokens_;
    const std::vector<std::size_t> &offsets_;
    bool explicit_;
    bool fromEnd_ = false;                  // the last index set had a bound "end-k"
    int statement_ = 0;
    // Index into tokens_ of the next token to read. The failing checks leave it on the token at
    // fault or past the end, which Position() turns into an offset in the text.
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<SectionNode *> *sections_ = nullptr;   // the statement's list of the sections it reads
};


}  // namespace

// Tokenizes all words into one list before parsing, so a statement may be spread over several
// words and a bad character in the last one is reported before any syntax error in the first. On
// failure the program may hold partly built statements and must not be run.
int ParseProgram(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool explicitMode, Program *program) {
    std::vector<std::string> tokens;
    std::vector<std::size_t> offsets;
    std::size_t origin = 0, failedAt = 0;
    // Adds the place to the error trace and, in explicit mode, extends a three-word EXPR code by
    // the position as a fourth word. Other codes, such as the one for too many indices, keep their
    // form. A fault of the tokenizer is reported with statement 0, as no statement has been
    // started yet.
    auto where = [&](std::size_t at, int statement) {
        // The words count as joined by one space; the position is that of the token where the
        // fault was seen, from 0.
        char text[96];
        std::snprintf(text, sizeof text, "\n    (statement %d, at character %zu)", statement, at);
        Tcl_AddErrorInfo(interp, text);
        if (!explicitMode) return;
        Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
        // This reference keeps the dictionary alive, and with it the code whose words are still
        // read while the new error code is being set.
        Tcl_IncrRefCount(options);
        Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1), *code = nullptr;
        Tcl_IncrRefCount(key);
        Tcl_DictObjGet(nullptr, options, key, &code);
        Tcl_Size n = 0;
        Tcl_Obj **words = nullptr;
        if (code && Tcl_ListObjGetElements(nullptr, code, &n, &words) == TCL_OK && n == 3 &&
            std::strcmp(Tcl_GetString(words[1]), "EXPR") == 0) {
            char position[32];
            std::snprintf(position, sizeof position, "%zu", at);
            Tcl_SetErrorCode(interp, "NALVEX", "EXPR", Tcl_GetString(words[2]), position, nullptr);
        }
        Tcl_DecrRefCount(key);
        Tcl_DecrRefCount(options);
    };
    for (int w = 0; w < objc; ++w) {
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(objv[w], &length);
        if (Tokenize(interp, text, static_cast<std::size_t>(length), origin, &tokens, &offsets, &failedAt) != TCL_OK) {
            where(failedAt, 0);
            return TCL_ERROR;
        }
        // The extra one stands for the joining space. For the words "c(i)", "=" and "a(i)" the
        // origins are 0, 5 and 7, and origin ends at 12, so the end of the text is reported as 11.
        origin += static_cast<std::size_t>(length) + 1;
    }
    Parser parser(interp, tokens, offsets, explicitMode);
    if (parser.ParseStatements(program) == TCL_OK) return TCL_OK;
    where(parser.Position(origin > 0 ? origin - 1 : 0), parser.Statement());
    return TCL_ERROR;
}

}  // namespace nalvex::expr
