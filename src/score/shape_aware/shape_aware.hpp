// The criterion over the joint vector params = [ρ_1 … ρ_M, θ_1 … θ_T] for the families with shape
// parameters: the refit at a point, the LAML value of a fit
//   V = ½ log|H| + ½ (Dp) − ½ Mp ln 2π − ½ log|S_λ|₊ − Ω(θ),
// log|S_λ|₊ = Σ_k (ℓ_k + max(r_k, 1) ρ_k) over penalties alone on their columns (penalty_log_det),
// its gradient with β̂ and H taken from a given fit (frozen β), and the evaluation handed to the
// joint Newton driver. Written once over the family; each family's instance is compiled once.
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "family/families.hpp"
#include "score/criterion_eval.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// The shape families refitted by PIRLS.
template <typename F>
concept PirlsShapeFamily = ShapeFamily<F> && PirlsFamily<F>;

// How shape_aware_evaluate forms its Hessian, fixed per family.
enum class ShapeHessianRoute { Analytic, ImplicitFunction, FiniteDifference };

template <typename F>
struct ShapeHessianRouteOf {
    static constexpr ShapeHessianRoute value =
        IftShapeGradFamily<F> ? ShapeHessianRoute::ImplicitFunction : ShapeHessianRoute::FiniteDifference;
};
template <>
struct ShapeHessianRouteOf<TDist> {
    static constexpr ShapeHessianRoute value = ShapeHessianRoute::Analytic;
};

using ShapeVecRef = Eigen::Ref<const Eigen::VectorXd>;

// Inner solve at params. On success advances the two inner counters and replaces the η cache;
// on failure returns the solver's error and changes nothing.
template <PirlsShapeFamily F>
Result<ShapeRefit<F>> shape_refit(ShapeContext<F>& ctx, const ShapeVecRef& params);

// The additive pieces of the LAML value of one fit, and the value as the criterion sums them.
struct LamlParts {
    Eigen::VectorXd bsb;           // q_k = β̂'S_kβ̂, before λ_k
    double penalty = 0.0;          // Σ_k λ_k q_k
    double log_det_h = 0.0;        // log|H| of the penalised Hessian the value uses
    double log_det_penalty = 0.0;  // log|S_λ|₊: Σ_k (ℓ_k + r̃_k ρ_k) over lone penalties, r̃_k the family's rank rule
    double ls = 0.0;               // saturated or normalising log-likelihood term; 0 where there is none
    double value = 0.0;
};

// The pieces and the LAML value of `fit` at ρ with the given family values. Never fails.
template <PirlsShapeFamily F>
LamlParts shape_score_parts(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho, const F& family);

// LAML value of `fit` at ρ with the given family values. Never fails.
template <PirlsShapeFamily F>
double shape_score_from_fit(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho, const F& family);

// shape_refit, then shape_score_from_fit at the refit's family.
template <PirlsShapeFamily F>
Result<double> shape_score(ShapeContext<F>& ctx, const ShapeVecRef& params);

// ∂V/∂ρ with β̂ following ρ through `fit`'s optimum; q_k = β̂'S_kβ̂ and t_k = tr(H⁻¹S_k) of the fit.
template <PirlsShapeFamily F>
Eigen::VectorXd rho_grad_frozen_beta(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                                     const ShapeVecRef& q, const ShapeVecRef& t, const F& family);

// ∂V/∂θ through `fit`'s optimum, from the level-1 bundle of the caller.
template <PirlsShapeFamily F>
Eigen::VectorXd shape_grad_frozen_beta(const ShapeContext<F>& ctx, const InnerFit& fit,
                                       const Level1ShapeDerivatives& level1, const F& family);

// The full gradient at params without a refit: the family from params' θ, β̂, H and η̂ from `fit`.
template <PirlsShapeFamily F>
Result<Eigen::VectorXd> eval_grad_frozen_beta(const ShapeContext<F>& ctx, const ShapeVecRef& params, const InnerFit& fit,
                                              const ShapeVecRef& q, const ShapeVecRef& t);

// Value, gradient and Hessian at params: one refit, then the family's Hessian route.
template <PirlsShapeFamily F>
Result<CriterionEval> shape_aware_evaluate(ShapeContext<F>& ctx, const ShapeVecRef& params);

