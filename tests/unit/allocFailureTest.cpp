// The C interface when memory runs out. Each allocating function is called once to count the
// allocations it makes, then once for every N with the Nth refused, by the switch that only the
// sanitizer build has (NALVEX_ALLOC_FAULTS; operator new consults it too there). A call that
// meets a refusal must fail with a message and leave its target as it was, or succeed with the
// result of the first call; leaks and double releases show under the sanitizers.

#include "nalvexInt.hpp"
#include "unitSupport.hpp"

#include <gtest/gtest.h>

#ifdef NALVEX_ALLOC_FAULTS

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using unit::Iota;
using unit::Result;
using unit::TestTensor;

namespace {

// Type, extents and bytes of a record, or that it holds no block.
std::string Describe(const TensorRec *t) {
    std::ostringstream out;
    out << unit::TypeName(t->type) << " (";
    for (int k = 0; k < t->order; ++k) out << (k ? " " : "") << t->dims[k];
    out << ")";
    if (!t->data) return out.str() + " no block";
    out << std::hex;
    for (unsigned char byte : unit::Bytes(t)) out << " " << static_cast<int>(byte);
    return out.str();
}

std::string Scratch(const char *name) { return testing::TempDir() + "nalvexAlloc_" + name; }

std::string FileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the record to the file in the given form, or the bytes themselves.
void WriteFixture(const char *name, const TensorRec *t, int binary) {
    Tcl_Channel ch = Tcl_OpenFileChannel(testInterp, Scratch(name).c_str(), "w", 0644);
    ASSERT_NE(ch, nullptr) << Result();
    EXPECT_EQ(TensorWrite(testInterp, t, ch, binary), TCL_OK) << Result();
    EXPECT_EQ(Tcl_Close(testInterp, ch), TCL_OK);
}
void WriteFixture(const char *name, const std::string &bytes) {
    std::ofstream(Scratch(name), std::ios::binary) << bytes;
}

// Reads the first tensor of the file into the record. The calls under test make no C++
// allocation of their own: the paths are made before.
int ReadFile(const std::string &path, TensorRec *t) {
    Tcl_Channel ch = Tcl_OpenFileChannel(testInterp, path.c_str(), "r", 0);
    if (!ch) return TCL_ERROR;
    const int code = TensorRead(testInterp, t, ch);
    Tcl_Close(nullptr, ch);
    return code;
}

// Writes the cross-section to the output file.
int WriteFile(const std::string &path, const TensorRec *t, const int *lo, const int *hi, int binary) {
    Tcl_Channel ch = Tcl_OpenFileChannel(testInterp, path.c_str(), "w", 0644);
    if (!ch) return TCL_ERROR;
    const int code = TensorWriteSection(testInterp, t, lo, hi, ch, binary);
    Tcl_Close(nullptr, ch);
    return code;
}

int Eval(const char *script) { return Tcl_Eval(testInterp, script); }

// What each call works on, built afresh for every run.
struct Inputs {
    TestTensor m{ELEM_INT, {2, 3}, Iota(6)};
    TestTensor mi{ELEM_INT, {3, 2}, Iota(6, -2)};
    TestTensor d{ELEM_DOUBLE, {2, 3}, {1.5, 2, 3, 4, 5, 6.25}};
    TestTensor d2{ELEM_DOUBLE, {3, 2}, Iota(6)};
    TestTensor t3{ELEM_DOUBLE, {2, 2, 2}, Iota(8)};
    TestTensor big{ELEM_DOUBLE, {24, 24}, Iota(576)};
    TestTensor large{ELEM_DOUBLE, {2, 4096}, Iota(8192)};
    nalvex::TempTensor out;                // a result record: no block on entry
    char sentinel = 0;
    nalvex::TempTensor held{ELEM_INT};     // a record whose data is not a block of its own
    float *floats = nullptr;
    double *doubles = nullptr;
    int length = -1, mustFree = 1;         // as a caller that set neither
    const std::string intBin = Scratch("int.bin"), doubleTxt = Scratch("double.txt"),
                      floatNpy = Scratch("float.npy"), greyPgm = Scratch("grey.pgm"), rowBin = Scratch("row.bin"),
                      outFile = Scratch("out");

