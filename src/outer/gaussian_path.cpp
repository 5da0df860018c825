// The Gaussian outer path: the closed-form inner solve on cross products formed once per fit, the
// Newton core on the profiled REML criterion, and the profiled scale. No Fellner-Schall road.
#include <memory>
#include <utility>

#include "outer/direct_criterion.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/post_fit.hpp"

namespace zolvi {

Result<FittedGam> optimize_outer(const Gaussian&, FitConfig cfg) {
    GaussianProblem problem =
        make_gaussian_problem(cfg.design.penalties, std::move(cfg.design.x), std::move(cfg.y), cfg.prior_weights);
    ScoreContext<Gaussian> ctx = make_score_context<Gaussian>(std::move(problem), cfg.design.penalty_ranks,
                                                              cfg.design.penalty_log_dets, cfg.design.null_space_dim);
    const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
    const Eigen::Index p = ctx.problem.x.cols();

    OuterOutcome out;
    if (m == 0) {
        // Nothing to select: one fit and its score, before any thread setting is looked at.
        const Eigen::VectorXd rho(0);
        ZOLVI_TRY(InnerFit fit, closed_form_fit(ctx.problem, rho));
        ctx.stats.inner_pirls_calls = 1;
        ctx.stats.inner_pirls_iterations_total = fit.iterations;
        ZOLVI_TRY(RemlScore score, reml_score(ctx, rho, fit));
        out = OuterOutcome{rho, score.score, 0.0, 0, true};
    } else {
        if (outer_algorithm_override() == OuterAlgorithm::FellnerSchall)
            return ZolviError::invalid_parameter(fellner_schall_refusal("gaussian closed-form"));
        const OuterTuning tuning = outer_tuning_override().value_or(default_outer_tuning<Gaussian>());
        outer_detail::DirectCriterion<Gaussian> crit{ctx};
        ZOLVI_TRY(out, damped_newton(crit, Eigen::VectorXd::Zero(m),
                                     rho_newton_policy(m, ActiveSetRule::GradientOnly), tuning, ctx.stats));
    }

    ZOLVI_TRY(InnerFit fit, closed_form_fit(ctx.problem, out.rho));
    // The factor weights are the prior weights: the Gram matrix is the problem's own.
    const double edf_total = edf_from_gram(ctx.problem.xtwx, fit);
    const double scale = gaussian_scale(ctx.penalties, out.rho, fit, cfg.n, ctx.null_space_dim);
    return assemble_fitted_gam(out, std::move(fit), ctx.penalties, p, edf_total, scale, cfg.n,
                               std::move(cfg.design.predictor), LinkKind::Identity, ctx.stats);
}

}  // namespace zolvi
