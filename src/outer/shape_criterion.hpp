// The criterion of the joint paths over [ρ, θ] (scaled t, Tweedie, ordered categorical): full
// shape-aware evaluations at the start and at accepted points, a trial scored by one refit.
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "common/error.hpp"
#include "score/criterion_eval.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi::outer_detail {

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

}  // namespace zolvi::outer_detail
