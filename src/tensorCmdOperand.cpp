// The operators of the object command: assignments, comparisons and listindices, and the operand
// forms that follow them (a scalar, a list, another tensor or its cross-section, a file, a
// channel, a contraction, a product, an outer product or a comparison mask).

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <cstring>

using namespace nalvex;

namespace {

// Selects the family of calls that ApplyOperator ends in. The code beside it is read within its
// class: '=' means equality in a comparison, while a plain assignment has 'c'.
enum class OperatorClass { kAssign, kCompare, kList };

// The code of a comparison word ("<", ">", "<=", ">=", "==", "!="), or 0 for any other word.
int ComparisonCode(Tcl_Obj *wordObj) noexcept {
    Tcl_Size length;
    const char *w = Tcl_GetStringFromObj(wordObj, &length);
    // These words are their own code, so "<=" and ">=" need the letters given below. A lone "="
    // gets 0, which keeps assignment apart from "==".
    if (length == 1 && (w[0] == '<' || w[0] == '>')) return w[0];
    if (length != 2 || w[1] != '=') return 0;
    // A word such as "+=" passes the length test but matches no case, and so gets 0 as well.
    switch (w[0]) {
    case '<': return 'l';
    case '>': return 'g';
    case '=': return '=';
    case '!': return '!';
    }
    return 0;
}

// The tensor of a name word, as Nalvex_Lookup finds it, through the command that Tcl keeps
// resolved with the word (a name used again in a loop is not looked up again).
TensorRec *LookupTensorWord(Tcl_Interp *interp, Tcl_Obj *nameObj) noexcept {
    Tcl_Command command = Tcl_GetCommandFromObj(interp, nameObj);
    Tcl_CmdInfo info;
    // The delete procedure tells tensors from other commands: the name of a Tcl procedure gives
    // null, just as an unknown name does. Without this test the client data of a foreign command
    // would be taken for a tensor.
    if (!command || !Tcl_GetCommandInfoFromToken(command, &info) || info.deleteProc != DeleteTensor) return nullptr;
    return static_cast<TensorRec *>(info.objClientData);
}

int NoSuchTensor(Tcl_Interp *interp, Tcl_Obj *nameObj) noexcept {
    Message msg(interp);
    msg << "No such tensor \"" << nameObj << "\"";
    return msg.Fail({"LOOKUP", "TENSOR", Tcl_GetString(nameObj)});
}

// ---- Operand forms ----------------------------------------------------------------------------

// The operand of one call: a cross-section of a tensor that the operation reads. It is either a
// temporary that the operand owns or, where no copy could change the result (a tensor other
// than the target), the named tensor itself.
struct Operand {
    // rec may point at this member, so an operand has to stay in place while it is in use; a copy
    // of the struct would still refer to the first one.
    TempTensor owned;
    const TensorRec *rec = nullptr;
    // Bounds within the tensor that rec points to, so they change together with rec.
    int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];

    // Call this once owned has its final shape, since the bounds are taken from it. Bounds set
    // earlier are overwritten.
    void UseOwned() noexcept {
        rec = &owned;
        WholeSection(&owned, lo, hi);
    }
};

int ArrayOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand) noexcept {
    // The count includes the keyword, so 2 means the keyword and one word. The forms below count
    // the same way.
    if (objc - r != 2)
        return Fail(interp, "only a single argument must follow the \"array\" keyword", {"ARGUMENT", "USAGE"});
    // Chosen before the list is read and without regard to the type of the target.
    operand->owned.type = ELEM_DOUBLE;
    if (TensorGet(interp, objv[r + 1], &operand->owned) != TCL_OK) return TCL_ERROR;
    operand->UseOwned();
    return TCL_OK;
}

