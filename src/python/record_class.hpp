// A heap type of the module that owns one fitted record by value and lends it to its methods
// under a borrow counter. FittedGam and ShashGamFit differ only in their record, name, getters and
// methods, so the object layout, the self check, the borrows and the type creation live here once.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "python/binder.hpp"
#include "python/borrow.hpp"
#include "python/errors.hpp"
#include "python/py_support.hpp"

namespace zolvi::py {

template <typename Record>
struct RecordObject {
    PyObject_HEAD
    Record record;
    BorrowCounter borrow;
};

// `QualifiedName` is the type's full dotted name, as the self-check message shows it.
template <typename Record, const char* QualifiedName>
class RecordClass {
public:
    using Object = RecordObject<Record>;

    // `self` as this class's object; TypeError (as a descriptor of the class would raise) otherwise.
    static Object& as_object(PyObject* self) {
        if (type_ == nullptr || !PyObject_TypeCheck(self, type_)) {
            PyErr_Format(PyExc_TypeError, "descriptor requires a '%s' object, got '%s'", QualifiedName,
                         Py_TYPE(self)->tp_name);
            throw PyErrorSet{};
        }
        return *reinterpret_cast<Object*>(self);
    }

    // Every read-only method and getter: check self, hold a shared borrow for the call.
    template <typename F>
    static PyObject* with_shared(PyObject* self, F&& body) {
        return boundary([&]() -> PyObject* {
            Object& obj = as_object(self);
            SharedBorrow borrow(obj.borrow);
            return body(static_cast<const Record&>(obj.record));
        });
    }

    // A method with bound arguments: bind first, so argument errors come before the self check.
    template <typename F>
    static PyObject* method(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, F&& body) {
        return boundary([&]() -> PyObject* {
            const BoundArgs a = bind_args(sig, args, nargs, kwnames);
            Object& obj = as_object(self);
            SharedBorrow borrow(obj.borrow);
            return body(static_cast<const Record&>(obj.record), a);
        });
    }

    template <auto Field>
    static PyObject* get_f64(PyObject* self, void*) {
        return with_shared(self, [](const Record& r) { return check(PyFloat_FromDouble(r.*Field)); });
    }
    template <auto Field>
    static PyObject* get_bool(PyObject* self, void*) {
        return with_shared(self, [](const Record& r) { return PyBool_FromLong(r.*Field ? 1 : 0); });
    }
    template <auto Field>
    static PyObject* get_array(PyObject* self, void*) {
        return with_shared(self, [](const Record& r) { return new_array(r.*Field); });
    }

    // The class object, created once per process; null with the Python error set on failure.
    static PyTypeObject* type(PyMethodDef* methods, PyGetSetDef* getset, const char* doc) {
        if (type_ != nullptr) return type_;
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {doc != nullptr ? Py_tp_doc : 0, const_cast<char*>(doc)},
            {0, nullptr},
        };
        PyType_Spec spec = {
            QualifiedName,
            static_cast<int>(sizeof(Object)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        type_ = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        return type_;
    }

    // A new object of the class made by `type` that owns `record` (new reference).
    static PyObject* wrap(PyTypeObject* type, Record&& record) {
        if (type == nullptr) throw PyErrorSet{};
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<Object*>(self);
        new (&obj->record) Record(std::move(record));
        new (&obj->borrow) BorrowCounter(0);
        return self;
    }

private:
    static void dealloc(PyObject* self) {
        auto* obj = reinterpret_cast<Object*>(self);
        obj->record.~Record();
        obj->borrow.~BorrowCounter();
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    static inline PyTypeObject* type_ = nullptr;
};

}  // namespace zolvi::py
