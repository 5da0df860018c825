// Scaled-t data with outliers and a shape context around it, shared by the shape-aware tests:
// n = 200, two cubic regression smooths (M = 2), t₅ noise and eight gross outliers.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "score/shape_aware/shape_aware.hpp"
#include "test_score_support.hpp"

namespace zolvi::testing {

inline Eigen::VectorXd tdist_response(const ScoreData& d) {
    std::mt19937 rng(d.seed * 17u + 3u);
    std::student_t_distribution<double> t5(5.0);
    const Eigen::Index n = d.f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = d.f(i) + 0.4 * t5(rng);
    for (Eigen::Index i = 0; i < 8; ++i) y(i * 23 + 5) += (i % 2 == 0 ? 6.0 : -5.0);
    return y;
}

// Tight inner settings, so that β̂ sits on its optimum to rounding and differences of the
// criterion can check its derivatives.
inline ShapeContext<TDist> tdist_context(const ScoreData& d, const Eigen::VectorXd& y) {
    ShapeContext<TDist> ctx;
    ctx.penalties = d.design.penalties;
    ctx.penalty_ranks = d.design.penalty_ranks;
    ctx.penalty_log_dets = d.design.penalty_log_dets;
    ctx.max_iter = 200;
    ctx.tol = 1e-15;
    ctx.x = d.x;
    ctx.y = y;
    ctx.family = tdist_identity(5.0, 0.2);
    ctx.null_space_dim = d.design.null_space_dim;
    return ctx;
}

// The same context with the penalties dropped (M = 0).
inline ShapeContext<TDist> without_penalties(ShapeContext<TDist> ctx) {
    ctx.penalties.clear();
    ctx.penalty_ranks.clear();
    ctx.penalty_log_dets.clear();
    return ctx;
}

// Points [ρ…, ln σ², ln(ν − 3)] the derivative tests run at.
inline std::vector<Eigen::VectorXd> tdist_points(Eigen::Index m) {
    const double pts[][4] = {
        {0.5, 2.0, std::log(0.2), std::log(2.0)},
        {-1.0, 4.0, std::log(0.05), std::log(0.5)},
        {3.0, -0.5, std::log(1.0), std::log(20.0)},
        {1.5, 1.5, std::log(0.3), -3.0},
    };
    std::vector<Eigen::VectorXd> out;
    for (const auto& p : pts) {
        Eigen::VectorXd v(m + 2);
        for (Eigen::Index k = 0; k < m; ++k) v[k] = p[k % 2];
        v[m] = p[2];
        v[m + 1] = p[3];
        out.push_back(v);
    }
    return out;
}

}  // namespace zolvi::testing
