// One point of the outer Newton over ρ for the families without shape parameters: an inner fit
// (warm-started where the family allows), its score, and the Hessian either from the envelope
// formulas or by central differences of the gradient.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "common/error.hpp"
#include "family/families.hpp"
#include "linalg/design_matrix.hpp"
#include "score/context.hpp"
#include "score/criterion_eval.hpp"
#include "score/penalty_blocks.hpp"
#include "score/reml_score.hpp"

namespace zolvi {

// What the analytic Hessian reads besides the score. The working-weight term is included when
// both `dw_deta` and `x` are given; with `weight_gradient` set too, the same pass over the rows
// writes the gradient's working-weight term (weight_gradient_term) there. With `d2w_deta2` as well
// (and a design without level columns) the term is complete: second derivatives of the weights
// and of β included.
struct EnvelopeHessianInputs {
    const std::vector<Eigen::MatrixXd>& penalties;
    const std::vector<PenaltyBlock>& blocks;
    const Eigen::VectorXd& beta;
    const Eigen::MatrixXd& h_inv;
    const RemlScore& score;
    const Eigen::VectorXd* dw_deta = nullptr;
    const DesignMatrix* x = nullptr;
    Eigen::VectorXd* weight_gradient = nullptr;
    const Eigen::VectorXd* d2w_deta2 = nullptr;
};

// Second derivatives of V in ρ with β following its optimum:
//   ½ A_ij + W_ij + B_ij/(2φ) − φ′_i λ_j q_j/(2φ²),
// upper triangle computed, mirrored.
Eigen::MatrixXd analytic_envelope_hessian(const EnvelopeHessianInputs& in);

// Advances inner_pirls_calls and inner_pirls_iterations_total once for the fit at ρ (not for the
// finite-difference fits); refreshes the warm-start slot of the four warm-start families.
template <EnvelopeFamily F>
Result<CriterionEval> envelope_evaluate(ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho);

// The central-difference Hessian of the gradient of reml_score_at (step 1e-5), symmetrised.
template <EnvelopeFamily F>
Result<Eigen::MatrixXd> finite_difference_hessian(const ScoreContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho);

#define ZOLVI_ENVELOPE_DECLARE(F)                                                                                   \
    extern template Result<CriterionEval> envelope_evaluate<F>(ScoreContext<F>&, const Eigen::Ref<const Eigen::VectorXd>&); \
    extern template Result<Eigen::MatrixXd> finite_difference_hessian<F>(const ScoreContext<F>&,                      \
                                                                         const Eigen::Ref<const Eigen::VectorXd>&);

ZOLVI_ENVELOPE_DECLARE(Gaussian)
ZOLVI_RHO_PIRLS_FAMILIES(ZOLVI_ENVELOPE_DECLARE)
ZOLVI_ENVELOPE_DECLARE(ELF)

#undef ZOLVI_ENVELOPE_DECLARE

}  // namespace zolvi
