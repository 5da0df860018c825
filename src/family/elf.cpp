/*
 * Computes the saturated log-likelihood of the extended log-F quantile family and checks its three
 * settings. The row constant depends on the settings alone, not on y, so it is worked out once per
 * call and then summed over the rows or their prior weights.
 */
#include "family/elf.hpp"

#include <cmath>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "common/special_functions.hpp"

namespace zolvi {

namespace {

double elf_row_constant(double tau, double sigma, double lambda) {
    // The floors keep the divisions and ln(l) finite at zero; τ has none and must lie strictly
    // inside (0, 1) for its logarithms.
    const double s = std::fmax(sigma, 1e-12);
    const double l = std::fmax(lambda, 1e-12);
    const double a = l * (1.0 - tau) / s;
    const double b = l * tau / s;
    const double first = (l * tau * std::log(tau)) / s;
    const double second = (l * (1.0 - tau) * std::log(1.0 - tau)) / s;
    // For τ = 0.5, σ = 1, λ = 2: a = b = 1, the gamma terms vanish and the result is −2 ln 2 − ln
    // 2 ≈ −2.079.
    return ((first + second) - std::log(l)) - ((ln_gamma(a) + ln_gamma(b)) - ln_gamma(b + a));
}

}  // namespace

double ELF::saturated_loglik(const FamVec& y, const std::optional<Eigen::VectorXd>& prior_weights) const {
    double ls = -0.0;
    if (prior_weights) {
        const Eigen::VectorXd& w = *prior_weights;
        if (w.size() == 0) return ls;
        const double c = elf_row_constant(tau, sigma, lambda);
        for (Eigen::Index i = 0; i < w.size(); ++i)
            if (w[i] != 0.0) ls += w[i] * c;
        return ls;
    }
    if (y.size() == 0) return ls;
    const double c = elf_row_constant(tau, sigma, lambda);
    // Added row by row, which can round differently from n·c.
    for (Eigen::Index i = 0; i < y.size(); ++i) ls += c;
    return ls;
}

Status ELF::check_settings() const {
    ZOLVI_CHECK(require_value(tau, open_interval(0.0, 1.0), "ELF τ must be in (0, 1)"));
    // A NaN σ or λ passes here and surfaces as a failed factorisation of the solve.
    const AboveOrNaN positive = above_or_nan(0.0);
    if (!positive(sigma) || !positive(lambda)) {
        return ZolviError::invalid_parameter(format("ELF σ and λ must be > 0; got σ={} λ={}", sigma, lambda));
    }
    return ok_status();
}

}  // namespace zolvi
