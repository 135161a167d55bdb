// Script commands: the package entry point, the registry of tensors (each one an interpreter
// command whose client data is its record), nalvex::create, nalvex::exists and the object command
// of every tensor.

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <cstring>
#include <memory>

using namespace nalvex;

namespace nalvex {

const char *const tensor_type_trans[] = {"double", "float", "int", "byte", "short", "unsigned", nullptr};

void FreeTensor(TensorRec *t) noexcept {
    Nalvex_FreeData(t);
    FreeBlock(t);
}

namespace {

// Marks a tensor whose command is running. Such a command may run scripts before it is done
// (variable traces of put into, reflected channels and virtual file systems of write and of the
// file and channel operands), and a script may delete the tensor or try to reshape it: a tensor
// deleted meanwhile is freed only when the outermost command using it returns, and the shape
// subcommands refuse to change a tensor in use. An interpreter runs in one thread only, so the
// marks of a thread, a stack through the C++ frames, are all that can hold its tensors.
class InUse {
public:
    explicit InUse(TensorRec *t) noexcept : t_(t), outer_(innermost_) { innermost_ = this; }
    InUse(const InUse &) = delete;
    InUse &operator=(const InUse &) = delete;
    ~InUse() {
        innermost_ = outer_;
        if (deleted_) FreeTensor(t_);
    }
    static bool Holds(const TensorRec *t) noexcept {
        for (const InUse *mark = innermost_; mark; mark = mark->outer_)
            if (mark->t_ == t) return true;
        return false;
    }
    // Leaves the freeing of a deleted tensor to the outermost command using it; false when none is.
    static bool DeferFree(const TensorRec *t) noexcept {
        InUse *outermost = nullptr;
        for (InUse *mark = innermost_; mark; mark = mark->outer_)
            if (mark->t_ == t) outermost = mark;
        if (!outermost) return false;
        outermost->deleted_ = true;
        return true;
    }
private:
    TensorRec *t_;
    InUse *outer_;
    bool deleted_ = false;
    static thread_local InUse *innermost_;
};

thread_local InUse *InUse::innermost_ = nullptr;

}  // namespace

void DeleteTensor(ClientData clientData) noexcept {
    TensorRec *t = static_cast<TensorRec *>(clientData);
    if (!InUse::DeferFree(t)) FreeTensor(t);
}

int IsTensorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Message msg(interp);
        msg << "Usage:\n\t" << objv[0] << " cmdName";
        return msg.Fail();
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Nalvex_Lookup(interp, Tcl_GetString(objv[1])) != nullptr));
    return TCL_OK;
}

// ---- nalvex::create ----------------------------------------------------------------------------

namespace {

struct RecordFree {
    void operator()(TensorRec *t) const noexcept { FreeTensor(t); }
};
using RecordPtr = std::unique_ptr<TensorRec, RecordFree>;

int CreateUsage(Tcl_Interp *interp, Tcl_Obj *commandObj) noexcept {
    Message msg(interp);
    msg << "usage: \n\t" << commandObj << " tensorname ?opts?"
        << "\nwhere legal options are:\n"
        << "\t-type tensor_type\n"
        << "\t-size <vector>\n"
        << "\t-initial <init_value_matrix>\n"
        << "\t-initfile <file_name>\n"
        << "You must use exactly one -size, -initial, or -initfile option";
    return msg.Fail();
}

// The four sources of a new tensor's shape and contents, with the message for a missing value.
struct SourceOption {
    const char *name;
    const char *missingValue;
};
const SourceOption sourceOptions[] = {
    {"-size", "-size must be followed by an array of numbers"},
    {"-initial", "-initial must be followed by an array of numbers"},
    {"-initfile", "-initfile must be followed by a file name"},
    {"-initchannel", "-initchannel must be followed by a channel name"},
};
enum Source { SOURCE_SIZE, SOURCE_INITIAL, SOURCE_INITFILE, SOURCE_INITCHANNEL, SOURCE_NONE };

int MissingTypeValue(Tcl_Interp *interp) noexcept {
    Message msg(interp);
    msg << "-type must be followed by one of:\n";
    for (const char *const *name = tensor_type_trans; *name; ++name) msg << "\t" << *name << "\n";
    return msg.Fail();
}

}  // namespace

int TensorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return CreateUsage(interp, objv[0]);
    const char *name = Tcl_GetString(objv[1]);
    Tcl_CmdInfo info;
    if (Nalvex_Lookup(interp, name)) {
        Message msg(interp);
        msg << "A tensor named \"" << name << "\" already exists";
        return msg.Fail();
    }
    if (Tcl_GetCommandInfo(interp, name, &info)) {
        Message msg(interp);
        msg << "A command named \"" << name << "\" already exists";
        return msg.Fail();
    }
    RecordPtr t(static_cast<TensorRec *>(AllocBlock(sizeof(TensorRec))));
    if (!t) return Fail(interp, "Out of storage");
    std::memset(t.get(), 0, sizeof(TensorRec));
    t->type = ELEM_DOUBLE;
    t->order = -1;

    Source source = SOURCE_NONE;
    Tcl_Obj *sourceObj = nullptr;
    for (int i = 2; i < objc; i += 2) {
        const char *option = Tcl_GetString(objv[i]);
        const bool hasValue = i + 1 < objc;
        if (std::strcmp(option, "-type") == 0) {
            if (!hasValue) return MissingTypeValue(interp);
            if (Tcl_GetIndexFromObjStruct(interp, objv[i + 1], tensor_type_trans, sizeof(char *),
                                          "Unknown tensor type", TCL_EXACT, &t->type) != TCL_OK)
                return TCL_ERROR;
            continue;
        }
        int s = 0;
        while (s < SOURCE_NONE && std::strcmp(option, sourceOptions[s].name) != 0) ++s;
        if (s == SOURCE_NONE) {
            Message msg(interp);
            msg << "Unknown option \"" << option << "\"";
            return msg.Fail();
        }
        if (source != SOURCE_NONE)
            return Fail(interp, "only one of -size, -initial, -initfile, and -initchannel may be used "
                                "in a single tensor command");
        if (!hasValue) return Fail(interp, sourceOptions[s].missingValue);
        source = static_cast<Source>(s);
        sourceObj = objv[i + 1];
        if (source == SOURCE_SIZE &&
            TensorGetDims(interp, sourceObj, &t->order, t->dims) != TCL_OK)
            return TCL_ERROR;
    }

    switch (source) {
    case SOURCE_NONE:
        return Fail(interp, "tensor command must have exactly one -size, -initial, -initfile, or "
                            "-initchannel option");
    case SOURCE_SIZE:
        if (Nalvex_AllocData(interp, t.get()) != TCL_OK) return TCL_ERROR;
        break;
    case SOURCE_INITIAL:
        if (TensorGet(interp, sourceObj, t.get()) != TCL_OK) return TCL_ERROR;
        break;
    case SOURCE_INITFILE:
        if (ReadTensorFile(interp, t.get(), sourceObj) != TCL_OK) return TCL_ERROR;
        break;
    case SOURCE_INITCHANNEL: {
        Tcl_Channel channel = GetChannelFor(interp, sourceObj, ChannelUse::kCreate);
        if (!channel || TensorRead(interp, t.get(), channel) != TCL_OK) return TCL_ERROR;
        break;
    }
    }
    Nalvex_Register(interp, t.release(), name);
    return TCL_OK;
}

// ---- The object command ------------------------------------------------------------------------

void TensorObjUsage(Tcl_Interp *interp, const char *name) noexcept {
    static const char *const lines[] = {" order\n", " type\n", " dimensions\n",
                                        " flipindices <index_list>\n", " permuteindices <index_list>\n",
                                        " <cross_section> write <file>\n", " <cross_section> op operand\n"};
    Message msg(interp);
    msg << "Usage:\n";
    for (const char *line : lines) msg << "\t" << name << line;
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

namespace {

// The queries, recognised only as the first word and only without further words.
int OrderQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewIntObj(t->order));
    return TCL_OK;
}

int TypeQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(tensor_type_trans[t->type], -1));
    return TCL_OK;
}

int IsEmptyQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(t->data == nullptr));
    return TCL_OK;
}

int DimensionsQuery(Tcl_Interp *interp, TensorRec *t) noexcept {
    Tcl_Obj *listObj = Tcl_NewObj();
    for (int k = 0; k < t->order; ++k) Tcl_ListObjAppendElement(nullptr, listObj, Tcl_NewIntObj(t->dims[k]));
    Tcl_SetObjResult(interp, listObj);
    return TCL_OK;
}

// ---- Writing the target cross-section -----------------------------------------------------------

// The format word of write and writechannel.
int GetFileFormat(Tcl_Interp *interp, Tcl_Obj *wordObj, FileFormat *format) noexcept {
    const char *word = Tcl_GetString(wordObj);
    if (std::strcmp(word, "binary") == 0) {
        *format = FileFormat::Binary;
    } else if (std::strcmp(word, "ascii") == 0 || std::strcmp(word, "text") == 0) {
        *format = FileFormat::Ascii;
    } else if (std::strcmp(word, "npy") == 0) {
        *format = FileFormat::Npy;
    } else if (std::strcmp(word, "pnm") == 0) {
        *format = FileFormat::Pnm;
    } else {
        Message msg(interp);
        msg << "Unknown tensor file format \"" << word << "\"";
        return msg.Fail();
    }
    return TCL_OK;
}

int WriteInFormat(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, Tcl_Channel channel,
                  FileFormat format) noexcept {
    switch (format) {
    case FileFormat::Npy: return WriteNpySection(interp, t, lo, hi, channel);
    case FileFormat::Pnm: return WritePnmSection(interp, t, lo, hi, channel);
    case FileFormat::Binary: return TensorWriteSection(interp, t, lo, hi, channel, 1);
    case FileFormat::Ascii: break;
    }
    return TensorWriteSection(interp, t, lo, hi, channel, 0);
}

int WriteSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
             Tcl_Obj *const objv[], int pos) noexcept {
    const int words = objc - pos - 1;
    if (words < 1) return Fail(interp, "Missing file for tensor write");
    if (words > 2) return Fail(interp, "Too many args follow file for tensor write");
    FileFormat format = FileFormat::Binary;
    if (words == 2 && GetFileFormat(interp, objv[pos + 2], &format) != TCL_OK) return TCL_ERROR;
    // An image that cannot be written is refused before the file is opened, which would empty it.
    if (format == FileFormat::Pnm && CheckPnmSection(interp, t, lo, hi) != TCL_OK) return TCL_ERROR;
    Tcl_Obj *pathObj = objv[pos + 1];
    Tcl_Channel channel = Tcl_FSOpenFileChannel(interp, pathObj, "w", 0777);
    if (!channel) {
        Message msg(interp);
        msg << "Couldn't open file \"" << pathObj << "\" for writing";
        return msg.Fail();
    }
    if (WriteInFormat(interp, t, lo, hi, channel, format) != TCL_OK) {
        Tcl_Close(nullptr, channel);
        return TCL_ERROR;
    }
    // Written data may still sit in the channel's buffer: a failing close is a failed write.
    return Tcl_Close(interp, channel);
}

int WriteChannelSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
                    Tcl_Obj *const objv[], int pos) noexcept {
    const int words = objc - pos - 1;
    if (words < 1) return Fail(interp, "Missing channel for tensor writechannel");
    if (words > 2) return Fail(interp, "Too many args follow channel for tensor writechannel");
    FileFormat format = FileFormat::Binary;
    if (words == 2 && GetFileFormat(interp, objv[pos + 2], &format) != TCL_OK) return TCL_ERROR;
    Tcl_Channel channel = GetChannelFor(interp, objv[pos + 1], ChannelUse::kWrite);
    if (!channel) return TCL_ERROR;
    return WriteInFormat(interp, t, lo, hi, channel, format);
}

