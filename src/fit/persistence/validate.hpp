// Consistency of a fitted-model record read from outside: every length and shape that a later
// product or index relies on, checked without covariates at hand.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/predictor_width.hpp"
#include "design/records.hpp"

namespace zolvi {

// The whole record: rho, lambda and edf_per_term of one length, the predictor consistent
// (predictor_width), beta as long as the predictor is wide, vcov square of that size; then what no
// fit writes: random-effect levels out of order, a term whose cols_used does not list the columns
// its kind reads, non-finite knots, centring or rotation matrices, non-finite coefficients, a
// negative lambda, scale or edf, a vcov diagonal against the sign of scale, a non-finite vcov entry
// between two finite variances, more shape parameters than the families of the link estimate. The
// error's message names the first broken condition.
Status validate_fitted_gam(const FittedGam& gam);

// A loader's error for a record whose fields do not fit together:
// "{entry}: inconsistent record: {reason}".
ZolviError inconsistent_record(std::string_view entry, std::string_view reason);

// The record itself when validate_fitted_gam accepts it, otherwise inconsistent_record's error.
Result<FittedGam> consistent_record(FittedGam gam, std::string_view entry);

}  // namespace zolvi
