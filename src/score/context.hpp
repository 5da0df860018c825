// The shared state of one fit on an envelope path: what the criterion reads (the inner problem,
// penalties with their ranks and log-determinants, the response, Mp) and the two things that change
// during the fit, the counters and the warm-start slot. Built once by the outer driver.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/fit_records.hpp"
#include "family/families.hpp"
#include "inner/closed_form/closed_form.hpp"
#include "inner/elf/elf_newton.hpp"
#include "inner/problem.hpp"
#include "penalty/penalty_log_det.hpp"
#include "score/gamma_scale.hpp"
#include "score/penalty_blocks.hpp"
#include "score/scale_floor.hpp"

namespace zolvi {

// The families scored by the envelope criterion: no shape parameters, one of the four scale
// treatments it knows.
template <typename F>
concept EnvelopeFamily = ResponseFamily<F> && !ShapeFamily<F> &&
                         (F::scale_mode == ScaleMode::Fixed || F::scale_mode == ScaleMode::Profiled ||
                          F::scale_mode == ScaleMode::MaximumLikelihood ||
                          F::scale_mode == ScaleMode::OwnLikelihood) &&
                         (F::inner_solver != InnerSolver::OcatNewton);

// The problem each inner solver reads: the Gaussian and quantile paths have their own.
template <typename F>
struct ScoreProblemOf {
    using type = InnerProblem<F>;
};
template <>
struct ScoreProblemOf<Gaussian> {
    using type = GaussianProblem;
};
template <>
struct ScoreProblemOf<ELF> {
    using type = ElfProblem;
};
template <typename F>
using ScoreProblem = typename ScoreProblemOf<F>::type;

// Coefficients of the last envelope fit and their first derivatives in ρ, for the next start.
struct WarmStartCache {
    Eigen::VectorXd lambdas;     // M
    Eigen::VectorXd beta;        // p
    Eigen::MatrixXd dbeta_drho;  // p × M, column k = −λ_k H⁻¹ S_k β
    // X'WX and X'Wz at β's working weights and the deviance there, where the fit had them: the
    // next fit starts from β itself with them (pirls_fit from a PirlsStart).
    Eigen::MatrixXd gram;   // p × p, or empty
    Eigen::VectorXd cross;  // p, or empty
    double deviance = 0.0;
};

template <EnvelopeFamily F>
struct ScoreContext {
    ScoreProblem<F> problem;
    // A second copy of the penalties, the one the criterion reads.
    std::vector<Eigen::MatrixXd> penalties;
    std::vector<std::uint64_t> penalty_ranks;
    std::vector<double> penalty_log_dets;
    Eigen::VectorXd y;
    // The family as the criterion scores it; on the quantile path with the τ, σ and λ the fit uses.
    [[no_unique_address]] F family;
    std::uint64_t null_space_dim = 0;
    // Which penalties share columns, for the log-determinant of S_λ.
    PenaltyGroups penalty_groups;
    FitStats stats;
    std::optional<WarmStartCache> warm_start;
    // Non-zero range of each entry of `penalties`, computed once for the fit.
    std::vector<PenaltyBlock> penalty_blocks;
    // The inner fit of the last line-search trial of a warm-start family. The driver evaluates an
    // accepted trial point next, and the fit there would repeat this one exactly (same ρ, same
    // warm-start slot), so the evaluation takes it instead of refitting.
    struct TrialFit {
        Eigen::VectorXd rho;
        InnerFit fit;
    };
    std::optional<TrialFit> trial_fit;
    // The saturated log-likelihood of a family without state depends on y and the prior weights
    // only: summed once for the fit instead of at every score.
    std::optional<double> saturated_loglik;
    // The Gamma families' prior weights grouped by value, once for the fit.
    std::optional<GammaWeightClasses> gamma_weights;
    // The least estimated scale (profiled_scale_floor), once for the fit; 0 for the families with a
    // fixed scale.
    double scale_floor = 0.0;
};

template <EnvelopeFamily F>
ScoreContext<F> make_score_context(ScoreProblem<F> problem, std::vector<std::uint64_t> penalty_ranks,
                                   std::vector<double> penalty_log_dets, std::uint64_t null_space_dim) {
    ScoreContext<F> ctx;
    ctx.penalties = problem.penalties;
    ctx.y = problem.y;
    if constexpr (requires { problem.family; }) {
        ctx.family = problem.family;
    } else if constexpr (F::inner_solver == InnerSolver::ElfNewton) {
        ctx.family = elf_identity(problem.tau, problem.sigma, problem.lambda);
    }
    ctx.penalty_blocks.reserve(ctx.penalties.size());
    for (const auto& s : ctx.penalties) ctx.penalty_blocks.push_back(penalty_block(s, s.rows()));
    ctx.penalty_groups = penalty_groups(ctx.penalties);
    ctx.problem = std::move(problem);
    if constexpr (F::scale_mode == ScaleMode::Fixed && std::is_empty_v<F>)
        ctx.saturated_loglik = ctx.family.saturated_loglik(ctx.y, ctx.problem.prior_weights);
    if constexpr (F::scale_mode == ScaleMode::MaximumLikelihood) {
        if (ctx.problem.prior_weights) ctx.gamma_weights = gamma_weight_classes(ctx.problem.y, *ctx.problem.prior_weights);
    }
    if constexpr (F::scale_mode == ScaleMode::Profiled || F::scale_mode == ScaleMode::OwnLikelihood ||
                  F::scale_mode == ScaleMode::MaximumLikelihood)
        ctx.scale_floor = profiled_scale_floor<F>(ctx.y, ctx.problem.prior_weights);
    ctx.penalty_ranks = std::move(penalty_ranks);
    ctx.penalty_log_dets = std::move(penalty_log_dets);
    ctx.null_space_dim = null_space_dim;
    return ctx;
}

// Block k of the context for a fit with p coefficients; a context built without blocks falls back
// to the whole leading p × p range.
template <EnvelopeFamily F>
PenaltyBlock context_block(const ScoreContext<F>& ctx, std::size_t k, Eigen::Index p) {
    if (k < ctx.penalty_blocks.size()) return clip_block(ctx.penalty_blocks[k], p);
    return {0, p};
}

}  // namespace zolvi
