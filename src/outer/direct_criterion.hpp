// The criterion of the paths whose inner solve takes ρ itself (Gaussian closed form, ELF Newton):
// no warm start, so a trial is one cold inner fit and the value of its score.
#pragma once

#include <optional>

#include "outer/newton.hpp"
#include "outer/rho_start.hpp"
#include "score/envelope.hpp"
#include "score/reml_score.hpp"

namespace zolvi::outer_detail {

template <EnvelopeFamily F>
struct DirectCriterion {
    ScoreContext<F>& ctx;

    Result<CriterionEval> evaluate(const Eigen::VectorXd& rho) { return envelope_evaluate(ctx, rho); }

    std::optional<double> trial(const Eigen::VectorXd& rho) {
        auto fit = cold_inner_fit(ctx, rho);
        if (!fit.ok()) return std::nullopt;
        ++ctx.stats.inner_pirls_calls;
        ctx.stats.inner_pirls_iterations_total += fit.value().iterations;
        auto value = reml_value(ctx, rho, fit.value());
        if (!value.ok()) return std::nullopt;
        return value.value();
    }
};

// The search of these paths: from the start (rho_start) in the box around it, the active set by
// the gradient alone.
template <EnvelopeFamily F>
Result<OuterOutcome> direct_search(ScoreContext<F>& ctx, const Eigen::VectorXd& start, const OuterTuning& tuning) {
    DirectCriterion<F> crit{ctx};
    const NewtonPolicy policy =
        rho_newton_policy(rho_box(start), ActiveSetRule::GradientOnly, tuning);
    return damped_newton(crit, start, policy, tuning, ctx.stats);
}

}  // namespace zolvi::outer_detail
