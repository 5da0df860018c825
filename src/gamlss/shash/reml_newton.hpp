// The outer fit of the sinh-arcsinh model: Newton ascent of the Laplace-approximate REML over the
// log smoothing parameters of the penalised blocks, with the exact gradient and Hessian of the
// criterion, in the eigenbasis of each penalty; and those derivatives.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/error.hpp"
#include "gamlss/shash/inner_newton.hpp"
#include "gamlss/shash/problem.hpp"

namespace zolvi {

struct ShashRemlFit {
    Eigen::VectorXd rho;
    std::uint64_t iterations = 0;
    ShashInnerFit inner;  // the last solve, at the final ρ
    bool converged = false;
};

// The gradient and the Hessian of the criterion in ρ at the inner optimum β̂(ρ). Both are exact:
// β̂ moves with ρ by the implicit function theorem, so the log-determinant term needs the third
// derivatives of the log-density for its first change and the fourth for its second.
struct ShashRemlDerivatives {
    Eigen::VectorXd gradient;  // one entry per penalised block
    Eigen::MatrixXd hessian;   // m × m; empty unless asked for
};

// `factor` is the stabilised lower factor of the negative penalised Hessian at β̂.
ShashRemlDerivatives shash_reml_derivatives(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                            const Eigen::Ref<const Eigen::VectorXd>& beta_hat,
                                            const Eigen::Ref<const Eigen::MatrixXd>& factor, bool with_hessian);

// The search is laid out from rho_reference (shash_reference_rho at beta0): it starts near it and
// stays within 30 of it, so that it means the same for a response in any units. One entry per
// penalised block (a programming error otherwise).
// The problem is taken by value: the search runs on it turned (shash_penalty_eigenbasis), and a
// caller done with it moves it in rather than have its n-row designs copied.
Result<ShashRemlFit> shash_reml_newton(ShashProblem problem,
                                       const Eigen::Ref<const Eigen::VectorXd>& rho_reference,
                                       const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings);

}  // namespace zolvi
