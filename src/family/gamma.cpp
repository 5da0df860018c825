#include "family/gamma.hpp"

namespace zolvi {

namespace gamma_detail {

double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
    return weighted_deviance_sum(y, mu, w, &gamma_detail::unit_deviance);
}

Eigen::VectorXd start_mean(const FamVec& y) {
    const double mean = y.size() > 0 ? y.mean() : 0.0;
    const double floor = mean > 0.0 ? 0.001 * mean : 0.001;
    Eigen::VectorXd m(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) m[i] = std::fmax(y[i], floor);
    return m;
}

}  // namespace gamma_detail

double InverseGaussian::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, &InverseGaussian::unit_deviance);
}

}  // namespace zolvi
