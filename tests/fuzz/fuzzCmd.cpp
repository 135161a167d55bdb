// Fuzz target: the object command of a tensor. The input after the first byte is split into words
// (as a Tcl list, or at white space when it is none) and run as `t {*}$words`. The first byte picks
// the element type of t (mod 6), its shape (the next factor, mod 6) and the type of a second
// tensor u of the same shape (the next); both are made anew for each input. Two fixed tensors serve
// as further operands: v, an int vector {2 0 1}, and q, a 4x3 float matrix.
//
// Inputs that would reach files or channels are skipped (write, writechannel and the file and
// channel operands), and so are numbers above 100000, which would ask for blocks of gigabytes (the
// package allows tensors up to 2^31 elements: 4 GiB under Tcl 8.6, 16 GiB of doubles under Tcl 9);
// `put into` writes only into new array variables, which are removed afterwards. Any other
// variable that appears is a failure.

#include "fuzzSupport.hpp"

#include <cctype>
#include <string_view>

namespace {

const char *const kTypes[] = {"double", "float", "int", "byte", "short", "unsigned"};
const char *const kShapes[] = {"{}", "5", "{3 4}", "{3 3}", "{2 3 4}", "{4 0}"};

// The whole word, NUL bytes and what follows them included.
std::string_view View(Tcl_Obj *word) {
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(word, &length);
    return {text, static_cast<std::size_t>(length)};
}

bool IsRefusedWord(std::string_view word) {
    for (const char *refused : {"write", "writechannel", "file", "channel", "-initfile", "-initchannel"})
        if (word == refused) return true;
    return false;
}

// True when the word holds a number that could make the command allocate a huge block: a run of
// letters and digits beginning with a digit that is an integer above 100000 in any of Tcl's forms
// (decimal, 0x, 0o, 0b, a leading 0), or a long run of digits whatever follows it.
bool HasLargeNumber(std::string_view word) {
    std::size_t i = 0;
    while (i < word.size()) {
        if (!std::isdigit(static_cast<unsigned char>(word[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i, digits = 0;
        while (end < word.size() && std::isalnum(static_cast<unsigned char>(word[end]))) {
            if (std::isdigit(static_cast<unsigned char>(word[end]))) ++digits;
            ++end;
        }
        if (digits > 6) return true;
        fuzz::Obj run(word.data() + i, static_cast<int>(end - i));
        Tcl_WideInt value;
        if (Tcl_GetWideIntFromObj(nullptr, run.get(), &value) == TCL_OK && (value > 100000 || value < -100000))
            return true;
        i = end;
    }
    return false;
}

// A plain name that is not a variable of the interpreter's own (env, auto_path, tcl_platform...).
bool IsNewArrayName(std::string_view word, Tcl_Obj *known) {
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    Tcl_Size count;
    Tcl_Obj **names;
    Tcl_ListObjGetElements(nullptr, known, &count, &names);
    for (Tcl_Size i = 0; i < count; ++i)
        if (word == View(names[i])) return false;
    return true;
}

Tcl_Obj *KnownGlobals() {
    static fuzz::Obj known = [] {
        fuzz::Obj query("info globals");
        fuzz::MustEval(query.get());
        fuzz::Obj names(Tcl_GetObjResult(fuzz::Interp()));
        Tcl_Obj *copy = Tcl_DuplicateObj(names.get());
        for (const char *name : {"env", "errorCode", "errorInfo"})
            Tcl_ListObjAppendElement(nullptr, copy, Tcl_NewStringObj(name, -1));
        return fuzz::Obj(copy);
    }();
    return known.get();
}

void Setup() {
    static bool done = false;
    if (done) return;
    fuzz::Interp();
    KnownGlobals();
    fuzz::Obj fixed(R"(
        nalvex::create v -type int -initial {2 0 1}
        nalvex::create q -type float -size {4 3}
        q sequence
        q -= scalar 5.5
    )");
    fuzz::MustEval(fixed.get());
    done = true;
}

// The words of the text: a Tcl list, or else the pieces between white space.
fuzz::Obj SplitWords(const std::uint8_t *data, std::size_t size) {
    fuzz::Obj list(fuzz::NewText(data, size));
    Tcl_Size length;
    const char *text = Tcl_GetStringFromObj(list.get(), &length);
    Tcl_Size count;
    if (Tcl_ListObjLength(nullptr, list.get(), &count) == TCL_OK) return list;
    fuzz::Obj words(Tcl_NewObj());
    Tcl_Size i = 0;
    while (i < length) {
        while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const Tcl_Size start = i;
        while (i < length && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) Tcl_ListObjAppendElement(nullptr, words.get(), Tcl_NewStringObj(text + start, i - start));
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    Setup();
    fuzz::Obj words = SplitWords(data + 1, size - 1);
    Tcl_Size count;
    Tcl_Obj **items;
    Tcl_ListObjGetElements(nullptr, words.get(), &count, &items);
    if (count > 64) return 0;
    bool into = false;
    for (int i = 0; i < count; ++i) {
        std::string_view word = View(items[i]);
        if (IsRefusedWord(word) || HasLargeNumber(word)) return 0;
        if (word == "into") {
            if (i + 1 < count && !IsNewArrayName(View(items[i + 1]), KnownGlobals())) return 0;
            into = true;
        }
    }

    const int pick = data[0];
    char script[256];
    std::snprintf(script, sizeof script,
                  "nalvex::create t -type %s -size %s; t sequence; t -= scalar 3\n"
                  "nalvex::create u -type %s -size %s; u sequence; u += scalar 1",
                  kTypes[pick % 6], kShapes[(pick / 6) % 6], kTypes[(pick / 36) % 6], kShapes[(pick / 6) % 6]);
    fuzz::Obj create(script);
    fuzz::MustEval(create.get());

    fuzz::Obj command(Tcl_NewListObj(0, nullptr));
    Tcl_ListObjAppendElement(nullptr, command.get(), Tcl_NewStringObj("t", -1));
    Tcl_ListObjReplace(nullptr, command.get(), 1, 0, count, items);
    fuzz::Eval(command.get());

    Tcl_Interp *interp = fuzz::Interp();
    Tcl_DeleteCommand(interp, "t");
    Tcl_DeleteCommand(interp, "u");
    // Only `put into` makes variables: remove those, and fail on any other.
    static fuzz::Obj forget(R"(apply {{known into} {
        foreach name [info globals] {
            if {$name in $known} continue
            if {!$into} {error "variable \"$name\" appeared"}
            unset ::$name
        }
    }})");
    Tcl_Obj *call = Tcl_DuplicateObj(forget.get());
    Tcl_ListObjAppendElement(nullptr, call, KnownGlobals());
    Tcl_ListObjAppendElement(nullptr, call, Tcl_NewBooleanObj(into));
    fuzz::Obj callRef(call);
    fuzz::MustEval(callRef.get());
    Tcl_ResetResult(interp);
    return 0;
}
