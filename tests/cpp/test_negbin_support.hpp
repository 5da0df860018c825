// Negative-binomial data on the two-smooth design of the score tests and a context around it.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "score/shape_aware/negbin_shape.hpp"
#include "test_score_support.hpp"
#include "test_shape_aware_support.hpp"

namespace zolvi::testing {

// y ~ NB(μ = exp(f + 1), θ) as a gamma-Poisson mixture.
inline Eigen::VectorXd negbin_response(const ScoreData& d, double theta, unsigned seed = 5) {
    std::mt19937 rng(seed);
    const Eigen::Index n = d.f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = std::exp(d.f(i) + 1.0);
        std::gamma_distribution<double> g(theta, mu / theta);
        std::poisson_distribution<int> pois(g(rng));
        y(i) = static_cast<double>(pois(rng));
    }
    return y;
}

inline ShapeContext<NegBin> negbin_context(const ScoreData& d, const Eigen::VectorXd& y, double tol = 1e-13) {
    return shape_context(d.design, d.x, y, negbin_log(3.0), tol);
}

}  // namespace zolvi::testing
