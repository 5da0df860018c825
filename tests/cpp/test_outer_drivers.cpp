#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <concepts>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "design/additive.hpp"
#include "linalg/linalg.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/settings.hpp"
#include "penalty/penalty.hpp"
#include "outer/newton.hpp"
#include "score/criterion_eval.hpp"
#include "score/envelope.hpp"
#include "score/reml_score.hpp"
#include "test_outer_support.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using namespace zolvi::testing;

// The driver of each family.
template <typename F>
Result<FittedGam> fit_family(const F& fam, ModelDesign design, const VectorXd& y) {
    const std::uint64_t n = static_cast<std::uint64_t>(y.size());
    return optimize_outer(fam, FitConfig{std::move(design), n, y, std::nullopt});
}

// The context the driver scores with, rebuilt for checking the returned ρ.
template <typename F>
ScoreContext<F> driver_context(const F& fam, const ModelDesign& design, const VectorXd& y) {
    auto x = design.x.shared_matrix();
    ScoreProblem<F> prob;
    if constexpr (std::same_as<F, Gaussian>) {
        prob = make_gaussian_problem(design.penalties, x, y, std::nullopt);
    } else if constexpr (std::same_as<F, ELF>) {
        prob = quantile_inner_problem(design.penalties, x, y, std::nullopt, fam.tau,
                                      elf_warm_start(*x, y, design.penalties, fam.tau, fam.sigma, fam.lambda).value());
    } else {
        prob.penalties = design.penalties;
        prob.x = x;
        prob.y = y;
        prob.family = fam;
    }
    return make_score_context<F>(std::move(prob), design.penalty_ranks, design.penalty_log_dets, design.null_space_dim);
}

template <typename F>
void check_instance(const char* name, const F& fam, LinkKind link, unsigned seed) {
    SCOPED_TRACE(name);
    const SimData d = sim_data(400, seed);
    const VectorXd y = simulate<F>(d, seed + 1);
    const ModelDesign design = two_smooths(d);
    auto r = fit_family(fam, design, y);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    EXPECT_TRUE(g.converged);
    ASSERT_EQ(g.rho.size(), 2);
    EXPECT_EQ(g.lambda, VectorXd(g.rho.array().exp()));
    EXPECT_EQ(g.edf_per_term.size(), 2);
    EXPECT_GT(g.edf_total, 1.0);
    EXPECT_LT(g.edf_total, 19.0);
    EXPECT_EQ(g.beta.size(), 19);
    EXPECT_EQ(g.vcov.rows(), 19);
    EXPECT_EQ(g.n, 400u);
    EXPECT_EQ(g.link_kind, link);
    EXPECT_EQ(g.shape_params.size(), 0);
    EXPECT_TRUE(std::isfinite(g.scale));
    EXPECT_GT(g.scale, 0.0);
    EXPECT_GE(g.n_iters, 1u);
    const FitStatsSnapshot& s = g.stats;
    EXPECT_LE(s.no_refresh_hits, s.no_refresh_attempts);
    EXPECT_LE(s.no_refresh_attempts, s.line_search_trials);
    EXPECT_GE(s.inner_pirls_calls, g.n_iters + 1);
    EXPECT_TRUE(s.outer_iterations == g.n_iters + 1 || s.outer_iterations == g.n_iters);
    if constexpr (StartCoefficientFamily<F>) {
        EXPECT_GT(s.no_refresh_attempts, 0u);
    } else {
        EXPECT_EQ(s.no_refresh_attempts, 0u);
    }

    // At the returned ρ the Newton decrement is within the tolerance of the exit taken: the
    // convergence test (one pass more than steps), or a line search that could no longer decrease V
    // with the decrement within the stall allowance.
    ScoreContext<F> ctx = driver_context(fam, design, y);
    auto at = envelope_evaluate(ctx, g.rho);
    ASSERT_TRUE(at.ok());
    const bool by_test = s.outer_iterations == g.n_iters + 1;
    const double tol = (by_test ? 1.0 : kStallDecrementFactor) * kDefaultOuterTuning.grad_tol;
    const NewtonPolicy policy = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    EXPECT_LE(newton_decrement(g.rho, at->gradient, at->hessian, policy), tol);
    EXPECT_NEAR(at->value, g.reml_value, 1e-6 * (std::fabs(g.reml_value) + 1.0));
}