    Inputs() {
        held.order = 2;
        held.dims[0] = 3;
        held.dims[1] = 4;
        held.data = &sentinel;
        EXPECT_EQ(Eval("nalvex::create ::allocA -initial {{1 2 3} {4 5 6}};"
                       "nalvex::create ::allocB -initial {{1 2} {3 4} {5 6}};"
                       "nalvex::create ::allocP -size {2 2};"
                       "nalvex::create ::allocV -type int -initial {7 8 9}"),
                  TCL_OK)
            << Result();
    }
    ~Inputs() {
        if (held.data == &sentinel) held.data = nullptr;
        if (mustFree == 1) {
            Tcl_Free(reinterpret_cast<char *>(floats));
            Tcl_Free(reinterpret_cast<char *>(doubles));
        }
        Eval("foreach t {allocA allocB allocP allocV} {rename ::$t {}}");
    }
    std::string Tensor(const char *name) {
        if (Eval(name) != TCL_OK) return "no tensor";
        return Result();
    }
};

struct ApiCase {
    const char *name;
    int (*call)(Inputs &);
    // What a failing call must leave as it was (and a successful one must give as the first did).
    std::string (*kept)(Inputs &);
    // What a successful call gives beyond that.
    std::string (*output)(Inputs &);
};

const int kWholeLo[MAX_TENSOR_ORDER] = {};
const int kRowLo[] = {1, 0}, kRowHi[] = {1, 2};        // the second row of a 2 x 3 tensor
const int kColumnLo[] = {0, 1}, kColumnHi[] = {1, 1};  // its second column

std::string KeepM(Inputs &in) { return Describe(&in.m); }
std::string KeepD(Inputs &in) { return Describe(&in.d); }
[[maybe_unused]] std::string KeepLarge(Inputs &in) { return Describe(&in.large); }
std::string KeepOut(Inputs &in) { return in.out.data ? "a block" : "no block"; }
std::string OutputOut(Inputs &in) { return Describe(&in.out); }
[[maybe_unused]] std::string OutputResult(Inputs &) { return Result(); }
std::string OutputFile(Inputs &) { return FileBytes(Scratch("out")); }
std::string KeepArray(Inputs &in) { return in.mustFree ? "a copy to release" : "nothing to release"; }
std::string NoOutput(Inputs &) { return ""; }

template <class T> std::string ArrayText(const T *array, int length) {
    std::ostringstream out;
    for (int k = 0; k < length; ++k) out << array[k] << " ";
    return out.str();
}

const ApiCase apiCases[] = {
    // The record comes with a pointer of its own, which a refusal must leave where it was.
    {"AllocData", [](Inputs &in) { return Nalvex_AllocData(testInterp, &in.held); },
     [](Inputs &in) { return std::string(in.held.data == &in.sentinel ? "as it came" : "changed"); }, NoOutput},
    {"TensorGet",
     [](Inputs &in) { return TensorGet(testInterp, unit::Text("{1 2 3} {4 5 6}").get(), &in.out); }, KeepOut,
     OutputOut},
    // Under Tcl 8.6 a value listed takes its memory from Tcl alone; Tcl 9 makes blocks of the
    // package's (the copy of a lazy list, shown here, or the row of a small value).
#if TCL_MAJOR_VERSION >= 9
    {"TensorPut", [](Inputs &in) { return TensorPut(testInterp, &in.large); }, KeepLarge, OutputResult},
    {"TensorPutSection",
     [](Inputs &in) {
         const int lo[2] = {1, 0}, hi[2] = {1, 4095};
         return TensorPutSection(testInterp, &in.large, lo, hi);
     },
     KeepLarge, OutputResult},
#endif
    {"TensorContract",
     [](Inputs &in) {
         const int indices[] = {0, 1};
         return TensorContract(testInterp, &in.t3, 2, indices, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorMultiply",
     [](Inputs &in) {
         const TensorRec *const operands[] = {&in.d, &in.d2};
         const int pair[] = {1, 0};
         return TensorMultiply(testInterp, operands, pair, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorMultiplyInt",
     [](Inputs &in) {
         const TensorRec *const operands[] = {&in.m, &in.mi};
         const int pair[] = {1, 0};
         return TensorMultiply(testInterp, operands, pair, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorMultiplyPacked",
     [](Inputs &in) {
         const TensorRec *const operands[] = {&in.big, &in.big};
         const int pair[] = {1, 0};
         return TensorMultiply(testInterp, operands, pair, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorOuterProduct",
     [](Inputs &in) {
         const TensorRec *const operands[] = {&in.d, &in.t3};
         return TensorOuterProduct(testInterp, operands, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorFlipIndices",
     [](Inputs &in) {
         const int indices[] = {0, 1};
         return TensorFlipIndices(testInterp, &in.m, indices, 2);
     },
     KeepM, NoOutput},
    {"TensorPermuteIndices",
     [](Inputs &in) {
         const int indices[] = {1, 0};
         return TensorPermuteIndices(testInterp, &in.m, indices, 2);
     },
     KeepM, NoOutput},
    {"TensorSwap",
     [](Inputs &in) {
         const int positions[] = {0, 2};
         return TensorSwap(testInterp, &in.m, 1, positions);
     },
     KeepM, NoOutput},
    {"TensorPermute",
     [](Inputs &in) {
         const int positions[] = {2, 0, 1};
         return TensorPermute(testInterp, &in.m, 1, positions);
     },
     KeepM, NoOutput},
    {"TensorDelete",
     [](Inputs &in) {
         int positions[] = {1};
         return TensorDelete(testInterp, &in.m, 1, 1, positions);
     },
     KeepM, NoOutput},
    {"TensorInsert", [](Inputs &in) { return TensorInsert(testInterp, &in.m, 2, 0, 1); }, KeepM, NoOutput},
    {"TensorBoolScalar",
     [](Inputs &in) {
         int hi[] = {1, 2};
         return TensorBoolScalar(testInterp, &in.d, kWholeLo, hi, '>', 2.5, &in.out);
     },
     KeepOut, OutputOut},
    {"TensorBoolTensor",
     [](Inputs &in) { return TensorBoolTensor(testInterp, &in.d, kRowLo, kRowHi, &in.m, kRowLo, kRowHi, 'l', &in.out); },
     KeepOut, OutputOut},
    {"TensorReadBinary", [](Inputs &in) { return ReadFile(in.intBin, &in.out); }, KeepOut, OutputOut},
    {"TensorReadAscii", [](Inputs &in) { return ReadFile(in.doubleTxt, &in.out); }, KeepOut, OutputOut},
    {"TensorReadNpy", [](Inputs &in) { return ReadFile(in.floatNpy, &in.out); }, KeepOut, OutputOut},
    {"TensorReadPnm", [](Inputs &in) { return ReadFile(in.greyPgm, &in.out); }, KeepOut, OutputOut},
    {"TensorReadSection",
     [](Inputs &in) {
         Tcl_Channel ch = Tcl_OpenFileChannel(testInterp, in.rowBin.c_str(), "r", 0);
         if (!ch) return TCL_ERROR;
         const int code = TensorReadSection(testInterp, &in.m, kColumnLo, kColumnHi, ch);
         Tcl_Close(nullptr, ch);
         return code;
     },
     KeepM, NoOutput},
    {"TensorWriteSectionBinary", [](Inputs &in) { return WriteFile(in.outFile, &in.d, kColumnLo, kColumnHi, 1); }, KeepD,
     OutputFile},
    {"TensorWriteSectionAscii", [](Inputs &in) { return WriteFile(in.outFile, &in.m, kRowLo, kRowHi, 0); }, KeepM, OutputFile},
    {"GetFloatArrayOfTensor",
     [](Inputs &in) { return Nalvex_GetFloatArray(testInterp, "::allocV", &in.floats, &in.length, &in.mustFree); },
     KeepArray, [](Inputs &in) { return ArrayText(in.floats, in.length); }},
    {"GetFloatArrayOfList",
     [](Inputs &in) { return Nalvex_GetFloatArray(testInterp, "1.5 2 -3", &in.floats, &in.length, &in.mustFree); },
     KeepArray, [](Inputs &in) { return ArrayText(in.floats, in.length); }},
    {"GetDoubleArrayOfList",
     [](Inputs &in) { return Nalvex_GetDoubleArray(testInterp, "4 5.25", &in.doubles, &in.length, &in.mustFree); },
     KeepArray, [](Inputs &in) { return ArrayText(in.doubles, in.length); }},
    {"TensorExprCmd",
     [](Inputs &) {
         nalvex::ObjRef words[] = {unit::Text("nalvex::expr"), unit::Text("allocP(i,k) = allocA(i,j)"),
                                   unit::Text("* allocB(j,k) + allocP(k,i) / 2")};
         Tcl_Obj *objv[] = {words[0].get(), words[1].get(), words[2].get()};
         return TensorExprCmd(nullptr, testInterp, 3, objv);
     },
     [](Inputs &in) { return in.Tensor("::allocP"); }, NoOutput},
};

// What a failing call must leave and a successful one give, with the allocations counted.
struct Outcome {
    int code;
    std::string message, before, kept, output;
    std::int64_t count;
};

// The call on fresh inputs with the nth counted allocation refused (none for 0), and with
// `later` every one after it too.
Outcome RunArmed(const ApiCase &c, std::int64_t nth, bool later) {
    Inputs in;
    Outcome o{};
    o.before = c.kept(in);
    Tcl_ResetResult(testInterp);
    nalvex::ArmAllocationFault(nth, later);
    o.code = c.call(in);
    o.count = nalvex::CountedAllocations();
    nalvex::ArmAllocationFault(0);
    o.message = Result();
    o.kept = c.kept(in);
    if (o.code == TCL_OK) o.output = c.output(in);
    return o;
}

class AllocFailure : public testing::Test {
protected:
    static void SetUpTestSuite() {
        TestTensor m(ELEM_INT, {2, 3}, Iota(6));
        WriteFixture("int.bin", &m, 1);
        TestTensor d(ELEM_DOUBLE, {2, 2}, {0.5, -1, 1e300, 7});
        WriteFixture("double.txt", &d, 0);
        TestTensor row(ELEM_DOUBLE, {2}, {-4, 9});
        WriteFixture("row.bin", &row, 1);
        WriteFixture("grey.pgm", std::string("P5\n3 2\n255\n") + std::string("\x01\x02\x03\x04\x05\x06", 6));
        const std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }";
        const std::string padded = header + std::string(128 - 10 - header.size() - 1, ' ') + "\n";
        const float values[] = {1.5f, -2.0f};
        WriteFixture("float.npy", std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(padded.size()) + '\0' +
                                      padded + std::string(reinterpret_cast<const char *>(values), sizeof values));
    }
};

TEST_F(AllocFailure, EveryAllocationOfEachCallRefusedInTurn) {
    for (const ApiCase &c : apiCases) {
        SCOPED_TRACE(c.name);
        const Outcome reference = RunArmed(c, 0, false);
        ASSERT_EQ(reference.code, TCL_OK) << reference.message;
        EXPECT_GT(reference.count, 0) << "the call allocates nothing that can fail";
        for (const bool later : {false, true}) {
            for (std::int64_t n = 1; n <= reference.count; ++n) {
                SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << reference.count << " refused"
                                                << (later ? " with every later one" : ""));
                const Outcome o = RunArmed(c, n, later);
                if (o.code == TCL_OK) {
                    EXPECT_EQ(o.kept, reference.kept);
                    EXPECT_EQ(o.output, reference.output);
                    EXPECT_EQ(o.message, reference.message);
                } else {
                    EXPECT_EQ(o.code, TCL_ERROR);
                    EXPECT_NE(o.message, "");
                    EXPECT_EQ(o.kept, c.kept == KeepArray ? "nothing to release" : o.before);
                }
            }
        }
    }
}

}  // namespace

#endif
