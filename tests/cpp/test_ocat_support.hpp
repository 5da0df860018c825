// Simulated ordered-categorical data shared by the ordered-categorical criterion, driver and entry tests.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

#include "design/additive.hpp"
#include "score/shape_aware/ocat_shape.hpp"

namespace zolvi::testing {

// Categories 1 … cuts.size() + 1 from a latent logistic model η + ε cut at `cuts`, with η = sin(2πx).
struct OcatData {
    Eigen::MatrixXd cov;  // n × 1
    Eigen::VectorXd f;    // the true η
    Eigen::VectorXd y;
};

inline OcatData ocat_data(Eigen::Index n, const Eigen::VectorXd& cuts, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    OcatData d{Eigen::MatrixXd(n, 1), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        d.cov(i, 0) = u(rng);
        d.f(i) = std::sin(2.0 * std::numbers::pi * d.cov(i, 0));
        const double e = u(rng);
        const double latent = d.f(i) + std::log(e / (1.0 - e));
        double k = 1.0;
        for (Eigen::Index j = 0; j < cuts.size(); ++j)
            if (latent > cuts(j)) k = static_cast<double>(j + 2);
        d.y(i) = k;
    }
    return d;
}

inline ModelDesign ocat_design(const OcatData& d, std::uint64_t k = 8) {
    return build_additive_design({TermSpec::Cr{0, k, std::nullopt}}, d.cov).value();
}

// The context the fit entry builds, from a design and the start family.
inline ShapeContext<Ocat> ocat_context(ModelDesign design, const Eigen::VectorXd& y, const Ocat& family) {
    ShapeContext<Ocat> ctx = ocat_shape_context(family);
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.x = design.x.shared_matrix();
    ctx.y = y;
    ctx.null_space_dim = design.null_space_dim;
    return ctx;
}

}  // namespace zolvi::testing
