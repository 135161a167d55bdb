// Script commands: nalvex::create, nalvex::new, nalvex::exists, and the object command
// of every tensor (an interpreter command whose client data is its record), which hands each call
// to its subcommand. The records themselves are the registry's (tensorRegistry.cpp).

#include "nalvex.h"
#include "nalvexInt.hpp"

#include <cstring>
#include <iterator>
#include <memory>

using namespace nalvex;

namespace nalvex {

int IsTensorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc != 2) {
        Message msg(interp);
        msg << "Usage:\n\t" << objv[0] << " cmdName";
        return msg.Fail({"ARGUMENT", "USAGE"});
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(Nalvex_Lookup(interp, Tcl_GetString(objv[1])) != nullptr));
    return TCL_OK;
}

// ---- nalvex::create ----------------------------------------------------------------------------

namespace {

int CreateUsage(Tcl_Interp *interp, Tcl_Obj *commandObj) noexcept {
    Message msg(interp);
    msg << "usage: \n\t" << commandObj << " tensorname ?opts?"
        << "\nwhere legal options are:\n"
        << "\t-type tensor_type\n"
        << "\t-size <vector>\n"
        << "\t-initial <init_value_matrix>\n"
        << "\t-initfile <file_name>\n"
        << "You must use exactly one -size, -initial, or -initfile option";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

// The four sources of a new tensor's shape and contents, with the message for a missing value.
struct SourceOption {
    const char *name;
    const char *missingValue;
};
const SourceOption kSourceOptions[] = {
    {"-size", "-size must be followed by an array of numbers"},
    {"-initial", "-initial must be followed by an array of numbers"},
    {"-initfile", "-initfile must be followed by a file name"},
    {"-initchannel", "-initchannel must be followed by a channel name"},
    {"-initphoto", "-initphoto must be followed by an image name"},
};
enum class Source { kSize, kInitial, kInitFile, kInitChannel, kInitPhoto, kNone };
static_assert(std::size(kSourceOptions) == static_cast<std::size_t>(Source::kNone), "one option per source");

// Makes the record of a new tensor from the option words objv[first..objc-1] of nalvex::create
// and nalvex::new, with every message of nalvex::create. The caller registers it.
int BuildTensor(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int first, RecordPtr *out) noexcept;

}  // namespace

int TensorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 4) return CreateUsage(interp, objv[0]);
    const char *name = Tcl_GetString(objv[1]);
    if (CheckNewTensorName(interp, name) != TCL_OK) return TCL_ERROR;
    RecordPtr t;
    if (BuildTensor(interp, objc, objv, 2, &t) != TCL_OK) return TCL_ERROR;
    Nalvex_Register(interp, t.release(), name);
    return TCL_OK;
}

