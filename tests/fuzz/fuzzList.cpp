// Fuzz target: arbitrary text as a cross-section and as a nested-list value. The first byte picks
// the element type (mod 6) and the shape of the tensor the text is a cross-section of (the next
// factor, mod 4); the rest is the text. It is read as `t section $text`, assigned to
// (`t section $text = scalar 1`), and then given as `-initial` to nalvex::create, whose tensor is
// turned back into a list, cut by the same text and deleted.

#include "fuzzSupport.hpp"

#include <initializer_list>

namespace {

const char *const kTypes[] = {"double", "float", "int", "byte", "short", "unsigned"};
const char *const kShapes[] = {"", "5", "3 4", "2 3 4"};

Tcl_Obj *Word(const char *text) { return Tcl_NewStringObj(text, -1); }

int Run(std::initializer_list<Tcl_Obj *> words) {
    fuzz::Obj command(Tcl_NewListObj(static_cast<int>(words.size()), words.begin()));
    return fuzz::Eval(command.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::Interp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    const char *type = kTypes[data[0] % 6];
    const char *shape = kShapes[(data[0] / 6) % 4];
    fuzz::Obj text(fuzz::NewText(data + 1, size - 1));

    if (Run({Word("nalvex::create"), Word("fuzzt"), Word("-type"), Word(type), Word("-size"), Word(shape)}) != TCL_OK) {
        std::fprintf(stderr, "harness script failed: %s\n", Tcl_GetStringResult(fuzz::Interp()));
        std::abort();
    }
    Run({Word("fuzzt"), Word("sequence")});
    Run({Word("fuzzt"), Word("section"), text.get()});
    Run({Word("fuzzt"), Word("section"), text.get(), Word("="), Word("scalar"), Word("1")});
    Run({Word("fuzzt")});
    Tcl_DeleteCommand(fuzz::Interp(), "fuzzt");

    if (Run({Word("nalvex::create"), Word("fuzzi"), Word("-type"), Word(type), Word("-initial"), text.get()}) == TCL_OK) {
        Run({Word("fuzzi")});
        Run({Word("fuzzi"), Word("section"), text.get()});
        Tcl_DeleteCommand(fuzz::Interp(), "fuzzi");
    }
    Tcl_ResetResult(fuzz::Interp());
    return 0;
}
