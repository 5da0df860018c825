// The joint Newton driver over [ρ, θ], written once over the shape family. Included only by the
// per-family instance files in src/outer/instances.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "outer/post_fit.hpp"
#include "outer/shape_path.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/tweedie_shape.hpp"

namespace zolvi::shape_path_detail {

// What differs between the shape families on this path.
template <typename F>
struct ShapePathTraits;

template <>
struct ShapePathTraits<TDist> {
    // ln σ² may roam as far as ρ; ln(ν − 3) stays where ν is numerically distinguishable.
    static constexpr double shape_lower[2] = {-50.0, -10.0};
    static constexpr double shape_upper[2] = {50.0, 10.0};
    static constexpr double shape_caps[2] = {1.0, 1.0};
    static constexpr double refit_tol = 1e-8;
    static double scale(const TDist& f) { return f.sigma2; }
};

template <>
struct ShapePathTraits<Tweedie> {
    // ln φ and the power transform; the power's step may be larger, its transform is flat near 1 and 2.
    // The family clamps p to [1.05, 1.95], so the criterion is flat beyond ±ln 19 in the transform:
    // that is where its box ends.
    static constexpr double shape_lower[2] = {-10.0, -2.9444389791664403};
    static constexpr double shape_upper[2] = {10.0, 2.9444389791664403};
    static constexpr double shape_caps[2] = {1.0, 2.0};
    static constexpr double refit_tol = 1e-9;
    static double scale(const Tweedie& f) { return f.phi; }
};

// Full evaluations at the start and at accepted points; trial points scored by one refit each.
template <PirlsShapeFamily F>
struct ShapeCriterion {
    ShapeContext<F>& ctx;

    Result<CriterionEval> evaluate(const Eigen::VectorXd& params) { return shape_aware_evaluate(ctx, params); }

    std::optional<double> trial(const Eigen::VectorXd& params) {
        auto v = shape_score(ctx, params);
        if (!v.ok()) return std::nullopt;
        return v.value();
    }
};

}  // namespace zolvi::shape_path_detail

namespace zolvi {

template <typename F>
NewtonPolicy shape_newton_policy(Eigen::Index m, Eigen::Index t) {
    using Traits = shape_path_detail::ShapePathTraits<F>;
    NewtonPolicy policy;
    policy.active_set = ActiveSetRule::GradientOnly;
    policy.hold_at_box = true;
    policy.lower = Eigen::VectorXd::Constant(m + t, -50.0);
    policy.upper = Eigen::VectorXd::Constant(m + t, 50.0);
    policy.step_caps = Eigen::VectorXd::Constant(m + t, 5.0);
    for (Eigen::Index j = 0; j < t; ++j) {
        policy.lower(m + j) = Traits::shape_lower[j];
        policy.upper(m + j) = Traits::shape_upper[j];
        policy.step_caps(m + j) = Traits::shape_caps[j];
    }
    return policy;
}

namespace shape_path_detail {

template <PirlsShapeFamily F>
Result<FittedGam> run_shape_outer(const F& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m_count) {
    using Traits = ShapePathTraits<F>;
    const Eigen::Index m = static_cast<Eigen::Index>(m_count);
    const Eigen::Index t = static_cast<Eigen::Index>(family.n_shape_params());
    if (theta0.size() != m + t || static_cast<Eigen::Index>(cfg.design.penalties.size()) != m)
        throw ProgrammingError("shape-path optimize_outer: theta0 must hold M + n_shape_params entries");

    ShapeContext<F> ctx;
    ctx.penalties = cfg.design.penalties;
    ctx.penalty_ranks = cfg.design.penalty_ranks;
    ctx.penalty_log_dets = cfg.design.penalty_log_dets;
    ctx.penalty_groups = penalty_groups(ctx.penalties);
    ctx.max_iter = 50;
    ctx.tol = Traits::refit_tol;
    ctx.aux_count = 10;
    ctx.expected_info = false;
    ctx.x = cfg.design.x.shared_matrix();
    ctx.y = cfg.y;
    ctx.prior_weights = cfg.prior_weights;
    ctx.family = family;
    ctx.null_space_dim = cfg.design.null_space_dim;

    if (outer_algorithm_override() == OuterAlgorithm::FellnerSchall)
        return ZolviError::invalid_parameter(fellner_schall_refusal(kShapePathLabel));
    const OuterTuning tuning = outer_tuning_override().value_or(OuterTuning{1e-7, 1e-7, 200, 5.0});

    ShapeCriterion<F> crit{ctx};
    ZOLVI_TRY(OuterOutcome joint, damped_newton(crit, theta0, shape_newton_policy<F>(m, t), tuning, ctx.stats));

    // The Newton outcome carries the whole vector; the record keeps ρ̂ and the shape block apart.
    const Eigen::VectorXd theta_hat = joint.rho;
    OuterOutcome out = joint;
    out.rho = theta_hat.head(m);
    const Eigen::VectorXd shape = theta_hat.segment(m, t);
    const F fitted = ctx.family.set_shape_params(shape);

    // Final fit: cold, not counted, with the expected-information factor for the covariance.
    InnerProblem<F> problem;
    problem.penalties = ctx.penalties;
    problem.max_iter = 50;
    problem.tol = 1e-9;
    problem.expected_info = true;
    problem.x = ctx.x;
    problem.y = ctx.y;
    problem.prior_weights = ctx.prior_weights;
    problem.family = fitted;
    const Eigen::Index p = ctx.x->cols();
    ZOLVI_TRY(InnerFit fit, pirls_fit(problem, penalty_sum(ctx.penalties, out.rho, p)));
    const double edf_total = compute_edf_total(*ctx.x, fit.factor_weights, fit);
    FittedGam g = assemble_fitted_gam(out, std::move(fit), ctx.penalties, p, edf_total,
                                      shape_covariance_scale(fitted), cfg.n, std::move(cfg.design.predictor),
                                      F::link_kind, ctx.stats);
    g.scale = Traits::scale(fitted);
    g.shape_params = shape;
    return g;
}

}  // namespace shape_path_detail
}  // namespace zolvi