TEST(OuterDrivers, EveryInstanceConvergesToAStationaryPoint) {
    SettingsReset reset;
    check_instance("Gaussian", Gaussian{}, LinkKind::Identity, 3);
    check_instance("Poisson", Poisson{}, LinkKind::Log, 5);
    check_instance("Bernoulli", Bernoulli{}, LinkKind::Logit, 7);
    check_instance("QuasiPoisson", QuasiPoisson{}, LinkKind::Log, 9);
    check_instance("QuasiBinomial", QuasiBinomial{}, LinkKind::Logit, 11);
    check_instance("GammaLog", GammaLog{}, LinkKind::Log, 13);
    check_instance("GammaInverse", GammaInverse{}, LinkKind::Inverse, 15);
    check_instance("InverseGaussian", InverseGaussian{}, LinkKind::Log, 17);
    check_instance("ELF", elf_identity(0.5, 0.0, 0.0), LinkKind::Identity, 19);
}

TEST(OuterDrivers, GaussianScaleAndCovariance) {
    SettingsReset reset;
    const SimData d = sim_data(300, 21);
    const VectorXd y = simulate<Gaussian>(d, 22);
    const ModelDesign design = two_smooths(d);
    const FittedGam g = fit_family(Gaussian{}, design, y).value();
    const GaussianProblem prob =
        make_gaussian_problem(design.penalties, design.x, y, std::nullopt);
    const InnerFit fit = closed_form_fit(prob, g.rho).value();
    double pen = 0.0;
    for (int k = 0; k < 2; ++k) pen += std::exp(g.rho(k)) * fit.beta.dot(design.penalties[k] * fit.beta);
    const double scale = (fit.deviance + pen) / (300.0 - static_cast<double>(design.null_space_dim));
    EXPECT_NEAR(g.scale, scale, 1e-12 * scale);
    EXPECT_TRUE(g.vcov.isApprox(scale * cholesky_inverse(fit.factor), 1e-12));
    EXPECT_EQ(g.stats.no_refresh_attempts, 0u);
    EXPECT_EQ(g.stats.no_refresh_hits, 0u);
}

TEST(OuterDrivers, GaussianWithoutPenaltiesIgnoresTheAlgorithmSetting) {
    SettingsReset reset;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    const SimData d = sim_data(50, 23);
    const FittedGam g = fit_family(Gaussian{}, unpenalised(d), simulate<Gaussian>(d, 24)).value();
    EXPECT_TRUE(g.converged);
    EXPECT_EQ(g.n_iters, 0u);
    EXPECT_EQ(g.rho.size(), 0);
    EXPECT_EQ(g.lambda.size(), 0);
    EXPECT_EQ(g.edf_per_term.size(), 0);
    EXPECT_NEAR(g.edf_total, 2.0, 1e-10);
    const FitStatsSnapshot expected{0, 0, 0, 0, 1, 1};
    EXPECT_EQ(g.stats, expected);
}

TEST(OuterDrivers, DampedNewtonOnlyPathsRefuseFellnerSchall) {
    SettingsReset reset;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    const SimData d = sim_data(60, 25);
    auto g = fit_family(Gaussian{}, two_smooths(d), simulate<Gaussian>(d, 26));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), ZolviError::invalid_parameter(fellner_schall_refusal("gaussian closed-form")));
    // The quantile path refuses even without penalties.
    auto q = fit_family(elf_identity(0.5, 0.0, 0.0), unpenalised(d), simulate<ELF>(d, 26));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), ZolviError::invalid_parameter(fellner_schall_refusal("quantile (ELF)")));
}

TEST(OuterDrivers, QuantileTauRefused) {
    SettingsReset reset;
    const SimData d = sim_data(40, 27);
    const VectorXd y = simulate<ELF>(d, 28);
    for (double tau : {0.0, 1.0, -0.25, 1.5, std::nan("")}) {
        auto r = fit_family(elf_identity(tau, 0.0, 0.0), two_smooths(d), y);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(),
                  "Quantile (ELF) tau must be in the open interval (0, 1) \xE2\x80\x94 0/1 are degenerate (point mass "
                  "at min/max); got tau=" +
                      format("{}", tau));
    }
}