namespace {

int BuildTensor(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int first, RecordPtr *out) noexcept {
    RecordPtr t(static_cast<TensorRec *>(AllocBlock(sizeof(TensorRec))));
    if (!t) return Fail(interp, "Out of storage", {"MEMORY"});
    std::memset(t.get(), 0, sizeof(TensorRec));
    t->type = ELEM_DOUBLE;
    t->order = -1;

    Source source = Source::kNone;
    Tcl_Obj *sourceObj = nullptr;
    int asType = -1;                    // the element type of a NumPy file's tensor, when given
    PhotoRead photo;
    bool photoOptions = false;
    for (int i = first; i < objc; i += 2) {
        const char *option = Tcl_GetString(objv[i]);
        const bool hasValue = i + 1 < objc;
        if (std::strcmp(option, "-astype") == 0) {
            if (!hasValue) return Fail(interp, "-astype must be followed by a tensor type", {"ARGUMENT", "USAGE"});
            if (Tcl_GetIndexFromObjStruct(interp, objv[i + 1], kTypeNames, sizeof(char *),
                                          "Unknown tensor type", TCL_EXACT, &asType) != TCL_OK) {
                SetErrorCode(interp, {"ARGUMENT", "TYPE"});
                return TCL_ERROR;
            }
            continue;
        }
        if (IsPhotoReadOption(option)) {
            if (!hasValue) {
                Message msg(interp);
                msg << option << " must be followed by a value";
                return msg.Fail({"ARGUMENT", "USAGE"});
            }
            if (ParsePhotoReadOption(interp, option, objv[i + 1], &photo) != TCL_OK) return TCL_ERROR;
            photoOptions = true;
            continue;
        }
        if (std::strcmp(option, "-type") == 0) {
            if (!hasValue) return MissingTypeValue(interp);
            // Tcl words the message, listing the type names; the code is the package's, so that a
            // script can tell an unknown type name from an unknown option.
            if (Tcl_GetIndexFromObjStruct(interp, objv[i + 1], kTypeNames, sizeof(char *),
                                          "Unknown tensor type", TCL_EXACT, &t->type) != TCL_OK) {
                SetErrorCode(interp, {"ARGUMENT", "TYPE"});
                return TCL_ERROR;
            }
            continue;
        }
        const int known = static_cast<int>(Source::kNone);
        int s = 0;
        while (s < known && std::strcmp(option, kSourceOptions[s].name) != 0) ++s;
        if (s == known) {
            Message msg(interp);
            msg << "Unknown option \"" << option << "\"";
            return msg.Fail({"ARGUMENT", "USAGE"});
        }
        if (source != Source::kNone)
            return Fail(interp,
                        "only one of -size, -initial, -initfile, and -initchannel may be used "
                        "in a single tensor command",
                        {"ARGUMENT", "USAGE"});
        if (!hasValue) return Fail(interp, kSourceOptions[s].missingValue, {"ARGUMENT", "USAGE"});
        source = static_cast<Source>(s);
        sourceObj = objv[i + 1];
        if (source == Source::kSize &&
            TensorGetDims(interp, sourceObj, &t->order, t->dims) != TCL_OK)
            return TCL_ERROR;
    }

    if (asType >= 0 && source != Source::kInitFile && source != Source::kInitChannel)
        return Fail(interp, "-astype reads NumPy files only: it needs -initfile or -initchannel",
                    {"ARGUMENT", "USAGE"});
    if (photoOptions && source != Source::kInitPhoto)
        return Fail(interp, "-region and -channels read photo images: they need -initphoto", {"ARGUMENT", "USAGE"});
    switch (source) {
    case Source::kNone:
        return Fail(interp,
                    "tensor command must have exactly one -size, -initial, -initfile, or "
                    "-initchannel option",
                    {"ARGUMENT", "USAGE"});
    case Source::kSize:
        if (Nalvex_AllocData(interp, t.get()) != TCL_OK) return TCL_ERROR;
        break;
    case Source::kInitial:
        if (TensorGet(interp, sourceObj, t.get()) != TCL_OK) return TCL_ERROR;
        break;
    case Source::kInitFile:
        if (ReadTensorFile(interp, t.get(), sourceObj, asType) != TCL_OK) return TCL_ERROR;
        break;
    case Source::kInitChannel: {
        Tcl_Channel channel = GetChannelFor(interp, sourceObj, ChannelUse::kCreate);
        if (!channel || ReadTensorChannel(interp, t.get(), channel, asType) != TCL_OK) return TCL_ERROR;
        break;
    }
    case Source::kInitPhoto:
        if (ReadPhoto(interp, t.get(), sourceObj, photo) != TCL_OK) return TCL_ERROR;
        break;
    }
    *out = std::move(t);
    return TCL_OK;
}

// ---- nalvex::new -------------------------------------------------------------------------------

int NewUsage(Tcl_Interp *interp) noexcept {
    Message msg(interp);
    msg << "usage:\n\tnalvex::new ?-type tensor_type? source value"
        << "\nwhere the source is one of:\n"
        << "\t-size <vector>\n"
        << "\t-initial <init_value_matrix>\n"
        << "\t-initfile <file_name>\n"
        << "\t-initchannel <channel_name>\n"
        << "It makes a tensor named ::tensor1, ::tensor2, ... and returns the name";
    return msg.Fail({"ARGUMENT", "USAGE"});
}

}  // namespace

int NewTensorCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    if (objc < 3) return NewUsage(interp);
    std::int64_t *counter = NewNameCounter(interp);
    if (!counter) return Fail(interp, "Out of storage", {"MEMORY"});
    RecordPtr t;
    if (BuildTensor(interp, objc, objv, 1, &t) != TCL_OK) return TCL_ERROR;
    // The name is chosen once the tensor is made: reading it may run scripts that make commands.
    char name[kNewNameSize];
    ChooseNewName(interp, counter, name);
    Nalvex_Register(interp, t.release(), name);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

namespace {

// ---- Writing the target cross-section -----------------------------------------------------------

// The format word of write and writechannel.
int GetFileFormat(Tcl_Interp *interp, Tcl_Obj *wordObj, FileFormat *format) noexcept {
    const char *word = Tcl_GetString(wordObj);
    if (std::strcmp(word, "binary") == 0) {
        *format = FileFormat::kBinary;
    } else if (std::strcmp(word, "ascii") == 0 || std::strcmp(word, "text") == 0) {
        *format = FileFormat::kAscii;
    } else if (std::strcmp(word, "npy") == 0) {
        *format = FileFormat::kNpy;
    } else if (std::strcmp(word, "pnm") == 0) {
        *format = FileFormat::kPnm;
    } else {
        Message msg(interp);
        msg << "Unknown tensor file format \"" << word << "\"";
        return msg.Fail({"FORMAT", "WORD", word});
    }
    return TCL_OK;
}

int WriteInFormat(Tcl_Interp *interp, const TensorRec *t, const int *lo, const int *hi, Tcl_Channel channel,
                  FileFormat format) noexcept {
    switch (format) {
    case FileFormat::kNpy: return WriteNpySection(interp, t, lo, hi, channel);
    case FileFormat::kPnm: return WritePnmSection(interp, t, lo, hi, channel);
    case FileFormat::kBinary: return TensorWriteSection(interp, t, lo, hi, channel, 1);
    case FileFormat::kAscii: break;
    }
    return TensorWriteSection(interp, t, lo, hi, channel, 0);
}

int WriteSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc,
             Tcl_Obj *const objv[], int pos) noexcept {
    const int words = objc - pos - 1;
    if (words < 1) return Fail(interp, "Missing file for tensor write", {"ARGUMENT", "USAGE"});
    if (words > 2) return Fail(interp, "Too many args follow file for tensor write", {"ARGUMENT", "USAGE"});
    FileFormat format = FileFormat::kBinary;
    if (words == 2 && GetFileFormat(interp, objv[pos + 2], &format) != TCL_OK) return TCL_ERROR;
    // An image that cannot be written is refused before the file is opened, which would empty it.
    if (format == FileFormat::kPnm && CheckPnmSection(interp, t, lo, hi) != TCL_OK) return TCL_ERROR;
    Tcl_Obj *pathObj = objv[pos + 1];
    Tcl_Channel channel = Tcl_FSOpenFileChannel(interp, pathObj, "w", 0777);
    if (!channel) {
        Message msg(interp);
        msg << "Couldn't open file \"" << pathObj << "\" for writing";
        return msg.Fail({"IO", "OPEN", Tcl_GetString(pathObj)});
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
    if (words < 1) return Fail(interp, "Missing channel for tensor writechannel", {"ARGUMENT", "USAGE"});
    if (words > 2)
        return Fail(interp, "Too many args follow channel for tensor writechannel", {"ARGUMENT", "USAGE"});
    FileFormat format = FileFormat::kBinary;
    if (words == 2 && GetFileFormat(interp, objv[pos + 2], &format) != TCL_OK) return TCL_ERROR;
    Tcl_Channel channel = GetChannelFor(interp, objv[pos + 1], ChannelUse::kWrite);
    if (!channel) return TCL_ERROR;
    return WriteInFormat(interp, t, lo, hi, channel, format);
}

// ---- The object command ------------------------------------------------------------------------

// A subcommand that makes a tensor, with the tensor registered here, where the object command is.
template <MakingHandler Run>
int MakingSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
              int pos) noexcept {
    MadeTensor made;
    if (Run(interp, t, lo, hi, objc, objv, pos, &made) != TCL_OK) return TCL_ERROR;
    if (made.record) {
        ObjRef nameObj(made.nameObj);
        Nalvex_Register(interp, made.record, Tcl_GetString(nameObj.get()));
        Tcl_SetObjResult(interp, nameObj.get());
    }
    return TCL_OK;
}

