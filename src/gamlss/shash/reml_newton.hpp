// The outer fit of the sinh-arcsinh model: Newton ascent of the Laplace-approximate REML over the
// log smoothing parameters of the penalised blocks, with the exact gradient and Hessian of the
// criterion, in the eigenbasis of each penalty.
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

// rho0 must have one entry per penalised block (a programming error otherwise).
Result<ShashRemlFit> shash_reml_newton(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho0,
                                       const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings);

}  // namespace zolvi
