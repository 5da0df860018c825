// The negative-binomial profile-shape driver: damped Newton over ρ at fixed θ, a one-dimensional
// step on log θ with the coefficients held after every accepted ρ step, and a cheap pre-screen of
// line-search trials from the cached coefficients and their ρ-derivatives.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "family/negbin/negbin.hpp"
#include "outer/fitted_gam.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi::profile_shape {

inline constexpr const char* kPathLabel = "profile-shape (rho-Newton + profile theta)";

// Kept apart from the other drivers' settings records: this driver reads no max_step.
struct NewtonSettings {
    std::uint64_t max_iter = 200;
    double grad_tol = 5e-6;
    double reml_tol = 1e-6;
    double min_step = 0.001;
    double eig_floor = 1e-8;
    double max_step = 5.0;
};

// The LAML value after one penalised IRLS step from the coefficients extrapolated out of the
// context's warm-start cache to trial ρ; nothing when the cache does not fit the trial or any
// quantity on the way is not finite. Changes nothing.
std::optional<double> prescreen_trial(const ShapeContext<NegBin>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                      double log_theta);

// `rho` of the outcome holds the whole parameter vector [ρ, log θ].
Result<OuterOutcome> fit_profile_shape(const NewtonSettings& settings, ShapeContext<NegBin>& ctx,
                                       Eigen::VectorXd theta0);

}  // namespace zolvi::profile_shape
