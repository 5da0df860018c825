// Inverse of the standard normal distribution function, the critical value of Wald intervals.
#pragma once

#include "common/error.hpp"

namespace zolvi {

// z = Φ⁻¹(p) by Acklam's rational approximation (no refinement step; about nine significant
// digits). p must lie in the open interval (0, 1); NaN is refused.
Result<double> normal_quantile(double p);

}  // namespace zolvi
