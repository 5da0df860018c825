// The scaled-t fit's two extra factors: the observed penalised Hessian (so the criterion's
// log-determinant and its derivative kernels see the same matrix) and, on request, the Fisher one
// (which the post-fit statistics prefer). Neither can fail the fit: each is dropped silently when
// its weights are not finite or it does not factorise.
#pragma once

#include <Eigen/Dense>

#include "family/tdist.hpp"
#include "inner/inner_fit.hpp"
#include "inner/problem.hpp"
#include "inner/weighted_gram.hpp"

namespace zolvi {

// Runs on a completed fit, after the final working weights (fit.mu, fit.factor and
// fit.factor_weights are those of the generic algorithm); w are the prior weights or ones.
void apply_tdist_information(const InnerProblem<TDist>& problem, const Eigen::MatrixXd& s_lambda,
                             const Eigen::VectorXd& w, WeightedGram& gram, InnerFit& fit);

}  // namespace zolvi
