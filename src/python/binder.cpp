/*
 * Matches the arguments of a fast call to a signature's parameters, converts the bound objects to
 * C++ values, and copies Eigen results into new NumPy arrays. A callable first gets its slots from
 * bind_args, then hands each one to the conversion for its type; arrays pass arg_array before
 * copy_matrix or copy_vector, which rely on its dtype and dimension checks. A refusal leaves as a
 * set Python error plus a thrown PyErrorSet. Slots and checked arrays stay borrowed, so they are
 * valid only while the caller's arguments are.
 */
#include "python/binder.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "common/allocation.hpp"
#include "common/error.hpp"
#include "common/format.hpp"

namespace zolvi::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": CPython's list of missing parameters.
std::string quoted_name_list(const std::vector<const char*>& names) {
    // Needs at least one name, since names.back() is undefined on an empty vector; bind_args calls
    // it only when something is missing.
    auto q = [](const char* s) { return std::string("'") + s + "'"; };
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " and " + q(names[1]);
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += q(names[i]) + ", ";
    return out + "and " + q(names.back());
}

[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t nargs) {
    // self goes into both the limit and the count given, so the two numbers in the message stay
    // comparable.
    const Py_ssize_t self = sig.counts_self ? 1 : 0;
    const Py_ssize_t argcount = static_cast<Py_ssize_t>(sig.params.size()) + self;
    Py_ssize_t defcount = 0;
    for (const Param& p : sig.params) defcount += p.required ? 0 : 1;
    const Py_ssize_t given_count = nargs + self;
    std::string range;
    bool plural;
    // With three parameters, two of them optional, plus self, argcount is 4 and defcount 2; four
    // arguments then read "takes from 2 to 4 positional arguments but 5 were given".
    if (defcount > 0) {
        range = "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount);
        plural = true;
    } else {
        range = std::to_string(argcount);
        plural = argcount != 1;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", sig.qualname,
                 range.c_str(), plural ? "s" : "", given_count, given_count == 1 ? "was" : "were");
    throw PyErrorSet{};
}

double read_f64(const char* p, bool swapped) {
    std::uint64_t bits;
    // The address may be unaligned for a double in a strided array, so the bytes are copied;
    // swapping them as an integer keeps the bit pattern exact.
    std::memcpy(&bits, p, sizeof bits);
    if (swapped) bits = __builtin_bswap64(bits);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

[[noreturn]] void reraise_as_argument_error(const char* name) {
    // An OverflowError from arg_u64(-1), for example, leaves here unchanged, without the parameter
    // name.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    // A fetched value may still be null or a bare message; normalizing makes it an exception
    // instance that can serve as the cause.
    PyErr_NormalizeException(&t, &v, &tb);
    PyRef type = PyRef::steal(t);
    PyRef cause = PyRef::steal(v);
    PyRef trace = PyRef::steal(tb);
    if (!cause) {
        PyErr_Restore(type.release(), nullptr, trace.release());
        throw PyErrorSet{};
    }
    // Fetching separates the traceback from the exception, so it is attached again for the chained
    // report.
    if (trace) PyException_SetTraceback(cause.get(), trace.get());
    PyRef msg = own(PyUnicode_FromFormat("argument '%s': %S", name, cause.get()));
    PyRef exc = own(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    // PyException_SetCause steals the reference, hence release; the message had to be formatted
    // from the cause before this.
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, exc.get());
    throw PyErrorSet{};
}

BoundArgs bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // slots_ has a fixed size, so this check must come before the first write to it.
    if (sig.params.size() > kMaxParams) throw ProgrammingError("bind_args: too many parameters in a signature");
    BoundArgs bound;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.params.size());
    // Surplus positional arguments are not stored, only counted further down, so that a keyword
    // error is reported first.
    for (Py_ssize_t i = 0; i < nargs && i < nparams; ++i) bound.slots_[i] = args[i];
    // Keywords first, then the positional count, then the missing ones: CPython's order.
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.qualname, key);
            throw PyErrorSet{};
        }
        // Slots start null, so a filled one was set by a positional argument or an earlier
        // keyword.
        if (bound.slots_[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.qualname, key);
            throw PyErrorSet{};
        }
        // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1 and the
        // value of b is args[1].
        bound.slots_[slot] = args[nargs + j];
    }
    if (nargs > nparams) too_many_positional(sig, nargs);
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (sig.params[i].required && bound.slots_[i] == nullptr) missing.push_back(sig.params[i].name);
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", sig.qualname,
                     static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s",
                     quoted_name_list(missing).c_str());
        throw PyErrorSet{};
    }
    return bound;
}

double arg_f64(PyObject* arg, const char* name) {
    const double v = PyFloat_AsDouble(arg);
    // -1.0 is also a valid result, so only a pending Python error marks a failure.
    if (v == -1.0 && PyErr_Occurred()) reraise_as_argument_error(name);
    return v;
}