int TensorOperand(Tcl_Interp *interp, const TensorRec *target, int objc, Tcl_Obj *const objv[], int r,
                  Operand *operand) noexcept {
    TensorRec *source = LookupTensorWord(interp, objv[r + 1]);
    if (!source) return NoSuchTensor(interp, objv[r + 1]);
    // The whole tensor is the default; a section given after the name replaces these bounds.
    WholeSection(source, operand->lo, operand->hi);
    if (objc > r + 2) {
        if (!IsWord(objv[r + 2], "section"))
            return Fail(interp, "Only a \"section\" directive may follow a tensor operand", {"ARGUMENT", "USAGE"});
        // Comes before the description is read, since objv[r + 3] does not exist in this case.
        if (objc == r + 3)
            return Fail(interp, "No section description follows \"section\" directive", {"ARGUMENT", "USAGE"});
        if (TensorGetSectionIndex(interp, objv[r + 3], source, operand->lo, operand->hi) != TCL_OK)
            return TCL_ERROR;
        if (objc > r + 4) return Fail(interp, "Extraneous arguments after tensor", {"ARGUMENT", "USAGE"});
    }
    // Another tensor is borrowed and not copied, so its elements are read in place during the
    // operation.
    if (source != target) {
        operand->rec = source;
        return TCL_OK;
    }
    // The target reads its own elements: copy them before the operation changes any.
    int map[MAX_TENSOR_ORDER];
    // Take {1, 2, 3} with elements 1 and 2 assigned from elements 0 and 1. Done in place and in
    // order, element 1 becomes 1 and is then read for element 2, giving {1, 1, 1}; from a copy the
    // result is {1, 1, 2}.
    operand->owned.type = source->type;
    // The copy takes the shape of the section and not of the source, so a small section of a large
    // tensor needs a small block.
    TensorSectionDims(source->order, operand->lo, operand->hi, &operand->owned.order, operand->owned.dims, map);
    if (Nalvex_AllocData(interp, &operand->owned) != TCL_OK) return TCL_ERROR;
    int ownLo[MAX_TENSOR_ORDER] = {0}, ownHi[MAX_TENSOR_ORDER];
    WholeSection(&operand->owned, ownLo, ownHi);
    if (TensorCopySection(interp, &operand->owned, ownLo, ownHi, source, operand->lo, operand->hi) != TCL_OK)
        return TCL_ERROR;
    // Replaces lo and hi by the bounds of the copy, so it has to follow TensorCopySection, which
    // still needs those of the source.
    operand->UseOwned();
    return TCL_OK;
}

int FileOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand) noexcept {
    if (objc - r != 2) return Fail(interp, "Only one file name allowed", {"ARGUMENT", "USAGE"});
    if (ReadTensorFile(interp, &operand->owned, objv[r + 1]) != TCL_OK) return TCL_ERROR;
    operand->UseOwned();
    return TCL_OK;
}

int ChannelOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand) noexcept {
    if (objc - r != 2) return Fail(interp, "Only one file name allowed", {"ARGUMENT", "USAGE"});
    Tcl_Channel channel = GetChannelFor(interp, objv[r + 1], ChannelUse::kOperand);
    // A null channel ends the test before TensorRead is reached.
    if (!channel || TensorRead(interp, &operand->owned, channel) != TCL_OK) return TCL_ERROR;
    operand->UseOwned();
    return TCL_OK;
}

int ContractionOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand) noexcept {
    if (objc - r != 3)
        return Fail(interp, "\"contraction\" keyword must be followed by a tensor name and a list of indices",
                    {"ARGUMENT", "USAGE"});
    TensorRec *source = Nalvex_Lookup(interp, Tcl_GetString(objv[r + 1]));
    if (!source) return NoSuchTensor(interp, objv[r + 1]);
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, objv[r + 2], &n, &items) != TCL_OK) return TCL_ERROR;
    if (n == 0) return Fail(interp, "Empty index list", {"ARGUMENT", "VALUE"});
    // Tested before the length is narrowed to int and before the loop fills indices, which has
    // room for MAX_TENSOR_ORDER entries.
    if (n > source->order)
        return Fail(interp, "Length of index list is greater than tensor order", {"ARGUMENT", "VALUE"});
    int indices[MAX_TENSOR_ORDER];
    const int count = static_cast<int>(n);     // at most the source's order
    for (int k = 0; k < count; ++k)
        if (Tcl_GetIntFromObj(interp, items[k], &indices[k]) != TCL_OK) return TCL_ERROR;
    if (TensorContract(interp, source, count, indices, &operand->owned) != TCL_OK) return TCL_ERROR;
    operand->UseOwned();
    return TCL_OK;
}

