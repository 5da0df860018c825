// The negative-binomial profile-shape driver, a configuration of the one damped-Newton template:
// Newton steps over ρ at fixed θ, log θ moved once per pass by a one-dimensional step on the
// criterion with the coefficients held, and line-search trials screened from the cached
// coefficients and their ρ-derivatives before any refit.
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "family/negbin.hpp"
#include "outer/newton.hpp"
#include "outer/settings.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi::profile_shape {

inline constexpr const char* kPathLabel = "profile-shape (rho-Newton + profile theta)";

// ρ in its box (around the start the entry takes from the data) with steps of at most 5, the Newton
// block; log θ in [−10, 10] with steps of at most 0.5, moved by the per-pass θ step. Converged where
// the Newton decrement over ρ and log θ (the latter from the frozen-coefficient slope and curvature)
// is within grad_tol.
NewtonPolicy profile_shape_policy(const RhoBox& rho, double grad_tol);

// The LAML value after one penalised IRLS step from the coefficients extrapolated out of the
// context's warm-start cache to trial ρ; nothing when the cache does not fit the trial or any
// quantity on the way is not finite. Changes nothing.
std::optional<double> prescreen_trial(const ShapeContext<NegBin>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                      double log_theta);

// Minimises the criterion over [ρ, log θ] from theta0 (M + 1 entries, clamped into the box). The
// outcome's `rho` holds the whole parameter vector; its `grad_norm` is the largest gradient
// component of the last pass, those held at the box aside. NotConverged after max_iter passes that moved, or at once when
// max_iter is 0; the error of the first evaluation, or of the evaluation after a θ move, unchanged.
Result<OuterOutcome> fit_profile_shape(const OuterTuning& tuning, ShapeContext<NegBin>& ctx, Eigen::VectorXd theta0);

}  // namespace zolvi::profile_shape