std::uint64_t arg_u64(PyObject* arg, const char* name) {
    // PyNumber_Index refuses floats, so 3.0 raises a TypeError instead of being truncated.
    PyRef index = PyRef::steal(PyNumber_Index(arg));
    if (!index) reraise_as_argument_error(name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_as_argument_error(name);
    return static_cast<std::uint64_t>(v);
}

std::string arg_str(PyObject* arg, const char* name) {
    if (!PyUnicode_Check(arg)) {
        // The plain error is set first and then wrapped, giving "argument 'scale': expected str,
        // got int" with this one as its cause.
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(arg)->tp_name);
        reraise_as_argument_error(name);
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(arg, &size);
    if (s == nullptr) reraise_as_argument_error(name);
    // The UTF-8 buffer belongs to the str object, so it is copied, by length, which keeps embedded
    // null characters.
    return std::string(s, static_cast<std::size_t>(size));
}

PyArrayObject* arg_array(PyObject* arg, const char* name, int ndim) {
    const char* dims = ndim == 1 ? "1 dimension" : "2 dimensions";
    if (!PyArray_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "expected a float64 numpy.ndarray with %s, got %s", dims, Py_TYPE(arg)->tp_name);
        reraise_as_argument_error(name);
    }
    auto* a = reinterpret_cast<PyArrayObject*>(arg);
    // The type number ignores byte order, so a big-endian float64 array passes; the copy functions
    // swap its bytes.
    if (PyArray_TYPE(a) != NPY_DOUBLE) {
        PyErr_Format(PyExc_TypeError, "expected a float64 numpy.ndarray with %s, got an array of dtype %S", dims,
                     reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
        reraise_as_argument_error(name);
    }
    if (PyArray_NDIM(a) != ndim) {
        PyErr_Format(PyExc_TypeError, "expected a float64 numpy.ndarray with %s, got an array with %d dimension%s",
                     dims, PyArray_NDIM(a), PyArray_NDIM(a) == 1 ? "" : "s");
        reraise_as_argument_error(name);
    }
    return a;
}

PyObject* arg_list(PyObject* arg, const char* name) {
    if (!PyList_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "expected list, got %s", Py_TYPE(arg)->tp_name);
        reraise_as_argument_error(name);
    }
    return arg;
}

PyObject* arg_bytes(PyObject* arg, const char* name) {
    if (!PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %s", Py_TYPE(arg)->tp_name);
        reraise_as_argument_error(name);
    }
    return arg;
}

Eigen::MatrixXd copy_matrix(PyArrayObject* a) {
    const npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
    const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    const char* base = PyArray_BYTES(a);
    const bool swapped = PyArray_ISBYTESWAPPED(a);
    Eigen::MatrixXd m = allocating(format("a copy of a {} x {} input array", rows, cols),
                                   [&] { return Eigen::MatrixXd(rows, cols); });
    // Strides are in bytes: a C-ordered 2 x 3 array has s0 = 24 and s1 = 8, so element (1, 2) lies
    // at byte 40. The column loop is outside because Eigen stores columns contiguously.
    for (npy_intp j = 0; j < cols; ++j) {
        for (npy_intp i = 0; i < rows; ++i) m(i, j) = read_f64(base + i * s0 + j * s1, swapped);
    }
    return m;
}

Eigen::VectorXd copy_vector(PyArrayObject* a) {
    const npy_intp len = PyArray_DIM(a, 0);
    const npy_intp s0 = PyArray_STRIDE(a, 0);
    const char* base = PyArray_BYTES(a);
    const bool swapped = PyArray_ISBYTESWAPPED(a);
    Eigen::VectorXd v = allocating(format("a copy of an input array of length {}", len),
                                   [&] { return Eigen::VectorXd(len); });
    for (npy_intp i = 0; i < len; ++i) v(i) = read_f64(base + i * s0, swapped);
    return v;
}

PyObject* new_array(const Eigen::VectorXd& v) {
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    PyObject* out = check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (v.size() > 0) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), v.data(),
                    static_cast<std::size_t>(v.size()) * sizeof(double));
    }
    return out;
}

PyObject* new_array(const Eigen::MatrixXd& m) {
    npy_intp dims[2] = {static_cast<npy_intp>(m.rows()), static_cast<npy_intp>(m.cols())};
    PyObject* out = check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        // NumPy's new array is row-major and Eigen's matrix column-major, so a block copy would
        // transpose the layout; in a 2 x 3 matrix, (1, 2) goes to index 5.
        for (Eigen::Index j = 0; j < m.cols(); ++j) data[i * m.cols() + j] = m(i, j);
    }
    return out;
}

}  // namespace zolvi::py