TEST(OuterDrivers, QuantileWarmStart) {
    // An exact linear response: the least-squares residuals vanish, their density takes its cap (a
    // normal of variance 1e-6 times y's at its mode) and σ = τ(1 − τ)√(2π·1e-6·var y), λ = σ/10.
    const SimData d = sim_data(31, 29);
    MatrixXd x(31, 2);
    x.col(0).setOnes();
    x.col(1) = d.cov.col(0);
    const VectorXd y = 1.0 + 2.0 * d.cov.col(0).array();
    const double var_y = (y.array() - y.mean()).square().sum() / 31.0;
    const double floor_scale = std::sqrt(2.0 * std::numbers::pi * 1e-6 * var_y);
    for (const double tau : {0.5, 0.1}) {
        const ElfWarmStart ws = elf_warm_start(x, y, {}, tau, 0.0, 0.0).value();
        EXPECT_DOUBLE_EQ(ws.sigma, tau * (1.0 - tau) * floor_scale);
        EXPECT_DOUBLE_EQ(ws.lambda, ws.sigma / 10.0);
    }
    // Given values are kept; λ follows the data, not a given σ; NaN and ≤ 0 ask for the data's.
    const ElfWarmStart given = elf_warm_start(x, y, {}, 0.5, 0.7, 0.2).value();
    EXPECT_EQ(given.sigma, 0.7);
    EXPECT_EQ(given.lambda, 0.2);
    const ElfWarmStart sigma_only = elf_warm_start(x, y, {}, 0.5, 0.7, std::nan("")).value();
    EXPECT_EQ(sigma_only.sigma, 0.7);
    EXPECT_DOUBLE_EQ(sigma_only.lambda, 0.25 * floor_scale / 10.0);
    EXPECT_DOUBLE_EQ(elf_warm_start(x, y, {}, 0.5, -1.0, 0.3).value().sigma, 0.25 * floor_scale);
    // The start is shifted to the τ-quantile of the residuals: here the middle one of 1, 2, 4, 8, 9.
    MatrixXd ones = MatrixXd::Ones(5, 1);
    const VectorXd y5 = (VectorXd(5) << 2.0, 9.0, 1.0, 4.0, 8.0).finished();
    EXPECT_NEAR(elf_warm_start(ones, y5, {}, 0.5, 0.0, 0.0).value().beta(0), 4.0, 1e-5);
    // n = 6, τ = 0.5: position round(2.5) = 3, the upper of the two middle residuals.
    MatrixXd ones6 = MatrixXd::Ones(6, 1);
    const VectorXd y6 = (VectorXd(6) << 1.0, 2.0, 3.0, 5.0, 8.0, 13.0).finished();
    const double mean6 = 32.0 / 6.0;
    EXPECT_NEAR(elf_warm_start(ones6, y6, {}, 0.5, 0.0, 0.0).value().beta(0), mean6 + (5.0 - mean6), 1e-5);
    // No observations: refused, never an index into an empty list.
    auto empty = elf_warm_start(MatrixXd(0, 1), VectorXd(0), {}, 0.5, 0.0, 0.0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ZolviError::Kind::InvalidParameter);
}

