/*
 * Sums and start values for responses in [0, 1], taken over whole vectors from the per-row
 * formulas of the header.
 */
#include "family/binomial.hpp"

namespace zolvi {

namespace binomial_detail {

double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
    return weighted_log_deviance_sum(y, mu, w, &binomial_detail::deviance_log_argument, &binomial_detail::unit_deviance_from_log);
}

Eigen::VectorXd start_mean(const FamVec& y) {
    Eigen::VectorXd m(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) m[i] = (y[i] + 0.5) * 0.5;
    return m;
}

}  // namespace binomial_detail

double Bernoulli::saturated_loglik(const FamVec& y) {
    double sum = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // Rows at exactly 0 or 1 add nothing, the limit of t ln t at both ends, so a pure 0/1
        // response returns −0.0.
        if (y[i] > 0.0 && y[i] < 1.0) {
            const double t = clamp_probability(y[i]);
            sum += t * std::log(t) + (1.0 - t) * std::log(1.0 - t);
        }
    }
    return sum;
}

}  // namespace zolvi
