// The module's functions, in the order the module adds them.
#pragma once

#include "python/py_support.hpp"

namespace zolvi::py {

// Null-terminated table: fit, fit_additive, fit_gaulss, fit_shash, set_outer_tuning_override,
// set_outer_algorithm.
PyMethodDef* module_functions();

}  // namespace zolvi::py
