// Saturated log-likelihoods ls(φ) of the scale modes the criterion estimates φ for, summed over the
// response (with prior weights only in the Gamma's second form); a family with a fixed scale states
// its own (saturated_loglik).
// Every sum starts from −0.0 and runs in row order, so a response that contributes nothing gives −0.0.
#pragma once

#include <Eigen/Dense>

#include "score/gamma_scale.hpp"

namespace zolvi {

using ScoreVec = Eigen::Ref<const Eigen::VectorXd>;

// Σ over n_y rows of −½ ln(2πφ); the values of y do not enter.
double profiled_saturated_loglik(Eigen::Index n_y, double phi);
// Gamma log-density at μ = y with shape 1/φ.
double gamma_saturated_loglik(const ScoreVec& y, double phi);
// With prior weights: shape w_i/φ in row i; rows of weight 0 carry nothing. `classes` are those of
// the fit's y and weights (gamma_weight_classes).
double gamma_saturated_loglik(double phi, const GammaWeightClasses& classes);
// Inverse-Gaussian log-density at μ = y.
double inverse_gaussian_saturated_loglik(const ScoreVec& y, double phi);

}  // namespace zolvi
