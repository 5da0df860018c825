/*
 * Tests the Fellner-Schall search for smoothing parameters, from a single update up to whole fits.
 * The update is checked alone against hand-computed numbers. The fits then go through
 * optimize_outer, with the algorithm picked by an override, or call fellner_schall directly where
 * a test supplies its own scale callback. Each pass pairs one inner PIRLS step with one move of ρ
 * = ln λ and uses no criterion value or line search, so the counters stay in step and reml_value
 * stays 0. An override must be set before the fit it is meant for, and the tests that set one hold
 * a SettingsReset.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <optional>
#include <vector>

#include "design/additive.hpp"
#include "outer/fellner_schall.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/settings.hpp"
#include "test_outer_support.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using namespace zolvi::testing;

TEST(OuterFellnerSchall, UpdateTable) {
    const MatrixXd h_inv = MatrixXd::Identity(2, 2);
    const VectorXd beta = Eigen::Vector2d(1.0, 2.0);
    const MatrixXd zero = MatrixXd::Zero(2, 2);
    // S weights the second coefficient alone, so q = β'Sβ = 2² · 1 = 4 and, with H⁻¹ = I, t =
    // tr(H⁻¹S) = 1.
    MatrixXd s = MatrixXd::Zero(2, 2);
    s(1, 1) = 1.0;  // q = 4, t = 1
    struct Case {
        const char* name;
        double rho;
        MatrixXd s;
        // Given apart from s, so a case can state a rank its matrix does not have: rank 5 with a 2
        // x 2 matrix makes the numerator 5 − 1 = 4.
        std::uint64_t rank;
        double scale;
        double expected;
        // The bounds on ρ are offsets from this value. With 5, the upper one is 5 + ln 1e7 ≈
        // 21.12, so a step from 21 to 24 is cut there.
        double reference = 0.0;
    };
    const std::vector<Case> cases = {
        // 0/0: a penalty without rank or coefficients does not move.
        {"zero penalty", 0.0, zero, 0, 1.0, 0.0},
        // (1/1 − 1)⁺ at its floor 1e-10 · 1/1 against q = 4: the step is clamped at −3.
        {"numerator at its floor", 0.0, s, 1, 1.0, -3.0},
        // q = 0 at its floor 1e-10 φ r/λ: the step is clamped at +3.
        {"denominator at its floor", 0.0, zero, 2, 1.0, 3.0},
        // ln((5/1 − 1)/4) = 0.
        {"fixed point", 0.0, s, 5, 1.0, 0.0},
        // The scale multiplies the ratio: ln(2 · 4/4).
        {"scale enters the ratio", 0.0, s, 5, 2.0, std::log(2.0)},
        // At ρ = 16 a step up of 3 is cut at ln 1e7 above the reference.
        {"upper bound", 16.0, zero, 1, 1.0, kFellnerSchallRhoMax},
        {"lower bound", -20.0, s, 0, 1.0, kFellnerSchallRhoMin},
        {"upper bound around a reference", 21.0, zero, 1, 1.0, 5.0 + kFellnerSchallRhoMax, 5.0},
        {"lower bound around a reference", -26.0, s, 0, 1.0, -5.0 + kFellnerSchallRhoMin, -5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [rho, change] =
            fellner_schall_update(VectorXd::Constant(1, c.rho), beta, h_inv, {c.s},
                                  VectorXd::Constant(1, static_cast<double>(c.rank)), c.scale,
                                  VectorXd::Constant(1, c.reference));
        EXPECT_NEAR(rho(0), c.expected, 1e-15);
        // The change is the move left after both clamps, not the raw step: from 16 to ln 1e7 it is
        // about 0.118, although the step was 3.
        EXPECT_NEAR(change, std::fabs(c.expected - c.rho), 1e-15);
    }
    EXPECT_EQ(kFellnerSchallRhoMin, std::log(1e-9));
    EXPECT_EQ(kFellnerSchallRhoMax, std::log(1e7));
    // With no penalties there is nothing to move: the result is empty and the change is 0, not NaN
    // or an error.
    auto [empty, change] = fellner_schall_update(VectorXd(0), beta, h_inv, {}, VectorXd(0), 1.0, VectorXd(0));
    EXPECT_EQ(empty.size(), 0);
    EXPECT_EQ(change, 0.0);
}

// Ties the counters together for a fit by this algorithm: one inner call per pass and one
// iteration per call, so all three equal n_iters. The line-search and no-refresh counters belong
// to work this loop does not do and must stay 0.
void expect_fellner_schall_counters(const FittedGam& g) {
    EXPECT_EQ(g.reml_value, 0.0);
    EXPECT_EQ(g.stats.outer_iterations, g.n_iters);
    EXPECT_EQ(g.stats.inner_pirls_calls, g.n_iters);
    EXPECT_EQ(g.stats.inner_pirls_iterations_total, g.n_iters);
    EXPECT_EQ(g.stats.line_search_trials, 0u);
    EXPECT_EQ(g.stats.no_refresh_attempts, 0u);
    EXPECT_EQ(g.stats.no_refresh_hits, 0u);
}

// Without a penalty no ρ can change, so the first pass already meets the convergence test.
TEST(OuterFellnerSchall, NoPenaltiesOnePass) {
    SettingsReset reset;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    const SimData d = sim_data(60, 3);
    ModelDesign design = unpenalised(d);
    const VectorXd y = simulate<Poisson>(d, 4);
    const FittedGam g = optimize_outer(Poisson{}, FitConfig{std::move(design), 60, y, std::nullopt}).value();
    EXPECT_TRUE(g.converged);
    EXPECT_EQ(g.n_iters, 1u);
    expect_fellner_schall_counters(g);
}

TEST(OuterFellnerSchall, AgreesWithNewtonOnPoissonAndGamma) {
    SettingsReset reset;
    const SimData d = sim_data(500, 5);
    const VectorXd yp = simulate<Poisson>(d, 6);
    const VectorXd yg = simulate<GammaLog>(d, 7);
    // Each call builds its own design from the same data and reads the overrides in force at that
    // moment, so the same lambda serves both algorithms.
    auto poisson = [&] { return optimize_outer(Poisson{}, FitConfig{two_smooths(d), 500, yp, std::nullopt}).value(); };
    auto gamma = [&] {
        return optimize_outer(GammaLog{}, FitConfig{two_smooths(d), 500, yg, std::nullopt}).value();
    };
    // As tight as the criterion resolves: a line search cannot lower V by less than 1e-10 |V|.
    set_outer_tuning_override(OuterTuning{1e-8, 1e-12, 200});
    const FittedGam newton_p = poisson();
    const FittedGam newton_g = gamma();
    // Has to come after both Newton fits, or they would run Fellner-Schall too and the comparison
    // would be of one algorithm with itself.
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    const FittedGam fs_p = poisson();
    const FittedGam fs_g = gamma();
    for (const FittedGam* g : {&newton_p, &newton_g, &fs_p, &fs_g}) EXPECT_TRUE(g->converged);
    expect_fellner_schall_counters(fs_p);
    expect_fellner_schall_counters(fs_g);
    // A scale this far from 1 makes its factor in the ratio matter: ln 0.2 is about −1.6 in ρ.
    EXPECT_LT(fs_g.scale, 0.2);
    for (int k = 0; k < 2; ++k) {
        // Fellner-Schall's fixed point holds the working weights fixed; Newton minimises V, whose
        // gradient lets them follow β. With constant Gamma log-link weights the two coincide.
        EXPECT_NEAR(fs_p.lambda(k), newton_p.lambda(k), 3e-2 * newton_p.lambda(k)) << k;
        EXPECT_NEAR(fs_g.lambda(k), newton_g.lambda(k), 1e-3 * newton_g.lambda(k)) << k;
    }
}

TEST(OuterFellnerSchall, ScaleLeftOutSettlesElsewhere) {
    // Without the criterion's scale in the ratio a Gamma fit settles at a different λ.
    SettingsReset reset;
    const SimData d = sim_data(500, 5);
    const VectorXd y = simulate<GammaLog>(d, 7);
    ModelDesign design = two_smooths(d);
    const PenaltyGroups groups = penalty_groups(design.penalties);
    const VectorXd reference = VectorXd::Zero(2);
    const FellnerSchallData data{design.x, y, std::nullopt, design.penalties, design.penalty_ranks,
                                 design.penalty_log_dets, groups, design.null_space_dim, reference};
    FitStats with_stats, without_stats;
    // The callback supplies the scale for the ratio: (dev + slq) / (n − mp), at least 1e-8, or 1
    // when dev is zero, negative or NaN. The subtraction is unsigned, so n must exceed mp.
    const OuterOutcome with = fellner_schall(GammaLog{}, data, with_stats, [&](double dev, double slq, double,
                                                                               std::uint64_t n, std::uint64_t mp) {
        return std::optional<double>(dev > 0 ? std::fmax((dev + slq) / static_cast<double>(n - mp), 1e-8) : 1.0);
    }).value();
    const OuterOutcome without = fellner_schall(GammaLog{}, data, without_stats, [](double, double, double, std::uint64_t,
                                                                                     std::uint64_t) {
        // An empty optional leaves the scale out of the ratio; it does not signal a failure.
        return std::optional<double>();
    }).value();
    // A gap of 0.5 in ρ is a factor of about 1.65 in λ, far more than the 1e-3 relative agreement
    // asked of the scaled Gamma fit above.
    EXPECT_GT(std::fabs(with.rho(0) - without.rho(0)), 0.5);
}

TEST(OuterFellnerSchall, IterationLimit) {
    // A scale that alternates between 1e3 and 1e-3 moves every ρ by ±3 each pass.
    const SimData d = sim_data(200, 9);
    const VectorXd y = simulate<Poisson>(d, 10);
    ModelDesign design = two_smooths(d);
    const PenaltyGroups groups = penalty_groups(design.penalties);
    const VectorXd reference = VectorXd::Zero(2);
    const FellnerSchallData data{design.x, y, std::nullopt, design.penalties, design.penalty_ranks,
                                 design.penalty_log_dets, groups, design.null_space_dim, reference};
    FitStats stats;
    int calls = 0;
    const OuterOutcome out =
        fellner_schall(QuasiPoisson{}, data, stats, [&](double, double, double, std::uint64_t, std::uint64_t) {
            // Odd calls, the first included, give 1e3 and even ones 1e-3. Since ln 1e3 ≈ 6.9, the
            // swings are large enough to hit the ±3 clamp.
            return std::optional<double>(++calls % 2 ? 1e3 : 1e-3);
        }).value();
    // Running out of passes is a successful result marked not converged, whereas damped_newton
    // returns a NotConverged error at its limit.
    EXPECT_FALSE(out.converged);
    EXPECT_EQ(out.iterations, 200u);
    // No gradient is computed, so the norm is NaN, which needs isnan because NaN compares unequal
    // to itself.
    EXPECT_TRUE(std::isnan(out.grad_norm));
    EXPECT_EQ(out.reml_value, 0.0);
    EXPECT_EQ(stats.outer_iterations, 200u);
    EXPECT_EQ(stats.inner_pirls_calls, 200u);
    EXPECT_EQ(stats.inner_pirls_iterations_total, 200u);
    for (Eigen::Index k = 0; k < out.rho.size(); ++k) {
        EXPECT_GE(out.rho(k), kFellnerSchallRhoMin);
        EXPECT_LE(out.rho(k), kFellnerSchallRhoMax);
    }
}

TEST(OuterFellnerSchall, TuningOverrideDoesNotApply) {
    SettingsReset reset;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    // A limit of 0 iterations would make the Newton search fail with NotConverged. A fit that
    // succeeds with passes counted shows the loop keeps its own limits.
    set_outer_tuning_override(OuterTuning{1e-7, 1e-7, 0});
    const SimData d = sim_data(200, 11);
    const VectorXd y = simulate<Poisson>(d, 12);
    // Turns the counts into the 0/1 response Bernoulli needs: 2 becomes 0 and 3 becomes 1.
    auto r = optimize_outer(Bernoulli{}, FitConfig{two_smooths(d), 200, (y.array() > 2.5).cast<double>().matrix(),
                                                   std::nullopt});
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r->n_iters, 0u);
    expect_fellner_schall_counters(r.value());
}

TEST(OuterFellnerSchall, SingularStepIsReported) {
    // A column of zeros with no penalty: X'WX + S_λ has no Cholesky factor.
    const SimData d = sim_data(30, 13);
    MatrixXd x(30, 2);
    x.col(0).setOnes();
    x.col(1).setZero();
    const VectorXd y = VectorXd::Ones(30);
    const std::vector<MatrixXd> pens;
    const std::vector<std::uint64_t> ranks;
    const std::vector<double> log_dets;
    const PenaltyGroups groups;
    const DesignMatrix xd(x);
    const VectorXd reference(0);
    // Both columns are unpenalised, hence a null space of dimension 2 and empty penalty lists,
    // with a reference of length 0 to match.
    const FellnerSchallData data{xd, y, std::nullopt, pens, ranks, log_dets, groups, 2, reference};
    FitStats stats;
    auto r = fellner_schall(Poisson{}, data, stats, [](double, double, double, std::uint64_t, std::uint64_t) {
        return std::optional<double>(1.0);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
    // rfind with start position 0 is a prefix test; the text after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("PIRLS single-step factor: Cholesky failed: ", 0), 0u) << r.error().message();
    // A step counts once it has succeeded, so the failed factorisation leaves the counter at 0.
    EXPECT_EQ(stats.inner_pirls_calls, 0u);
}

}  // namespace
}  // namespace zolvi
