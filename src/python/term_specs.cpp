/*
 * Converts Python descriptions of model terms into TermSpec values, and a sequence of basis sizes
 * into integers. A term is a tuple of column or columns, basis name, and optional settings;
 * parse_term reads the name at position 1 and picks the parser that knows the layout of the rest.
 * A failure leaves a Python error set and unwinds by exception, so callers need the interpreter
 * lock and a boundary around the call. Column indices are not compared with the data here, because
 * the data is not passed in.
 */
#include "python/term_specs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"

namespace zolvi::py {

namespace {

// Python's index conversion to an unsigned 64-bit integer; its TypeError or OverflowError stays
// set, unchanged, when this throws.
std::uint64_t to_u64(PyObject* o) {
    // Accepts ints and objects with __index__, such as NumPy integers. A float is refused even
    // when whole: 3.0 gives TypeError, and -1 gives OverflowError in the next step.
    PyRef index = own(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones value is both the failure mark and a legal result, 2^64 - 1, so the error
    // indicator has to decide.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
    return static_cast<std::uint64_t>(v);
}

double to_f64(PyObject* o) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is a legal input as well as the failure mark, so the value alone does not prove an
    // error.
    if (v == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// Copies the text, because the UTF-8 buffer belongs to the repr string, which is released on
// return.
std::string repr_of(PyObject* o) {
    PyRef r = own(PyObject_Repr(o));
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r.get(), &size);
    if (s == nullptr) throw PyErrorSet{};
    return std::string(s, static_cast<std::size_t>(size));
}

// The explicit size keeps embedded null characters, so "cr\0" does not compare equal to "cr". A
// string with lone surrogates has no UTF-8 form and raises.
std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(str, &size);
    if (s == nullptr) throw PyErrorSet{};
    return std::string(s, static_cast<std::size_t>(size));
}

// A tuple's length is fixed, so one read is enough even if an item's __index__ runs Python code.
std::vector<std::uint64_t> u64_items(PyObject* tuple) {
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) out.push_back(to_u64(PyTuple_GET_ITEM(tuple, j)));
    return out;
}

// The columns of a term over several covariates: a tuple of at least two ints. `what` names the
// term in the messages ("tps term" or "term").
std::vector<std::uint64_t> several_cols(PyObject* t, std::size_t i, const char* what) {
    PyObject* cols_obj = PyTuple_GET_ITEM(t, 0);
    if (!PyTuple_Check(cols_obj)) {
        raise_value_error(format("fit_additive: {} {} first element must be a tuple of column indices", what, i));
    }
    // A single column in a tuple, such as (0,), is refused here; one-column terms give a bare
    // integer and go through parse_univariate.
    if (PyTuple_GET_SIZE(cols_obj) < 2) {
        raise_value_error(format("fit_additive: {} {} cols tuple must have at least 2 elements", what, i));
    }
    return u64_items(cols_obj);
}

// Layout: (cols, "tp"[, k]), with k one integer for the whole term. Without it, ((0, 1), "tp")
// gets k = 20 and three columns get 30.
TermSpec parse_tps(PyObject* t, Py_ssize_t len, std::size_t i) {
    TermSpec::Tps term;
    term.cols = several_cols(t, i, "tps term");
    // 10 per column; the count is small enough that this cannot overflow.
    term.k = len >= 3 ? to_u64(PyTuple_GET_ITEM(t, 2)) : 10 * static_cast<std::uint64_t>(term.cols.size());
    return term;
}

// Layout: ((col_a, col_b), "te"[, (k_a, k_b)]). For example ((0, 3), "te", (5, 8)) gives columns 0
// and 3 with sizes 5 and 8, and both sizes are 10 when the pair is left out. A single integer for
// k is an error, not a shared size.
TermSpec parse_tensor(PyObject* t, Py_ssize_t len, std::size_t i) {
    PyObject* cols_obj = PyTuple_GET_ITEM(t, 0);
    if (!PyTuple_Check(cols_obj)) {
        raise_value_error(format("fit_additive: tensor term {} first element must be a (col_a, col_b) tuple", i));
    }
    if (PyTuple_GET_SIZE(cols_obj) != 2) {
        raise_value_error(format("fit_additive: tensor term {} cols tuple must have exactly 2 elements", i));
    }
    TermSpec::Tensor term;
    term.col_a = to_u64(PyTuple_GET_ITEM(cols_obj, 0));
    term.col_b = to_u64(PyTuple_GET_ITEM(cols_obj, 1));
    term.k_a = 10;
    term.k_b = 10;
    if (len >= 3) {
        PyObject* k_obj = PyTuple_GET_ITEM(t, 2);
        if (!PyTuple_Check(k_obj)) {
            raise_value_error(format("fit_additive: tensor term {} k must be a (k_a, k_b) tuple", i));
        }
        if (PyTuple_GET_SIZE(k_obj) != 2) {
            raise_value_error(format("fit_additive: tensor term {} k tuple must have exactly 2 elements", i));
        }
        term.k_a = to_u64(PyTuple_GET_ITEM(k_obj, 0));
        term.k_b = to_u64(PyTuple_GET_ITEM(k_obj, 1));
    }
    return term;
}

// Serves both TensorMulti and Ti, which share the fields cols, k and bs. These run in parallel,
// one entry per column: ((0, 1, 2), "ti") gives k = {5, 5, 5} and three cr bases.
template <typename Multi>
TermSpec parse_multi(PyObject* t, Py_ssize_t len, std::size_t i) {
    Multi term;
    term.cols = several_cols(t, i, "term");
    if (len >= 3) {
        PyObject* k_obj = PyTuple_GET_ITEM(t, 2);
        if (!PyTuple_Check(k_obj)) {
            raise_value_error(format("fit_additive: term {} k must be a tuple of marginal basis dims", i));
        }
        const auto k_len = static_cast<std::size_t>(PyTuple_GET_SIZE(k_obj));
        // A shorter or longer k would leave columns without a size or sizes without a column.
        if (k_len != term.cols.size()) {
            raise_value_error(format("fit_additive: term {} k tuple length ({}) must match cols length ({})", i,
                                     k_len, term.cols.size()));
        }
        term.k = u64_items(k_obj);
    } else {
        term.k.assign(term.cols.size(), 5);
    }
    term.bs.assign(term.cols.size(), BasisKind::cr);
    return term;
}

// Layout: (col, name[, k[, point]]). The point is read by position, so giving one requires giving
// k too.
template <typename Cubic>
TermSpec parse_cubic(PyObject* t, Py_ssize_t len, std::size_t i, std::uint64_t col) {
    Cubic term;
    term.col = col;
    term.k = len >= 3 ? to_u64(PyTuple_GET_ITEM(t, 2)) : 10;
    // None counts as no point: (0, "cr", 10, None) means the same as (0, "cr", 10). k has no such
    // form, and None there is a TypeError.
    if (len >= 4 && PyTuple_GET_ITEM(t, 3) != Py_None) {
        const double point = to_f64(PyTuple_GET_ITEM(t, 3));
        // There is no basis row at NaN or infinity to pin the smooth to.
        if (!std::isfinite(point)) {
            raise_value_error(format("fit_additive: term {} constraint point must be finite; got {}", i, point));
        }
        term.constraint_point = point;
    }
    return term;
}

TermSpec parse_univariate(PyObject* t, Py_ssize_t len, std::size_t i, const std::string& name) {
    // The column comes first, so a misspelled name over a bad column reports the column.
    std::uint64_t col = 0;
    // Whatever the conversion raised is replaced by a message that names the term, so a string and
    // a negative index report the same way. The old error is cleared before the new one is set.
    try {
        col = to_u64(PyTuple_GET_ITEM(t, 0));
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        raise_value_error(format("fit_additive: univariate term {} first element must be an integer column index", i));
    }
    if (name == "cr") return parse_cubic<TermSpec::Cr>(t, len, i, col);
    if (name == "cr_stable") return parse_cubic<TermSpec::CrStable>(t, len, i, col);
    // The re and parametric terms take just the column; further tuple items are not read.
    if (name == "re") return TermSpec::Re{col};
    if (name == "parametric" || name == "linear") return TermSpec::Parametric{col};
    raise_value_error(format(
        "fit_additive: term {} basis must be 'cr', 'cr_stable', 're', 'parametric' (alias 'linear'), 'te', "
        "'te_multi', 'ti', or 'tp'; got {:?}",
        i, name));
}

// Checks run from the outside in, since the unchecked tuple macros below need a real tuple with
// positions 0 and 1. Tuple subclasses such as named tuples pass; lists do not.
TermSpec parse_term(PyObject* t, std::size_t i) {
    if (!PyTuple_Check(t)) raise_value_error(format("fit_additive: term {} must be a tuple; got {}", i, repr_of(t)));
    const Py_ssize_t len = PyTuple_GET_SIZE(t);
    if (len < 2) raise_value_error(format("fit_additive: term {} tuple must have at least 2 elements", i));
    PyObject* name_obj = PyTuple_GET_ITEM(t, 1);
    if (!PyUnicode_Check(name_obj)) {
        PyErr_Format(PyExc_TypeError, "fit_additive: term %zu basis name: expected str, got %s", i,
                     Py_TYPE(name_obj)->tp_name);
        throw PyErrorSet{};
    }
    const std::string name = utf8_of(name_obj);
    // The names whose first item is a tuple of columns are matched here. What remains, unknown
    // names included, is treated as a one-column term.
    if (name == "tp") return parse_tps(t, len, i);
    if (name == "te") return parse_tensor(t, len, i);
    if (name == "te_multi") return parse_multi<TermSpec::TensorMulti>(t, len, i);
    if (name == "ti") return parse_multi<TermSpec::Ti>(t, len, i);
    return parse_univariate(t, len, i, name);
}

}  // namespace

