/*
 * nalvexStubLib.c --
 *
 *   The stub library libnalvexstub.a, linked into extensions built with USE_NALVEX_STUBS: it
 *   holds their pointer to the package's stubs table and Nalvex_InitStubs, which sets it. Such an
 *   extension has no link-time dependency on libnalvex; it needs Tcl's stubs bound first
 *   (Tcl_InitStubs), since this file calls Tcl through them too.
 */

#ifndef USE_NALVEX_STUBS
#define USE_NALVEX_STUBS
#endif
#include "nalvex.h"

const NalvexStubs *nalvexStubsPtr = NULL;

const char *Nalvex_InitStubs(Tcl_Interp *interp, const char *version, int exact) {
    void *clientData = NULL;
    const NalvexStubs *stubs;
    const char *actual = Tcl_PkgRequireEx(interp, "Nalvex", version, exact, &clientData);
    if (actual == NULL) {
        return NULL;
    }
    stubs = (const NalvexStubs *)clientData;
    if (stubs == NULL || stubs->magic != NALVEX_STUBS_MAGIC) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("package Nalvex %s offers no stubs table", actual));
        return NULL;
    }
    if (stubs->revision < NALVEX_STUBS_REVISION) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf(
            "the stubs table of package Nalvex %s is of revision %d, this extension needs %d",
            actual, stubs->revision, NALVEX_STUBS_REVISION));
        return NULL;
    }
    nalvexStubsPtr = stubs;
    return actual;
}
