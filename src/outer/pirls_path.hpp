// The outer driver of the PIRLS families without shape parameters, written once over the family.
// Included only by the per-family instance files in src/outer/instances.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "outer/fellner_schall.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/rho_start.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "penalty/penalty.hpp"
#include "score/envelope.hpp"
#include "score/gamma_scale.hpp"
#include "score/reml_score.hpp"
#include "score/warm_start.hpp"

namespace zolvi::outer_detail {

// The context of one PIRLS fit: the inner problem (inner limit 50, tolerance 1e-9) and the
// criterion's copies. The design matrix is shared, not copied: nothing changes it.
template <EnvelopeFamily F>
ScoreContext<F> pirls_context(const F& family, FitConfig& cfg) {
    InnerProblem<F> problem;
    problem.penalties = cfg.design.penalties;
    problem.max_iter = 50;
    problem.tol = 1e-9;
    problem.x = std::move(cfg.design.x);
    problem.y = std::move(cfg.y);
    problem.prior_weights = cfg.prior_weights;
    problem.family = family;
    return make_score_context<F>(std::move(problem), cfg.design.penalty_ranks, cfg.design.penalty_log_dets,
                                 cfg.design.null_space_dim);
}

// Value and derivatives from the envelope evaluation; trial points scored by the driver's own
// inner fit (warm-started where the family allows) and the value of the score.
template <EnvelopeFamily F>
struct PirlsCriterion {
    ScoreContext<F>& ctx;

    Result<CriterionEval> evaluate(const Eigen::VectorXd& rho) { return envelope_evaluate(ctx, rho); }

    std::optional<double> trial(const Eigen::VectorXd& rho) {
        // The fit of a rejected trial is of no use to this one: freed before the next fit runs.
        ctx.trial_fit.reset();
        const Eigen::Index p = ctx.problem.x.cols();
        bool warm = false;
        Result<InnerFit> fit = [&]() -> Result<InnerFit> {
            if constexpr (StartCoefficientFamily<F>) {
                if (std::optional<Result<InnerFit>> from_slot = warm_pirls_fit(ctx, rho)) {
                    warm = true;
                    ++ctx.stats.no_refresh_attempts;
                    return std::move(*from_slot);
                }
            }
            return pirls_fit(ctx.problem, penalty_sum(ctx.problem.penalties, rho, p));
        }();
        // A failed warm-started fit is not retried cold: the trial is rejected.
        if (!fit.ok()) return std::nullopt;
        if (warm) ++ctx.stats.no_refresh_hits;
        ++ctx.stats.inner_pirls_calls;
        ctx.stats.inner_pirls_iterations_total += fit.value().iterations;
        auto value = reml_value(ctx, rho, fit.value());
        if (!value.ok()) return std::nullopt;
        if constexpr (StartCoefficientFamily<F>) ctx.trial_fit.emplace(rho, std::move(fit).value());
        return value.value();
    }
};

// The scale the family's criterion uses at a fit, for the Fellner-Schall update; nothing when the
// criterion would score the fit as degenerate. `scale_floor` is the context's least profiled scale.
template <EnvelopeFamily F>
std::optional<double> criterion_scale(double deviance, double sum_lambda_bsb, double edf, std::uint64_t n,
                                      std::uint64_t mp, const GammaWeightClasses* gamma_weights, double scale_floor) {
    if constexpr (F::scale_mode == ScaleMode::MaximumLikelihood) {
        return gamma_scale_newton(deviance, sum_lambda_bsb, edf, n, mp, gamma_weights, scale_floor);
    } else if constexpr (F::scale_mode == ScaleMode::Profiled || F::scale_mode == ScaleMode::OwnLikelihood) {
        const double dp = deviance + sum_lambda_bsb;
        const double nd = static_cast<double>(n);
        const double r = nd - static_cast<double>(mp);
        if (deviance <= 0.0 || dp <= 0.0 || edf >= nd || r <= 0.0) return std::nullopt;
        return std::fmax(dp / std::fmax(r, 1.0), scale_floor);
    } else {
        return 1.0;
    }
}

// Newton, or Fellner-Schall when the thread asks for it; the final fit cold. `scale_of(ctx, fit,
// edf_total)` gives the model's scale.
template <EnvelopeFamily F, typename ScaleOf>
struct PirlsPath : OuterPathBase<F, ScoreContext<F>> {
    ActiveSetRule rule;
    ScaleOf scale_of;
    Eigen::VectorXd start;  // and the centre of the box


