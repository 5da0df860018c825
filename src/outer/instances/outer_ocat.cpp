// The ordered-categorical instance of the damped Newton driver.
#include <optional>
#include <stdexcept>
#include <utility>

#include "outer/ocat_path.hpp"
#include "score/shape_aware/ocat_shape.hpp"

namespace zolvi {

namespace {

struct OcatCriterion {
    ShapeContext<Ocat>& ctx;

    Result<CriterionEval> evaluate(const Eigen::VectorXd& params) { return shape_aware_evaluate(ctx, params); }

    std::optional<double> trial(const Eigen::VectorXd& params) {
        auto v = shape_score(ctx, params);
        if (!v.ok()) return std::nullopt;
        return v.value();
    }
};

}  // namespace

NewtonPolicy ocat_newton_policy(Eigen::Index m, Eigen::Index t) {
    NewtonPolicy policy;
    policy.active_set = ActiveSetRule::GradientOnly;
    policy.lower.resize(m + t);
    policy.upper.resize(m + t);
    policy.step_caps.resize(m + t);
    policy.lower.head(m).setConstant(-50.0);
    policy.upper.head(m).setConstant(50.0);
    policy.step_caps.head(m).setConstant(5.0);
    policy.lower.tail(t).setConstant(-3.0);
    policy.upper.tail(t).setConstant(3.0);
    policy.step_caps.tail(t).setConstant(0.5);
    return policy;
}

Result<OuterOutcome> optimize_outer(const NewtonSettings& settings, ShapeContext<Ocat>& ctx, Eigen::VectorXd start) {
    const auto m = static_cast<Eigen::Index>(ctx.penalties.size());
    const auto t = static_cast<Eigen::Index>(ctx.family.n_shape_params());
    if (start.size() != m + t)
        throw ProgrammingError("ocat optimize_outer: start must hold M + n_cats - 2 entries");
    // The line search and the eigenvalue floor of the Newton template are fixed at the values this
    // path passes (ten halvings down to 1/512, floor 1e-8).
    if (settings.min_step != 0.001 || settings.eig_floor != 1e-8)
        throw ProgrammingError("ocat optimize_outer: min_step and eig_floor are fixed at 0.001 and 1e-8");
    const OuterTuning tuning{settings.grad_tol, settings.reml_tol, settings.max_iter, settings.max_step};
    OcatCriterion crit{ctx};
    return damped_newton(crit, start, ocat_newton_policy(m, t), tuning, ctx.stats);
}

}  // namespace zolvi
