// Data that cannot mean anything (NaN, ±inf) is refused before any work, with the argument and
// the place of the first offending value, so that it never surfaces as a failed factorisation or a
// fit of NaN coefficients.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "common/error.hpp"
#include "design/term_spec.hpp"

namespace zolvi {

// "{name} must be finite; got {value} at {unit} {i}" for the first non-finite entry.
Status check_finite(const char* name, const Eigen::Ref<const Eigen::VectorXd>& v, const char* unit = "row");

// The same over the columns of x that the terms read ("… at row {i}, column {j}"); a column
// that x lacks is left to the design builder's own refusal.
Status check_finite_columns(const char* name, const Eigen::Ref<const Eigen::MatrixXd>& x,
                            const std::vector<TermSpec>& terms);

}  // namespace zolvi
