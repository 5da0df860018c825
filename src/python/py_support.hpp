// Small pieces every file of the module uses: the Python and NumPy headers in the one
// configuration the module needs, an owner of a PyObject reference, the C++ signal that a Python
// error is already set, and the scoped release of the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// One NumPy API table for the whole module; module.cpp imports it.
#define PY_ARRAY_UNIQUE_SYMBOL zolvi_numpy_api
#ifndef ZOLVI_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <utility>

namespace zolvi::py {

// Owns one strong reference (or none); gives it back on every way out.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* o) { return PyRef(o); }
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    explicit PyRef(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Thrown after a Python exception has been set; the boundary entry turns it into a NULL return.
struct PyErrorSet {};

// Sets `type` with `message` and unwinds to the boundary.
[[noreturn]] void raise(PyObject* type, const char* message);
// Unwinds when a Python API call returned its failure value: the error is already set.
inline PyObject* check(PyObject* o) {
    if (o == nullptr) throw PyErrorSet{};
    return o;
}
inline PyRef own(PyObject* o) { return PyRef::steal(check(o)); }

// Releases the interpreter lock for its scope and takes it back on every way out, unwinding
// included, so that exceptions thrown by the core are turned into Python errors under the lock.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace zolvi::py
