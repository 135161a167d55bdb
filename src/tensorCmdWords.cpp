// What the subcommands of the object command share: the usage text, the keyword test, and the
// number lists that a word gives either as the name of an order-1 tensor or as a list. Builds
// on the registry and the element layer; the subcommand files and the dispatch call down to it.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <cstring>

namespace nalvex {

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
    msg.Fail();
}

int ObjUsage(Tcl_Interp *interp, Tcl_Obj *const objv[]) noexcept {
    TensorObjUsage(interp, Tcl_GetString(objv[0]));
    return TCL_ERROR;
}

bool IsWord(Tcl_Obj *wordObj, const char *keyword) noexcept {
    return std::strcmp(Tcl_GetString(wordObj), keyword) == 0;
}

}  // namespace nalvex
