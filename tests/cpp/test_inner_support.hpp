// Small simulated designs shared by the inner-solver tests.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "test_util.hpp"

namespace zolvi::testing {

// Intercept plus p - 1 smooth-ish columns of one covariate on [0, 1].
inline Eigen::MatrixXd small_design(Eigen::Index n, Eigen::Index p, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd x(n, p);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double t = u(rng);
        x(i, 0) = 1.0;
        for (Eigen::Index j = 1; j < p; ++j) x(i, j) = std::sin(static_cast<double>(j) * 2.0 * t) - 0.3 * t;
    }
    return x;
}

inline std::shared_ptr<const Eigen::MatrixXd> share(Eigen::MatrixXd x) {
    return std::make_shared<const Eigen::MatrixXd>(std::move(x));
}

// A ridge on every column but the intercept.
inline Eigen::MatrixXd ridge_penalty(Eigen::Index p) {
    Eigen::MatrixXd s = Eigen::MatrixXd::Identity(p, p);
    s(0, 0) = 0.0;
    return s;
}

inline Eigen::VectorXd uniform_weights(Eigen::Index n, double lo, double hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) w(i) = u(rng);
    return w;
}

}  // namespace zolvi::testing