// Subcommands that work on the target cross-section, picked by their whole word.
struct SectionSubcommand {
    const char *name;
    SectionHandler run;
};
const SectionSubcommand sectionSubcommands[] = {
    {"write", WriteSub},       {"writechannel", WriteChannelSub}, {"minmax", MinMaxSub},
    {"saturate", SaturateSub}, {"substitute", SubstituteSub},     {"sequence", SequenceSub},
    {"put", PutSub},           {"apply", ApplySub},               {"listindices", ListIndicesSub},
};

struct Query {
    const char *name;
    const char *extraWords;
    int (*answer)(Tcl_Interp *, TensorRec *) noexcept;
};
const Query queries[] = {
    {"order", "tensor order command accepts no arguments", OrderQuery},
    {"type", "tensor type command accepts no arguments", TypeQuery},
    {"is_empty", "tensor is_empty command accepts no arguments", IsEmptyQuery},
    {"dimensions", "tensor dimensions command accepts no arguments", DimensionsQuery},
};

struct ShapeSubcommand {
    const char *name;
    ShapeHandler run;
};
const ShapeSubcommand shapeSubcommands[] = {
    {"flipindices", FlipIndicesSub}, {"permuteindices", PermuteIndicesSub}, {"reshape", ReshapeSub},
    {"swap", SwapSub},               {"permute", PermuteSub},               {"delete", DeleteSub},
    {"insert", InsertSub},
};

}  // namespace

int TensorObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    TensorRec *t = static_cast<TensorRec *>(clientData);
    if (objc >= 2) {
        const char *word = Tcl_GetString(objv[1]);
        for (const Query &query : queries) {
            if (std::strcmp(word, query.name) != 0) continue;
            if (objc != 2) return Fail(interp, query.extraWords);
            return query.answer(interp, t);
        }
        for (const ShapeSubcommand &sub : shapeSubcommands) {
            if (std::strcmp(word, sub.name) != 0) continue;
            if (InUse::Holds(t)) {
                Message msg(interp);
                msg << "tensor \"" << objv[0] << "\" is in use by a command that has not returned: "
                    << "its shape cannot change now";
                return msg.Fail();
            }
            return sub.run(interp, t, objc, objv);
        }
    }
    InUse inUse(t);

    int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
    WholeSection(t, lo, hi);
    int pos = 1;
    if (objc >= 2 && std::strcmp(Tcl_GetString(objv[1]), "section") == 0) {
        if (objc == 2) return Fail(interp, "\"section\" must be followed by a tensor cross-section");
        if (TensorGetSectionIndex(interp, objv[2], t, lo, hi) != TCL_OK) return TCL_ERROR;
        pos = 3;
    }
    if (pos == objc) return TensorPutSection(interp, t, lo, hi);
    const char *word = Tcl_GetString(objv[pos]);
    for (const SectionSubcommand &sub : sectionSubcommands)
        if (std::strcmp(word, sub.name) == 0) return sub.run(interp, t, lo, hi, objc, objv, pos);
    // A word of one or two characters is an operator (or the usage text, if it is none), except
    // that words beginning with "s" are kept for the subcommands above.
    const std::size_t length = std::strlen(word);
    if ((length == 1 || length == 2) && word[0] != 's') return OperatorSub(interp, t, lo, hi, objc, objv, pos);
    return ObjUsage(interp, objv);
}

}  // namespace nalvex

extern "C" {

Tcl_Command Nalvex_Register(Tcl_Interp *interp, TensorRec *t, const char *name) {
    return Tcl_CreateObjCommand(interp, name, TensorObjCmd, t, DeleteTensor);
}

TensorRec *Nalvex_Lookup(Tcl_Interp *interp, const char *name) {
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != TensorObjCmd) return nullptr;
    return static_cast<TensorRec *>(info.objClientData);
}

int Nalvex_Init(Tcl_Interp *interp) {
    if (Tcl_InitStubs(interp, "8", 0) == nullptr) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "nalvex::create", TensorCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvex::exists", IsTensorCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "nalvex::expr", TensorExprCmd, nullptr, nullptr);
    Tcl_PkgProvideEx(interp, "Nalvex", NALVEX_VERSION, &nalvexStubs);
    return TCL_OK;
}

}  // extern "C"
