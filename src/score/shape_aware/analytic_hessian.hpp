// The full Hessian of a shape family's criterion over [ρ, θ], with β̂ following the inner optimum
// to second order and H = X'WX + S_λ following β̂ (W = ½ ∂²D/∂μ², identity link). No inner solve
// is made: everything comes from one refit and the family's per-observation derivative bundles.
#pragma once

#include <Eigen/Dense>

#include "family/ocat.hpp"
#include "family/tdist.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// What the Hessian needs of a family beyond its two bundles.
struct ShapeHessianTerms {
    Eigen::VectorXd d1;                  // n: ∂D_i/∂μ at the fit
    Eigen::VectorXd d2;                  // n: ∂²D_i/∂μ² at the fit
    Eigen::MatrixXd log_norm_curvature;  // T × T: ∂²Ω/∂θ_j∂θ_k; zero for a normalised likelihood
};

// (M + T) × (M + T), exactly symmetric, T = the family's shape count. The inputs come from one
// successful refit at params; non-finite values propagate.
template <typename F>
Eigen::MatrixXd analytic_shape_hessian(const ShapeContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& params,
                                       const InnerFit& fit, const Level1ShapeDerivatives& level1,
                                       const Level2ShapeDerivatives& level2, const ShapeHessianTerms& terms);

extern template Eigen::MatrixXd analytic_shape_hessian<TDist>(const ShapeContext<TDist>&,
                                                              const Eigen::Ref<const Eigen::VectorXd>&,
                                                              const InnerFit&, const Level1ShapeDerivatives&,
                                                              const Level2ShapeDerivatives&, const ShapeHessianTerms&);
extern template Eigen::MatrixXd analytic_shape_hessian<Ocat>(const ShapeContext<Ocat>&,
                                                             const Eigen::Ref<const Eigen::VectorXd>&,
                                                             const InnerFit&, const Level1ShapeDerivatives&,
                                                             const Level2ShapeDerivatives&, const ShapeHessianTerms&);

// The scaled-t instance: D′, D″ and the log-normaliser's curvature from ν and σ².
Eigen::MatrixXd analytic_shape_hessian(const ShapeContext<TDist>& ctx, const Eigen::Ref<const Eigen::VectorXd>& params,
                                       const InnerFit& fit, const Level1ShapeDerivatives& level1,
                                       const Level2ShapeDerivatives& level2, double nu, double sigma2);

}  // namespace zolvi
