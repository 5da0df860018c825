// The two classes of the module. Both are heap types of "zolvi._zolvi_native" without a
// constructor: instances come only from the module's functions and class methods.
#pragma once

#include "design/fitted_gam.hpp"
#include "gamlss/shash/fit.hpp"
#include "python/py_support.hpp"

namespace zolvi::py {

// The class objects, created once per process; null with the Python error set on failure.
PyTypeObject* fitted_gam_type();
PyTypeObject* shash_gam_fit_type();

// A new FittedGam object that owns `record` (new reference).
PyObject* wrap_fitted_gam(FittedGam&& record);
// A new ShashGamFit object that owns `record` (new reference).
PyObject* wrap_shash_gam_fit(ShashGamFit&& record);

}  // namespace zolvi::py
