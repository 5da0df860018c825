// The least scale a profiled criterion takes. A fit that reproduces y to rounding leaves a residual
// scale of rounding noise, on which the criterion would choose the smoothing parameters at random;
// below the floor the criterion sees the floor instead. The floor is a share of a scale of the data,
// so that the fit of s·y is the fit of y rescaled: an absolute floor binds for every y of small
// enough units and sends the penalties to infinity.
#pragma once

#include <Eigen/Dense>
#include <optional>

namespace zolvi {

// The weighted mean ȳ of y, the per-row weighted sums Σ w (y − ȳ)² / n and Σ w y² / n, and Σ w.
struct ResponseSpread {
    double mean = 0.0;
    double spread = 0.0;
    double magnitude = 0.0;
    double weight_total = 0.0;
    // Σ w (y − ȳ)² / Σ w: the variance with each row counted by its weight.
    double weighted_variance(Eigen::Index n) const { return spread * static_cast<double>(n) / weight_total; }
};
ResponseSpread response_spread(const Eigen::Ref<const Eigen::VectorXd>& y, const std::optional<Eigen::VectorXd>& w);

// 1e-8 of the null model's Pearson scale, spread / V(ȳ); where y is constant to rounding (spread
// at most 1e-20 of the magnitude), 1e-8 of magnitude / V(ȳ) instead. 0 when that is not a
// positive finite number (y ≡ 0, an overflow).
double profiled_scale_floor(const ResponseSpread& r, double variance_at_mean);

template <typename F>
double profiled_scale_floor(const Eigen::Ref<const Eigen::VectorXd>& y, const std::optional<Eigen::VectorXd>& w) {
    const ResponseSpread r = response_spread(y, w);
    return profiled_scale_floor(r, F::variance(r.mean));
}

}  // namespace zolvi
