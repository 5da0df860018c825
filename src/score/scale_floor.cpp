/*
 * Two passes over y give its mean and its mean squares, whose scale over the variance at the mean
 * sets the floor.
 */
#include "score/scale_floor.hpp"

#include <cmath>

namespace zolvi {

ResponseSpread response_spread(const Eigen::Ref<const Eigen::VectorXd>& y, const std::optional<Eigen::VectorXd>& w) {
    ResponseSpread r;
    const Eigen::Index n = y.size();
    if (n == 0) return r;
    double total = 0.0;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double wi = w ? (*w)(i) : 1.0;
        total += wi;
        sum += wi * y(i);
    }
    // The negated test also catches a NaN total; the zeros returned lead to a floor of 0.
    if (!(total > 0.0)) return r;
    r.weight_total = total;
    r.mean = sum / total;
    double ss = 0.0;
    double sq = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double wi = w ? (*w)(i) : 1.0;
        const double d = y(i) - r.mean;
        ss += wi * d * d;
        sq += wi * y(i) * y(i);
    }
    // The divisor is n, not Σ w: for y = (1, 3) unweighted, spread is 1 and magnitude 5, and with
    // a variance of 1 the floor is 1e-8.
    r.spread = ss / static_cast<double>(n);
    r.magnitude = sq / static_cast<double>(n);
    return r;
}

double profiled_scale_floor(const ResponseSpread& r, double variance_at_mean) {
    // A constant y leaves a spread of rounding about its computed mean; its scale is its size.
    const double data = r.spread > 1e-20 * r.magnitude ? r.spread : r.magnitude;
    const double floor = 1e-8 * (data / variance_at_mean);
    return std::isfinite(floor) && floor > 0.0 ? floor : 0.0;
}

}  // namespace zolvi
