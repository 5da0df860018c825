// The one way every failure leaves a callable of the module: core errors, the module's own
// checks, exhausted memory and internal aborts all become Python exceptions here.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "common/allocation.hpp"
#include "common/error.hpp"
#include "python/py_support.hpp"

namespace zolvi::py {

// Creates the internal-abort exception class once per process; false with the error set.
bool init_internal_abort();

// Raises the exception that pyerr_from_zolvi_error maps `err` to.
[[noreturn]] void raise_zolvi_error(ZolviError err);
// A check of the Python layer itself.
[[noreturn]] void raise_value_error(const std::string& message);
// Raises the mapped error of a check that failed; a check that passed does nothing.
void raise_if_failed(Status status);

// The exception for a violated internal precondition: a BaseException subclass, so that an
// ordinary `except Exception` does not swallow it.
void set_internal_abort(const char* message);

// Runs the body of a callable and turns every C++ failure into a Python error and a NULL result.
template <typename F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const AllocationFailure& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const ProgrammingError& e) {
        set_internal_abort(e.what());
        return nullptr;
    } catch (const std::exception& e) {
        set_internal_abort(e.what());
        return nullptr;
    } catch (...) {
        set_internal_abort("unknown internal failure");
        return nullptr;
    }
}

}  // namespace zolvi::py
