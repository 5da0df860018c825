// Simulated ordered-categorical data shared by the ordered-categorical criterion, driver and entry tests.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "score/shape_aware/ocat_shape.hpp"

namespace zolvi::testing {

// Categories 1 … cuts.size() + 1 from a latent logistic model η + ε cut at `cuts`, with η = sin(2πx₁),
// or with `linear_second` η = sin(2πx₁) + x₂: a smooth of x₂ is then penalised to its null space (the
// line), and the criterion keeps falling, ever more slowly, as that ρ grows.
struct OcatData {
    Eigen::MatrixXd cov;  // n × 1, or n × 2
    Eigen::VectorXd f;    // the true η
    Eigen::VectorXd y;
};

inline OcatData ocat_data(Eigen::Index n, const Eigen::VectorXd& cuts, unsigned seed, bool linear_second = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    OcatData d{Eigen::MatrixXd(n, linear_second ? 2 : 1), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        d.cov(i, 0) = u(rng);
        d.f(i) = std::sin(2.0 * std::numbers::pi * d.cov(i, 0));
        if (linear_second) {
            d.cov(i, 1) = u(rng);
            d.f(i) += d.cov(i, 1);
        }
        const double e = u(rng);
        const double latent = d.f(i) + std::log(e / (1.0 - e));
        double k = 1.0;
        for (Eigen::Index j = 0; j < cuts.size(); ++j)
            if (latent > cuts(j)) k = static_cast<double>(j + 2);
        d.y(i) = k;
    }
    return d;
}

// One cr smooth per covariate.
inline ModelDesign ocat_design(const OcatData& d, std::uint64_t k = 8) {
    std::vector<TermSpec> terms;
    for (Eigen::Index j = 0; j < d.cov.cols(); ++j)
        terms.emplace_back(TermSpec::Cr{static_cast<std::uint64_t>(j), k, std::nullopt});
    return build_additive_design(terms, d.cov).value();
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

// Two smooths on data from ocat_data(…, linear_second): the second is penalised to its null space.
// In each penalty's eigenbasis, as the fit entry turns it: in the design's own basis S₂'s null space
// is zero only to rounding, and λ₂ β'S₂β carries about 2e-17 λ₂ of it into V (5e-7 at ρ₂ = 24,
// 2e-4 at 30), more than the tail left to follow, which then depends on the BLAS kernels.
inline ShapeContext<Ocat> ocat_null_space_context() {
    Eigen::VectorXd cuts(3);
    cuts << -1.0, 0.2, 1.4;
    const OcatData d = ocat_data(400, cuts, 3, true);
    ModelDesign design = ocat_design(d);
    to_penalty_eigenbasis(design);
    return ocat_context(std::move(design), d.y, Ocat::create(Eigen::VectorXd::Zero(2), 4).value());
}

// Richardson-extrapolated central difference of V in component i (steps h and h/2): the threshold
// directions are curved enough (V‴ in the hundreds) for a plain difference to miss by 1e-4.
inline double ocat_value_slope(ShapeContext<Ocat>& ctx, const Eigen::VectorXd& params, Eigen::Index i, double h) {
    const auto central = [&](double step) {
        Eigen::VectorXd up = params, down = params;
        up(i) += step;
        down(i) -= step;
        return (shape_score(ctx, up).value() - shape_score(ctx, down).value()) / (2.0 * step);
    };
    return (4.0 * central(h / 2.0) - central(h)) / 3.0;
}

}  // namespace zolvi::testing