// The same for a subcommand that may make a second tensor beside its result (made[1]), which is
// registered too but is not the result.
template <MakingHandler Run>
int MakingPairSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
                  int pos) noexcept {
    MadeTensor made[2];
    if (Run(interp, t, lo, hi, objc, objv, pos, made) != TCL_OK) return TCL_ERROR;
    ObjRef secondNameObj(made[1].nameObj);
    if (made[1].record) Nalvex_Register(interp, made[1].record, Tcl_GetString(secondNameObj.get()));
    if (made[0].record) {
        ObjRef nameObj(made[0].nameObj);
        // Both names were free when they were checked, but they may be two spellings of one
        // command, or the name chosen for the result may be the one given to the second tensor:
        // registering the result would then delete the second tensor.
        Tcl_CmdInfo info;
        if (made[1].record && Tcl_GetCommandInfo(interp, Tcl_GetString(nameObj.get()), &info)) {
            if (!made[0].counter) {
                FreeTensor(made[0].record);
                Tcl_DeleteCommand(interp, Tcl_GetString(secondNameObj.get()));
                Message msg(interp);
                msg << "\"" << nameObj.get() << "\" and \"" << secondNameObj.get() << "\" name the same tensor";
                return msg.Fail({"ARGUMENT", "VALUE"});
            }
            char name[kNewNameSize];
            ChooseNewName(interp, made[0].counter, name);
            ObjRef chosenObj(Tcl_NewStringObj(name, -1));
            Nalvex_Register(interp, made[0].record, name);
            Tcl_SetObjResult(interp, chosenObj.get());
            return TCL_OK;
        }
        Nalvex_Register(interp, made[0].record, Tcl_GetString(nameObj.get()));
        Tcl_SetObjResult(interp, nameObj.get());
    }
    return TCL_OK;
}

// A handler that takes one word of its own after the call's words (the reduction, or which of two
// related subcommands runs), bound here to a value.
template <auto Sub, auto kWhich>
int BoundSub(Tcl_Interp *interp, TensorRec *t, const int *lo, const int *hi, int objc, Tcl_Obj *const objv[],
             int pos, MadeTensor *made) noexcept {
    return Sub(interp, t, lo, hi, objc, objv, pos, kWhich, made);
}
template <ReduceOp Op> constexpr SectionHandler ReductionSubOf = MakingSub<BoundSub<ReductionSub, Op>>;

// Subcommands that work on the target cross-section, picked by their whole word.
struct SectionSubcommand {
    const char *name;
    SectionHandler run;
};
const SectionSubcommand kSectionSubcommands[] = {
    {"write", WriteSub},       {"writechannel", WriteChannelSub}, {"minmax", MinMaxSub},
    {"saturate", SaturateSub}, {"substitute", SubstituteSub},     {"sequence", SequenceSub},
    {"put", PutSub},           {"apply", ApplySub},               {"listindices", ListIndicesSub},
    {"format", FormatSub},           {"writephoto", WritePhotoSub},
    // The reductions along indices.
    {"sum", ReductionSubOf<ReduceOp::kSum>},       {"product", ReductionSubOf<ReduceOp::kProduct>},
    {"mean", ReductionSubOf<ReduceOp::kMean>},     {"min", ReductionSubOf<ReduceOp::kMin>},
    {"max", ReductionSubOf<ReduceOp::kMax>},       {"argmin", ReductionSubOf<ReduceOp::kArgMin>},
    {"argmax", ReductionSubOf<ReduceOp::kArgMax>}, {"count", ReductionSubOf<ReduceOp::kCount>},
    {"all", ReductionSubOf<ReduceOp::kAll>},       {"any", ReductionSubOf<ReduceOp::kAny>},
    {"var", ReductionSubOf<ReduceOp::kVar>},       {"std", ReductionSubOf<ReduceOp::kStd>},
    // The scans and counts.
    {"cumsum", MakingSub<BoundSub<ScanSub, false>>}, {"cumprod", MakingSub<BoundSub<ScanSub, true>>},
    {"bincount", MakingSub<BincountSub>}, {"histogram", MakingPairSub<HistogramSub>},
    {"unique", MakingPairSub<UniqueSub>},
    // Order statistics and sorts.
    {"median", MakingSub<BoundSub<QuantileSub, true>>}, {"percentile", MakingSub<BoundSub<QuantileSub, false>>},
    {"sort", MakingSub<BoundSub<SortAlongSub, false>>}, {"argsort", MakingSub<BoundSub<SortAlongSub, true>>},
};