// Looks up the two tensors named at r + 1 and r + 2.
int LookupPair(Tcl_Interp *interp, Tcl_Obj *const objv[], int r, const TensorRec *pair[2]) noexcept {
    // Stops at the first name that is not a tensor, so both entries are set only when TCL_OK is
    // returned.
    for (int k = 0; k < 2; ++k) {
        pair[k] = LookupTensorWord(interp, objv[r + 1 + k]);
        if (!pair[k]) return NoSuchTensor(interp, objv[r + 1 + k]);
    }
    return TCL_OK;
}

// The cross-section that an assignment writes, for operands that can be computed straight into it.
struct Target {
    // Borrowed from the arguments of ApplyOperator for the length of that call; nothing here is
    // owned.
    TensorRec *t;
    const int *lo, *hi;
};

// With a target that is a whole tensor, a product that fits it (MultiplyInto) is written there
// and no operand is built: *written tells which happened.
int MultensorOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand,
                     const Target *target = nullptr, bool *written = nullptr) noexcept {
    // The four words are the keyword, the two names and the pair of indices.
    if (objc - r != 4)
        return Fail(interp, "multensor operation must be followed by two tensor operands and a pair of indices",
                    {"ARGUMENT", "USAGE"});
    const TensorRec *pair[2];
    if (LookupPair(interp, objv, r, pair) != TCL_OK) return TCL_ERROR;
    Tcl_Size n;
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, objv[r + 3], &n, &items) != TCL_OK) return TCL_ERROR;
    if (n != 2) return Fail(interp, "tensors must be followed by a pair of indices", {"ARGUMENT", "VALUE"});
    int indexPair[2];
    for (int k = 0; k < 2; ++k)
        if (Tcl_GetIntFromObj(interp, items[k], &indexPair[k]) != TCL_OK) return TCL_ERROR;
    // Where the assignment covers only a section, into is null: the product is built in
    // operand->owned, and TensorOpTensor then writes it to the section.
    TensorRec *into = target && IsWholeSection(target->t, target->lo, target->hi) ? target->t : nullptr;
    bool direct = false;
    if (MultiplyInto(interp, pair, indexPair, into, &operand->owned, &direct) != TCL_OK) return TCL_ERROR;
    // The operand stays unset on this way out, so a caller that passes a target must look at
    // *written before it uses operand->rec. ApplyOperator passes both pointers, BuildOperand
    // neither.
    if (direct) {
        *written = true;
        return TCL_OK;
    }
    operand->UseOwned();
    return TCL_OK;
}

int OuterOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand) noexcept {
    if (objc - r != 3)
        return Fail(interp, "outer product operation must be followed by two tensor operands", {"ARGUMENT", "USAGE"});
    const TensorRec *pair[2];
    if (LookupPair(interp, objv, r, pair) != TCL_OK) return TCL_ERROR;
    if (TensorOuterProduct(interp, pair, &operand->owned) != TCL_OK) return TCL_ERROR;
    operand->UseOwned();
    return TCL_OK;
}

