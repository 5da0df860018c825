// What the PIRLS-path driver needs for the Pearson scale of the final fit, built by the fit entry.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

namespace zolvi {

struct ScaleInputs {
    Eigen::VectorXd y;
    std::uint64_t n = 0;
    // Floor of μ in the scale sum: 1e-300 for the inverse Gaussian, both Gamma links and
    // quasi-Poisson; 1e-15 for quasi-binomial.
    double mu_floor = 1e-300;
    // Absent means all ones.
    std::optional<Eigen::VectorXd> prior_weights;
};

}  // namespace zolvi
