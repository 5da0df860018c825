// The Laplace-approximate REML/LAML criterion of one inner fit at log smoothing parameters ρ:
//   V(ρ) = ½ log|H| + Dp/(2φ) − ½ Mp ln(2πφ) − ½ log|S_λ|₊ − ls(φ),
//   ∂V/∂ρ_k = λ_k q_k/(2φ) + ½ λ_k t_k − ½ ∂log|S_λ|₊/∂ρ_k,
// where log|S_λ|₊ is Σ_k (ρ_k r_k + ℓ_k) for penalties alone on their columns and exact for
// penalties that share columns (penalty_log_det),
// the gradient taken with β at its optimum (envelope) and the weights inside H held fixed. Where the
// working weights move with β, ½ log|H| moves with them: weight_gradient_term is that part of the
// gradient, which the inverse Gaussian's observed-information score adds itself and the outer
// Newton adds for the other families (with_weight_gradient), so that the gradient the fit stops on
// is V's own.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "family/families.hpp"
#include "inner/inner_fit.hpp"
#include "linalg/design_matrix.hpp"
#include "penalty/penalty_log_det.hpp"
#include "score/context.hpp"
#include "score/gamma_scale.hpp"
#include "score/penalty_blocks.hpp"

namespace zolvi {

struct RemlScore {
    Eigen::VectorXd gradient;  // M
    double score = 0.0;
    Eigen::VectorXd lambdas;  // one per entry of ρ
    Eigen::VectorXd bsb;      // q_k = β'S_kβ
    Eigen::VectorXd traces;   // t_k = tr(H⁻¹S_k)
    // ∂φ/∂ρ_k; absent when the score cannot give it (the Hessian is then differenced).
    std::optional<Eigen::VectorXd> dscale_drho;
    Eigen::MatrixXd h_inv;  // p × p, or 0 × 0 in the fallback record
    double scale = 1.0;
    // The gradient went through the observed-information Hessian (inverse Gaussian only).
    bool observed_hessian = false;
    // ∂²log|S_λ|₊/∂ρ∂ρ' (M × M), which the Hessian subtracts half of; 0 × 0 when no penalties
    // share columns and the term is linear in ρ.
    Eigen::MatrixXd penalty_log_det_hessian;
};

// What the family-independent part of the score reads from a context.
struct ScoreView {
    const std::vector<Eigen::MatrixXd>& penalties;
    std::vector<PenaltyBlock> blocks;  // clipped to the fit's p
    const std::vector<std::uint64_t>& penalty_ranks;
    const std::vector<double>& penalty_log_dets;
    const Eigen::VectorXd& y;
    std::uint64_t null_space_dim;
    const PenaltyGroups& penalty_groups;
    double scale_floor;  // the least profiled scale of the fit
};

// The pieces every instance shares.
struct ScorePieces {
    Eigen::VectorXd lambdas;
    Eigen::MatrixXd h_inv;
    Eigen::VectorXd bsb;
    Eigen::VectorXd traces;
    double sum_lambda_bsb = 0.0;
    double sum_lambda_trace = 0.0;
    double half_log_det = 0.0;  // ½ log|H| from the fit's factor
    double penalty_term = 0.0;  // ½ log|S_λ|₊
    PenaltyLogDet log_det;      // log|S_λ|₊ with its ρ-derivatives
};

// Without `with_inverse`, H⁻¹ and the traces are left out (empty, zeros): what the value alone needs
// of the families whose scale does not read the edf.
ScorePieces score_pieces(const ScoreView& view, const Eigen::Ref<const Eigen::VectorXd>& rho, const InnerFit& fit,
                         bool with_inverse = true);

// The record of a degenerate fit of an estimated-scale family: score 1e12, zero gradient,
// no scale derivative, empty H⁻¹, scale 1.
RemlScore fallback_score(Eigen::VectorXd lambdas, Eigen::Index m);

// The working gradient λ_k q_k/(2φ) + ½ λ_k t_k − ½ ∂log|S_λ|₊/∂ρ_k.
Eigen::VectorXd working_gradient(const ScorePieces& pc, const ScoreView& view, double phi);

// sums(j) += Σ_r (w′_{r0+r} E(r, j) + A(r0 + r, j)) h_r over the nb rows of one panel, in row order;
// A (n × c, `direct`) may be absent. The row sum both working-weight gradients are made of.
void add_leverage_sums(const Eigen::Ref<const Eigen::VectorXd>& dw_deta, Eigen::Index r0,
                       const Eigen::Ref<const Eigen::MatrixXd>& e, const Eigen::Ref<const Eigen::VectorXd>& lev,
                       Eigen::Index nb, const Eigen::MatrixXd* direct, Eigen::VectorXd& sums);

// ½ Σ_r h_r (w′_r (X D)_rj + A_rj) for every column j of D (p × c), h_r = x_r′ H⁻¹ x_r: how ½ log|H|
// moves along a direction in which β moves by D's column and, where `direct` (n × c) is given,
// the working weights move by its column besides. Rows past the length of w′ count 0.
Eigen::VectorXd half_log_det_weight_slopes(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& dw_deta,
                                           const Eigen::MatrixXd& h_inv, const Eigen::MatrixXd& db,
                                           const Eigen::MatrixXd* direct = nullptr);

// ∂β/∂ρ_k = −λ_k H⁻¹ S_k β, one column per penalty.
Eigen::MatrixXd beta_slopes_in_rho(const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                   const std::vector<PenaltyBlock>& blocks, const Eigen::VectorXd& beta,
                                   const Eigen::VectorXd& lambdas);

// ½ Σ_r w′_r e_k(r) h_r for every k: the part of ∂(½ log|H|)/∂ρ_k that comes through the working
// weights, with e_k = −λ_k X H⁻¹ S_k β how η moves with ρ_k, w′ = dW/dη and h_r = x_r′ H⁻¹ x_r.
// Rows past the length of w′ count 0.
Eigen::VectorXd weight_gradient_term(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& dw_deta,
                                     const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                     const std::vector<PenaltyBlock>& blocks, const Eigen::VectorXd& beta,
                                     const Eigen::VectorXd& lambdas);

// The values of the two scores below; each reads no H⁻¹ or trace, except the profiled one's test
// for a degenerate fit where p ≥ n.
double known_scale_value(const ScorePieces& pc, const ScoreView& view, const InnerFit& fit, double saturated);
double profiled_scale_value(const ScorePieces& pc, const ScoreView& view, const InnerFit& fit);

// φ = 1 with the family's saturated log-likelihood (Poisson, Bernoulli, ELF).
RemlScore known_scale_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit, double saturated);
// φ = max(Dp / max(n − Mp, 1), the view's scale floor) (Gaussian, quasi-Poisson, quasi-binomial).
RemlScore profiled_scale_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit);
// φ from gamma_scale_newton (both Gamma links); `weights` are the fit's prior weights grouped by
// value, absent without weights.
RemlScore gamma_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit, const GammaWeightClasses* weights);

