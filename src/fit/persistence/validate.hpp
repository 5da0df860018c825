// Consistency of a fitted-model record read from outside: every length and shape that a later
// product or index relies on, checked without covariates at hand.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "design/records.hpp"
#include "outer/fitted_gam.hpp"

namespace zolvi {

// Number of columns `Predictor::lpmatrix` produces for this record (intercept included), after
// checking every record inside it: valid cr knots, matrix row counts that fit the products, one
// knot vector and one optional centring per tensor margin, a term list whose cols_used and
// term_col_ranges agree with its terms, and no additive predictor inside an additive one.
// Column indices are not checked here: they depend on the covariates given at evaluation.
Result<std::uint64_t> predictor_width(const Predictor& predictor);

// The whole record: rho, lambda and edf_per_term of one length, beta as long as the predictor is
// wide, vcov square of that size. The error's message names the first broken condition.
Status validate_fitted_gam(const FittedGam& gam);

}  // namespace zolvi