struct Query {
    const char *name;
    const char *extraWords;
    int (*answer)(Tcl_Interp *, TensorRec *) noexcept;
};
const Query kQueries[] = {
    {"order", "tensor order command accepts no arguments", OrderQuery},
    {"type", "tensor type command accepts no arguments", TypeQuery},
    {"is_empty", "tensor is_empty command accepts no arguments", IsEmptyQuery},
    {"dimensions", "tensor dimensions command accepts no arguments", DimensionsQuery},
    {"info", "tensor info command accepts no arguments", InfoQuery},
};

struct ShapeSubcommand {
    const char *name;
    ShapeHandler run;
};
const ShapeSubcommand kShapeSubcommands[] = {
    {"flipindices", FlipIndicesSub}, {"permuteindices", PermuteIndicesSub}, {"reshape", ReshapeSub},
    {"swap", SwapSub},               {"permute", PermuteSub},               {"delete", DeleteSub},
    {"insert", InsertSub},
};

}  // namespace

int TensorObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) noexcept {
    TensorRec *t = static_cast<TensorRec *>(clientData);
    if (objc >= 2) {
        Tcl_Size length;
        const char *word = Tcl_GetStringFromObj(objv[1], &length);
        // An operator word (one or two characters, not beginning with "s") names no subcommand:
        // it goes to the operators before the name tables are searched.
        if ((length == 1 || length == 2) && word[0] != 's') {
            InUse inUse(t);
            int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
            WholeSection(t, lo, hi);
            return OperatorSub(interp, t, lo, hi, objc, objv, 1);
        }
        for (const Query &query : kQueries) {
            if (std::strcmp(word, query.name) != 0) continue;
            if (objc != 2) return Fail(interp, query.extraWords, {"ARGUMENT", "USAGE"});
            return query.answer(interp, t);
        }
        for (const ShapeSubcommand &sub : kShapeSubcommands) {
            if (std::strcmp(word, sub.name) != 0) continue;
            if (InUse::Holds(t)) {
                Message msg(interp);
                msg << "tensor \"" << objv[0] << "\" is in use by a command that has not returned: "
                    << "its shape cannot change now";
                return msg.Fail({"BUSY", Tcl_GetString(objv[0])});
            }
            return sub.run(interp, t, objc, objv);
        }
    }
    InUse inUse(t);

    int lo[MAX_TENSOR_ORDER], hi[MAX_TENSOR_ORDER];
    WholeSection(t, lo, hi);
    int pos = 1;
    if (objc >= 2 && std::strcmp(Tcl_GetString(objv[1]), "section") == 0) {
        if (objc == 2)
            return Fail(interp, "\"section\" must be followed by a tensor cross-section", {"ARGUMENT", "USAGE"});
        if (TensorGetSectionIndex(interp, objv[2], t, lo, hi) != TCL_OK) return TCL_ERROR;
        pos = 3;
    }
    if (pos == objc) return TensorPutSection(interp, t, lo, hi);
    const char *word = Tcl_GetString(objv[pos]);
    for (const SectionSubcommand &sub : kSectionSubcommands)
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

}  // extern "C"