// σ = τ(1 − τ)/f(q) from the spacing of the residual quantiles around q. For residuals at the
// quantiles of an exponential of rate 1, f(q) = 1 − τ and σ = τ; the secant of the quantile
// function over the window overstates 1/f by a few per cent where it bends most.
TEST(OuterDrivers, QuantileScaleFromTheResidualDensity) {
    const Eigen::Index n = 2000;
    const MatrixXd ones = MatrixXd::Ones(n, 1);
    VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = -std::log(1.0 - (static_cast<double>(i) + 0.5) / n);
    for (const double tau : {0.01, 0.05, 0.5, 0.95}) {
        const ElfWarmStart ws = elf_warm_start(ones, y, {}, tau, 0.0, 0.0).value();
        EXPECT_NEAR(ws.sigma / tau, 1.0, 0.08) << "tau " << tau;
        EXPECT_DOUBLE_EQ(ws.lambda, ws.sigma / 10.0);
    }
    // Weights of 2 choose what duplicated rows do.
    const Eigen::Index half = 300;
    const VectorXd y_half = y.head(half * 2).reverse().head(half);
    VectorXd y_twice(2 * half);
    y_twice << y_half, y_half;
    for (const double tau : {0.1, 0.5}) {
        const ElfWarmStart w = elf_warm_start(ones.topRows(half), y_half, {}, tau, 0.0, 0.0,
                                              VectorXd::Constant(half, 2.0)).value();
        const ElfWarmStart twice = elf_warm_start(ones.topRows(2 * half), y_twice, {}, tau, 0.0, 0.0).value();
        EXPECT_NEAR(w.sigma, twice.sigma, 1e-12 * twice.sigma);
    }
    // Nine rows in ten tied at the median fill the window: it widens until the quantiles differ,
    // here to all of the rows, whose range is about 1 (not the cap of an exact fit).
    VectorXd tied_y = VectorXd::Constant(n, 0.5);
    for (Eigen::Index i = 0; i < n; i += 10) tied_y(i) = static_cast<double>(i) / n;
    const double tied = elf_warm_start(ones, tied_y, {}, 0.5, 0.0, 0.0).value().sigma;
    EXPECT_NEAR(tied, 0.25, 0.01);
}

// ∇ of the loss the quantile fit minimises, ½ Σ w_i ℓ(y_i − x_iβ) + ½ β'S_λβ, from the derivative
// of the unit loss in the residual, ℓ'(r) = (2/σ)(s − (1 − τ)), s = logistic(r/λ).
VectorXd elf_penalised_gradient(const MatrixXd& x, const VectorXd& y, const VectorXd& w, const MatrixXd& s_lambda,
                                double tau, double sigma, double lambda, const VectorXd& beta) {
    const VectorXd r = y - x * beta;
    VectorXd dloss(r.size());
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        const double s = 1.0 / (1.0 + std::exp(-r(i) / lambda));
        dloss(i) = -0.5 * w(i) * (2.0 / sigma) * (s - (1.0 - tau));
    }
    return x.transpose() * dloss + s_lambda * beta;
}

// The quantile fit reports σ as its scale, and its covariance is the inverse Hessian of the
// (weighted, σ-scaled) loss it minimised, taken here by differences of that loss's gradient: σ
// already sits inside the loss and must not multiply the covariance again.
TEST(OuterDrivers, QuantileCovarianceIsTheInverseHessianOfItsLoss) {
    SettingsReset reset;
    const SimData d = sim_data(300, 31);
    const VectorXd y = simulate<ELF>(d, 32);
    const ModelDesign design = two_smooths(d);
    std::mt19937 rng(33);
    VectorXd w(300);
    for (Eigen::Index i = 0; i < w.size(); ++i) w(i) = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
    const double tau = 0.3;
    const double sigma = 0.25;
    const double lambda = 0.05;
    auto r = optimize_outer(elf_identity(tau, sigma, lambda), FitConfig{design, 300, y, w});
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    EXPECT_TRUE(g.converged);
    EXPECT_EQ(g.scale, sigma);

    const Eigen::Index p = design.x.cols();
    const MatrixXd s_lambda = penalty_sum(design.penalties, g.rho, p);
    const MatrixXd xd = design.x.to_matrix();
    auto grad = [&](const VectorXd& b) { return elf_penalised_gradient(xd, y, w, s_lambda, tau, sigma, lambda, b); };
    MatrixXd hess(p, p);
    for (Eigen::Index j = 0; j < p; ++j) {
        VectorXd up = g.beta, down = g.beta;
        up(j) += 1e-5;
        down(j) -= 1e-5;
        hess.col(j) = (grad(up) - grad(down)) / 2e-5;
    }
    // The coefficients are the minimiser: the gradient vanishes there.
    EXPECT_LT(grad(g.beta).cwiseAbs().maxCoeff(), 1e-5 * hess.diagonal().cwiseAbs().maxCoeff());
    const MatrixXd expected = hess.inverse();
    EXPECT_LT((g.vcov - expected).cwiseAbs().maxCoeff(), 1e-4 * expected.cwiseAbs().maxCoeff());
}

