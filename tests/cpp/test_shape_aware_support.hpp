// Shape contexts over a design, and scaled-t data with outliers (n = 200, two cubic regression
// smooths (M = 2), t₅ noise and eight gross outliers), shared by the shape-aware tests.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "score/shape_aware/shape_aware.hpp"
#include "test_score_support.hpp"

namespace zolvi::testing {

// A shape context over `design` and its shared `x`, with a tolerance tight enough that β̂ sits on
// its optimum to rounding where differences of the criterion check its derivatives.
template <ShapeFamily F>
ShapeContext<F> shape_context(const ModelDesign& design, std::shared_ptr<const Eigen::MatrixXd> x,
                              const Eigen::VectorXd& y, const F& family, double tol) {
    ShapeContext<F> ctx;
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.max_iter = 200;
    ctx.tol = tol;
    ctx.x = std::move(x);
    ctx.y = y;
    ctx.family = family;
    ctx.null_space_dim = design.null_space_dim;
    return ctx;
}

// The same context with the penalties dropped (M = 0).
template <ShapeFamily F>
ShapeContext<F> without_penalties(ShapeContext<F> ctx) {
    ctx.penalties.clear();
    ctx.penalty_ranks.clear();
    ctx.penalty_log_dets.clear();
    return ctx;
}

inline Eigen::VectorXd tdist_response(const ScoreData& d) {
    std::mt19937 rng(d.seed * 17u + 3u);
    std::student_t_distribution<double> t5(5.0);
    const Eigen::Index n = d.f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = d.f(i) + 0.4 * t5(rng);
    for (Eigen::Index i = 0; i < 8; ++i) y(i * 23 + 5) += (i % 2 == 0 ? 6.0 : -5.0);
    return y;
}

inline ShapeContext<TDist> tdist_context(const ScoreData& d, const Eigen::VectorXd& y) {
    return shape_context(d.design, d.x, y, tdist_identity(5.0, 0.2), 1e-15);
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
