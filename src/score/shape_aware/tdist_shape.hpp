// The scaled-t pieces of the shape-aware criterion: the log-normalising constant of the value,
// its curvature in θ₂, and the level-2 derivative bundle of D_i = w_i (ν+1) ln(1 + u_i²/(νσ²)).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "family/tdist.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// c(ν, σ²) = lnΓ((ν+1)/2) − lnΓ(ν/2) − ½ ln(νπσ²), the log-normaliser of one observation.
double tdist_log_normaliser(double nu, double sigma2);

// ∂²c/∂θ₂² with ν = 3 + e^θ₂ (the other second derivatives of c vanish).
double tdist_log_normaliser_theta2_curvature(double nu);

// Ω of the value: each observation counts by its prior weight (n times c without weights), as the
// deviance and the shape gradient count it.
inline double shape_log_normaliser_value(const TDist& f, std::uint64_t n,
                                         const std::optional<Eigen::VectorXd>& prior_weights) {
    if (!prior_weights) return static_cast<double>(n) * tdist_log_normaliser(f.nu, f.sigma2);
    double w_plus = 0.0;
    for (Eigen::Index i = 0; i < prior_weights->size(); ++i) w_plus += (*prior_weights)[i];
    return w_plus * tdist_log_normaliser(f.nu, f.sigma2);
}

// The level-2 bundle at μ = η (identity link), in one pass over the observations; `level1` is
// recorded as its base and must outlive the result.
Level2ShapeDerivatives tdist_level2_shape_derivatives(const TDist& f, const FamVec& y, const FamVec& eta,
                                                      const std::optional<Eigen::VectorXd>& prior_weights,
                                                      const Level1ShapeDerivatives& level1);

}  // namespace zolvi
