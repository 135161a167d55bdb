// The parsing half of nalvex::expr: the tokenizer and the recursive-descent parser that turn the
// statement words into the parse tree of tensorExprInt.hpp, all statements before the first runs.

#include "tensorExprInt.hpp"

#include <cctype>

namespace nalvex::expr {
namespace {

bool InStr(char c, const char *set) noexcept {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

bool IsSpace(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) noexcept { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

int IllegalCharacter(Tcl_Interp *interp, char c, const char *after) noexcept {
    const char text[2] = {c, '\0'};
    Message msg(interp);
    msg << "Illegal character \"" << text << "\"" << after;
    return msg.Fail(kSyntaxError);
}

int Tokenize(Tcl_Interp *interp, const char *s, std::size_t length, std::vector<std::string> *tokens) {
    std::size_t i = 0;
    while (i < length) {
        const char c = s[i];
        if (IsSpace(c)) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (IsDigit(c)) {
            while (i < length && IsDigit(s[i])) ++i;
            if (i < length && s[i] == '.') {
                ++i;
                while (i < length && IsDigit(s[i])) ++i;
            }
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
    Parser(Tcl_Interp *interp, const std::vector<std::string> &tokens) noexcept
        : interp_(interp), tokens_(tokens) {}

    bool AtEnd() const noexcept { return pos_ >= tokens_.size(); }
    const std::string &Token() const noexcept { return tokens_[pos_]; }
    bool TokenIs(const char *text) const noexcept { return !AtEnd() && Token() == text; }

    int ParseStatements(std::vector<std::unique_ptr<ExprStatement>> *statements) {
        while (!AtEnd()) {
            statements->push_back(std::make_unique<ExprStatement>());
            ExprStatement *statement = statements->back().get();
            if (ParseTensorSection(&statement->target) != TCL_OK) return TCL_ERROR;
            if (AtEnd()) return Fail(interp_, "No assignment operator", kSyntaxError);
            const char *const *op = kAssignOps;
            while (*op && Token() != *op) ++op;
            if (!*op) return Fail(interp_, "Expecting assignment op, didn't get one", kSyntaxError);
            statement->op = (*op)[0];
            ++pos_;
            if (AtEnd()) return Fail(interp_, "No expression follows assignment operator", kSyntaxError);
            if (ParseTensorExpr(&statement->expr) != TCL_OK) return TCL_ERROR;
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
        if (Token() == "end") {
            *bound = kRangeEnd;
        } else {
            if (GetExactInt(Token(), bound) != TCL_OK) return TCL_ERROR;
            if (*bound < 0) return Fail(interp_, "Indices cannot be negative", kIndexRange);
        }
        return TCL_OK;
    }

    int GetExactInt(const std::string &token, int *value) noexcept {
        if (Tcl_GetInt(interp_, token.c_str(), value) != TCL_OK) return TCL_ERROR;
        Tcl_WideInt wide;
        ObjRef tokenObj(Tcl_NewStringObj(token.c_str(), -1));
        if (Tcl_GetWideIntFromObj(nullptr, tokenObj.get(), &wide) != TCL_OK || wide != *value)
            return Fail(interp_, "integer value too large to represent", kSyntaxError);
        return TCL_OK;
    }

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

    int ParseTensorSection(std::unique_ptr<SectionNode> *slot) {
        if (AtEnd()) return Fail(interp_, "No tensor section found.", kSyntaxError);
        if (!TokenIsWord(Token())) return Fail(interp_, "Expecting word, didn't get one.", kSyntaxError);
        *slot = std::make_unique<SectionNode>();
        SectionNode *section = slot->get();
        section->name = Token();
        if (++pos_, AtEnd()) return Fail(interp_, "No \"(\" found.", kSyntaxError);
        if (Token() != "(") return Fail(interp_, "Expecting \"(\", got something else.", kSyntaxError);
        if (++pos_, AtEnd()) return Fail(interp_, "Missing index", kSyntaxError);
        if (Token() == ")") {
            ++pos_;
            return TCL_OK;
        }
        for (;;) {
            const int k = section->nIndices;
            if (k == MAX_TENSOR_ORDER) return Fail(interp_, "Too many indices", kOrderLimit);
            if (AtEnd()) return Fail(interp_, "Missing tensor index", kSyntaxError);
            if (!TokenIsWord(Token())) return Fail(interp_, "Expected word, didn't get one", kSyntaxError);
            section->indexNames[k] = Token();
            if (++pos_, AtEnd()) return Fail(interp_, "Premature end of index list", kSyntaxError);
            if (Token() == "=") {
                if (++pos_, AtEnd()) return Fail(interp_, "'=' not followed by index set", kSyntaxError);
                if (ParseIndexSet(&section->sets[k]) != TCL_OK) return TCL_ERROR;
            } else {
                section->sets[k].ranges.push_back({0, kRangeEnd, 1});
            }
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

    int ParseTensorExpr(std::unique_ptr<ExprNode> *slot) {
        if (AtEnd()) return Fail(interp_, "Missing expression", kSyntaxError);
        *slot = std::make_unique<ExprNode>();
        ExprNode *expr = slot->get();
        for (;;) {
            expr->terms.emplace_back();
            if (ParseTensorTerm(&expr->terms.back()) != TCL_OK) return TCL_ERROR;
            if (AtEnd() || !(Token() == "+" || Token() == "-")) return TCL_OK;
            expr->ops.push_back(Token()[0]);
            if (++pos_, AtEnd()) return Fail(interp_, "Expected another term in expression", kSyntaxError);
        }
    }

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
            factor->kind = FactorKind::kSection;
            return ParseTensorSection(&factor->section);
        }
        if (Tcl_GetDouble(interp_, token.c_str(), &factor->number) != TCL_OK) {
            Message msg(interp_);
            msg << "Expecting factor, got \"" << token.c_str() << "\"";
            return msg.Fail(kSyntaxError);
        }
        factor->kind = FactorKind::kNumber;
        ++pos_;
        return TCL_OK;
    }

    Tcl_Interp *interp_;
    const std::vector<std::string> &tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};


}  // namespace

int ParseProgram(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], Program *program) {
    std::vector<std::string> tokens;
    for (int w = 1; w < objc; ++w) {
        Tcl_Size length;
        const char *text = Tcl_GetStringFromObj(objv[w], &length);
        if (Tokenize(interp, text, static_cast<std::size_t>(length), &tokens) != TCL_OK) return TCL_ERROR;
    }
    Parser parser(interp, tokens);
    return parser.ParseStatements(program);
}

// A statement text given as one word keeps its parsed program in the word's internal
// representation, so that a loop running the same text parses it once. Nothing else is kept:

}  // namespace nalvex::expr
