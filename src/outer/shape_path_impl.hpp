// The joint Newton driver over [ρ, θ], written once over the shape family. Included only by the
// per-family instance files in src/outer/instances.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/shape_criterion.hpp"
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
struct ShapePath {
    using Traits = ShapePathTraits<F>;
    static constexpr const char* label = kShapePathLabel;
    ShapeContext<F> ctx;
    Eigen::VectorXd theta0;
    std::uint64_t n;
    Predictor predictor;
    F fitted{};  // the family at the optimum's shape block, set by the final fit

    Eigen::Index penalty_count() const { return static_cast<Eigen::Index>(ctx.penalties.size()); }
    static constexpr OuterTuning default_tuning() { return kDefaultOuterTuning; }
    FitStats& stats() { return ctx.stats; }

    Result<OuterOutcome> search(const OuterTuning& tuning) {
        const Eigen::Index m = penalty_count();
        const Eigen::Index t = static_cast<Eigen::Index>(ctx.family.n_shape_params());
        outer_detail::ShapeAwareCriterion<F> crit{ctx};
        return damped_newton(crit, theta0, shape_newton_policy<F>(m, t), tuning, ctx.stats);
    }

    // Cold, not counted, with the expected-information factor for the covariance.
    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd& shape) {
        fitted = ctx.family.set_shape_params(shape);
        InnerProblem<F> problem;
        problem.penalties = ctx.penalties;
        problem.max_iter = 50;
        problem.tol = 1e-9;
        problem.expected_info = true;
        problem.x = ctx.x;
        problem.y = ctx.y;
        problem.prior_weights = ctx.prior_weights;
        problem.family = fitted;
        return pirls_fit(problem, penalty_sum(ctx.penalties, rho, ctx.x->cols()));
    }
    const Eigen::MatrixXd& edf_matrix() const { return *ctx.x; }
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {shape_covariance_scale(fitted), Traits::scale(fitted)};
    }
    PathRecord record() { return {ctx.penalties, ctx.x->cols(), n, predictor, F::link_kind}; }
};

template <PirlsShapeFamily F>
Result<FittedGam> run_shape_outer(const F& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m_count) {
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
    ctx.tol = ShapePathTraits<F>::refit_tol;
    ctx.aux_count = 10;
    ctx.expected_info = false;
    ctx.x = cfg.design.x.shared_matrix();
    ctx.y = cfg.y;
    ctx.prior_weights = cfg.prior_weights;
    ctx.family = family;
    ctx.null_space_dim = cfg.design.null_space_dim;

    ShapePath<F> path{std::move(ctx), std::move(theta0), cfg.n, std::move(cfg.design.predictor)};
    return run_outer_path(path);
}

}  // namespace shape_path_detail
}  // namespace zolvi
