// The shape path of the outer optimisation: one damped Newton over the joint vector [ρ, θ] of log
// smoothing parameters and transformed shape parameters, then the final inner fit at the optimum.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "family/families.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"

namespace zolvi {

// Label of this path in the Fellner-Schall refusal.
inline constexpr const char* kShapePathLabel = "shape-parameter (joint Newton over [rho, theta])";

// The box and the per-component step caps of [ρ_1 … ρ_M, θ_1 … θ_T] for the family: ρ in `rho`
// (M = its size), a shape parameter in y's units (ln σ², ln φ) around its start in theta0, which
// the entries take from the data, the others in fixed bounds.
template <typename F>
NewtonPolicy shape_newton_policy(const RhoBox& rho, const Eigen::Ref<const Eigen::VectorXd>& theta0);

// What the inverse of a final fit's own factor is multiplied by when the fit has no
// expected-information factor: Tweedie's weights leave φ out, the scaled t's already divide by σ².
inline double shape_covariance_scale(const TDist&) { return 1.0; }
inline double shape_covariance_scale(const Tweedie& fitted) { return fitted.phi; }

// Scaled t: θ0 = [ρ0, ln σ², ln(ν − 3)] (M + 2 entries), `family` the start values. Returns the
// fitted record with scale σ̂² and shape_params = the optimised [ln σ̂², ln(ν̂ − 3)].
Result<FittedGam> optimize_outer(const TDist& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m);

// Tweedie: θ0 = [ρ0, ln φ] with the power held at family.p, or [ρ0, ln φ, p_transform] when
// family.profile_p. Returns the fitted record with scale φ̂ and shape_params = the optimised block.
Result<FittedGam> optimize_outer(const Tweedie& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m);

extern template NewtonPolicy shape_newton_policy<TDist>(const RhoBox&, const Eigen::Ref<const Eigen::VectorXd>&);
extern template NewtonPolicy shape_newton_policy<Tweedie>(const RhoBox&, const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
