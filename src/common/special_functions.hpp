// The special functions of the families, the criterion and the interval critical values.
#pragma once

#include "common/error.hpp"

namespace zolvi {

// ln Γ(x) by the Lanczos approximation (g = 7, nine coefficients) with reflection below 1/2,
// used as written: where sin(πx) < 0 the result is NaN.
double ln_gamma(double x);

// Digamma ψ and trigamma ψ′: upward recurrence to x ≥ 6, then the asymptotic series.
// ψ is summed in two orders because each fixes its callers' results to the bit: digamma adds the
// terms 1/(c·x^k) left to right (family shape gradients); gamma_psi adds w^k/c, w = 1/x, after
// ln x − w/2 (the Gamma scale), like gamma_psi_prime.
double digamma(double x);
double gamma_psi(double x);
double gamma_psi_prime(double x);

// z = Φ⁻¹(p) by Acklam's rational approximation (no refinement step; about nine significant
// digits), the critical value of Wald intervals. p must lie in the open interval (0, 1); NaN is
// refused.
Result<double> normal_quantile(double p);

}  // namespace zolvi
