/*
 * Sets the Python exception for a failure of the core or of the Python layer and then throws
 * PyErrorSet, which boundary turns into a null result.
 */
#include "python/errors.hpp"

#include <utility>

#include "python/error_mapping.hpp"

namespace zolvi::py {

namespace {
PyObject* g_internal_abort = nullptr;
}

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorSet{};
}

// Repeated calls keep the first class, so its identity stays stable for except clauses.
bool init_internal_abort() {
    if (g_internal_abort != nullptr) return true;
    g_internal_abort = PyErr_NewExceptionWithDoc(
        "zolvi._zolvi_native.InternalAbort",
        "A violated internal precondition of the native core; never a fault of the input.",
        PyExc_BaseException, nullptr);
    return g_internal_abort != nullptr;
}

// Only sets the error and does not throw, because boundary calls it inside its catch handlers;
// SystemError stands in while the class does not exist.
void set_internal_abort(const char* message) {
    PyErr_SetString(g_internal_abort != nullptr ? g_internal_abort : PyExc_SystemError, message);
}

[[noreturn]] void raise_zolvi_error(ZolviError err) {
    const MappedError mapped = pyerr_from_zolvi_error(std::move(err));
    raise(mapped.kind == PyExcKind::ValueError ? PyExc_ValueError : PyExc_RuntimeError, mapped.message.c_str());
}

[[noreturn]] void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message.c_str()); }

void raise_if_failed(Status status) {
    if (!status) raise_zolvi_error(std::move(status).error());
}

}  // namespace zolvi::py
