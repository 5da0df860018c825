// Module initialisation: one module object per process, refused in any interpreter other than the
// one that imported it first (the classes and per-thread state are process-wide).
#define ZOLVI_NUMPY_IMPORT
#include "python/py_support.hpp"

#include <atomic>
#include <cstdint>

#include "python/classes.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"

namespace {

constexpr std::int64_t kUnset = -1;
std::atomic<std::int64_t> g_owning_interpreter{kUnset};
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_zolvi_native",
    "",
    // Not -1: CPython then calls this entry again on every import instead of copying a cached
    // dict, so the interpreter check below runs in every interpreter that imports us.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Appends `name` to __all__, then sets the attribute; steals `value`.
bool add_public(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    zolvi::py::PyRef owned = zolvi::py::PyRef::steal(value);
    if (!owned) return false;
    zolvi::py::PyRef key = zolvi::py::PyRef::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all, key.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

bool fill_module(PyObject* module) {
    if (_import_array() < 0) return false;
    if (!zolvi::py::init_internal_abort()) return false;
    zolvi::py::PyRef all = zolvi::py::PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    PyTypeObject* fitted = zolvi::py::fitted_gam_type();
    if (fitted == nullptr) return false;
    Py_INCREF(fitted);
    if (!add_public(module, all.get(), "FittedGam", reinterpret_cast<PyObject*>(fitted))) return false;
    PyTypeObject* shash = zolvi::py::shash_gam_fit_type();
    if (shash == nullptr) return false;
    Py_INCREF(shash);
    if (!add_public(module, all.get(), "ShashGamFit", reinterpret_cast<PyObject*>(shash))) return false;
    zolvi::py::PyRef module_name = zolvi::py::PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (PyMethodDef* def = zolvi::py::module_functions(); def->ml_name != nullptr; ++def) {
        if (!add_public(module, all.get(), def->ml_name, PyCFunction_NewEx(def, module, module_name.get()))) {
            return false;
        }
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__zolvi_native(void) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    std::int64_t expected = kUnset;
    if (!g_owning_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_zolvi_native does not support sub-interpreters: it was first imported by another "
                        "interpreter of this process");
        return nullptr;
    }
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    if (!fill_module(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    g_module = module;
    Py_INCREF(g_module);
    return g_module;
}