// With a target, a mask that fits it (MaskFitsInto) is written there and no operand is built:
// *written tells which happened.
int BooleanOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int r, Operand *operand,
                   const Target *target = nullptr, bool *written = nullptr) noexcept {
    // The shortest form is the keyword, a tensor, an operator, "scalar" or "tensor", and a value.
    // Five words also make sure that the operator can be read after a section: in "boolean a
    // section s <" it is the fifth word, at r + 4.
    if (objc - r < 5)
        return Fail(interp, "\"boolean\" clause syntax is \"boolean <tensor> ?<section>? <comparisonOp> <operand>\"",
                    {"ARGUMENT", "USAGE"});
    TensorRec *first = Nalvex_Lookup(interp, Tcl_GetString(objv[r + 1]));
    if (!first) return NoSuchTensor(interp, objv[r + 1]);
    int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
    WholeSection(first, lo, hi);
    // The index of the next word to read; a section moves it on by two, and the words after it are
    // counted from there.
    int j = r + 2;
    if (IsWord(objv[j], "section")) {
        if (TensorGetSectionIndex(interp, objv[j + 1], first, lo, hi) != TCL_OK) return TCL_ERROR;
        j += 2;
    }
    const int code = ComparisonCode(objv[j]);
    if (code == 0) return ObjUsage(interp, objv);
    // With a section, five words can end at the operator, so the word after it has to be checked
    // for here.
    if (j + 1 == objc)
        return Fail(interp, "comparison operator must be followed by \"scalar\" or \"tensor\"",
                    {"ARGUMENT", "USAGE"});
    if (IsWord(objv[j + 1], "scalar")) {
        if (objc - (j + 2) != 1)
            return Fail(interp, "\"scalar\" must be followed by a single number", {"ARGUMENT", "USAGE"});
        double value;
        if (GetElemDouble(interp, objv[j + 2], &value) != TCL_OK) return TCL_ERROR;
        // Comes after the number has been read, so a word that is not a number leaves the target
        // as it was.
        if (target && MaskFitsInto(target->t, target->lo, target->hi, first, lo, hi)) {
            BoolScalarInto(target->t, target->lo, target->hi, first, lo, hi, static_cast<char>(code), value);
            *written = true;
            return TCL_OK;
        }
        if (TensorBoolScalar(interp, first, lo, hi, static_cast<char>(code), value, &operand->owned) != TCL_OK)
            return TCL_ERROR;
    } else if (IsWord(objv[j + 1], "tensor")) {
        if (j + 2 == objc) return Fail(interp, "\"tensor\" must be followed by a tensor name", {"ARGUMENT", "USAGE"});
        TensorRec *second = Nalvex_Lookup(interp, Tcl_GetString(objv[j + 2]));
        if (!second) {
            Message msg(interp);
            msg << "\"" << objv[j + 2] << "\" is not a tensor";
            return msg.Fail({"LOOKUP", "TENSOR", Tcl_GetString(objv[j + 2])});
        }
        // The second tensor has bounds of its own, since the two sections may lie at different
        // places as long as their shapes agree.
        int lo2[MAX_TENSOR_ORDER], hi2[MAX_TENSOR_ORDER];
        WholeSection(second, lo2, hi2);
        if (j + 3 < objc) {
            if (!IsWord(objv[j + 3], "section"))
                return Fail(interp, "Extraneous arguments after tensor", {"ARGUMENT", "USAGE"});
            if (j + 4 == objc)
                return Fail(interp, "\"section\" must be followed by a tensor cross-section", {"ARGUMENT", "USAGE"});
            if (TensorGetSectionIndex(interp, objv[j + 4], second, lo2, hi2) != TCL_OK) return TCL_ERROR;
            if (j + 5 < objc) return Fail(interp, "Extraneous arguments after tensor", {"ARGUMENT", "USAGE"});
        }
        // Sections of different shapes go the way below, which refuses them with its message.
        if (target && target->t != second && MaskFitsInto(target->t, target->lo, target->hi, first, lo, hi) &&
            CheckSectionShapes(nullptr, {"", "", "", ""}, first->order, lo, hi, second->order, lo2, hi2) == TCL_OK) {
            // The second tensor is not the target here, so writing the mask cannot change values
            // of it that are still to be compared.
            BoolTensorInto(target->t, target->lo, target->hi, first, lo, hi, second, lo2, hi2, static_cast<char>(code));
            *written = true;
            return TCL_OK;
        }
        if (TensorBoolTensor(interp, first, lo, hi, second, lo2, hi2, static_cast<char>(code),
                             &operand->owned) != TCL_OK)
            return TCL_ERROR;
    } else {
        return Fail(interp, "comparison operator must be followed by \"scalar\" or \"tensor\"",
                    {"ARGUMENT", "USAGE"});
    }
    // Reached from both branches when the mask was not written into a target and is held in owned.
    operand->UseOwned();
    return TCL_OK;
}