// Three rows for nineteen coefficients: the estimated-scale criteria cannot score the fit (the
// residual degrees of freedom are gone) and stand in a value for it, which must not end the fit
// as converged however flat it looks.
TEST(OuterDrivers, FitTheCriterionCannotScoreIsNotConverged) {
    SettingsReset reset;
    auto check = [](auto fam, const char* name) {
        SCOPED_TRACE(name);
        using F = decltype(fam);
        const SimData d = sim_data(60, 41);
        ModelDesign design = two_smooths(d);
        design.x = DesignMatrix(design.x.row_block(0, 3));
        const VectorXd y = simulate<F>(d, 42).head(3);
        auto r = fit_family(fam, std::move(design), y);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        EXPECT_EQ(r.value().reml_value, kUnscorableValue);
        EXPECT_FALSE(r.value().converged);
    };
    check(Gaussian{}, "gaussian");
    check(QuasiPoisson{}, "quasipoisson");
    check(GammaLog{}, "gamma log");
    check(InverseGaussian{}, "inverse gaussian");
}

TEST(OuterDrivers, EmptyQuantileDataRefused) {
    SettingsReset reset;
    const SimData d = sim_data(20, 33);
    ModelDesign design = two_smooths(d);
    design.x = DesignMatrix(MatrixXd(0, design.x.cols()));
    auto r = optimize_outer(elf_identity(0.5, 0.0, 0.0), FitConfig{std::move(design), 0, VectorXd(0), std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
}

TEST(OuterDrivers, NoPenaltiesNewton) {
    SettingsReset reset;
    const SimData d = sim_data(80, 35);
    const FittedGam g = fit_family(Poisson{}, unpenalised(d), simulate<Poisson>(d, 36)).value();
    EXPECT_TRUE(g.converged);
    EXPECT_EQ(g.n_iters, 0u);
    EXPECT_EQ(g.stats.outer_iterations, 0u);
    EXPECT_EQ(g.stats.line_search_trials, 0u);
    EXPECT_EQ(g.stats.inner_pirls_calls, 1u);
    EXPECT_NE(g.reml_value, 0.0);
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_NEAR(g.edf_total, 2.0, 1e-6);
}

TEST(OuterDrivers, TuningOverrideReplacesTheFamilyDefault) {
    SettingsReset reset;
    const SimData d = sim_data(300, 37);
    const VectorXd y = simulate<GammaLog>(d, 38);
    // max_iter 1: the first accepted step ends the fit, whatever the family's default.
    set_outer_tuning_override(OuterTuning{1e-7, 1e-7, 1});
    auto r = fit_family(GammaLog{}, two_smooths(d), y);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::NotConverged);
    EXPECT_EQ(r.error().iters(), 1u);
    set_outer_tuning_override(std::nullopt);
    EXPECT_TRUE(fit_family(GammaLog{}, two_smooths(d), y).ok());
}

TEST(OuterDrivers, SettingsOfAnotherThreadDoNotApply) {
    SettingsReset reset;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    set_outer_tuning_override(OuterTuning{1e-7, 1e-7, 0});
    const SimData d = sim_data(200, 39);
    const VectorXd y = simulate<Poisson>(d, 40);
    std::optional<Result<FittedGam>> other;
    std::thread t([&] {
        EXPECT_FALSE(outer_algorithm_override().has_value());
        EXPECT_FALSE(outer_tuning_override().has_value());
        other.emplace(fit_family(Poisson{}, two_smooths(d), y));
    });
    t.join();
    ASSERT_TRUE(other->ok());
    // Newton ran there: a criterion value and line-search trials.
    EXPECT_NE(other->value().reml_value, 0.0);
    EXPECT_GT(other->value().stats.line_search_trials, 0u);
}

}  // namespace
}  // namespace zolvi
