// What the package tells about its tensors and itself: nalvex::names, nalvex::configure, and the
// object command's info and format. Builds on the registry and the conversion layer; the dispatch and the package entry
// call down to it.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <climits>
#include <cstring>
#include <iterator>

namespace nalvex {

namespace {

// The usage text of format, for the tensor command of objv[0].
int FormatUsage(Tcl_Interp *interp, Tcl_Obj *const objv[]) noexcept {
    Message msg(interp);
    msg << "usage: " << objv[0]
        << " ?section cross_section? format ?-precision digits? ?-threshold count? ?-edgeitems count?";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

// One integer option of format: its word, its bounds and the refusal of a value outside them.
struct IntOption {
    const char *name;
    std::int64_t low, high;
    const char *mustBe;
};
const IntOption kFormatOptions[] = {
    {"-precision", 1, 17, "an integer from 1 to 17"},
    {"-threshold", 0, LLONG_MAX, "an integer of 0 or more"},
    {"-edgeitems", 1, INT_MAX, "an integer from 1 to 2147483647"},
};

}  // namespace

int InfoQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    const std::int64_t elements = Nalvex_NElements(t);     // a registered tensor's count is valid
    ObjRef dimsObj(Tcl_NewObj());
    for (int k = 0; k < t->order; ++k) Tcl_ListObjAppendElement(nullptr, dimsObj.get(), Tcl_NewIntObj(t->dims[k]));
    Tcl_Obj *const items[] = {
        Tcl_NewStringObj("type", -1),       Tcl_NewStringObj(kTypeNames[t->type], -1),
        Tcl_NewStringObj("order", -1),      Tcl_NewIntObj(t->order),
        Tcl_NewStringObj("dimensions", -1), dimsObj.get(),
        Tcl_NewStringObj("elements", -1),   Tcl_NewWideIntObj(elements),
        Tcl_NewStringObj("bytes", -1),      Tcl_NewWideIntObj(elements * Nalvex_ElemSize(t->type)),
    };
    Tcl_SetObjResult(interp, Tcl_NewListObj(static_cast<int>(std::size(items)), items));
    return TCL_OK;
}

int FormatSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
              Tcl_Obj *const objv[], int pos) noexcept {
    // The values in the order of kFormatOptions, from their defaults.
    const FormatOptions defaults;
    std::int64_t values[] = {defaults.precision, defaults.threshold, defaults.edgeItems};
    static_assert(std::size(values) == std::size(kFormatOptions), "one value per option");
    if ((objc - pos - 1) % 2 != 0) return FormatUsage(interp, objv);
    for (int i = pos + 1; i < objc; i += 2) {
        std::size_t which = 0;
        while (which < std::size(kFormatOptions) && !IsWord(objv[i], kFormatOptions[which].name)) ++which;
        if (which == std::size(kFormatOptions)) {
            Message msg(interp);
            msg << "bad option \"" << objv[i] << "\": must be -precision, -threshold, or -edgeitems";
            return msg.Fail({"ARGUMENT", "USAGE"});
        }
        const IntOption &option = kFormatOptions[which];
        Tcl_WideInt value;
        if (Tcl_GetWideIntFromObj(nullptr, objv[i + 1], &value) != TCL_OK || value < option.low ||
            value > option.high) {
            Message msg(interp);
            msg << "bad value \"" << objv[i + 1] << "\" for " << option.name << ": must be " << option.mustBe;
            return msg.Fail({"ARGUMENT", "VALUE"});
        }
        values[which] = value;
    }
    FormatOptions options;
    options.precision = static_cast<int>(values[0]);
    options.threshold = values[1];
    options.edgeItems = static_cast<int>(values[2]);
    return FormatSection(interp, t, lo, hi, options);
}

int NamesCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?pattern?");
        return TCL_ERROR;
    }
    // The commands that [info commands] lists, by its rules for patterns and namespaces, run in
    // the caller's namespace; each name it gives resolves there to the command it listed.
    ObjRef infoObj(Tcl_NewStringObj("::info", -1));
    ObjRef commandsObj(Tcl_NewStringObj("commands", -1));
    Tcl_Obj *const words[] = {infoObj.get(), commandsObj.get(), objc == 2 ? objv[1] : nullptr};
    if (Tcl_EvalObjv(interp, objc == 2 ? 3 : 2, words, 0) != TCL_OK) return TCL_ERROR;
    ObjRef listedObj(Tcl_GetObjResult(interp));
    Tcl_Size n;
    Tcl_Obj **names;
    if (Tcl_ListObjGetElements(interp, listedObj.get(), &n, &names) != TCL_OK) return TCL_ERROR;
    ObjRef tensorsObj(Tcl_NewObj());
    for (Tcl_Size i = 0; i < n; ++i)
        if (Nalvex_Lookup(interp, Tcl_GetString(names[i])))
            Tcl_ListObjAppendElement(nullptr, tensorsObj.get(), names[i]);
    Tcl_SetObjResult(interp, tensorsObj.get());
    return TCL_OK;
}

// nalvex::configure ?-threads ?count??: the process-wide settings, read or set. Every interpreter
// of the process shares them.
int ConfigureCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-threads ?count??");
        return TCL_ERROR;
    }
    if (objc == 1) {
        ObjRef settingsObj(Tcl_NewObj());
        Tcl_ListObjAppendElement(nullptr, settingsObj.get(), Tcl_NewStringObj("-threads", -1));
        Tcl_ListObjAppendElement(nullptr, settingsObj.get(), Tcl_NewIntObj(ThreadCount()));
        Tcl_SetObjResult(interp, settingsObj.get());
        return TCL_OK;
    }
    if (std::strcmp(Tcl_GetString(objv[1]), "-threads") != 0) {
        Message msg(interp);
        msg << "unknown option \"" << objv[1] << "\": must be -threads";
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    if (objc == 2) {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(ThreadCount()));
        return TCL_OK;
    }
    int count;
    if (Tcl_GetIntFromObj(nullptr, objv[2], &count) != TCL_OK || count < 1 || count > kMaxThreads) {
        Message msg(interp);
        msg << "-threads must be a whole number from 1 to " << kMaxThreads << ", not \"" << objv[2] << "\"";
        return msg.Fail({"ARGUMENT", "VALUE"});
    }
    SetThreadCount(count);
    return TCL_OK;
}

}  // namespace nalvex
