/*
 * Passes the squared residual to the shared weighted sum over rows.
 */
#include "family/gaussian.hpp"

namespace zolvi {

double Gaussian::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, &Gaussian::unit_deviance);
}

}  // namespace zolvi
