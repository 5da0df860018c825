/*
 * Sums and starting means over a whole count response. The deviance goes to the shared summing
 * helper as two functions, the logarithm's argument and the rest.
 */
#include "family/poisson.hpp"

namespace zolvi {

namespace poisson_detail {

double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
    return weighted_log_deviance_sum(y, mu, w, &poisson_detail::deviance_log_argument, &poisson_detail::unit_deviance_from_log);
}

Eigen::VectorXd start_mean(const FamVec& y) {
    Eigen::VectorXd m(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) m[i] = std::fmax(y[i], 0.1);
    return m;
}

Eigen::VectorXd scale_free_start_mean(const FamVec& y) { return start_mean_above_share_of_mean(y, 0.1); }

}  // namespace poisson_detail

double Poisson::saturated_loglik(const FamVec& y) {
    double sum = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // A zero count is skipped: 0 · ln 0 would give NaN, not 0.
        if (y[i] > 0.0) sum += y[i] * std::log(y[i]) - y[i];
    }
    return sum;
}

}  // namespace zolvi
