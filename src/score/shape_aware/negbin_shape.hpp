// The criterion of the negative-binomial profile-shape fit over params = [ρ_1 … ρ_M, log θ]:
// the known-scale Laplace criterion with φ = 1 and Newton (observed-information) weights in
// log|H|, its value with the coefficients of a fit kept (the driver's log θ step), and its ρ
// gradient and Hessian at fixed θ.
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "common/error.hpp"
#include "family/negbin.hpp"
#include "score/shape_aware/shape_aware.hpp"

namespace zolvi {

extern template Result<ShapeRefit<NegBin>> shape_refit<NegBin>(ShapeContext<NegBin>&, const ShapeVecRef&);

// log|X' diag(w) X + S| with the observed-information weights of the log-link negative binomial
// at μ; nothing when it cannot be formed reliably (a non-finite weight, a tiny or non-finite
// pivot or eigenvalue). `a` holds the observation weights.
std::optional<double> penalized_logdet(const Eigen::Ref<const Eigen::VectorXd>& y,
                                       const Eigen::Ref<const Eigen::VectorXd>& mu,
                                       const Eigen::Ref<const Eigen::VectorXd>& a,
                                       const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::MatrixXd& s, double theta);

// Weights of the penalised Hessian H = X' diag(w) X + S_λ at μ: the observed information
// a·μ̃²/Ṽ·α of the log-link negative binomial, the Fisher weight a·μ̃²/Ṽ where α is not positive
// and finite. For y ≥ 0 this is the H whose log-determinant V uses.
Eigen::VectorXd negbin_information_weights(const Eigen::Ref<const Eigen::VectorXd>& y,
                                           const Eigen::Ref<const Eigen::VectorXd>& mu,
                                           const Eigen::Ref<const Eigen::VectorXd>& a, double theta);

// The pieces and the value V of `fit`, made at θ, with the first M entries of ρ. Never fails.
LamlParts shape_score_parts(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                            double theta);

// V of `fit`, made at θ, with the first M entries of ρ. Never fails.
double shape_score_from_fit(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                            double theta);

// V at params with β and μ of `fit` kept; D is the prior-weighted sum of unit deviances at the new θ.
double shape_score_frozen_beta(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& params);

struct NegBinProfileEval {
    Eigen::VectorXd gradient;  // M
    Eigen::MatrixXd hessian;   // M × M
    double value = 0.0;
    InnerFit fit;
};

// One refit at params, its value, ∂V/∂ρ and the implicit-differentiation ρρ Hessian at fixed θ.
// Leaves the fit's coefficients and their ρ-derivatives in ctx.shape_warm_start.
Result<NegBinProfileEval> negbin_profile_grad_hess(ShapeContext<NegBin>& ctx, const ShapeVecRef& params);

}  // namespace zolvi
