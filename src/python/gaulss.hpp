// The Gaussian location-scale model behind fit_gaulss: the mean and log σ each an additive
// predictor, fitted by alternating two Gaussian block fits. Core code only (no Python headers);
// it runs without the interpreter lock.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/term_spec.hpp"

namespace zolvi::py {

struct GaulssFit {
    FittedGam mu;
    FittedGam log_sigma;
    std::uint64_t rounds = 0;
    bool converged = false;
};

Result<GaulssFit> fit_gaulss_blocks(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                                    const std::vector<TermSpec>& mu_terms, const std::vector<TermSpec>& sigma_terms,
                                    std::uint64_t max_iter, double tol);

}  // namespace zolvi::py
