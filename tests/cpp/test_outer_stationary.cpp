// A fit that says converged stops where its criterion is flat: by the central differences of V
// itself (the cold inner fit's score, what the fit reports) at the returned ρ, V can fall by no more
// along any ρ_k than a stalled search may stop within.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "fit/entries/fit_family.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "score/reml_score.hpp"
#include "test_outer_support.hpp"

namespace zolvi {
namespace {

// Three cr smooths (k = 8) of n uniform covariates: a sine, a parabola and a near-linear term.
struct StationaryData {
    Eigen::MatrixXd x;
    Eigen::VectorXd f;
};

StationaryData three_covariates(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    StationaryData d{Eigen::MatrixXd(n, 3), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) d.x(i, j) = u(rng);
        d.f(i) = std::sin(2.0 * std::numbers::pi * d.x(i, 0)) + (d.x(i, 1) - 0.5) * (d.x(i, 1) - 0.5) + 0.3 * d.x(i, 2);
    }
    return d;
}

template <typename F>
Eigen::VectorXd stationary_response(const StationaryData& d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::VectorXd y(d.f.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double f = d.f(i);
        if constexpr (std::same_as<F, Bernoulli> || std::same_as<F, QuasiBinomial>) {
            y(i) = u(rng) < 1.0 / (1.0 + std::exp(-f)) ? 1.0 : 0.0;
        } else if constexpr (std::same_as<F, GammaInverse> || std::same_as<F, GammaLog> ||
                             std::same_as<F, InverseGaussian>) {
            y(i) = std::gamma_distribution<double>(5.0, 1.0 / (2.0 + 0.5 * f) / 5.0)(rng);
        } else {
            y(i) = std::poisson_distribution<int>(std::exp(0.5 + f))(rng);
        }
    }
    return y;
}

// By the central differences of V (step h) at ρ, where V = v, V can fall by less than tol along
// every component. Where λ_k is near infinity V is flat to rounding in ρ_k and its differences are
// noise, so those are skipped.
template <typename F>
void expect_flat(const ScoreContext<F>& ctx, const Eigen::VectorXd& rho, double v, double tol, double h) {
    for (Eigen::Index k = 0; k < rho.size(); ++k) {
        if (rho[k] > 15.0) continue;
        Eigen::VectorXd up = rho, dn = rho;
        up[k] += h;
        dn[k] -= h;
        const double vu = reml_score_at(ctx, up).value().score;
        const double vd = reml_score_at(ctx, dn).value().score;
        const double slope = (vu - vd) / (2 * h);
        const double curvature = (vu - 2.0 * v + vd) / (h * h);
        EXPECT_GT(curvature, 0.0) << "rho[" << k << "] = " << rho[k];
        EXPECT_LT(0.5 * slope * slope / curvature, tol) << "rho[" << k << "] = " << rho[k];
    }
}

template <typename F>
class Stationary : public ::testing::Test {};

// The families whose working weights move with β (GammaInverse: canonical link, W = μ²), and the
// Gamma with the log link, whose criterion leaves the weight term out of its Hessian.
using StationaryFamilies =
    ::testing::Types<Poisson, Bernoulli, QuasiPoisson, QuasiBinomial, GammaInverse, GammaLog, InverseGaussian>;
TYPED_TEST_SUITE(Stationary, StationaryFamilies);

TYPED_TEST(Stationary, ConvergedFitsStopWhereTheCriterionIsFlat) {
    using F = TypeParam;
    // Unweighted, and with prior weights 0.5, 1, …, 2.5 in turn (which the Gamma scale reads as shapes).
    Eigen::VectorXd w(600);
    for (Eigen::Index i = 0; i < w.size(); ++i) w(i) = 0.5 + 0.5 * static_cast<double>(i % 5);
    for (const unsigned seed : {3u, 11u})
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << (weighted ? ", weighted" : ""));
        const std::optional<Eigen::VectorXd> weights = weighted ? std::optional<Eigen::VectorXd>(w) : std::nullopt;
        const StationaryData d = three_covariates(600, seed);
        const Eigen::VectorXd y = stationary_response<F>(d, seed + 1);
        std::vector<TermSpec> terms;
        for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 8, std::nullopt});
        const ModelDesign design = build_additive_design(terms, d.x).value();
        const FittedGam fit = fit_family(F{}, design, 600, y, weights).value();
        ASSERT_TRUE(fit.converged);

        ScoreProblem<F> problem;
        problem.penalties = design.penalties;
        problem.max_iter = 50;
        problem.tol = 1e-9;
        problem.x = design.x;
        problem.y = y;
        problem.prior_weights = weights;
        const auto ctx = make_score_context<F>(std::move(problem), design.penalty_ranks, design.penalty_log_dets,
                                               design.null_space_dim);
        const double v = reml_score_at(ctx, fit.rho).value().score;
        EXPECT_NEAR(v, fit.reml_value, 1e-8 * std::fabs(v));  // warm and cold inner fits differ within their tolerance
        expect_flat(ctx, fit.rho, v, kStallDecrementFactor * kDefaultOuterTuning.grad_tol, 1e-3);
    }
}

// Quantile fits with σ and λ chosen from the data: a narrow kink in the tails, where the weights
// turn fastest with β. The criterion is scored from the same warm start the fit used, in the basis
// it used (each penalty's eigenbasis): with few rows in the kink the inner solve's end point, and
// with it log|H|, depends on where it starts by more than the tolerance.
TEST(Stationary, ConvergedQuantileFitsStopWhereTheCriterionIsFlat) {
    const StationaryData d = three_covariates(600, 5);
    std::mt19937 rng(6);
    Eigen::VectorXd y(600);
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) = d.f(i) + std::gamma_distribution<double>(2.0, 0.3)(rng);
    std::vector<TermSpec> terms;
    for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 8, std::nullopt});
    const ModelDesign given = build_additive_design(terms, d.x).value();
    ModelDesign design = given;
    to_penalty_eigenbasis(design);
    for (const double tau : {0.05, 0.5, 0.95}) {
        SCOPED_TRACE(::testing::Message() << "tau " << tau);
        const FittedGam fit = fit_family(elf_identity(tau, 0.0, 0.0), given, 600, y, std::nullopt).value();
        ASSERT_TRUE(fit.converged);

        const auto x = design.x.shared_matrix();
        ElfWarmStart ws = elf_warm_start(*x, y, design.penalties, tau, 0.0, 0.0).value();
        const auto ctx = make_score_context<ELF>(
            quantile_inner_problem(design.penalties, x, y, std::nullopt, tau, std::move(ws)), design.penalty_ranks,
            design.penalty_log_dets, design.null_space_dim);
        const double v = reml_score_at(ctx, fit.rho).value().score;
        EXPECT_NEAR(v, fit.reml_value, 1e-8 * std::fabs(v));
        // A wider step: with only a few rows in the kink V carries rounding of its log-determinant.
        expect_flat(ctx, fit.rho, v, kStallDecrementFactor * kDefaultOuterTuning.grad_tol, 1e-2);
    }
}

}  // namespace
}  // namespace zolvi