    Result<OuterOutcome> fellner_schall() {
        ScoreContext<F>& c = this->ctx;
        const FellnerSchallData data{c.problem.x,       c.problem.y,      c.problem.prior_weights,
                                     c.penalties,       c.penalty_ranks,  c.penalty_log_dets,
                                     c.penalty_groups,  c.null_space_dim, start};
        const GammaWeightClasses* gw = c.gamma_weights ? &*c.gamma_weights : nullptr;
        const double floor = c.scale_floor;
        return zolvi::fellner_schall(c.problem.family, data, c.stats,
                                     [gw, floor](double dev, double slq, double edf, std::uint64_t n, std::uint64_t mp) {
                                         return criterion_scale<F>(dev, slq, edf, n, mp, gw, floor);
                                     });
    }

    Result<OuterOutcome> search(const OuterTuning& tuning) {
        PirlsCriterion<F> crit{this->ctx};
        const NewtonPolicy policy = rho_newton_policy(rho_box(start), rule, tuning);
        return damped_newton(crit, start, policy, tuning, this->ctx.stats);
    }

    // From the search's last fit where the family takes one: that fit is at ρ̂ already, so this one
    // only confirms it (one pass), and β, V and the covariance belong together. Cold otherwise.
    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd&) {
        const InnerProblem<F>& problem = this->ctx.problem;
        if constexpr (StartCoefficientFamily<F>) {
            if (std::optional<Result<InnerFit>> from_slot = warm_pirls_fit(this->ctx, rho)) return std::move(*from_slot);
        }
        return pirls_fit(problem, penalty_sum(problem.penalties, rho, problem.x.cols()));
    }
    const DesignMatrix& design() const { return this->ctx.problem.x; }
    PathScales scales(const InnerFit& fit, const Eigen::VectorXd&, double edf_total, const Eigen::VectorXd&) {
        const double scale = scale_of(this->ctx, fit, edf_total);
        return {scale, scale};
    }
};

template <EnvelopeFamily F, typename ScaleOf>
Result<FittedGam> run_pirls_outer(const F& family, FitConfig cfg, ActiveSetRule rule, ScaleOf scale_of) {
    // Measured in the design's own basis: the turned basis of a tensor product is fixed only up to
    // turns within its near-equal eigenvalues, which the last bits of the decomposition choose.
    Eigen::VectorXd start =
        family_rho_start(family, cfg.design.x, cfg.y, cfg.prior_weights, cfg.design.penalties);
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(cfg.design);
    PirlsPath<F, ScaleOf> path{{pirls_context(family, cfg), cfg.n, std::move(cfg.design.predictor)},
                               rule,
                               std::move(scale_of),
                               std::move(start)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace zolvi::outer_detail

namespace zolvi {

template <RhoPirlsFamily F>
Result<FittedGam> optimize_outer(const F& family, FitConfig cfg) {
    if constexpr (F::scale_mode == ScaleMode::Fixed) {
        return outer_detail::run_pirls_outer(family, std::move(cfg), ActiveSetRule::GradientOnly,
                                             [](const ScoreContext<F>&, const InnerFit&, double) { return 1.0; });
    } else {
        const std::uint64_t n = cfg.n;
        auto pearson = [n](const ScoreContext<F>& ctx, const InnerFit& fit, double edf_total) {
            return pearson_scale(ctx.y, n, F::pearson_mean_floor, ctx.problem.prior_weights, fit.mu, edf_total,
                                 [](double m) { return F::pearson_variance(m); });
        };
        return outer_detail::run_pirls_outer(family, std::move(cfg), ActiveSetRule::GradientOrCurvature, pearson);
    }
}

}  // namespace zolvi
