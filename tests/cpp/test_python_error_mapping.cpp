// The table that turns core errors into Python exceptions (the mapping itself needs no interpreter).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "python/error_mapping.hpp"

using namespace zolvi;
using zolvi::py::PyExcKind;

// Errors built with invalid_parameter become ValueError with their text unchanged, even when
// empty. Those from singular_system, not_converged and linalg become RuntimeError, with fixed
// wording put around the detail.
TEST(PythonErrorMapping, EachKindMapsToItsExceptionAndText) {
    struct Case {
        ZolviError err;
        PyExcKind kind;
        const char* message;
    };
    // The gradient norm is expected with three decimals and a bare exponent: 1.23456e-4 rounds to
    // 1.235e-4 and 2.0 becomes 2.000e0, where printf's %.3e would write 1.235e-04 and 2.000e+00.
    // NaN and inf take exactly this spelling and no exponent.
    const Case cases[] = {
        {ZolviError::invalid_parameter("CR spline needs k ≥ 3 (got 2)"), PyExcKind::ValueError,
         "CR spline needs k ≥ 3 (got 2)"},
        {ZolviError::invalid_parameter(""), PyExcKind::ValueError, ""},
        {ZolviError::singular_system("PIRLS factor: not positive definite"), PyExcKind::RuntimeError,
         "singular system: PIRLS factor: not positive definite"},
        {ZolviError::not_converged(200, 1.23456e-4), PyExcKind::RuntimeError,
         "solver did not converge after 200 iterations (last grad norm = 1.235e-4)"},
        {ZolviError::not_converged(3, 2.0), PyExcKind::RuntimeError,
         "solver did not converge after 3 iterations (last grad norm = 2.000e0)"},
        {ZolviError::not_converged(0, std::numeric_limits<double>::quiet_NaN()), PyExcKind::RuntimeError,
         "solver did not converge after 0 iterations (last grad norm = NaN)"},
        {ZolviError::not_converged(1, std::numeric_limits<double>::infinity()), PyExcKind::RuntimeError,
         "solver did not converge after 1 iterations (last grad norm = inf)"},
        {ZolviError::linalg("dsyev info=3"), PyExcKind::RuntimeError, "linalg failure: dsyev info=3"},
    };
    for (const Case& c : cases) {
        const py::MappedError m = py::pyerr_from_zolvi_error(c.err);
        // The expected text is streamed because one loop runs the whole table and a bare kind
        // mismatch would not show which row failed.
        EXPECT_EQ(m.kind, c.kind) << c.message;
        EXPECT_EQ(m.message, c.message);
    }
}
