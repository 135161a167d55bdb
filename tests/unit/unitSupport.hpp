// Shared by the unit tests: the interpreter that main() created with the package initialised, and
// small helpers that build test tensors and read them back element by element.

#ifndef NALVEX_UNITSUPPORT_HPP
#define NALVEX_UNITSUPPORT_HPP

#include "nalvex.h"
#include "elemTypes.hpp"
#include "nalvexInt.hpp"
#include "tclSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

extern Tcl_Interp *testInterp;

// Sets the process's thread count for a scope (or keeps it) and puts the old one back at its end.
struct ThreadCountScope {
    int saved = nalvex::ThreadCount();
    ThreadCountScope() = default;
    explicit ThreadCountScope(int count) { nalvex::SetThreadCount(count); }
    ThreadCountScope(const ThreadCountScope &) = delete;
    ThreadCountScope &operator=(const ThreadCountScope &) = delete;
    ~ThreadCountScope() { nalvex::SetThreadCount(saved); }
};

namespace unit {

inline const char *TypeName(int type) {
    static const char *const names[] = {"double", "float", "int", "byte", "short", "unsigned"};
    return type >= 0 && type <= ELEM_UNSIGNED ? names[type] : "?";
}

// Element count from the extents, for the helpers below (the record is known to be valid).
inline std::size_t CountOf(const TensorRec *t) {
    std::size_t n = 1;
    for (int k = 0; k < t->order; ++k) n *= static_cast<std::size_t>(t->dims[k]);
    return n;
}

// A temporary tensor of the given type and extents, allocated and filled in row-major order with
// `values` (each stored with the type's conversion; missing values stay 0, extra ones are unused).
struct TestTensor : nalvex::TempTensor {
    TestTensor(int type, const std::vector<int> &extents, const std::vector<double> &values = {})
        : nalvex::TempTensor(type) {
        order = static_cast<int>(extents.size());
        int k = 0;
        for (int e : extents) dims[k++] = e;
        if (Nalvex_AllocData(testInterp, this) != TCL_OK) {
            ADD_FAILURE() << "allocation failed: " << Tcl_GetStringResult(testInterp);
            return;
        }
        const int size = Nalvex_ElemSize(type);
        const std::size_t n = data ? CountOf(this) : 0;
        for (std::size_t i = 0; i < values.size() && i < n; ++i)
            Nalvex_SetElemValue(data + i * size, type, values[i]);
    }
};

// The six element types as C++ types, for typed test suites, named by their element type.
using ElemCppTypes = testing::Types<double, float, std::int32_t, std::uint8_t, std::uint16_t, std::uint32_t>;
struct ElemTypeNames {
    template <class T> static std::string GetName(int) { return TypeName(nalvex::ElemTraits<T>::kCode); }
};

// first, first + 1, ... (n values).
inline std::vector<double> Iota(int n, double first = 1) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

// `pool` repeated from position `phase` until there are n values.
inline std::vector<double> Cycle(const std::vector<double> &pool, int n, int phase = 0) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(pool[(i + phase) % pool.size()]);
    return v;
}

// The elements of the tensor in row-major order, each read as a double.
inline std::vector<double> Values(const TensorRec *t) {
    std::vector<double> out;
    if (!t->data) return out;
    const std::size_t n = CountOf(t);
    const int size = Nalvex_ElemSize(t->type);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Nalvex_GetElemValue(t->data + i * size, t->type));
    return out;
}

// The raw bytes of the tensor's block.
inline std::vector<unsigned char> Bytes(const TensorRec *t) {
    if (!t->data) return {};
    const unsigned char *p = reinterpret_cast<const unsigned char *>(t->data);
    return std::vector<unsigned char>(p, p + CountOf(t) * Nalvex_ElemSize(t->type));
}

// A new record of the same type and extents holding a copy of the block.
struct CloneTensor : nalvex::TempTensor {
    explicit CloneTensor(const TensorRec *t) : nalvex::TempTensor(t->type) {
        order = t->order;
        std::memcpy(dims, t->dims, sizeof dims);
        if (Nalvex_AllocData(testInterp, this) != TCL_OK) {
            ADD_FAILURE() << "allocation failed: " << Tcl_GetStringResult(testInterp);
            return;
        }
        if (data) std::memcpy(data, t->data, CountOf(t) * Nalvex_ElemSize(t->type));
    }
};

inline std::string Result() { return Tcl_GetStringResult(testInterp); }

// A Tcl value made from list text, held for the scope.
inline nalvex::ObjRef Text(const char *text) { return nalvex::ObjRef(Tcl_NewStringObj(text, -1)); }

// The 36 pairs of element type codes, for suites parameterised on (first type, second type).
inline auto AllTypePairs() {
    return testing::Combine(testing::Range(0, ELEM_UNSIGNED + 1), testing::Range(0, ELEM_UNSIGNED + 1));
}

// Names a case of such a suite "<first><joiner><second>", as in "double_by_int".
struct TypePairName {
    const char *joiner;
    std::string operator()(const testing::TestParamInfo<std::tuple<int, int>> &info) const {
        return std::string(TypeName(std::get<0>(info.param))) + joiner + TypeName(std::get<1>(info.param));
    }
};

}  // namespace unit

#endif
