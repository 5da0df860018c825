// Gaussian inner fit: the penalised deviance is quadratic in β, so one penalised weighted
// least-squares solve replaces the iteration. The n-dependent cross products are formed once per
// outer fit by the driver and stored in the problem.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "inner/inner_fit.hpp"

namespace zolvi {

struct GaussianProblem {
    std::vector<Eigen::MatrixXd> penalties;
    std::shared_ptr<const Eigen::MatrixXd> x;
    Eigen::VectorXd y;
    // X' diag(w) X and X' diag(w) y (X'X and X'y without prior weights).
    Eigen::MatrixXd xtwx;
    Eigen::VectorXd xtwy;
    std::optional<Eigen::VectorXd> prior_weights;
};

// Builds the problem, forming the cross products the way every call expects them.
GaussianProblem make_gaussian_problem(std::vector<Eigen::MatrixXd> penalties, std::shared_ptr<const Eigen::MatrixXd> x,
                                      Eigen::VectorXd y, std::optional<Eigen::VectorXd> prior_weights);

// Fit at log smoothing parameters ρ (one per penalty). Always converged, one iteration; the
// factor is that of X'WX + S_λ without the ridge that the solve itself adds.
Result<InnerFit> closed_form_fit(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho);

}  // namespace zolvi
