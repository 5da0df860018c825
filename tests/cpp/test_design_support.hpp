// Covariates shared by the design tests.
#pragma once

#include <Eigen/Dense>
#include <random>

namespace zolvi::testing {

// Columns 0–2 and 4 continuous, column 3 a factor with levels 0..3.
inline Eigen::MatrixXd covariates(Eigen::Index n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd x(n, 5);
    for (Eigen::Index i = 0; i < n; ++i) {
        x(i, 0) = u(gen);
        x(i, 1) = 10.0 * u(gen) - 5.0;
        x(i, 2) = u(gen) * u(gen);
        x(i, 3) = static_cast<double>(i % 4);
        x(i, 4) = 3.0 * u(gen);
    }
    return x;
}

}  // namespace zolvi::testing
