// The package entry point: the script commands, the nalvex ensemble over them, and the package
// provided with the stubs table as its client data. The top of the package: everything else lies
// below it.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <iterator>

using namespace nalvex;

namespace {

struct PackageCommand {
    const char *name;  // in ::nalvex, and the word of the ensemble
    Tcl_ObjCmdProc *proc;
};
const PackageCommand kPackageCommands[] = {
    {"create", TensorCmd}, {"exists", IsTensorCmd}, {"expr", TensorExprCmd},
    {"names", NamesCmd},   {"new", NewTensorCmd},
    {"linalg", LinalgCmd}, {"configure", ConfigureCmd},
};

// The command ::nalvex whose words are exactly the package commands (no abbreviation, as with
// every other word of the package), so that `nalvex create` is `nalvex::create`.
int CreateEnsemble(Tcl_Interp *interp) noexcept {
    Tcl_Namespace *ns = Tcl_FindNamespace(interp, "::nalvex", nullptr, TCL_LEAVE_ERR_MSG);
    if (!ns) return TCL_ERROR;
    Tcl_Command ensemble = Tcl_CreateEnsemble(interp, "::nalvex", ns, 0);
    if (!ensemble) return TCL_ERROR;
    ObjRef wordsObj(Tcl_NewObj());
    for (const PackageCommand &command : kPackageCommands)
        Tcl_ListObjAppendElement(nullptr, wordsObj.get(), Tcl_NewStringObj(command.name, -1));
    return Tcl_SetEnsembleSubcommandList(interp, ensemble, wordsObj.get());
}

}  // namespace

extern "C" {

int Nalvex_Init(Tcl_Interp *interp) {
    // A range: the requirement "8" alone would mean 8.x only and refuse Tcl 9.
    if (Tcl_InitStubs(interp, "8.6-10", 0) == nullptr) return TCL_ERROR;
    InitThreadCount();
    for (const PackageCommand &command : kPackageCommands) {
        DString name;
        Tcl_DStringAppend(name.get(), "::nalvex::", -1);
        Tcl_DStringAppend(name.get(), command.name, -1);
        Tcl_CreateObjCommand(interp, name.value(), command.proc, nullptr, nullptr);
    }
    if (CreateEnsemble(interp) != TCL_OK) return TCL_ERROR;
    Tcl_PkgProvideEx(interp, "Nalvex", NALVEX_VERSION, &nalvexStubs);
    return TCL_OK;
}

}  // extern "C"
