#pragma once

namespace zolvi {

// ln Γ(x) by the Lanczos approximation (g = 7, nine coefficients) with reflection below 1/2,
// used as written: where sin(πx) < 0 the result is NaN.
double ln_gamma(double x);

}  // namespace zolvi
