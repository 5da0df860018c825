/*
 * Sums the unit deviances of the Gamma types and the inverse Gaussian over the rows; the Gamma
 * parts are free functions, so both links share one copy.
 */
#include "family/gamma.hpp"

namespace zolvi {

namespace gamma_detail {

double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
    return weighted_deviance_sum(y, mu, w, &gamma_detail::unit_deviance);
}

Eigen::VectorXd start_mean(const FamVec& y) { return start_mean_above_share_of_mean(y, 0.001); }

}  // namespace gamma_detail

double InverseGaussian::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, &InverseGaussian::unit_deviance);
}

}  // namespace zolvi
