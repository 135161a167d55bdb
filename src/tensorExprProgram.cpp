// The cached programs of nalvex::expr: a statement word keeps its parsed tree in its internal
// representation, so that a loop running the same text parses it once; and the run of a program,
// statement after statement.

#include "tensorExprInt.hpp"

#include <new>

namespace nalvex::expr {
namespace {

// throw, and a duplicate that cannot have its holder is plain text, parsed again when it runs.
void FreeProgramRep(Tcl_Obj *obj) noexcept {
    delete static_cast<std::shared_ptr<Program> *>(obj->internalRep.twoPtrValue.ptr1);
    obj->typePtr = nullptr;
}

void DupProgramRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept;

// Tcl 9 has members past these (a version, then procedures for types that act as lists), which
// left at zero make the plain kind of type that Tcl 8.6 knows; set one by one, they need no list of
// initialisers of one Tcl's length.
constexpr Tcl_ObjType ProgramType() noexcept {
    Tcl_ObjType type{};
    type.name = "nalvexprogram";
    type.freeIntRepProc = FreeProgramRep;
    type.dupIntRepProc = DupProgramRep;
    return type;
}

constexpr Tcl_ObjType kProgramType = ProgramType();

void DupProgramRep(Tcl_Obj *src, Tcl_Obj *dup) noexcept {
    auto *shared = static_cast<std::shared_ptr<Program> *>(src->internalRep.twoPtrValue.ptr1);
    dup->internalRep.twoPtrValue.ptr1 = new (std::nothrow) std::shared_ptr<Program>(*shared);
    dup->typePtr = dup->internalRep.twoPtrValue.ptr1 ? &kProgramType : nullptr;
}

// Keeps the program in the word; without memory for the holder the word stays as it was.
void KeepProgram(Tcl_Obj *word, const std::shared_ptr<Program> &program) noexcept {
    Tcl_GetString(word);                                  // the text stays the word's value
    auto *holder = new (std::nothrow) std::shared_ptr<Program>(program);
    if (!holder) return;
    if (word->typePtr && word->typePtr->freeIntRepProc) word->typePtr->freeIntRepProc(word);
    word->internalRep.twoPtrValue.ptr1 = holder;
    word->typePtr = &kProgramType;
}

// The program of the words objv[0..objc-1]; a single word's kept program serves when it was parsed
// in the same mode. A program parsed now is held by *parsed (and the word, when it can keep it);
// a kept one by the word alone, which the caller holds and nothing in a run changes.
Program *ProgramOf(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], bool explicitMode,
                   std::shared_ptr<Program> *parsed) {
    if (objc == 1 && objv[0]->typePtr == &kProgramType) {
        auto &kept = *static_cast<std::shared_ptr<Program> *>(objv[0]->internalRep.twoPtrValue.ptr1);
        if (kept->empty() || kept->front()->explicitMode == explicitMode) return kept.get();
    }
    auto program = std::make_shared<Program>();
    if (ParseProgram(interp, objc, objv, explicitMode, program.get()) != TCL_OK) return nullptr;
    if (objc == 1) KeepProgram(objv[0], program);
    *parsed = std::move(program);
    return parsed->get();
}

}  // namespace

int RunExpr(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // "-explicit" before the statements selects explicit mode; as the only word it is a statement
    // (and a syntax error), as it always was.
    const bool explicitMode = objc >= 3 && std::strcmp(Tcl_GetString(objv[1]), "-explicit") == 0;
    const int first = explicitMode ? 2 : 1;
    std::shared_ptr<Program> parsed;
    Program *program = ProgramOf(interp, objc - first, objv + first, explicitMode, &parsed);
    if (!program) return TCL_ERROR;
    for (auto &statement : *program) {
        const int code = RunStatement(interp, statement.get());
        ClearValues(statement->target.get());
        ClearValues(statement->expr.get());
        if (code != TCL_OK) return TCL_ERROR;
    }
    return TCL_OK;
}

}  // namespace nalvex::expr