// The two generic Hessian routes, for the families that take them.
// ρρ block by implicit differentiation at fixed working weights; shape columns by central
// differences (step 1e-4) of eval_grad_frozen_beta with β̂ frozen at `fit`.
template <PirlsShapeFamily F>
Result<Eigen::MatrixXd> shape_ift_hessian(const ShapeContext<F>& ctx, const ShapeVecRef& params, const InnerFit& fit,
                                          const ShapeVecRef& q, const ShapeVecRef& t);
// Every entry by central differences (step 1e-4) of shape_score, each point a fresh refit.
template <PirlsShapeFamily F>
Result<Eigen::MatrixXd> shape_fd_hessian(ShapeContext<F>& ctx, const ShapeVecRef& params);

#define ZOLVI_SHAPE_AWARE_DECLARE(F)                                                                              \
    extern template Result<ShapeRefit<F>> shape_refit<F>(ShapeContext<F>&, const ShapeVecRef&);                  \
    extern template LamlParts shape_score_parts<F>(const ShapeContext<F>&, const InnerFit&, const ShapeVecRef&,   \
                                                   const F&);                                                    \
    extern template double shape_score_from_fit<F>(const ShapeContext<F>&, const InnerFit&, const ShapeVecRef&,   \
                                                   const F&);                                                    \
    extern template Result<double> shape_score<F>(ShapeContext<F>&, const ShapeVecRef&);                         \
    extern template Eigen::VectorXd rho_grad_frozen_beta<F>(const ShapeContext<F>&, const InnerFit&,             \
                                                            const ShapeVecRef&, const ShapeVecRef&,              \
                                                            const ShapeVecRef&, const F&);                       \
    extern template Eigen::VectorXd shape_grad_frozen_beta<F>(const ShapeContext<F>&, const InnerFit&,           \
                                                              const Level1ShapeDerivatives&, const F&);          \
    extern template Result<Eigen::VectorXd> eval_grad_frozen_beta<F>(                                            \
        const ShapeContext<F>&, const ShapeVecRef&, const InnerFit&, const ShapeVecRef&, const ShapeVecRef&);    \
    extern template Result<CriterionEval> shape_aware_evaluate<F>(ShapeContext<F>&, const ShapeVecRef&);         \
    extern template Result<Eigen::MatrixXd> shape_ift_hessian<F>(const ShapeContext<F>&, const ShapeVecRef&,     \
                                                                 const InnerFit&, const ShapeVecRef&,            \
                                                                 const ShapeVecRef&);                            \
    extern template Result<Eigen::MatrixXd> shape_fd_hessian<F>(ShapeContext<F>&, const ShapeVecRef&);

ZOLVI_SHAPE_AWARE_DECLARE(TDist)

// The Tweedie family scores, differentiates and forms its Hessian in its own way (value with the
// saturated log-density, analytic shape gradient, difference Hessian); see tweedie_shape.hpp. The
// refit and the score at a point are the generic ones.
template <>
LamlParts shape_score_parts<Tweedie>(const ShapeContext<Tweedie>&, const InnerFit&, const ShapeVecRef&,
                                     const Tweedie&);
template <>
double shape_score_from_fit<Tweedie>(const ShapeContext<Tweedie>&, const InnerFit&, const ShapeVecRef&,
                                     const Tweedie&);
template <>
Eigen::VectorXd rho_grad_frozen_beta<Tweedie>(const ShapeContext<Tweedie>&, const InnerFit&, const ShapeVecRef&,
                                              const ShapeVecRef&, const ShapeVecRef&, const Tweedie&);
template <>
Result<Eigen::VectorXd> eval_grad_frozen_beta<Tweedie>(const ShapeContext<Tweedie>&, const ShapeVecRef&,
                                                       const InnerFit&, const ShapeVecRef&, const ShapeVecRef&);
template <>
Result<CriterionEval> shape_aware_evaluate<Tweedie>(ShapeContext<Tweedie>&, const ShapeVecRef&);
extern template Result<ShapeRefit<Tweedie>> shape_refit<Tweedie>(ShapeContext<Tweedie>&, const ShapeVecRef&);
extern template Result<double> shape_score<Tweedie>(ShapeContext<Tweedie>&, const ShapeVecRef&);

}  // namespace zolvi
