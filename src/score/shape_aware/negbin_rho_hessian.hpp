// The exact ρ Hessian of the negative-binomial criterion at fixed θ, with the observed-information
// weights of log|H| following the coefficients as they move with ρ.
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "family/negbin.hpp"
#include "inner/inner_fit.hpp"
#include "score/shape_aware/shape_aware.hpp"

namespace zolvi {

// ∂²V/∂ρ_j∂ρ_k (M × M, symmetric) at the fit, made at θ, with the first M entries of ρ. Nothing
// when the observed-information weights are not finite or X'WX + S_λ does not factorise.
std::optional<Eigen::MatrixXd> negbin_rho_hessian(const ShapeContext<NegBin>& ctx, const InnerFit& fit,
                                                  const ShapeVecRef& rho, double theta);

}  // namespace zolvi
