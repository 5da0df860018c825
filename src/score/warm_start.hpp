// Warm starts along the outer optimisation: β moves smoothly with ρ, so the last envelope fit's
// coefficients and their ρ-derivatives give a first-order start for the next inner fit.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <vector>

#include "inner/pirls/pirls.hpp"
#include "penalty/penalty.hpp"
#include "score/context.hpp"
#include "score/penalty_blocks.hpp"

namespace zolvi {

// β_c + Σ_j r_j D[:, j] with r_j = ln(max(e^ρ_j, 1e-300) / max(λ_c,j, 1e-300)); no vector when
// the slot is empty, ρ or the cache has another length than m, or anything is not finite.
std::optional<Eigen::VectorXd> extrapolate_from_cache(const std::optional<WarmStartCache>& slot, Eigen::Index m,
                                                      const Eigen::Ref<const Eigen::VectorXd>& rho);

template <EnvelopeFamily F>
std::optional<Eigen::VectorXd> extrapolate_cached_beta(const ScoreContext<F>& ctx,
                                                       const Eigen::Ref<const Eigen::VectorXd>& rho) {
    return extrapolate_from_cache(ctx.warm_start, static_cast<Eigen::Index>(ctx.penalties.size()), rho);
}

// The start the slot holds for a PIRLS fit with p coefficients: its β with the Gram, cross
// product and deviance there; nothing when the slot is empty or holds no Gram of that size.
std::optional<PirlsStart> cached_pirls_start(const std::optional<WarmStartCache>& slot, Eigen::Index p);

// The inner fit at ρ of a family that takes a start, from what the slot holds: its fit's β with the
// Gram there, else its β extrapolated to ρ; nothing where the slot holds neither (the caller fits
// cold).
template <EnvelopeFamily F>
    requires StartCoefficientFamily<F>
std::optional<Result<InnerFit>> warm_pirls_fit(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const Eigen::Index p = ctx.problem.x.cols();
    if (const std::optional<PirlsStart> from = cached_pirls_start(ctx.warm_start, p))
        return pirls_fit(ctx.problem, penalty_sum(ctx.problem.penalties, rho, p), *from);
    if (const std::optional<Eigen::VectorXd> beta0 = extrapolate_cached_beta(ctx, rho))
        return pirls_fit(ctx.problem, penalty_sum(ctx.problem.penalties, rho, p), beta0);
    return std::nullopt;
}

// The cache of a fit: D[:, k] = −λ_k H⁻¹ (S_k β), H⁻¹ the score's.
WarmStartCache build_warm_start_cache(const Eigen::VectorXd& lambdas, const Eigen::VectorXd& beta,
                                      const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                      const std::vector<PenaltyBlock>& blocks);

}  // namespace zolvi
