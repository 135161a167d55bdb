/*
 * nalvexClient.c --
 *
 *   A small extension that uses Nalvex through its C interface only (nalvex.h): it registers a
 *   function for the object command's "apply", sums a vector taken from a tensor or a list, and
 *   builds a new tensor element by element: package require NalvexClient.
 *
 *   The same source is built a second time with USE_NALVEX_STUBS as NalvexClientStubs, which
 *   reaches Nalvex through the package's stubs table alone: it links libnalvexstub.a and Tcl's
 *   stub library, not libnalvex. The two builds differ only in their names (package, namespace of
 *   the commands, apply function), so that both can be loaded into one process.
 */

#include <nalvex.h>

#ifdef USE_NALVEX_STUBS
#define CLIENT_PACKAGE "NalvexClientStubs"
#define CLIENT_NAMESPACE "nalvexclientstubs"
#define CLIENT_CUBE "stubcube"
#define CLIENT_INIT Nalvexclientstubs_Init
#else
#define CLIENT_PACKAGE "NalvexClient"
#define CLIENT_NAMESPACE "nalvexclient"
#define CLIENT_CUBE "cube"
#define CLIENT_INIT Nalvexclient_Init
#endif

/* A function for "apply": t apply cube (t apply stubcube with the stubs build). */
static double Cube(double x) {
    return x * x * x;
}

/* nalvexclient::sum vector: the sum of an order-1 tensor (named) or of a list of numbers. The
 * array is released only when Nalvex says it was copied for us. */
static int SumCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    double *values;
    double sum = 0.0;
    int length, mustFree, i;
    (void)clientData;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "vector");
        return TCL_ERROR;
    }
    if (Nalvex_GetDoubleArray(interp, Tcl_GetString(objv[1]), &values, &length, &mustFree) != TCL_OK) {
        return TCL_ERROR;
    }
    for (i = 0; i < length; ++i) {
        sum += values[i];
    }
    if (mustFree) {
        Tcl_Free((char *)values);
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(sum));
    return TCL_OK;
}

/* nalvexclient::ramp name n ?type?: a new tensor of n elements holding 0, 0.5, 1, 1.5, ...,
 * stored with the type's conversion. */
static int RampCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    static const char *const typeNames[] = {"double", "float", "int", "byte", "short", "unsigned", NULL};
    TensorRec *t;
    int n, type = ELEM_DOUBLE, i;
    (void)clientData;
    if (objc != 3 && objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "name n ?type?");
        return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) {
        return TCL_ERROR;
    }
    if (n < 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("the element count must not be negative", -1));
        return TCL_ERROR;
    }
    if (objc == 4 && Tcl_GetIndexFromObjStruct(interp, objv[3], typeNames, sizeof(char *), "type",
                                               TCL_EXACT, &type) != TCL_OK) {
        return TCL_ERROR;
    }
    if (Nalvex_Lookup(interp, Tcl_GetString(objv[1])) != NULL) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("a tensor of that name exists already", -1));
        return TCL_ERROR;
    }
    /* The record handed to Nalvex_Register comes from Tcl_Alloc and then belongs to its command. */
    t = (TensorRec *)Tcl_AttemptAlloc(sizeof(TensorRec));
    if (t == NULL) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("out of memory", -1));
        return TCL_ERROR;
    }
    t->type = type;
    t->order = 1;
    t->dims[0] = n;
    t->data = NULL;
    if (Nalvex_AllocData(interp, t) != TCL_OK) {
        Tcl_Free((char *)t);
        return TCL_ERROR;
    }
    for (i = 0; i < n; ++i) {
        Nalvex_SetElemValue(Nalvex_GetElemPtr(t, &i), type, 0.5 * i);
    }
    Nalvex_Register(interp, t, Tcl_GetString(objv[1]));
    return TCL_OK;
}

/* nalvexclient::initstubs version ?exact?: calls Nalvex_InitStubs as the init function does, for
 * the version given, and returns the version provided. */
static int InitStubsCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]) {
    const char *version;
    int exact = 0;
    (void)clientData;
    if (objc != 2 && objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "version ?exact?");
        return TCL_ERROR;
    }
    if (objc == 3 && Tcl_GetBooleanFromObj(interp, objv[2], &exact) != TCL_OK) {
        return TCL_ERROR;
    }
    version = Nalvex_InitStubs(interp, Tcl_GetString(objv[1]), exact);
    if (version == NULL) {
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(version, -1));
    return TCL_OK;
}

#ifdef __GNUC__
__attribute__((visibility("default")))
#endif
int CLIENT_INIT(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8.6-10", 0) == NULL) {
        return TCL_ERROR;
    }
    /* Nalvex itself must be loaded (and initialised) before its functions are called; the stubs
     * build takes the package's table here, the other only requires the package. */
    if (Nalvex_InitStubs(interp, "4.0", 0) == NULL) {
        return TCL_ERROR;
    }
    Nalvex_AddApplyFunc(CLIENT_CUBE, Cube);
    Tcl_CreateObjCommand(interp, CLIENT_NAMESPACE "::sum", SumCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, CLIENT_NAMESPACE "::ramp", RampCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, CLIENT_NAMESPACE "::initstubs", InitStubsCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, CLIENT_PACKAGE, "1.0");
}
