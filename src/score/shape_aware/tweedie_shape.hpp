// The Tweedie instance of the shape-aware criterion over params = [ρ_1 … ρ_M, ln φ (, p_transform)]:
//   V = ½ log|H| + Dp/(2φ) − (Mp/2) ln(2πφ) − ½ log|S_λ|₊ − ls,
// log|S_λ|₊ = Σ_k (ℓ_k + max(r_k, 1) ρ_k) over penalties alone on their columns (penalty_log_det), ls the saturated log-density by the series method. The shape gradient is the family's analytic
// one; the ρ gradient has no working-weight term. The Hessian differences the gradient: ρ columns
// with a refit at each point, shape columns with the coefficients frozen at the centre fit.
//
// The power the inner solver's variance function reads lives in the refit's Tweedie record itself,
// so the family record and the power record of a refit can never disagree.
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "family/tweedie.hpp"
#include "score/shape_aware/shape_aware.hpp"

namespace zolvi {

// What the frozen-coefficient gradient reuses of the centre fit of an evaluation.
struct FrozenBetaTerms {
    Eigen::VectorXd bsb;       // q_k = β̂'S_kβ̂
    Eigen::VectorXd traces;    // t_k = tr(H⁻¹S_k)
    double penalty_total = 0.0;  // Σ_k λ_k q_k at the centre
    double phi = 0.0;          // φ at the centre
    double residual_df = 0.0;  // n − Mp
    double deviance = 0.0;     // D of the centre fit
};

struct TweedieValueGrad {
    double value = 0.0;
    Eigen::VectorXd gradient;  // M + T
};

// g_j = λ_j q_j/(2φ) + ½ λ_j t_j − ½ ∂log|S_λ|₊/∂ρ_j (max(r_j, 1) for a penalty alone on its columns).
Eigen::VectorXd rho_grad_blocks(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& rho, const ShapeVecRef& q,
                                const ShapeVecRef& t, double phi);

// Value and gradient at params from a fresh refit.
Result<TweedieValueGrad> tweedie_value_grad_fd(ShapeContext<Tweedie>& ctx, const ShapeVecRef& params);

// Gradient at params keeping β̂, μ̂, D and the traces of the centre fit; only λ, φ and p move.
// Never refits and never changes the context.
Result<Eigen::VectorXd> eval_grad_frozen_beta(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& params,
                                              const InnerFit& fit, const FrozenBetaTerms& terms);

}  // namespace zolvi
