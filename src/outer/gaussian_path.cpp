// The Gaussian outer path: the closed-form inner solve on cross products formed once per fit, the
// Newton core on the profiled REML criterion, and the profiled scale. No Fellner-Schall road.
#include <memory>
#include <optional>
#include <utility>

#include "outer/direct_criterion.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/rho_start.hpp"
#include "design/penalty_eigenbasis.hpp"

namespace zolvi {

namespace {

struct GaussianPath : OuterPathBase<Gaussian, ScoreContext<Gaussian>> {
    static constexpr const char* label = "gaussian closed-form";
    Eigen::VectorXd start;  // from the prior weights, which are precisions here

    // Nothing to select: one fit and its score, before any thread setting is looked at.
    std::optional<Result<OuterOutcome>> without_search() {
        if (penalty_count() != 0) return std::nullopt;
        return [&]() -> Result<OuterOutcome> {
            const Eigen::VectorXd rho(0);
            ZOLVI_TRY(InnerFit fit, closed_form_fit(ctx.problem, rho));
            ctx.stats.inner_pirls_calls = 1;
            ctx.stats.inner_pirls_iterations_total = fit.iterations;
            ZOLVI_TRY(RemlScore score, reml_score(ctx, rho, fit));
            return OuterOutcome{rho, score.score, 0.0, 0, true};
        }();
    }

    Result<OuterOutcome> search(const OuterTuning& tuning) { return outer_detail::direct_search(ctx, start, tuning); }

    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd&) {
        return closed_form_fit(ctx.problem, rho);
    }
    const DesignMatrix& design() const { return ctx.problem.x; }
    // The factor weights are the prior weights: the Gram matrix is the problem's own.
    double edf_total(const InnerFit& fit) const { return edf_from_gram(ctx.problem.xtwx, fit); }
    PathScales scales(const InnerFit& fit, const Eigen::VectorXd& rho, double, const Eigen::VectorXd&) const {
        const double scale = gaussian_scale(ctx.penalties, rho, fit, n, ctx.null_space_dim);
        return {scale, scale};
    }
};

}  // namespace

Result<FittedGam> optimize_outer(const Gaussian&, FitConfig cfg) {
    // The start is measured in the design's own basis: a tensor product's turned basis is fixed only
    // up to turns within its near-equal eigenvalues, which the last bits of the decomposition choose.
    std::vector<Eigen::VectorXd> own_penalty_diagonals;
    for (const Eigen::MatrixXd& s : cfg.design.penalties) own_penalty_diagonals.push_back(s.diagonal());
    // The cross products are turned, not X: a pass over the rows saved.
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(cfg.design, false);
    GaussianProblem problem = make_gaussian_problem(cfg.design.penalties, std::move(cfg.design.x), std::move(cfg.y),
                                                    cfg.prior_weights, basis.rotations());
    // diag(X'WX) with the prior weights, as rho_start would form it over the rows.
    Eigen::VectorXd start = penalty_reference_rho_of_diagonals(basis.own_diagonal(problem.xtwx), own_penalty_diagonals).array() -
                            kRhoStartBelowReference;
    GaussianPath path{{make_score_context<Gaussian>(std::move(problem), cfg.design.penalty_ranks,
                                                    cfg.design.penalty_log_dets, cfg.design.null_space_dim),
                       cfg.n, std::move(cfg.design.predictor)},
                      std::move(start)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace zolvi
