// Gaussian inner fit: the penalised deviance is quadratic in β, so one penalised weighted
// least-squares solve replaces the iteration. The n-dependent cross products are formed once per
// outer fit by the driver and stored in the problem.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "inner/inner_fit.hpp"
#include "linalg/design_matrix.hpp"

namespace zolvi {

struct GaussianProblem {
    std::vector<Eigen::MatrixXd> penalties;
    DesignMatrix x;
    Eigen::VectorXd y;
    // X' diag(w) X and X' diag(w) y (X'X and X'y without prior weights).
    Eigen::MatrixXd xtwx;
    Eigen::VectorXd xtwy;
    std::optional<Eigen::VectorXd> prior_weights;
    // The weighted residual sum of squares is a quadratic in β with Hessian 2 X'WX. It is expanded
    // about an anchor β_a near the least-squares fit, whose residual sum and X'W r_a were formed
    // over the rows, so that no term of the expansion is much larger than the sum itself (as y'Wy
    // would be, next to a small residual sum).
    Eigen::VectorXd anchor_beta;
    double anchor_rss = 0.0;
    Eigen::VectorXd anchor_gradient;  // X' diag(w) (y − X β_a)
    // Where not empty, the coefficients and cross products are those of X T (turned_back gives
    // X's own), while x is kept as built: the turn costs p-sized work instead of a pass over X.
    std::vector<DesignMatrix::BlockRotation> turn;
};

// Builds the problem, forming the cross products the way every call expects them: one pass over
// the rows for X'WX, X'Wy and y'Wy, one more for the anchor.
// `penalties` are those of X T where `turn` is given.
GaussianProblem make_gaussian_problem(std::vector<Eigen::MatrixXd> penalties, DesignMatrix x, Eigen::VectorXd y,
                                      std::optional<Eigen::VectorXd> prior_weights,
                                      std::vector<DesignMatrix::BlockRotation> turn = {});

// Fit at log smoothing parameters ρ (one per penalty). Always converged, one iteration; the
// factor is that of X'WX + S_λ without the ridge that the solve itself adds.
Result<InnerFit> closed_form_fit(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho);

// The same solve for the criterion, in p-space only: β, the factor and the residual sum of
// squares (deviance and working_rss) from the cross products, n and p, one iteration, converged.
// The per-observation fields (η, μ, weights, working response) are left empty.
Result<InnerFit> closed_form_coefficients(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho);

// Σ w (y − X β)² from the problem's cross products.
double residual_sum_of_squares(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& beta);

}  // namespace zolvi
