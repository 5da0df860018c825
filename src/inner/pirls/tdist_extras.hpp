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

// Both run on a completed fit whose fit.mu is final; w are the prior weights or ones.
// The observed factor into fit.factor, fit.factor_weights and fit.gram (no cross product); false,
// and nothing changed, where it cannot be made.
bool use_tdist_observed_information(const InnerProblem<TDist>& problem, const Eigen::MatrixXd& s_lambda,
                                    const Eigen::VectorXd& w, WeightedGram& gram, InnerFit& fit);
// The Fisher factor into fit.expected_information, when the problem asks for it.
void apply_tdist_expected_information(const InnerProblem<TDist>& problem, const Eigen::MatrixXd& s_lambda,
                                      const Eigen::VectorXd& w, WeightedGram& gram, InnerFit& fit);

}  // namespace zolvi
