// The ordered-categorical instance of the damped Newton driver.
#include <stdexcept>
#include <utility>

#include "outer/ocat_path.hpp"
#include "outer/joint_path.hpp"
#include "outer/rho_start.hpp"
#include "score/shape_aware/ocat_shape.hpp"

namespace zolvi {

// Parameters are ordered as m log smoothing parameters, then t shape parameters. The first block
// takes the box it is given, the second a fixed [−3, 3] with steps of at most 0.5.
NewtonPolicy ocat_newton_policy(const RhoBox& rho, Eigen::Index t) {
    const Eigen::Index m = rho.lower.size();
    NewtonPolicy policy;
    policy.active_set = ActiveSetRule::GradientOnly;
    // Keeps tail jumps and the gap of held components to the first m entries, since a shape
    // parameter has no exponential tail in λ.
    policy.smoothing_count = m;
    policy.tail_jumps = true;
    policy.lower.resize(m + t);
    policy.upper.resize(m + t);
    policy.step_caps.resize(m + t);
    policy.lower.head(m) = rho.lower;
    policy.upper.head(m) = rho.upper;
    policy.step_caps.head(m).setConstant(5.0);
    policy.lower.tail(t).setConstant(-3.0);
    policy.upper.tail(t).setConstant(3.0);
    policy.step_caps.tail(t).setConstant(0.5);
    return policy;
}

Result<OuterOutcome> optimize_outer(const OuterTuning& tuning, ShapeContext<Ocat>& ctx, Eigen::VectorXd start) {
    const auto m = static_cast<Eigen::Index>(ctx.penalties.size());
    const auto t = static_cast<Eigen::Index>(ctx.family.n_shape_params());
    // ctx.family fixes t, so with 2 penalties and t = 2 the start needs 4 entries; its first 2
    // also centre the box.
    if (start.size() != m + t)
        throw ProgrammingError("ocat optimize_outer: start must hold M + n_cats - 2 entries");
    outer_detail::ShapeAwareCriterion<Ocat> crit{ctx};
    NewtonPolicy policy = ocat_newton_policy(rho_box(start.head(m)), t);
    stall_only_near_stationarity(policy, tuning);
    return damped_newton(crit, start, policy, tuning, ctx.stats);
}

}  // namespace zolvi
