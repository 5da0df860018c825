// The gradient and the Hessian of the sinh-arcsinh criterion in ρ at the inner optimum β̂(ρ).
// Both are exact: β̂ moves with ρ by the implicit function theorem, so the log-determinant term
// needs the third derivatives of the log-density for its first change and the fourth for its
// second.
#pragma once

#include <Eigen/Dense>

#include "gamlss/shash/problem.hpp"

namespace zolvi {

struct ShashRemlDerivatives {
    Eigen::VectorXd gradient;  // one entry per penalised block
    Eigen::MatrixXd hessian;   // m × m; empty unless asked for
};

// `factor` is the stabilised lower factor of the negative penalised Hessian at β̂.
ShashRemlDerivatives shash_reml_derivatives(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                            const Eigen::Ref<const Eigen::VectorXd>& beta_hat,
                                            const Eigen::Ref<const Eigen::MatrixXd>& factor, bool with_hessian);

}  // namespace zolvi
