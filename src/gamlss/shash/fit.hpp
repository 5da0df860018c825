// The whole sinh-arcsinh fit, from four term lists to the fitted record: designs, start values,
// outer REML, and the blocks cut back out of the joint coefficients.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <vector>

#include "common/error.hpp"
#include "design/term_spec.hpp"
#include "gamlss/shash/designs.hpp"

namespace zolvi {

struct ShashGamFit {
    ShashBlock mu;
    ShashBlock tau;
    ShashBlock eps;
    ShashBlock phi;
    Eigen::VectorXd coefficients;
    Eigen::VectorXd rho;
    ShashSizes block_p{};
    double edf = 0.0;
    double laml = 0.0;
    double b = 0.01;
    bool converged = false;
    bool inner_converged = false;

    const ShashBlock& block(std::size_t k) const;
};

// Term lists in the order mu, tau, eps, phi; an empty list is an intercept-only predictor.
Result<ShashGamFit> fit_shash_model(const std::array<std::vector<TermSpec>, 4>& terms,
                                    const Eigen::Ref<const Eigen::MatrixXd>& x,
                                    const Eigen::Ref<const Eigen::VectorXd>& y, double b);

}  // namespace zolvi
