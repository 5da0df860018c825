#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gamlss/shash/fit.hpp"
#include "gamlss/shash/inner_newton.hpp"
#include "gamlss/shash/likelihood.hpp"
#include "gamlss/shash/reml_newton.hpp"
#include "gamlss/shash/start_values.hpp"
#include "linalg/linalg.hpp"
#include "test_shash_support.hpp"

using namespace zolvi;
namespace t = zolvi::testing;

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

Eigen::VectorXd start_of(const ShashProblem& problem) {
    const ShashStartValues s =
        shash_start_values(problem.x_mu, problem.x_tau, problem.x_eps.cols(), problem.x_phi.cols(), problem.y).value();
    Eigen::VectorXd beta(s.beta_mu.size() + s.beta_tau.size() + s.beta_eps.size() + s.beta_phi.size());
    beta << s.beta_mu, s.beta_tau, s.beta_eps, s.beta_phi;
    return beta;
}

ShashProblem two_smooths(Eigen::Index n, unsigned seed) {
    return t::shash_problem(t::shash_data(n, seed), {t::cr_terms(0, 8), t::cr_terms(1, 6), {}, {}});
}

}  // namespace

TEST(ShashInner, PenalisedScoreEquationAtTheOptimum) {
    const ShashProblem problem = two_smooths(300, 11);
    Eigen::VectorXd rho(2);
    rho << 1.0, 2.0;
    const ShashInnerFit fit = shash_inner_newton(problem, rho, start_of(problem), ShashSettings{}).value();
    EXPECT_TRUE(fit.converged);
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    const auto [g, h] = shash_obs_derivatives(ctx, fit.beta, problem.y);
    EXPECT_LT(shash_max_abs(g), 1e-6);
    // The reported pieces fit together.
    const Eigen::VectorXd b_mu = fit.beta.head(problem.x_mu.cols());
    const double pen = 0.5 * std::exp(rho(0)) * b_mu.dot(problem.penalty_mu->matrix * b_mu) +
                       0.5 * std::exp(rho(1)) *
                           fit.beta.segment(problem.x_mu.cols(), problem.x_tau.cols())
                               .dot(problem.penalty_tau->matrix *
                                    fit.beta.segment(problem.x_mu.cols(), problem.x_tau.cols()));
    EXPECT_NEAR(fit.loglik - pen, shash_loglik(ctx, fit.beta, problem.y), 1e-9);
    const double ranks = static_cast<double>(problem.penalty_mu->rank + problem.penalty_tau->rank);
    const double rank_rho = rho(0) * static_cast<double>(problem.penalty_mu->rank) +
                            rho(1) * static_cast<double>(problem.penalty_tau->rank);
    const auto total = static_cast<double>(fit.beta.size());
    EXPECT_NEAR(fit.laml,
                fit.loglik - pen + 0.5 * rank_rho - 0.5 * fit.log_det_hessian + (total - ranks) / 2.0 * kLog2Pi,
                1e-9);
    EXPECT_GT(fit.edf, 4.0);
    EXPECT_LT(fit.edf, total);
}

TEST(ShashInner, EdgeCasesOfTheLoop) {
    const ShashProblem problem = t::shash_problem(t::shash_data(200, 12), {});
    const Eigen::VectorXd beta0 = start_of(problem);
    const Eigen::VectorXd rho(0);

    ShashSettings none;
    none.inner_max_iter = 0;
    const ShashInnerFit idle = shash_inner_newton(problem, rho, beta0, none).value();
    EXPECT_FALSE(idle.converged);
    EXPECT_EQ(idle.beta, beta0);

    // Without a penalty: edf = P and the criterion is L̂ − ½ log|H| + (P/2) ln 2π.
    const ShashInnerFit fit = shash_inner_newton(problem, rho, beta0, ShashSettings{}).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.edf, 4.0);
    EXPECT_NEAR(fit.laml, fit.loglik - 0.5 * fit.log_det_hessian + 2.0 * kLog2Pi, 1e-10);

    // Started where the gradient already meets the tolerance it takes no step.
    ShashSettings loose;
    loose.inner_grad_tol = 1e-5;
    const ShashInnerFit again = shash_inner_newton(problem, rho, fit.beta, loose).value();
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(again.beta, fit.beta);
}

