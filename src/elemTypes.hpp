// The six element types as C++ types: ElemTraits<T> is the only place where a double becomes an
// element, and VisitElemType the one switch that turns a type code into a C++ type.

#ifndef NALVEX_ELEMTYPES_HPP
#define NALVEX_ELEMTYPES_HPP

#include "nalvex.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace nalvex {
// Internal linkage: every file that includes this (one of them built for AVX2) has its own copy.
namespace {

template <class T> struct ElemTraits;

// Converting a NaN or an out-of-range double to an integer type is undefined behaviour in C++:
// every integer Store replaces such a value by the stored result's source before converting
// (a select rather than a branch, which keeps loops over elements free of jumps).

template <> struct ElemTraits<double> {
    static constexpr int kCode = ELEM_DOUBLE;
    static double Load(double v) noexcept { return v; }
    static double Store(double v) noexcept { return v; }
};

template <> struct ElemTraits<float> {
    static constexpr int kCode = ELEM_FLOAT;
    static double Load(float v) noexcept { return v; }
    static float Store(double v) noexcept {
        // IEEE narrowing: nearest, ties to even, NaN stays NaN, and magnitudes from halfway
        // between FLT_MAX and 2^128 up become infinities. Only a non-IEEE float needs the test.
        if constexpr (!std::numeric_limits<float>::is_iec559) {
            constexpr double kFloatOverflow = 0x1.ffffffp127;
            if (v >= kFloatOverflow) return std::numeric_limits<float>::infinity();
            if (v <= -kFloatOverflow) return -std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(v);
    }
};

template <> struct ElemTraits<std::int32_t> {
    static constexpr int kCode = ELEM_INT;
    static double Load(std::int32_t v) noexcept { return v; }
    static std::int32_t Store(double v) noexcept {
        const bool fits = v > -2147483649.0 && v < 2147483648.0;
        return static_cast<std::int32_t>(fits ? v : -2147483648.0);
    }
};

template <> struct ElemTraits<std::uint8_t> {
    static constexpr int kCode = ELEM_BYTE;
    static double Load(std::uint8_t v) noexcept { return v; }
    static std::uint8_t Store(double v) noexcept {
        // Truncated through a signed 16-bit intermediate whose low 8 bits are kept.
        const bool fits = v > -32769.0 && v < 32768.0;
        return static_cast<std::uint8_t>(static_cast<std::int16_t>(fits ? v : 0.0));
    }
};

template <> struct ElemTraits<std::uint16_t> {
    static constexpr int kCode = ELEM_SHORT;
    static double Load(std::uint16_t v) noexcept { return v; }
    static std::uint16_t Store(double v) noexcept {
        // Truncated through a signed 32-bit intermediate whose low 16 bits are kept.
        const bool fits = v > -2147483649.0 && v < 2147483648.0;
        return static_cast<std::uint16_t>(static_cast<std::int32_t>(fits ? v : 0.0));
    }
};

template <> struct ElemTraits<std::uint32_t> {
    static constexpr int kCode = ELEM_UNSIGNED;
    static double Load(std::uint32_t v) noexcept { return v; }
    static std::uint32_t Store(double v) noexcept {
        // Truncated through a signed 64-bit intermediate whose low 32 bits are kept.
        const bool fits = v >= -9223372036854775808.0 && v < 9223372036854775808.0;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(fits ? v : 0.0));
    }
};

// A new Tcl value (count 0) of a double. Tcl writes a NaN with its sign bit as "-NaN" and one with
// a payload as "NaN(...)": every NaN becomes the one Tcl writes "NaN", so that a NaN has a single
// spelling whatever arithmetic made it. Tcl writes the infinities "Inf" and "-Inf" itself.
inline Tcl_Obj *DoubleObj(double value) noexcept {
    return Tcl_NewDoubleObj(value == value ? value : std::numeric_limits<double>::quiet_NaN());
}

// A new Tcl value (count 0) of an element: a double for double and float, an integer otherwise
// (unsigned elements taken as signed 32 bits, so 2^31 and above come out negative).
template <class T> Tcl_Obj *ElemObj(T value) noexcept {
    if constexpr (std::is_floating_point_v<T>) return DoubleObj(value);
    else return Tcl_NewIntObj(static_cast<int>(static_cast<std::int32_t>(value)));
}

// True when the value holds a NaN in Tcl's double rep: Tcl's parser leaves one there for a NaN
// word that Tcl_GetDoubleFromObj then refuses, and a NaN the package wrote is one already.
inline bool HoldsNaN(Tcl_Obj *valueObj) noexcept {
    static const Tcl_ObjType *const doubleType = Tcl_GetObjType("double");
    return valueObj->typePtr == doubleType && valueObj->internalRep.doubleValue != valueObj->internalRep.doubleValue;
}

// The number of a word that Tcl reads as an infinity or a NaN ("Inf", "-inf", "Infinity", "NaN",
// "-NaN" ...), which Tcl_GetIntFromObj refuses, and Tcl_GetDoubleFromObj too for a NaN. A NaN keeps
// the bits Tcl's parser gave it, as the fast paths that read the double rep take them. False for
// any other word, and then the value is left as it was (no rep is changed: Tcl's reader called
// next gives the message it would have given first).
inline bool GetNonFiniteWord(Tcl_Obj *wordObj, double *value) noexcept {
    if (!HoldsNaN(wordObj)) {
        // Only the words of the infinities and the NaNs start with a letter among Tcl's numbers:
        // any other word is not parsed here, so that its rep stays untouched.
        const char *p = Tcl_GetString(wordObj);
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (*p == '+' || *p == '-') ++p;
        if (*p != 'i' && *p != 'I' && *p != 'n' && *p != 'N') return false;
        if (Tcl_GetDoubleFromObj(nullptr, wordObj, value) == TCL_OK) return true;
        if (!HoldsNaN(wordObj)) return false;
    }
    *value = wordObj->internalRep.doubleValue;
    return true;
}

// Tcl_GetDoubleFromObj that takes the NaN words too. A word still refused gets Tcl's own message.
inline int GetElemDouble(Tcl_Interp *interp, Tcl_Obj *wordObj, double *value) noexcept {
    if (Tcl_GetDoubleFromObj(nullptr, wordObj, value) == TCL_OK || GetNonFiniteWord(wordObj, value)) return TCL_OK;
    return Tcl_GetDoubleFromObj(interp, wordObj, value);
}

template <class T> struct Tag { using type = T; };

[[noreturn]] inline void InvalidTypeStop(int type) noexcept {
    std::fprintf(stderr, "Invalid tensor type %1d\n", type);
    std::abort();
}

// Calls fn(Tag<T>{}) with the C++ type of the element type code.
template <class Fn> decltype(auto) VisitElemType(int type, Fn &&fn) {
    switch (type) {
    case ELEM_DOUBLE:   return fn(Tag<double>{});
    case ELEM_FLOAT:    return fn(Tag<float>{});
    case ELEM_INT:      return fn(Tag<std::int32_t>{});
    case ELEM_BYTE:     return fn(Tag<std::uint8_t>{});
    case ELEM_SHORT:    return fn(Tag<std::uint16_t>{});
    case ELEM_UNSIGNED: return fn(Tag<std::uint32_t>{});
    }
    InvalidTypeStop(type);
}

}  // namespace
}  // namespace nalvex

#endif
