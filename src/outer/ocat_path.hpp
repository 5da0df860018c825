// The ordered-categorical outer driver: damped Newton over [ρ_1 … ρ_M, θ_1 … θ_{R−2}] on the
// shape-aware criterion, with a box and a step cap of its own per component. The fit entry builds
// the context and runs it as an outer path; the driver only moves params.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "family/ocat.hpp"
#include "outer/newton.hpp"
#include "outer/settings.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// ρ in its box (around the start the entry takes from the data) with steps of at most 5; the t = R − 2
// thresholds in (−3, 3) with steps of at most 0.5.
NewtonPolicy ocat_newton_policy(const RhoBox& rho, Eigen::Index t);

// Minimises the ordered-categorical criterion from `start` (M + R − 2 entries, clamped into the
// box first). The outcome's `rho` holds the whole final [ρ, θ]. NotConverged after max_iter steps
// or at once when max_iter is 0; the error of the first evaluation unchanged.
Result<OuterOutcome> optimize_outer(const OuterTuning& tuning, ShapeContext<Ocat>& ctx, Eigen::VectorXd start);

}  // namespace zolvi
