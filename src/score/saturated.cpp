/*
 * Sums, over the rows, a family's log-density with the mean set to the response. The part that
 * depends on φ alone is computed ahead of the row loop, or once per weight class.
 */
#include "score/saturated.hpp"

#include <cmath>
#include <numbers>

#include "common/special_functions.hpp"
#include "family/link.hpp"

namespace zolvi {

double profiled_saturated_loglik(Eigen::Index n_y, double phi) {
    const double half_log = 0.5 * std::log(2.0 * std::numbers::pi * phi);
    double ls = -0.0;
    for (Eigen::Index i = 0; i < n_y; ++i) ls -= half_log;
    return ls;
}

double gamma_saturated_loglik(const ScoreVec& y, double phi) {
    double ls = -0.0;
    if (y.size() == 0) return ls;
    // At φ = 1, c = −0 − 0 − 1 = −1, so a row with y = 1 adds −1, the exponential log-density
    // there.
    const double c = (-ln_gamma(1.0 / phi) - std::log(phi) / phi) - 1.0 / phi;
    for (Eigen::Index i = 0; i < y.size(); ++i) ls += c - std::log(std::fmax(y[i], kMeanFloor));
    return ls;
}

double gamma_saturated_loglik(double phi, const GammaWeightClasses& classes) {
    double ls = -classes.log_y_sum;
    for (std::size_t c = 0; c < classes.weight.size(); ++c) {
        // Dividing by the weight makes 1/s the class's shape w/φ.
        const double s = phi / classes.weight[c];
        ls += classes.count[c] * ((-ln_gamma(1.0 / s) - std::log(s) / s) - 1.0 / s);
    }
    return ls;
}

double inverse_gaussian_saturated_loglik(const ScoreVec& y, double phi) {
    const double half_log = 0.5 * std::log(2.0 * std::numbers::pi * phi);
    double ls = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) ls += -half_log - 1.5 * std::log(std::fmax(y[i], kMeanFloor));
    return ls;
}

}  // namespace zolvi
