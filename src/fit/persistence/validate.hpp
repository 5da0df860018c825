// Consistency of a fitted-model record read from outside: every length and shape that a later
// product or index relies on, checked without covariates at hand.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "design/predictor_width.hpp"
#include "design/records.hpp"
#include "outer/fitted_gam.hpp"

namespace zolvi {

// The whole record: rho, lambda and edf_per_term of one length, the predictor consistent
// (predictor_width), beta as long as the predictor is wide, vcov square of that size. The error's
// message names the first broken condition.
Status validate_fitted_gam(const FittedGam& gam);

}  // namespace zolvi
