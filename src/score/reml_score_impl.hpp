// Definitions of the criterion templates; included only by the per-family instance files.
#pragma once

#include <concepts>

#include "inner/closed_form/closed_form.hpp"
#include "inner/elf/elf_newton.hpp"
#include "inner/pirls/pirls.hpp"
#include "penalty/penalty.hpp"
#include "score/reml_score.hpp"
#include "score/saturated.hpp"

namespace zolvi {

// The view mostly borrows: its penalties, ranks, log-determinants, y and groups are references
// into the context, so the context must outlive it. Only the blocks are built here and owned, one
// per penalty in the context's order, so index k means the same penalty in every list.
template <EnvelopeFamily F>
ScoreView score_view(const ScoreContext<F>& ctx, Eigen::Index p) {
    std::vector<PenaltyBlock> blocks;
    blocks.reserve(ctx.penalties.size());
    for (std::size_t k = 0; k < ctx.penalties.size(); ++k) blocks.push_back(context_block(ctx, k, p));
    return ScoreView{ctx.penalties, std::move(blocks), ctx.penalty_ranks, ctx.penalty_log_dets, ctx.y,
                     ctx.null_space_dim, ctx.penalty_groups, ctx.scale_floor};
}

// The scale mode picks the scoring routine at compile time, after the family-independent pieces
// are computed with H⁻¹ and traces. The gradient returned for families other than the inverse
// Gaussian still lacks the working-weight term; with_weight_gradient adds it.
template <EnvelopeFamily F>
Result<RemlScore> reml_score(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                             const InnerFit& fit) {
    // A size mismatch is a caller's mistake, so it throws instead of coming back as an error
    // Result. Three penalties with a ρ of length 2 stop here, before anything is indexed by k.
    if (rho.size() != static_cast<Eigen::Index>(ctx.penalties.size()) ||
        ctx.penalty_ranks.size() != ctx.penalties.size() || ctx.penalty_log_dets.size() != ctx.penalties.size() ||
        fit.factor.rows() != static_cast<Eigen::Index>(fit.p) || fit.beta.size() != static_cast<Eigen::Index>(fit.p))
        throw ProgrammingError("reml_score: rho, ranks, log-determinants or the fit do not match the context");
    const ScoreView view = score_view(ctx, static_cast<Eigen::Index>(fit.p));
    ScorePieces pc = score_pieces(view, rho, fit);
    if constexpr (F::scale_mode == ScaleMode::Fixed) {
        // The saturated log-likelihood takes no ρ, so a value stored in the context serves every
        // call; without one it is computed from y and the prior weights.
        const double ls = ctx.saturated_loglik ? *ctx.saturated_loglik
                                               : ctx.family.saturated_loglik(ctx.y, ctx.problem.prior_weights);
        return known_scale_score(std::move(pc), view, fit, ls);
    } else if constexpr (F::scale_mode == ScaleMode::Profiled) {
        return profiled_scale_score(std::move(pc), view, fit);
    } else if constexpr (F::scale_mode == ScaleMode::MaximumLikelihood) {
        return gamma_score(std::move(pc), view, fit, ctx.gamma_weights ? &*ctx.gamma_weights : nullptr);
    } else {
        // A scale mode added later without its own branch fails to compile here instead of being
        // scored as inverse Gaussian.
        static_assert(std::same_as<F, InverseGaussian>);
        const ObservedInfoInputs obs{ctx.problem.x, ctx.problem.y, ctx.problem.prior_weights, ctx.problem.penalties};
        return inverse_gaussian_score(std::move(pc), view, fit, rho, obs);
    }
}

template <EnvelopeFamily F>
Result<double> reml_value(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                          const InnerFit& fit) {
    constexpr bool value_only = F::scale_mode == ScaleMode::Fixed || F::scale_mode == ScaleMode::Profiled;
    // The profiled score's degeneracy test reads the edf where p ≥ n.
    if (!value_only || fit.p >= fit.n) {
        // The full score is computed and all but its value dropped. A Gaussian fit with p = 50 and
        // n = 40 comes this way; with n = 1000 it takes the shorter path below.
        ZOLVI_TRY(RemlScore s, reml_score(ctx, rho, fit));
        return s.score;
    }
    // The short path bypasses reml_score, so it needs the same checks itself.
    if (rho.size() != static_cast<Eigen::Index>(ctx.penalties.size()) ||
        ctx.penalty_ranks.size() != ctx.penalties.size() || ctx.penalty_log_dets.size() != ctx.penalties.size() ||
        fit.factor.rows() != static_cast<Eigen::Index>(fit.p) || fit.beta.size() != static_cast<Eigen::Index>(fit.p))
        throw ProgrammingError("reml_value: rho, ranks, log-determinants or the fit do not match the context");
    const ScoreView view = score_view(ctx, static_cast<Eigen::Index>(fit.p));
    // With false the traces are zeros and H⁻¹ is empty, so these pieces must not be used for a
    // gradient.
    const ScorePieces pc = score_pieces(view, rho, fit, false);
    if constexpr (F::scale_mode == ScaleMode::Fixed) {
        const double ls = ctx.saturated_loglik ? *ctx.saturated_loglik
                                               : ctx.family.saturated_loglik(ctx.y, ctx.problem.prior_weights);
        return known_scale_value(pc, view, fit, ls);
    } else {
        // Only profiled families get here at run time: for the remaining modes value_only is false
        // and they have already returned.
        return profiled_scale_value(pc, view, fit);
    }
}

// The score's gradient completed by the working-weight term where the fit carries dW/dη and X and the
// score has H⁻¹ (the inverse Gaussian's score carries the term already).
template <EnvelopeFamily F>
void with_weight_gradient(const ScoreContext<F>& ctx, const InnerFit& fit, RemlScore& s) {
    // Adding the term for the inverse Gaussian would count it twice. For the others it is added in
    // place, so call this once per score.
    if constexpr (F::scale_mode != ScaleMode::OwnLikelihood) {
        const Eigen::Index p = static_cast<Eigen::Index>(fit.p);
        // The fallback record has a 0 × 0 H⁻¹, so its zero gradient stays as it is.
        if (!fit.dw_deta || !fit.x || s.h_inv.rows() != p || s.gradient.size() == 0) return;
        const ScoreView view = score_view(ctx, p);
        s.gradient += weight_gradient_term(*fit.x, *fit.dw_deta, s.h_inv, view.penalties, view.blocks, fit.beta, s.lambdas);
    }
}

template <EnvelopeFamily F>
Result<InnerFit> cold_inner_fit(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    if constexpr (F::inner_solver == InnerSolver::ClosedForm) {
        // The criterion reads β, the factor and the residual sum of squares: all in p-space.
        return closed_form_coefficients(ctx.problem, rho);
    } else if constexpr (F::inner_solver == InnerSolver::ElfNewton) {
        return elf_newton_fit(ctx.problem, rho);
    } else {
        const Eigen::Index p = ctx.problem.x.cols();
        // PIRLS sees ρ only through the summed penalty matrix, whereas the other two solvers take
        // ρ itself.
        return pirls_fit(ctx.problem, penalty_sum(ctx.problem.penalties, rho, p));
    }
}

template <EnvelopeFamily F>
Result<ScoreAt> reml_score_at(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    ZOLVI_TRY(InnerFit fit, cold_inner_fit(ctx, rho));
    ZOLVI_TRY(RemlScore s, reml_score(ctx, rho, fit));
    // This must follow reml_score, whose H⁻¹ and λ it reads. It changes the gradient alone, not
    // the score.
    with_weight_gradient(ctx, fit, s);
    return ScoreAt{s.score, std::move(s.gradient)};
}

}  // namespace zolvi
