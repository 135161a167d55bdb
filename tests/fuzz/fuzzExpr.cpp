// Fuzz target: nalvex::expr on arbitrary text, against a fixed set of small tensors of every
// element type and of orders 0 to 4 (one of them without elements). Their contents are set anew
// before each input, so that a run over a corpus does the same every time. Errors are expected;
// only crashes and sanitizer reports count. Statements that ran are run once more,
// from the program kept in their word.
//
// A few bytes of index names and repeated ranges ask for temporaries of any size up to the element
// limit: 16 GiB of doubles under Tcl 9, where no byte limit stops them (4 GiB under Tcl 8.6). The
// sanitizer's allocator refuses every block above 256 MiB instead, so that such statements fail
// as when memory is short (NALVEX MEMORY), well below the memory limits of the fuzzer.

#include "fuzzSupport.hpp"

// Read by the sanitizer runtime before the ASAN_OPTIONS of the environment, which add to it.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

const char kCreate[] = R"(
    nalvex::create A -type double -size {3 4}
    nalvex::create B -type float -size {4 3}
    nalvex::create C -type double -size {3 3}
    nalvex::create v -type int -size {4}
    nalvex::create w -type short -size {3}
    nalvex::create u -type unsigned -size {2 3}
    nalvex::create M -type byte -size {2 2 2}
    nalvex::create T -type float -size {2 1 2 3}
    nalvex::create s -type double -size {}
    nalvex::create n -type int -size {}
    nalvex::create E -type double -size {0 3}
)";

// Distinct values with both signs, so that products, sums and conversions all have work to do.
const char kReset[] = R"(
    foreach fuzzName {A B C v w u M T s n} {
        $fuzzName sequence
        $fuzzName -= scalar 2
    }
    A *= scalar 0.75
    B /= scalar 3
    u += scalar 7
)";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Tcl first: no value may be made before Tcl_FindExecutable (Tcl 9 has no allocator until then).
    fuzz::Interp();
    fuzz::Obj create(kCreate);
    fuzz::MustEval(create.get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096) return 0;
    static fuzz::Obj create(kCreate);
    static fuzz::Obj reset(kReset);
    static bool created = false;
    if (!created) {
        // A driver that does not call LLVMFuzzerInitialize.
        if (!Nalvex_Lookup(fuzz::Interp(), "A")) fuzz::MustEval(create.get());
        created = true;
    }
    fuzz::MustEval(reset.get());
    // A text beginning with "!" runs in explicit mode.
    const bool explicitMode = size > 0 && data[0] == '!';
    Tcl_Obj *words[] = {Tcl_NewStringObj("nalvex::expr", -1), Tcl_NewStringObj("-explicit", -1),
                        explicitMode ? fuzz::NewText(data + 1, size - 1) : fuzz::NewText(data, size)};
    if (!explicitMode) words[1] = words[2];
    fuzz::Obj command(Tcl_NewListObj(explicitMode ? 3 : 2, words));
    // The second run takes the program parsed by the first from the statement word.
    if (fuzz::Eval(command.get()) == TCL_OK) fuzz::Eval(command.get());
    Tcl_ResetResult(fuzz::Interp());
    return 0;
}