// Builds the operand from the words objv[r] (its keyword) to the end; objc - r >= 2.
int BuildOperand(Tcl_Interp *interp, const TensorRec *target, int objc, Tcl_Obj *const objv[], int r,
                 Operand *operand) noexcept {
    // Keywords must match in full. "scalar" is missing from the list because ApplyOperator deals
    // with it first. The target goes to the tensor form alone, to tell whether the target reads
    // itself.
    const char *keyword = Tcl_GetString(objv[r]);
    if (std::strcmp(keyword, "array") == 0) return ArrayOperand(interp, objc, objv, r, operand);
    if (std::strcmp(keyword, "tensor") == 0) return TensorOperand(interp, target, objc, objv, r, operand);
    if (std::strcmp(keyword, "file") == 0) return FileOperand(interp, objc, objv, r, operand);
    if (std::strcmp(keyword, "channel") == 0) return ChannelOperand(interp, objc, objv, r, operand);
    if (std::strcmp(keyword, "contraction") == 0) return ContractionOperand(interp, objc, objv, r, operand);
    // Called without a target, this and the boolean form build a temporary. Operators other than a
    // plain assignment come this way.
    if (std::strcmp(keyword, "multensor") == 0) return MultensorOperand(interp, objc, objv, r, operand);
    if (std::strcmp(keyword, "outer") == 0) return OuterOperand(interp, objc, objv, r, operand);
    if (std::strcmp(keyword, "boolean") == 0) return BooleanOperand(interp, objc, objv, r, operand);
    Message msg(interp);
    msg << "Unknown tensor operand type \"" << keyword << "\"";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

// ---- Applying an operator ---------------------------------------------------------------------

struct Components {
    // Owned by ListIndicesSub; ApplyOperator gets a pointer to it and passes the plain array on.
    BlockPtr<int> list;
    int count = 0;
};

// The operand that starts at r, applied with the operator of the given class and code.
int ApplyOperator(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                  Tcl_Obj *const objv[], int r, OperatorClass opClass, int code,
                  const Components *components) noexcept {
    // The keyword and at least one word after it: the condition under which the operand forms may
    // read objv[r + 1].
    if (objc - r < 2) return ObjUsage(interp, objv);
    // A scalar has no section and needs no tensor, so it is applied before an Operand is set up.
    if (IsWord(objv[r], "scalar")) {
        double value;
        if (GetElemDouble(interp, objv[r + 1], &value) != TCL_OK) return TCL_ERROR;
        if (objc > r + 2)
            return Fail(interp, "\"scalar\" keyword should be followed by only one argument", {"ARGUMENT", "USAGE"});
        switch (opClass) {
        case OperatorClass::kAssign: return TensorOpScalar(interp, t, lo, hi, code, value);
        case OperatorClass::kCompare: return TensorCmpScalar(interp, t, lo, hi, code, value);
        case OperatorClass::kList:
            // components may be read in this class only; for the other two OperatorSub passes
            // null.
            return TensorListIndicesScalar(interp, t, lo, hi, components->list.get(), components->count,
                                           code, value);
        }
    }
    Operand operand;
    // A mask or a product goes straight into the target where it fits, without a block of its own.
    const Target target = {t, lo, hi};
    bool written = false;
    // Only "=" may take this way. An operator such as "+=" still needs the old elements of the
    // target, and a comparison must not write to it.
    if (opClass == OperatorClass::kAssign && code == 'c' && IsWord(objv[r], "boolean")) {
        if (BooleanOperand(interp, objc, objv, r, &operand, &target, &written) != TCL_OK) return TCL_ERROR;
        if (written) return TCL_OK;
    } else if (opClass == OperatorClass::kAssign && code == 'c' && IsWord(objv[r], "multensor")) {
        if (MultensorOperand(interp, objc, objv, r, &operand, &target, &written) != TCL_OK) return TCL_ERROR;
        if (written) return TCL_OK;
    } else if (BuildOperand(interp, t, objc, objv, r, &operand) != TCL_OK) {
        // The function that failed has left its message in the interpreter.
        return TCL_ERROR;
    }
    const TensorRec *src = operand.rec;
    switch (opClass) {
    case OperatorClass::kAssign: return TensorOpTensor(interp, t, lo, hi, code, src, operand.lo, operand.hi);
    case OperatorClass::kCompare: return TensorCmpTensor(interp, t, lo, hi, code, src, operand.lo, operand.hi);
    case OperatorClass::kList:
        return TensorListIndicesTensor(interp, t, lo, hi, components->list.get(), components->count, code,
                                       src, operand.lo, operand.hi);
    }
    return TCL_ERROR;
}

}  // namespace

