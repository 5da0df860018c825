// Term tuples of the additive fit functions become typed `TermSpec` values here, the only place
// where basis names exist as strings. Both functions read Python objects: call them with the lock.
#pragma once

#include <cstdint>
#include <vector>

#include "design/term_spec.hpp"
#include "python/py_support.hpp"

namespace zolvi::py {

// `terms` is a list (or a subclass of list); raises the Python error of the first bad term.
std::vector<TermSpec> build_term_specs(PyObject* terms);

// The `k_per_term` argument of the criterion diagnostics: any sequence of ints but a str.
std::vector<std::uint64_t> extract_k_per_term(PyObject* obj);

}  // namespace zolvi::py
