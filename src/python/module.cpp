// Module initialisation: one module object per process, refused in any interpreter other than the
// one that imported it first (the classes and per-thread state are process-wide).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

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
    PyObject* all = PyList_New(0);
    if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    g_module = module;
    Py_INCREF(g_module);
    return g_module;
}
