// Negative-binomial data on the two-smooth design of the score tests and a context around it.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "score/shape_aware/negbin_shape.hpp"
#include "test_score_support.hpp"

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
    ShapeContext<NegBin> ctx;
    ctx.penalties = d.design.penalties;
    ctx.penalty_ranks = d.design.penalty_ranks;
    ctx.penalty_log_dets = d.design.penalty_log_dets;
    ctx.max_iter = 200;
    ctx.tol = tol;
    ctx.x = d.x;
    ctx.y = y;
    ctx.family = negbin_log(3.0);
    ctx.null_space_dim = d.design.null_space_dim;
    return ctx;
}

}  // namespace zolvi::testing
