// Simulated fits shared by the criterion tests: n = 200, two cubic regression smooths (M = 2), or
// one tensor term whose two penalties share its columns.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "design/additive.hpp"
#include "score/context.hpp"

namespace zolvi::testing {

struct ScoreData {
    ModelDesign design;
    std::shared_ptr<const Eigen::MatrixXd> x;
    Eigen::VectorXd f;  // true linear-predictor shape at each row, roughly in [-1.3, 1.3]
    unsigned seed;
};

// n rows of two U(0, 1) covariates, the truth at each row and the design of `terms` on them.
template <typename Truth>
ScoreData score_data_on(const std::vector<TermSpec>& terms, Truth truth, unsigned seed, Eigen::Index n) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd cov(n, 2);
    Eigen::VectorXd f(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        cov(i, 0) = u(rng);
        cov(i, 1) = u(rng);
        f(i) = truth(cov(i, 0), cov(i, 1));
    }
    auto r = build_additive_design(terms, cov);
    if (!r.ok()) throw std::runtime_error("score data: design failed: " + r.error().message());
    ScoreData d{std::move(r).value(), nullptr, f, seed};
    d.x = d.design.x.shared_matrix();
    return d;
}

inline ScoreData score_data(unsigned seed = 11, Eigen::Index n = 200) {
    return score_data_on(
        {TermSpec::Cr{0, 8, std::nullopt}, TermSpec::Cr{1, 6, std::nullopt}},
        [](double a, double b) { return std::sin(2.0 * M_PI * a) + 1.2 * (b - 0.5) * (b - 0.5) - 0.1; }, seed, n);
}

// The same kind of data on one te(x0, x1) term with 5 × 5 cr margins: two penalties (M = 2) that
// share all of the term's columns, and a truth that is not additive.
inline ScoreData tensor_score_data(unsigned seed = 11, Eigen::Index n = 200) {
    return score_data_on(
        {TermSpec::Tensor{0, 1, 5, 5}},
        [](double a, double b) { return std::sin(2.0 * M_PI * a) * (b + 0.3) + 0.6 * (b - 0.5) - 0.1; }, seed, n);
}

// A response of family F drawn around the data's truth.
template <typename F>
Eigen::VectorXd simulate_response(const ScoreData& d) {
    std::mt19937 rng(d.seed * 31u + 5u);
    const Eigen::Index n = d.f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double f = d.f(i);
        if constexpr (std::same_as<F, Gaussian> || std::same_as<F, ELF>) {
            y(i) = f + std::normal_distribution<double>(0.0, 0.4)(rng);
        } else if constexpr (std::same_as<F, Poisson> || std::same_as<F, QuasiPoisson>) {
            y(i) = static_cast<double>(std::poisson_distribution<int>(std::exp(0.8 + 0.7 * f))(rng));
        } else if constexpr (std::same_as<F, Bernoulli> || std::same_as<F, QuasiBinomial>) {
            y(i) = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-1.5 * f)))(rng) ? 1.0 : 0.0;
        } else if constexpr (std::same_as<F, GammaInverse> || std::same_as<F, GammaLog>) {
            const double mu = std::exp(0.4 * f);
            y(i) = std::gamma_distribution<double>(4.0, mu / 4.0)(rng);
        } else {
            // Inverse Gaussian, kept within 20% of its mean so that y ≥ μ/2 at the fit.
            const double mu = std::exp(0.4 * f);
            y(i) = mu * (1.0 + 0.2 * (2.0 * std::uniform_real_distribution<double>(0.0, 1.0)(rng) - 1.0));
        }
    }
    return y;
}

template <typename F>
ScoreContext<F> score_context(const ScoreData& d, const Eigen::VectorXd& y) {
    ScoreProblem<F> prob;
    if constexpr (std::same_as<F, Gaussian>) {
        prob = make_gaussian_problem(d.design.penalties, d.x, y, std::nullopt);
    } else if constexpr (std::same_as<F, ELF>) {
        prob.penalties = d.design.penalties;
        prob.x = d.x;
        prob.y = y;
        prob.tau = 0.5;
        prob.sigma = 1.0;
        prob.lambda = 0.1;
        prob.tol = 1e-10;
    } else {
        prob.penalties = d.design.penalties;
        prob.x = d.x;
        prob.y = y;
        prob.max_iter = 200;
        prob.tol = 1e-15;
    }
    return make_score_context<F>(std::move(prob), d.design.penalty_ranks, d.design.penalty_log_dets,
                                 d.design.null_space_dim);
}

}  // namespace zolvi::testing
