/*
 * Row sums for the negative binomial at the current θ; the start mean is the Poisson one, and a
 * new θ yields a new family value.
 */
#include "family/negbin.hpp"

#include "common/special_functions.hpp"
#include "family/poisson.hpp"

namespace zolvi {

double NegBin::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, [this](double yi, double mi) { return unit_deviance(yi, mi); });
}

Eigen::VectorXd NegBin::start_mean(const FamVec& y) { return poisson_detail::start_mean(y); }

namespace {

// One row's log-likelihood at μ = y. The guard on e avoids 0 · ln 0, a NaN; at y = 0, t equals θ
// and the whole term is 0.
double saturated_term(double yi, double theta) {
    const double t = theta + yi;
    const double e = yi > 0.0 ? yi * std::log(yi / t) : 0.0;
    return theta * std::log(theta / t) + ((ln_gamma(t) - ln_gamma(theta) - ln_gamma(yi + 1.0)) + e);
}

}  // namespace

double NegBin::saturated_loglik(const FamVec& y, double theta) {
    // −0.0 + x is x even for x = −0.0, so the start value leaves no trace.
    double sum = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) sum += saturated_term(y[i], theta);
    return sum;
}

double NegBin::saturated_loglik(const FamVec& y, double theta, const FamVec& w) {
    double sum = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) sum += w[i] * saturated_term(y[i], theta);
    return sum;
}

NegBin NegBin::set_shape_params(const FamVec& s) const {
    if (s.size() < 1) throw ProgrammingError("NegBin::set_shape_params: empty shape vector");
    return negbin_log(std::exp(s[0]));
}

}  // namespace zolvi
