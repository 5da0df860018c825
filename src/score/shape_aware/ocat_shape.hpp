// The ordered-categorical instance of the shape-aware criterion over
// params = [ρ_1 … ρ_M, θ_1 … θ_{R−2}], θ the log-gaps between the cut points above the first:
//   V = ½ log|H| + ½ (Dp) − ½ Mp ln 2π − ½ log|S_λ|₊,
// log|S_λ|₊ = Σ_k (ℓ_k + max(r_k, 1) ρ_k) over penalties alone on their columns (penalty_log_det).
// The likelihood is normalised already, so there is no normalising term. Refits go through the
// family's own full-Newton solver, which ends at the penalised likelihood's own optimum with H its
// Hessian (observed information, W = ½ ∂²D/∂η²), so the gradient, with β̂ and W following ρ and θ,
// is V's own. The Hessian is V's own too, from the same fit (analytic_shape_hessian): differences
// of V would need a dozen refits per evaluation and, where a smooth is penalised to its null space,
// divide V's rounding (1e-9 there) by h² = 1e-8, leaving the Newton step no scale in that direction.
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "family/ocat.hpp"
#include "score/criterion_eval.hpp"
#include "score/shape_aware/analytic_hessian.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// Inner solve at params. On success advances the two inner counters and replaces the η cache;
// on failure returns the solver's error and changes nothing.
Result<ShapeRefit<Ocat>> shape_refit(ShapeContext<Ocat>& ctx, const ShapeVecRef& params);

// The pieces and the LAML value of `fit` at ρ (`ls` stays 0). Never fails.
LamlParts shape_score_parts(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho);

// LAML value of `fit` at ρ. Never fails.
double shape_score_from_fit(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho);

// shape_refit, then shape_score_from_fit.
Result<double> shape_score(ShapeContext<Ocat>& ctx, const ShapeVecRef& params);

// ∂V/∂ρ through `fit`'s optimum, H's weights following β̂; q_k = β̂'S_kβ̂ and t_k = tr(H⁻¹S_k) of
// the fit, supplied by the caller.
Eigen::VectorXd rho_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const Ocat& family,
                                     const ShapeVecRef& rho, const ShapeVecRef& q, const ShapeVecRef& t);

// ∂V/∂θ through `fit`'s optimum, from the level-1 bundle at the fit.
Eigen::VectorXd shape_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit,
                                       const Level1ShapeDerivatives& level1);

// D′ and D″ of D_i = −2 w_i ln P_i in η and the level-2 bundle, at `eta` (w_i = 1 without weights).
struct OcatSecondOrder {
    ShapeHessianTerms terms;  // no log-normaliser: its curvature is zero
    Level2ShapeDerivatives level2;
};
OcatSecondOrder ocat_second_order_derivatives(const Ocat& family, const FamVec& y, const FamVec& eta,
                                              const std::optional<Eigen::VectorXd>& prior_weights);

// Value, gradient and Hessian at params, all from one refit.
Result<CriterionEval> shape_aware_evaluate(ShapeContext<Ocat>& ctx, const ShapeVecRef& params);

// An empty context holding `family` (the family has no default value); the rest at its defaults.
ShapeContext<Ocat> ocat_shape_context(const Ocat& family);

}  // namespace zolvi
