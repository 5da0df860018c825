// The one result record of every inner solver: a fit of the coefficients at fixed smoothing
// parameters, with what the criterion, the outer driver and the post-fit statistics read from it.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>

#include "linalg/design_matrix.hpp"

namespace zolvi {

// Cholesky factor of X' diag(weights) X + S_λ built from Fisher weights (scaled t only).
struct ExpectedInformation {
    Eigen::MatrixXd factor;
    Eigen::VectorXd weights;
};

struct InnerFit {
    Eigen::VectorXd beta;
    Eigen::VectorXd eta;
    Eigen::VectorXd mu;
    Eigen::VectorXd working_weights;
    Eigen::VectorXd working_response;
    // Lower factor L of a penalised Hessian, and the per-observation weights that belong to it.
    Eigen::MatrixXd factor;
    Eigen::VectorXd factor_weights;
    // X' diag(factor_weights) X, the factor's matrix without the penalty, and X' diag(factor_weights) z
    // where the solver has them (PIRLS); empty otherwise. Whoever replaces the factor and its
    // weights replaces or clears these with them.
    Eigen::MatrixXd gram;
    Eigen::VectorXd gram_cross;
    double deviance = 0.0;
    double working_rss = 0.0;
    std::uint64_t n = 0;
    std::uint64_t p = 0;
    std::uint64_t iterations = 0;
    std::optional<ExpectedInformation> expected_information;
    std::optional<Eigen::VectorXd> dw_deta;
    // d²W/dη², from the solvers whose weights turn too fast for the first-order Hessian (ELF).
    std::optional<Eigen::VectorXd> d2w_deta2;
    // The problem's design, shared rather than copied: it is immutable, so no reader can tell.
    // Absent when the solver does not hand X on.
    std::optional<DesignMatrix> x;
    bool converged = false;
};

}  // namespace zolvi
