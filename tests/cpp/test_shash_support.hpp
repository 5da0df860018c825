// Simulated sinh-arcsinh data and problems shared by the sinh-arcsinh tests.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "design/term_spec.hpp"
#include "gamlss/shash/designs.hpp"
#include "gamlss/shash/problem.hpp"

namespace zolvi::testing {

struct ShashData {
    Eigen::MatrixXd x;  // n × 2 on [0, 1]
    Eigen::VectorXd y;
};

// x0, x1 uniform on [0, 1], y = μ(x0) + δ σ(x1) sinh((asinh z + ε)/δ) with z standard normal.
template <class Mu, class Sigma>
ShashData simulate_shash(Eigen::Index n, unsigned seed, Mu mu, Sigma sigma, double eps, double delta) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    ShashData d{Eigen::MatrixXd(n, 2), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        d.x(i, 0) = u(rng);
        d.x(i, 1) = u(rng);
        d.y(i) = mu(d.x(i, 0)) + delta * sigma(d.x(i, 1)) * std::sinh((std::asinh(z(rng)) + eps) / delta);
    }
    return d;
}

// μ = sin(2πx0), σ = 0.3·exp(sin(3·x1)), ε = 0.4, δ = 1.3.
inline ShashData shash_data(Eigen::Index n, unsigned seed) {
    return simulate_shash(
        n, seed, [](double x0) { return std::sin(2.0 * M_PI * x0); },
        [](double x1) { return 0.3 * std::exp(std::sin(3.0 * x1)); }, 0.4, 1.3);
}

// μ = sin(2πx0) + x0/2, σ = 0.4·exp(0.9·x1 − 0.4), ε = 0.4, δ = 1.25: the log scale is linear in x1,
// so the criterion is flat in its smoothing parameter towards λ = ∞, where the search may meet the
// box bound.
inline ShashData shash_linear_scale_data(Eigen::Index n, unsigned seed) {
    return simulate_shash(
        n, seed, [](double x0) { return std::sin(2.0 * M_PI * x0) + 0.5 * x0; },
        [](double x1) { return 0.4 * std::exp(0.9 * x1 - 0.4); }, 0.4, 1.25);
}

inline std::vector<TermSpec> cr_terms(std::uint64_t col, std::uint64_t k) {
    return {TermSpec::Cr{col, k, std::nullopt}};
}

// The problem of four term lists on `d`, as the fit entry builds it.
inline ShashProblem shash_problem(const ShashData& d, const std::array<std::vector<TermSpec>, 4>& terms,
                                  double b = 0.01) {
    std::array<ShashPredictorDesign, 4> designs;
    for (std::size_t k = 0; k < 4; ++k) {
        designs[k] = build_shash_predictor_design(terms[k], d.x, kShashPredictorNames[k]).value();
    }
    return ShashProblem{std::move(designs[0].x), std::move(designs[1].x), std::move(designs[2].x),
                        std::move(designs[3].x), d.y,
                        std::move(designs[0].penalty), std::move(designs[1].penalty),
                        std::move(designs[2].penalty), std::move(designs[3].penalty), b};
}

}  // namespace zolvi::testing
