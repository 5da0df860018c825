// What the joint paths over [ρ, θ] share (scaled t, Tweedie, negative binomial, ordered
// categorical): the context built from the design, the criterion the Newton template sees, and the
// problem of the final fit.
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "common/error.hpp"
#include "design/records.hpp"
#include "inner/problem.hpp"
#include "score/criterion_eval.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi {

// The context of a joint path: the design's penalties and the data, the family's start values,
// and the inner tolerance of its refits (inner limit 50).
template <typename F>
ShapeContext<F> joint_context(const ModelDesign& design, const Eigen::VectorXd& y,
                              const std::optional<Eigen::VectorXd>& prior_weights, const F& family, double tol) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    ShapeContext<F> ctx{.family = family};
#pragma GCC diagnostic pop
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.penalty_groups = penalty_groups(ctx.penalties);
    ctx.max_iter = 50;
    ctx.tol = tol;
    ctx.aux_count = 10;
    ctx.expected_info = false;
    ctx.x = design.x.shared_matrix();
    ctx.y = y;
    ctx.prior_weights = prior_weights;
    ctx.null_space_dim = design.null_space_dim;
    return ctx;
}

// The problem of the final fit at the optimum: cold, inner limit 50, tolerance 1e-9, the fitted
// family; with the expected-information factor where the covariance is read from it.
template <typename F>
InnerProblem<F> final_fit_problem(const ShapeContext<F>& ctx, const F& fitted, bool expected_info = false) {
    InnerProblem<F> problem{.family = fitted};
    problem.penalties = ctx.penalties;
    problem.max_iter = 50;
    problem.tol = 1e-9;
    problem.expected_info = expected_info;
    problem.x = ctx.x;
    problem.y = ctx.y;
    problem.prior_weights = ctx.prior_weights;
    return problem;
}

namespace outer_detail {

// Full shape-aware evaluations at the start and at accepted points, a trial scored by one refit.
template <typename F>
struct ShapeAwareCriterion {
    ShapeContext<F>& ctx;

    Result<CriterionEval> evaluate(const Eigen::VectorXd& params) { return shape_aware_evaluate(ctx, params); }

    std::optional<double> trial(const Eigen::VectorXd& params) {
        auto v = shape_score(ctx, params);
        if (!v.ok()) return std::nullopt;
        return v.value();
    }
};

}  // namespace outer_detail
}  // namespace zolvi
