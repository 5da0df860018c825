// Starting coefficients of the sinh-arcsinh fit: least squares of y on the mu design, of the log
// absolute residuals on the tau design, and zeros for eps and phi (ε = 0, δ = 1: a normal start).
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "gamlss/shash/problem.hpp"

namespace zolvi {

struct ShashStartValues {
    Eigen::VectorXd beta_mu;
    Eigen::VectorXd beta_tau;
    Eigen::VectorXd beta_eps;
    Eigen::VectorXd beta_phi;
};

// Unweighted, unpenalised normal equations; the Cholesky error when X'X is not positive definite.
Result<Eigen::VectorXd> shash_start_lsq(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                        const Eigen::Ref<const Eigen::VectorXd>& v);

Result<ShashStartValues> shash_start_values(const Eigen::Ref<const Eigen::MatrixXd>& x_mu,
                                            const Eigen::Ref<const Eigen::MatrixXd>& x_tau, Eigen::Index p_eps,
                                            Eigen::Index p_phi, const Eigen::Ref<const Eigen::VectorXd>& y);

// Per penalised block, the log smoothing parameter at which its penalty weighs as much as the data
// on its columns, the data weighed by the block of the negative log-likelihood Hessian at `beta`,
// X_kᵀ diag(−∂²ℓ/∂η_k²) X_k. λ carries the units of that curvature (for the location, 1/y²): the ρ
// search is laid out from here so that it means the same for a response in any units.
Eigen::VectorXd shash_reference_rho(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& beta);

}  // namespace zolvi