TEST(ShashInner, NonFiniteResponseIsNeverConverged) {
    ShashProblem problem = t::shash_problem(t::shash_data(100, 13), {t::cr_terms(0, 5), {}, {}, {}});
    const Eigen::VectorXd beta0 = start_of(problem);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        problem.y(17) = bad;
        auto r = shash_inner_newton(problem, Eigen::VectorXd::Zero(1), beta0, ShashSettings{});
        if (r.ok()) {
            EXPECT_FALSE(r->converged);
        } else {
            EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
        }
        auto outer = shash_reml_newton(problem, Eigen::VectorXd::Zero(1), beta0, ShashSettings{});
        if (outer.ok()) {
            EXPECT_FALSE(outer->converged);
            EXPECT_FALSE(outer->inner.converged);
        }
    }
}

TEST(ShashReml, GradientMatchesCentralDifferenceOfTheCriterion) {
    // Four penalised blocks, so every third-derivative pairing takes part.
    const ShashProblem problem = t::shash_problem(
        t::shash_data(400, 21), {t::cr_terms(0, 6), t::cr_terms(1, 5), t::cr_terms(0, 4), t::cr_terms(1, 4)});
    ShashSettings tight;
    tight.inner_grad_tol = 1e-10;
    Eigen::VectorXd rho(4);
    rho << 0.5, 1.5, 2.0, 3.0;
    const ShashInnerFit at = shash_inner_newton(problem, rho, start_of(problem), tight).value();
    ASSERT_TRUE(at.converged);
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    const auto hess = shash_obs_derivatives(ctx, at.beta, problem.y).second;
    const StabilisedFactor stab = stabilise_spd(-hess, at.beta.size()).value();
    ASSERT_EQ(stab.shift, 0.0);
    const Eigen::VectorXd g = shash_reml_gradient(problem, rho, at.beta, stab.factor);

    const double h = 1e-4;
    for (Eigen::Index j = 0; j < 4; ++j) {
        Eigen::VectorXd up = rho, down = rho;
        up(j) += h;
        down(j) -= h;
        const double v_up = shash_inner_newton(problem, up, at.beta, tight).value().laml;
        const double v_down = shash_inner_newton(problem, down, at.beta, tight).value().laml;
        const double fd = (v_up - v_down) / (2.0 * h);
        EXPECT_NEAR(g(j), fd, 1e-5 * std::fmax(1.0, std::fabs(fd))) << "rho " << j;
    }
}

TEST(ShashReml, WithoutSmoothsOneIterationSuffices) {
    const ShashProblem problem = t::shash_problem(t::shash_data(150, 22), {});
    const ShashRemlFit fit = shash_reml_newton(problem, Eigen::VectorXd(0), start_of(problem), ShashSettings{}).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_EQ(fit.rho.size(), 0);
    EXPECT_TRUE(fit.inner.converged);

    ShashSettings idle;
    idle.outer_max_iter = 0;
    const ShashRemlFit none = shash_reml_newton(problem, Eigen::VectorXd(0), start_of(problem), idle).value();
    EXPECT_FALSE(none.converged);
    EXPECT_EQ(none.iterations, 0u);
}

