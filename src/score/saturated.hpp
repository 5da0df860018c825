// Saturated log-likelihoods ls(φ) that the criterion subtracts, summed over the response without
// prior weights (but for the ELF constant, whose loss is weighted). Every sum starts from −0.0 and
// runs in row order, so a response that contributes nothing gives −0.0.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

using ScoreVec = Eigen::Ref<const Eigen::VectorXd>;

// Σ over y > 0 of y ln y − y.
double poisson_saturated_loglik(const ScoreVec& y);
// Σ over 0 < y < 1 of ŷ ln ŷ + (1 − ŷ) ln(1 − ŷ), ŷ clamped to [1e-15, 0.999999999999999].
double bernoulli_saturated_loglik(const ScoreVec& y);
// n_y times the per-row constant of the extended log-F density at its mode.
double elf_saturated_loglik(Eigen::Index n_y, double tau, double sigma, double lambda);
// The same constant counted by each row's prior weight.
double elf_saturated_loglik(const ScoreVec& prior_weights, double tau, double sigma, double lambda);
// Σ over n_y rows of −½ ln(2πφ); the values of y do not enter.
double profiled_saturated_loglik(Eigen::Index n_y, double phi);
// Gamma log-density at μ = y with shape 1/φ.
double gamma_saturated_loglik(const ScoreVec& y, double phi);
// Inverse-Gaussian log-density at μ = y.
double inverse_gaussian_saturated_loglik(const ScoreVec& y, double phi);

}  // namespace zolvi
