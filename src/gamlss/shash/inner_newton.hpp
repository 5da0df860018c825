// The inner solve of the sinh-arcsinh model: penalised Newton ascent on L(β) at fixed ρ, then
// the Laplace-approximate criterion, edf and log-likelihood at the result.
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "gamlss/shash/problem.hpp"

namespace zolvi {

struct ShashInnerFit {
    Eigen::VectorXd beta;
    double laml = 0.0;
    double edf = 0.0;
    double loglik = 0.0;  // without the smoothing penalty, with the phi ridge
    double log_det_hessian = 0.0;
    bool converged = false;
};

Result<ShashInnerFit> shash_inner_newton(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                         const Eigen::Ref<const Eigen::VectorXd>& beta0,
                                         const ShashSettings& settings);

// NaN-ignoring max |v_i|, starting from 0.
double shash_max_abs(const Eigen::Ref<const Eigen::VectorXd>& v);

}  // namespace zolvi
