// Starting coefficients of the sinh-arcsinh fit: least squares of y on the mu design, of the log
// absolute residuals on the tau design, and zeros for eps and phi (ε = 0, δ = 1: a normal start).
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"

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

}  // namespace zolvi