// The caller must pass a real list, because the list macros used here do no type check. Specs keep
// the list's order, and the term numbers in messages are its zero-based positions.
std::vector<TermSpec> build_term_specs(PyObject* terms) {
    std::vector<TermSpec> specs;
    // The list may change under a conversion that runs Python code, so its size is read each time.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(terms); ++i) {
        // The list lends its item; a strong reference keeps the item alive if Python code run by
        // the conversion removes it from the list.
        PyRef item = PyRef::borrow(PyList_GET_ITEM(terms, i));
        specs.push_back(parse_term(item.get(), static_cast<std::size_t>(i)));
    }
    if (specs.empty()) raise_value_error("fit_additive: terms list must be non-empty");
    return specs;
}

std::vector<std::uint64_t> extract_k_per_term(PyObject* obj) {
    // A str is itself a sequence and would pass the next test, then fail on its first character
    // with a less helpful message.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of ints, got str");
        reraise_as_argument_error("k_per_term");
    }
    if (!PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected a sequence of ints, got %s", Py_TYPE(obj)->tp_name);
        reraise_as_argument_error("k_per_term");
    }
    std::vector<std::uint64_t> out;
    // The length is only a capacity hint.
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    // The failed hint's error must be cleared, or the check after the loop would take it for a
    // failed iteration.
    if (hint < 0) {
        PyErr_Clear();
    } else {
        // Capped at 65536 entries, so a huge reported length does not reserve memory before any
        // item is read. Longer input still works, as the vector grows.
        out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
    }
    try {
        PyRef it = own(PyObject_GetIter(obj));
        while (PyObject* raw = PyIter_Next(it.get())) {
            PyRef item = PyRef::steal(raw);
            out.push_back(to_u64(item.get()));
        }
        // PyIter_Next returns null both at the end and on failure; the error indicator tells them
        // apart.
        if (PyErr_Occurred()) throw PyErrorSet{};
    } catch (const PyErrorSet&) {
        reraise_as_argument_error("k_per_term");
    }
    return out;
}

}  // namespace zolvi::py