// What the inverse-Gaussian score reads beyond the common pieces.
struct ObservedInfoInputs {
    const DesignMatrix& x;
    const Eigen::VectorXd& y;
    const std::optional<Eigen::VectorXd>& prior_weights;
    const std::vector<Eigen::MatrixXd>& problem_penalties;
};
RemlScore inverse_gaussian_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit,
                                 const Eigen::Ref<const Eigen::VectorXd>& rho, const ObservedInfoInputs& obs);

// The family's score of a fit made at ρ for the context's problem. Never fails for these
// families; the Result carries errors of future instances through unchanged.
template <EnvelopeFamily F>
Result<RemlScore> reml_score(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                             const InnerFit& fit);

// The value of reml_score alone, without H⁻¹ where the family's value does not need it: a
// line-search trial is judged by it, and H⁻¹ is a p³ product.
template <EnvelopeFamily F>
Result<double> reml_value(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho, const InnerFit& fit);

struct ScoreAt {
    double score;
    Eigen::VectorXd gradient;
};

// Its own cold inner fit at ρ, then the score's value and gradient. Touches neither the counters
// nor the warm-start slot.
template <EnvelopeFamily F>
Result<ScoreAt> reml_score_at(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho);

// The cold inner fit of the family at ρ (what reml_score_at scores).
template <EnvelopeFamily F>
Result<InnerFit> cold_inner_fit(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho);

#define ZOLVI_SCORE_DECLARE(F)                                                                                   \
    extern template Result<RemlScore> reml_score<F>(const ScoreContext<F>&, const Eigen::Ref<const Eigen::VectorXd>&, \
                                                    const InnerFit&);                                            \
    extern template Result<ScoreAt> reml_score_at<F>(const ScoreContext<F>&, const Eigen::Ref<const Eigen::VectorXd>&); \
    extern template Result<double> reml_value<F>(const ScoreContext<F>&, const Eigen::Ref<const Eigen::VectorXd>&,      \
                                                 const InnerFit&);                                                     \
    extern template Result<InnerFit> cold_inner_fit<F>(const ScoreContext<F>&, const Eigen::Ref<const Eigen::VectorXd>&);

ZOLVI_SCORE_DECLARE(Gaussian)
ZOLVI_RHO_PIRLS_FAMILIES(ZOLVI_SCORE_DECLARE)
ZOLVI_SCORE_DECLARE(ELF)

#undef ZOLVI_SCORE_DECLARE

}  // namespace zolvi