TEST(ShashReml, SmoothingParametersAreAtAStationaryPoint) {
    const ShashProblem problem = two_smooths(500, 23);
    const ShashRemlFit fit =
        shash_reml_newton(problem, Eigen::VectorXd::Zero(2), start_of(problem), ShashSettings{}).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_TRUE(fit.inner.converged);
    ASSERT_EQ(fit.rho.size(), 2);
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, fit.rho), problem.b};
    const auto hess = shash_obs_derivatives(ctx, fit.inner.beta, problem.y).second;
    const StabilisedFactor stab = stabilise_spd(-hess, fit.inner.beta.size()).value();
    const Eigen::VectorXd g = shash_reml_gradient(problem, fit.rho, fit.inner.beta, stab.factor);
    EXPECT_LT(shash_max_abs(g), 1e-3);

    // Nearby smoothing parameters give a lower criterion.
    for (Eigen::Index j = 0; j < 2; ++j) {
        for (const double step : {-0.3, 0.3}) {
            Eigen::VectorXd r = fit.rho;
            r(j) += step;
            const double v = shash_inner_newton(problem, r, fit.inner.beta, ShashSettings{}).value().laml;
            EXPECT_LT(v, fit.inner.laml);
        }
    }
}

// A search that stops because it can no longer move is converged only near a stationary point:
// with a step tolerance that every step falls under, the first step ends the search far from one.
TEST(ShashReml, StalledSearchFarFromStationarityIsNotConverged) {
    const ShashProblem problem = two_smooths(300, 25);
    ShashSettings stalls;
    stalls.outer_step_tol = 1e3;
    const ShashRemlFit stalled = shash_reml_newton(problem, Eigen::VectorXd::Zero(2), start_of(problem), stalls).value();
    EXPECT_EQ(stalled.iterations, 1u);
    EXPECT_FALSE(stalled.converged);

    // The same search left to run ends converged, where the gradient is within the tolerance.
    const ShashRemlFit fit = shash_reml_newton(problem, Eigen::VectorXd::Zero(2), start_of(problem), ShashSettings{}).value();
    EXPECT_TRUE(fit.converged);
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, fit.rho), problem.b};
    const auto hess = shash_obs_derivatives(ctx, fit.inner.beta, problem.y).second;
    const StabilisedFactor stab = stabilise_spd(-hess, fit.inner.beta.size()).value();
    const Eigen::VectorXd g = shash_reml_gradient(problem, fit.rho, fit.inner.beta, stab.factor);
    EXPECT_LT(shash_max_abs(g), 100.0 * ShashSettings{}.outer_grad_tol);
}

TEST(ShashReml, WrongRhoLengthIsAProgrammingError) {
    const ShashProblem problem = two_smooths(50, 24);
    EXPECT_THROW((void)shash_reml_newton(problem, Eigen::VectorXd::Zero(1), start_of(problem), ShashSettings{}),
                 ProgrammingError);
}

TEST(ShashFitEntry, InterceptOnlyModel) {
    const auto d = t::shash_data(300, 31);
    const ShashGamFit fit = fit_shash_model({}, d.x, d.y, 0.01).value();
    EXPECT_EQ(fit.block_p, (ShashSizes{1, 1, 1, 1}));
    EXPECT_EQ(fit.rho.size(), 0);
    EXPECT_EQ(fit.edf, 4.0);
    EXPECT_TRUE(fit.converged);
    EXPECT_TRUE(fit.inner_converged);
    EXPECT_EQ(fit.coefficients.size(), 4);
    EXPECT_EQ(fit.phi.beta(0), fit.coefficients(3));
    EXPECT_FALSE(fit.mu.predictor.has_value());
}

TEST(ShashFitEntry, RefusalsInOrder) {
    const auto d = t::shash_data(10, 32);
    const struct {
        Eigen::MatrixXd x;
        Eigen::VectorXd y;
        const char* message;
    } cases[] = {
        {d.x, Eigen::VectorXd(0), "fit_shash: empty response"},
        {d.x, d.y.head(9), "fit_shash: x has 10 rows but y has 9 entries"},
    };
    for (const auto& c : cases) {
        auto r = fit_shash_model({}, c.x, c.y, 0.01);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
}
