// Predictions of a fitted sinh-arcsinh model on new covariates: linear predictors, distribution
// parameters and quantiles. Nothing is refitted.
#pragma once

#include <Eigen/Dense>
#include <array>

#include "common/error.hpp"
#include "gamlss/shash/fit.hpp"

namespace zolvi {

// n × 4: η_mu, η_tau, η_eps, η_phi.
Result<Eigen::MatrixXd> predict_eta_matrix(const ShashGamFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& x);

// μ, σ, ε, δ.
using ShashParams = std::array<Eigen::VectorXd, 4>;
Result<ShashParams> predict_distribution_params(const ShashGamFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& x);

// The p-quantile of each row's distribution, 0 < p < 1:
// μ + δσ · sinh((asinh Φ⁻¹(p) + ε)/δ), the inverse of the normalising transform.
Result<Eigen::VectorXd> shash_quantiles(const ShashParams& params, double p);

}  // namespace zolvi
