// What the subcommands of the object command share: the usage text, the keyword test, and the
// number lists that a word gives either as the name of an order-1 tensor or as a list. Builds
// on the registry and the element layer; the subcommand files and the dispatch call down to it.

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace nalvex {

namespace {

// The two overloads let GetNumberList pick the parser from the type of the entry it fills.
int GetListItem(Tcl_Interp *interp, Tcl_Obj *itemObj, int *value) noexcept {
    return Tcl_GetIntFromObj(interp, itemObj, value);
}

int GetListItem(Tcl_Interp *interp, Tcl_Obj *itemObj, double *value) noexcept {
    return GetElemDouble(interp, itemObj, value);
}

// Tensor elements arrive as doubles whatever their stored type. For an int list they are converted
// by the same Store that the element layer has for 32-bit integers, and for a double list they
// pass through.
template <class T> T FromElement(double value) noexcept {
    if constexpr (std::is_same_v<T, double>) return value;
    else return ElemTraits<std::int32_t>::Store(value);
}

// Paired by position with kDimensionOfName, so both must be edited together: "cols" is found at 3,
// and entry 3 there gives dimension 1.
const char *const kDimensionNames[] = {"row", "rows", "col", "cols", "column", "columns", nullptr};
const int kDimensionOfName[] = {0, 0, 1, 1, 1, 1, -1};

// The number of the last name nalvex::new gave in the interpreter.
constexpr const char *kNewCounterKey = "nalvex::new";

// Has the form of Tcl's delete callback for associated data, so the counter is freed when its
// interpreter is deleted.
void FreeNewCounter(ClientData clientData, Tcl_Interp *) noexcept { FreeBlock(clientData); }

// The word is tried as a tensor name first and parsed as a list only if no tensor has that name.
// On success values points either into that tensor or into the block owned by copy; after an error
// the list may be partly filled and must not be used.
template <class T>
int GetNumberList(Tcl_Interp *interp, Tcl_Obj *wordObj, const char *notOrderOne, NumberList<T> *list) noexcept {
    TensorRec *t = Nalvex_Lookup(interp, Tcl_GetString(wordObj));
    Tcl_Obj **items = nullptr;
    if (t) {
        if (t->order != 1) return Fail(interp, notOrderOne, {"SHAPE", "ORDER"});
        list->count = t->dims[0];
        if constexpr (std::is_same_v<T, double>) {
            // Doubles wanted from a tensor of doubles need no copy: values refers to the tensor's
            // own storage. It therefore holds only while that tensor keeps its data, and writing
            // through it would change the tensor.
            if (t->type == ELEM_DOUBLE) {
                list->values = reinterpret_cast<double *>(t->data);
                return TCL_OK;
            }
        }
    } else if (GetListItems(interp, wordObj, &list->count, &items) != TCL_OK) {
        return TCL_ERROR;
    }
    // Room for one entry at least: an empty list still gets a block.
    list->copy.reset(static_cast<T *>(AllocBlock(sizeof(T) * (std::size_t{1} + list->count))));
    if (!list->copy) return Fail(interp, "out of storage", {"MEMORY"});
    list->values = list->copy.get();
    if (t) {
        const int size = Nalvex_ElemSize(t->type);
        // The offset is in bytes and computed in 64 bits: element 400000000 of a tensor with
        // 8-byte elements lies at 3200000000, beyond the range of a 32-bit int.
        for (int k = 0; k < list->count; ++k)
            list->values[k] = FromElement<T>(Nalvex_GetElemValue(t->data + std::int64_t{k} * size, t->type));
        return TCL_OK;
    }
    // The first entry that is not a number ends the reading, with the parser's message left in the
    // interpreter.
    for (int k = 0; k < list->count; ++k)
        if (GetListItem(interp, items[k], &list->values[k]) != TCL_OK) return TCL_ERROR;
    return TCL_OK;
}

}  // namespace

void TensorObjUsage(Tcl_Interp *interp, const char *name) noexcept {
    static const char *const kLines[] = {" order\n", " type\n", " dimensions\n",
                                         " flipindices <index_list>\n", " permuteindices <index_list>\n",
                                         " <cross_section> write <file>\n", " <cross_section> op operand\n"};
    Message msg(interp);
    msg << "Usage:\n";
    for (const char *line : kLines) msg << "\t" << name << line;
    msg << "The cross-section is optional. Legal valuse for \"op\"\n"
        << "are =, +=, -=, *=, /=, <, <=, >, >=, ==, and !=.\n"
        << "Legal forms for the operand are\n"
        << "\ttensor <tensor> cross_section\n"
        << "\tarray <array>\n"
        << "\tscalar <value>\n"
        << "\tfile <file_name>\n"
        << "\tcontraction <tensor> <index-pair>\n"
        << "\tmultensor <tensor> <tensor> <index-pair>\n"
        << "\touter <tensor> <tensor>\n";
    // Leaves the text as the interpreter's result with its error code; the status is dropped here,
    // and ObjUsage supplies TCL_ERROR instead.
    msg.Fail({"ARGUMENT", "USAGE"});
}

// Returns the error status so that a subcommand can end with it directly. The usage lines show the
// command under the name it was called by.
int ObjUsage(Tcl_Interp *interp, Tcl_Obj *const objv[]) noexcept {
    TensorObjUsage(interp, Tcl_GetString(objv[0]));
    return TCL_ERROR;
}

// The match is exact and case-sensitive; abbreviations are not accepted.
bool IsWord(Tcl_Obj *wordObj, const char *keyword) noexcept {
    return std::strcmp(Tcl_GetString(wordObj), keyword) == 0;
}

int GetIntList(Tcl_Interp *interp, Tcl_Obj *wordObj, const char *notOrderOne, NumberList<int> *list) noexcept {
    return GetNumberList(interp, wordObj, notOrderOne, list);
}

int GetDoubleList(Tcl_Interp *interp, Tcl_Obj *wordObj, const char *notOrderOne,
                  NumberList<double> *list) noexcept {
    return GetNumberList(interp, wordObj, notOrderOne, list);
}

// Numbers are checked only against the largest order allowed, not against a particular tensor.
// GetTensorDimension adds that test: for an order-2 tensor, 2 passes here and is refused there.
int GetDimensionNo(Tcl_Interp *interp, Tcl_Obj *wordObj, int *dim) noexcept {
    // The null interpreter keeps a failed parse from leaving a message, since the word may still
    // be a dimension name.
    if (Tcl_GetIntFromObj(nullptr, wordObj, dim) == TCL_OK) {
        if (*dim < 0 || *dim >= MAX_TENSOR_ORDER)
            return Fail(interp, "Dimension number out of range", {"INDEX", "RANGE"});
        return TCL_OK;
    }
    int index;
    // Tcl's message names the choices; the code is the package's, as for a number out of range.
    if (Tcl_GetIndexFromObjStruct(interp, wordObj, kDimensionNames, sizeof(char *), "dimension name",
                                  TCL_EXACT, &index) != TCL_OK) {
        SetErrorCode(interp, {"ARGUMENT", "VALUE"});
        return TCL_ERROR;
    }
    *dim = kDimensionOfName[index];
    return TCL_OK;
}

int MissingTypeValue(Tcl_Interp *interp) noexcept {
    Message msg(interp);
    msg << "-type must be followed by one of:\n";
    // Relies on kTypeNames ending with a null entry.
    for (const char *const *name = kTypeNames; *name; ++name) msg << "\t" << *name << "\n";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

// Tensors are looked up before commands, so a name held by both gets the tensor message. Both
// cases set the same error code, which ends with the name.
int CheckNewTensorName(Tcl_Interp *interp, const char *name) noexcept {
    Tcl_CmdInfo info;
    if (Nalvex_Lookup(interp, name)) {
        Message msg(interp);
        msg << "A tensor named \"" << name << "\" already exists";
        return msg.Fail({"NAME", "EXISTS", name});
    }
    if (Tcl_GetCommandInfo(interp, name, &info)) {
        Message msg(interp);
        msg << "A command named \"" << name << "\" already exists";
        return msg.Fail({"NAME", "EXISTS", name});
    }
    return TCL_OK;
}

// Creates the counter on the first call in an interpreter and returns the same one afterwards.
// Null means the block could not be allocated; no message is set, so the caller has to report it.
std::int64_t *NewNameCounter(Tcl_Interp *interp) noexcept {
    auto *counter = static_cast<std::int64_t *>(Tcl_GetAssocData(interp, kNewCounterKey, nullptr));
    if (counter) return counter;
    counter = static_cast<std::int64_t *>(AllocBlock(sizeof(std::int64_t)));
    if (!counter) return nullptr;
    *counter = 0;
    // From here the interpreter owns the block and callers only borrow the pointer.
    Tcl_SetAssocData(interp, kNewCounterKey, FreeNewCounter, counter);
    return counter;
}

// The counter is raised before each try and never lowered, so a name whose command was deleted is
// not given again. With the counter at 4 and ::tensor5 taken, the result is ::tensor6 and the
// counter stays at 6. Passing the array by reference lets sizeof give its full size.
void ChooseNewName(Tcl_Interp *interp, std::int64_t *counter, char (&name)[kNewNameSize]) noexcept {
    Tcl_CmdInfo info;
    do std::snprintf(name, sizeof name, "::tensor%lld", static_cast<long long>(++*counter));
    while (Tcl_GetCommandInfo(interp, name, &info));
}

}  // namespace nalvex
