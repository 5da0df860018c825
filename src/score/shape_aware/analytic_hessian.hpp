// The scaled-t criterion's full Hessian over [ρ, θ₁, θ₂], with β̂ following the inner optimum to
// second order and H = X'WX + S_λ following β̂ (W = ½ ∂²D/∂μ²). No inner solve is made.
#pragma once

#include <Eigen/Dense>

#include "family/tdist.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// (M + 2) × (M + 2), exactly symmetric. The inputs come from one successful refit at params;
// non-finite values propagate.
Eigen::MatrixXd analytic_shape_hessian(const ShapeContext<TDist>& ctx, const Eigen::Ref<const Eigen::VectorXd>& params,
                                       const InnerFit& fit, const Level1ShapeDerivatives& level1,
                                       const Level2ShapeDerivatives& level2, double nu, double sigma2);

}  // namespace zolvi