namespace nalvex {

int OperatorSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                Tcl_Obj *const objv[], int pos) noexcept {
    Tcl_Size length;
    const char *w = Tcl_GetStringFromObj(objv[pos], &length);
    OperatorClass opClass = OperatorClass::kAssign;
    int code = 0;
    if (length == 1 && w[0] == '=') {
        // Not '=', because that is the code of "==".
        code = 'c';
    } else if (length == 2 && w[1] == '=' && (w[0] == '+' || w[0] == '-' || w[0] == '*' || w[0] == '/')) {
        code = w[0];
    } else {
        // "==" passes the length test above but not the test of its first character, so it arrives
        // here with the other comparisons. A word that is no operator gets code 0 and the usage
        // message.
        code = ComparisonCode(objv[pos]);
        opClass = OperatorClass::kCompare;
    }
    if (code == 0) return ObjUsage(interp, objv);
    // The operand starts right after the operator. The null pointer stands for the component list,
    // which belongs to listindices.
    return ApplyOperator(interp, t, lo, hi, objc, objv, pos + 1, opClass, code, nullptr);
}

int ListIndicesSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                   Tcl_Obj *const objv[], int pos) noexcept {
    if (pos + 1 == objc)
        return Fail(interp, "Usage: tensor ?sectionSpec? listindices ?componentList? where comparisonOp operand",
                    {"ARGUMENT", "USAGE"});
    Components components;
    int q;
    if (IsWord(objv[pos + 1], "where")) {
        // Without a list all the index components are wanted, one per index of the tensor; the
        // list is filled in below.
        components.count = t->order;
        q = pos + 1;
    } else {
        Tcl_Obj **items;
        if (GetListItems(interp, objv[pos + 1], &components.count, &items) != TCL_OK) return TCL_ERROR;
        q = pos + 2;
        // One int more than the count, so that an empty list still asks for a block. A null
        // pointer from here then means a failed allocation, and the test further down can take a
        // null list to mean that none was given.
        components.list.reset(static_cast<int *>(AllocBlock(sizeof(int) * (std::size_t{1} + components.count))));
        if (!components.list) return Fail(interp, "out of memory", {"MEMORY"});
        for (int c = 0; c < components.count; ++c)
            if (Tcl_GetIntFromObj(interp, items[c], &components.list.get()[c]) != TCL_OK) return TCL_ERROR;
        // The first test guards the second: with the component list as the last word, objv[q] does
        // not exist.
        if (q >= objc || !IsWord(objv[q], "where"))
            return Fail(interp, "missing \"where\" keyword", {"ARGUMENT", "USAGE"});
    }
    if (!components.list) {
        components.list.reset(static_cast<int *>(AllocBlock(sizeof(int) * (std::size_t{1} + components.count))));
        if (!components.list) return Fail(interp, "out of memory", {"MEMORY"});
        // A tensor of order 3 gets the components 0, 1 and 2.
        for (int c = 0; c < components.count; ++c) components.list.get()[c] = c;
    }
    // In both forms q is now at "where"; the operator is read at q + 1, so that word has to exist.
    if (q + 1 == objc) return Fail(interp, "\"where\" should be followed by a comparison op", {"ARGUMENT", "USAGE"});
    const int code = ComparisonCode(objv[q + 1]);
    if (code == 0) {
        Message msg(interp);
        msg << "unknown comparison operator \"" << objv[q + 1] << "\"";
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    // The operand starts at q + 2, and ApplyOperator checks that enough words are left. components
    // lives in this function, so its list outlasts the call.
    return ApplyOperator(interp, t, lo, hi, objc, objv, q + 2, OperatorClass::kList, code, &components);
}

}  // namespace nalvex
