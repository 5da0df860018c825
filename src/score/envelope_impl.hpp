// Definitions of the envelope templates; included only by the per-family instance files.
#pragma once

#include <concepts>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/envelope.hpp"
#include "score/reml_score_impl.hpp"
#include "score/warm_start.hpp"

namespace zolvi {

// Each column of the Hessian costs two evaluations, one on either side of ρ, so m parameters take
// 2m of them. The context is const here, so its counters and warm-start slot stay as they are, and
// the first evaluation that fails ends the function with its error.
template <EnvelopeFamily F>
Result<Eigen::MatrixXd> finite_difference_hessian(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const Eigen::Index m = rho.size();
    Eigen::MatrixXd h(m, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        Eigen::VectorXd up = rho;
        Eigen::VectorXd down = rho;
        up[j] += 1e-5;
        down[j] += -1e-5;
        ZOLVI_TRY(ScoreAt gu, reml_score_at(ctx, up));
        ZOLVI_TRY(ScoreAt gd, reml_score_at(ctx, down));
        // The divisor is the full distance between the two points, twice the step: gradient
        // entries 3.00002 and 3.00000 give 1.
        h.col(j) = (gu.gradient - gd.gradient) / 2e-5;
    }
    // Entries (i, j) and (j, i) come from different pairs of fits and differ by rounding and
    // truncation. Their mean goes to both places, so 2.0 and 2.2 both become 2.1 and the symmetry
    // is exact.
    for (Eigen::Index j = 0; j < m; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) {
            const double v = (h(i, j) + h(j, i)) * 0.5;
            h(i, j) = v;
            h(j, i) = v;
        }
    }
    return h;
}

template <EnvelopeFamily F>
Result<CriterionEval> envelope_evaluate(ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    constexpr bool warm = StartCoefficientFamily<F>;
    // The Gamma families leave the working-weight term out of their Hessian.
    constexpr bool weight_term = F::scale_mode != ScaleMode::MaximumLikelihood;

    // Taken on every call: a stored trial fit is only valid until the warm-start slot changes.
    std::optional<typename ScoreContext<F>::TrialFit> trial = std::exchange(ctx.trial_fit, std::nullopt);
    Result<InnerFit> fit_r = [&]() -> Result<InnerFit> {
        if constexpr (warm) {
            // The sizes are compared first because the elementwise comparison needs equal lengths.
            // Equality is exact: a fit from a merely close ρ would not belong to this point.
            if (trial && trial->rho.size() == rho.size() && (trial->rho.array() == rho.array()).all()) {
                return std::move(trial->fit);
            }
            // An empty optional falls through to the cold fit, while a contained error is returned
            // without a cold retry.
            if (std::optional<Result<InnerFit>> from_slot = warm_pirls_fit(ctx, rho)) return std::move(*from_slot);
        }
        return cold_inner_fit(ctx, rho);
    }();
    if (!fit_r.ok()) return std::move(fit_r).error();
    const InnerFit fit = std::move(fit_r).value();
    // Reached only after a successful fit; a reused trial fit counts here like a new one.
    ctx.stats.inner_pirls_calls += 1;
    ctx.stats.inner_pirls_iterations_total += fit.iterations;

    ZOLVI_TRY(RemlScore sc, reml_score(ctx, rho, fit));
    const Eigen::Index p = static_cast<Eigen::Index>(fit.p);
    const bool h_inv_usable = sc.h_inv.rows() == p;

    CriterionEval out;
    out.value = sc.score;
    bool gradient_done = false;
    if (!sc.observed_hessian && sc.dscale_drho) {
        const ScoreView view = score_view(ctx, p);
        const Eigen::MatrixXd h_inv = h_inv_usable ? sc.h_inv : cholesky_inverse(fit.factor);
        // The inputs hold references, so view, h_inv and sc must outlive the Hessian call.
        EnvelopeHessianInputs in{ctx.penalties, view.blocks, fit.beta, h_inv, sc};
        const bool with_weights = weight_term && fit.dw_deta.has_value() && fit.x.has_value();
        Eigen::VectorXd weight_gradient;
        if (with_weights) {
            in.dw_deta = &*fit.dw_deta;
            in.x = &*fit.x;
            if (fit.d2w_deta2) in.d2w_deta2 = &*fit.d2w_deta2;
            // When this pointer stays null, gradient_done stays false and with_weight_gradient
            // handles the term below, so it is never added twice.
            if (h_inv_usable && F::scale_mode != ScaleMode::OwnLikelihood) in.weight_gradient = &weight_gradient;
        }
        out.hessian = analytic_envelope_hessian(in);
        if (in.weight_gradient) {
            sc.gradient += weight_gradient;
            gradient_done = true;
        }
        // −½ log|S_λ|₊ is not linear in ρ where penalties share columns; exactly symmetric already.
        if (sc.penalty_log_det_hessian.size() > 0) out.hessian -= 0.5 * sc.penalty_log_det_hessian;
    } else {
        ZOLVI_TRY(out.hessian, finite_difference_hessian(ctx, rho));
    }
    if (!gradient_done) with_weight_gradient(ctx, fit, sc);
    out.gradient = sc.gradient;

    // Last step, so that a failed evaluation leaves the slot as it was.
    if constexpr (warm) {
        // Without a usable inverse the previous slot is kept.
        if (h_inv_usable) {
            const ScoreView view = score_view(ctx, p);
            WarmStartCache cache = build_warm_start_cache(sc.lambdas, fit.beta, sc.h_inv, ctx.penalties, view.blocks);
            cache.gram = fit.gram;
            cache.cross = fit.gram_cross;
            cache.deviance = fit.deviance;
            ctx.warm_start = std::move(cache);
        }
    }
    return out;
}

}  // namespace zolvi
