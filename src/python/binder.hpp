// The argument binder of every function and method: one table per callable (its qualified name
// and its parameters in signature order) matches fast-call arguments to parameters the way
// CPython does for a Python function, and the conversions below turn each bound object into a
// value of the core, naming the parameter when the conversion refuses it.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "python/py_support.hpp"

namespace zolvi::py {

struct Param {
    const char* name;
    bool required;
};

struct Signature {
    const char* qualname;  // "fit" or "FittedGam.predict_ci", as the messages show it
    std::span<const Param> params;
    // A method counts its self (or cls) among the positional arguments, as CPython does.
    bool counts_self = false;
};

inline constexpr std::size_t kMaxParams = 16;

// Borrowed references of the bound arguments, in signature order; null where omitted.
class BoundArgs {
public:
    PyObject* operator[](std::size_t i) const { return slots_[i]; }

private:
    friend BoundArgs bind_args(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
    std::array<PyObject*, kMaxParams> slots_{};
};

// Too many, unknown, repeated or missing arguments raise CPython's TypeError.
BoundArgs bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// Conversions. `arg` is a bound argument (not null). A TypeError of a conversion is re-raised as
// "argument '{name}': {original}" with the original as its cause; any other error passes as is.
double arg_f64(PyObject* arg, const char* name);
std::uint64_t arg_u64(PyObject* arg, const char* name);
std::string arg_str(PyObject* arg, const char* name);
// A float64 ndarray of exactly `ndim` dimensions, any strides; returned borrowed.
PyArrayObject* arg_array(PyObject* arg, const char* name, int ndim);
// With a Python error set: a TypeError is re-raised as "argument '{name}': {original}", chained
// to the original; any other error passes as is. Always unwinds.
[[noreturn]] void reraise_as_argument_error(const char* name);

// A list, or an instance of a subclass of list; returned borrowed.
PyObject* arg_list(PyObject* arg, const char* name);
// A bytes object, or an instance of a subclass of bytes; returned borrowed.
PyObject* arg_bytes(PyObject* arg, const char* name);

// Optional arguments: omitted and None are both "not given".
inline bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }
inline std::optional<double> arg_opt_f64(PyObject* arg, const char* name) {
    if (!given(arg)) return std::nullopt;
    return arg_f64(arg, name);
}
inline std::optional<std::uint64_t> arg_opt_u64(PyObject* arg, const char* name) {
    if (!given(arg)) return std::nullopt;
    return arg_u64(arg, name);
}
inline PyArrayObject* arg_opt_array(PyObject* arg, const char* name, int ndim) {
    return given(arg) ? arg_array(arg, name, ndim) : nullptr;
}

// Owned copies read through the array's strides: any layout and byte order.
Eigen::MatrixXd copy_matrix(PyArrayObject* a);
Eigen::VectorXd copy_vector(PyArrayObject* a);

// New float64 arrays that own a copy of the values.
PyObject* new_array(const Eigen::VectorXd& v);
PyObject* new_array(const Eigen::MatrixXd& m);

}  // namespace zolvi::py
