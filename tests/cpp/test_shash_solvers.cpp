#include <gtest/gtest.h>

#include <algorithm>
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

Eigen::MatrixXd hessian_at(const ShashProblem& problem, const Eigen::VectorXd& rho, const Eigen::VectorXd& beta) {
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    return shash_obs_derivatives(ctx, beta, problem.y).second;
}

// The criterion's gradient and Hessian in ρ at the inner optimum β̂.
ShashRemlDerivatives reml_derivatives(const ShashProblem& problem, const Eigen::VectorXd& rho,
                                      const Eigen::VectorXd& beta_hat) {
    const StabilisedFactor stab = stabilise_spd(-hessian_at(problem, rho, beta_hat), beta_hat.size()).value();
    return shash_reml_derivatives(problem, rho, beta_hat, stab.factor, true);
}

// The search as the fit entry lays it out, from the reference at the start values.
Result<ShashRemlFit> reml_fit(const ShashProblem& problem, const Eigen::VectorXd& beta0,
                              const ShashSettings& settings = ShashSettings{}) {
    return shash_reml_newton(problem, shash_reference_rho(problem, beta0), beta0, settings);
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

// Near the optimum the gain of a Newton step falls below the rounding of L(β), a sum over n rows,
// before the gradient meets its tolerance; a solve that judged those steps by value ended with a
// gradient of 1e-5 on these data.
TEST(ShashInner, ReachesTheGradientToleranceBelowTheResolutionOfTheValue) {
    const ShashProblem problem = t::shash_problem(t::shash_linear_scale_data(5000, 3),
                                                  {t::cr_terms(0, 10), t::cr_terms(1, 10), {}, {}});
    const Eigen::VectorXd beta0 = start_of(problem);
    for (const auto& [r_mu, r_tau] : {std::pair{2.0, 5.0}, {2.0, 8.0}, {4.0, 2.0}, {4.0, 5.0}}) {
        Eigen::VectorXd rho(2);
        rho << r_mu, r_tau;
        const ShashInnerFit fit = shash_inner_newton(problem, rho, beta0, ShashSettings{}).value();
        EXPECT_TRUE(fit.converged);
        // The gradient in each coefficient's own units, those of the curvature of L along it.
        const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
        const auto [g, h] = shash_obs_derivatives(ctx, fit.beta, problem.y);
        const Eigen::VectorXd own = g.cwiseQuotient(h.diagonal().cwiseAbs().cwiseSqrt());
        EXPECT_LT(shash_max_abs(own), ShashSettings{}.inner_grad_tol) << r_mu << " " << r_tau;
    }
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
        auto outer = reml_fit(problem, beta0);
        if (outer.ok()) {
            EXPECT_FALSE(outer->converged);
            EXPECT_FALSE(outer->inner.converged);
        }
    }
}

TEST(ShashReml, GradientAndHessianMatchCentralDifferences) {
    // Four penalised blocks, so every third- and fourth-derivative pairing takes part.
    const ShashProblem problem = t::shash_problem(
        t::shash_data(400, 21), {t::cr_terms(0, 6), t::cr_terms(1, 5), t::cr_terms(0, 4), t::cr_terms(1, 4)});
    ShashSettings tight;
    tight.inner_grad_tol = 1e-10;
    Eigen::VectorXd rho(4);
    rho << 0.5, 1.5, 2.0, 3.0;
    const ShashInnerFit at = shash_inner_newton(problem, rho, start_of(problem), tight).value();
    ASSERT_TRUE(at.converged);
    const ShashRemlDerivatives d = reml_derivatives(problem, rho, at.beta);

    const double h = 1e-4;
    for (Eigen::Index j = 0; j < 4; ++j) {
        Eigen::VectorXd up = rho, down = rho;
        up(j) += h;
        down(j) -= h;
        const ShashInnerFit fit_up = shash_inner_newton(problem, up, at.beta, tight).value();
        const ShashInnerFit fit_down = shash_inner_newton(problem, down, at.beta, tight).value();
        const double fd = (fit_up.laml - fit_down.laml) / (2.0 * h);
        EXPECT_NEAR(d.gradient(j), fd, 1e-5 * std::fmax(1.0, std::fabs(fd))) << "rho " << j;
        const Eigen::VectorXd fd_col = (reml_derivatives(problem, up, fit_up.beta).gradient -
                                        reml_derivatives(problem, down, fit_down.beta).gradient) /
                                       (2.0 * h);
        for (Eigen::Index l = 0; l < 4; ++l) {
            EXPECT_NEAR(d.hessian(l, j), fd_col(l), 1e-6 * std::fmax(1.0, std::fabs(fd_col(l))))
                << "(" << l << ", " << j << ")";
        }
    }
    EXPECT_EQ(d.hessian, d.hessian.transpose());
    // The gradient alone is the same gradient.
    const ShashRemlDerivatives g_only = shash_reml_derivatives(
        problem, rho, at.beta, stabilise_spd(-hessian_at(problem, rho, at.beta), at.beta.size()).value().factor, false);
    EXPECT_EQ(g_only.gradient, d.gradient);
    EXPECT_EQ(g_only.hessian.size(), 0);
}

// In each penalty's eigenbasis the criterion and the fit are those of the problem as given; the
// difference is resolution where λ is large. There the penalty's null space, zero only to rounding
// in the given basis, would put λ·1e-16 into every derivative.
TEST(ShashReml, PenaltyEigenbasisKeepsTheFitAndResolvesLargeLambda) {
    const ShashProblem problem = t::shash_problem(t::shash_linear_scale_data(1600, 20),
                                                  {t::cr_terms(0, 10), t::cr_terms(1, 10), {}, {}});
    const ShashEigenbasis basis = shash_penalty_eigenbasis(problem).value();
    const Eigen::VectorXd beta0 = start_of(problem);
    EXPECT_LT((basis.original(basis.turned(beta0)) - beta0).cwiseAbs().maxCoeff(), 1e-12);
    ASSERT_TRUE(basis.problem.penalty_mu && basis.problem.penalty_tau);
    const Eigen::MatrixXd& s_tau = basis.problem.penalty_tau->matrix;
    EXPECT_TRUE(s_tau.isDiagonal(0.0));
    EXPECT_EQ((s_tau.diagonal().array() != 0.0).count(), static_cast<Eigen::Index>(problem.penalty_tau->rank));

    Eigen::VectorXd rho(2);
    rho << 4.9, 3.0;
    const ShashInnerFit given = shash_inner_newton(problem, rho, beta0, ShashSettings{}).value();
    const ShashInnerFit turned = shash_inner_newton(basis.problem, rho, basis.turned(beta0), ShashSettings{}).value();
    EXPECT_NEAR(turned.laml, given.laml, 1e-9 * std::fabs(given.laml));
    EXPECT_NEAR(turned.edf, given.edf, 1e-9);
    EXPECT_LT((basis.original(turned.beta) - given.beta).cwiseAbs().maxCoeff(), 1e-7);
    const Eigen::VectorXd g_given = reml_derivatives(problem, rho, given.beta).gradient;
    const Eigen::VectorXd g_turned = reml_derivatives(basis.problem, rho, turned.beta).gradient;
    EXPECT_LT((g_turned - g_given).cwiseAbs().maxCoeff(), 1e-7);

    // Towards the bound the criterion settles on its limit: the last steps change it by far less
    // than the outer tolerance, and so does the gradient.
    Eigen::VectorXd beta = turned.beta;
    double previous = 0.0;
    for (const double r_tau : {26.0, 28.0, 30.0}) {
        rho(1) = r_tau;
        const ShashInnerFit f = shash_inner_newton(basis.problem, rho, beta, ShashSettings{}).value();
        ASSERT_TRUE(f.converged);
        const Eigen::VectorXd g = reml_derivatives(basis.problem, rho, f.beta).gradient;
        EXPECT_LT(std::fabs(g(1)), 1e-6) << r_tau;
        if (r_tau > 26.0) {
            EXPECT_NEAR(f.laml, previous, 1e-6) << r_tau;
        }
        previous = f.laml;
        beta = f.beta;
    }
}

TEST(ShashReml, WithoutSmoothsOneIterationSuffices) {
    const ShashProblem problem = t::shash_problem(t::shash_data(150, 22), {});
    const ShashRemlFit fit = reml_fit(problem, start_of(problem)).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_EQ(fit.rho.size(), 0);
    EXPECT_TRUE(fit.inner.converged);

    ShashSettings idle;
    idle.outer_max_iter = 0;
    const ShashRemlFit none = reml_fit(problem, start_of(problem), idle).value();
    EXPECT_FALSE(none.converged);
    EXPECT_EQ(none.iterations, 0u);
}

// The criterion's gradient at a fit's result, in the penalties' eigenbasis, where it is resolved at
// any λ; every component, those at a bound of the box included.
Eigen::VectorXd gradient_at(const ShashProblem& problem, const ShashRemlFit& fit) {
    const ShashEigenbasis basis = shash_penalty_eigenbasis(problem).value();
    return reml_derivatives(basis.problem, fit.rho, basis.turned(fit.inner.beta)).gradient;
}

struct StationaryCase {
    const char* name;
    t::ShashData data;
    std::uint64_t k_mu, k_tau;
};

// The second case is one where the search with a finite-difference Hessian and the criterion
// computed in the given basis ran its 50 iterations out: its log-scale smooth is linear in truth.
TEST(ShashReml, SmoothingParametersAreAtAStationaryPoint) {
    const StationaryCase cases[] = {{"interior optimum", t::shash_data(500, 23), 8, 6},
                                    {"linear log scale", t::shash_linear_scale_data(1600, 20), 10, 10}};
    const double tol = ShashSettings{}.outer_grad_tol;
    for (const StationaryCase& c : cases) {
        const ShashProblem problem = t::shash_problem(c.data, {t::cr_terms(0, c.k_mu), t::cr_terms(1, c.k_tau), {}, {}});
        const ShashRemlFit fit = reml_fit(problem, start_of(problem)).value();
        EXPECT_TRUE(fit.converged) << c.name;
        EXPECT_TRUE(fit.inner.converged) << c.name;
        ASSERT_EQ(fit.rho.size(), 2);
        EXPECT_LT(shash_max_abs(gradient_at(problem, fit)), tol) << c.name;

        // Nearby smoothing parameters give a lower criterion, or, along a direction where it is
        // flat, one at most as much higher as the gradient tolerance allows.
        for (Eigen::Index j = 0; j < 2; ++j) {
            for (const double step : {-0.3, 0.3}) {
                Eigen::VectorXd r = fit.rho;
                r(j) += step;
                const double v = shash_inner_newton(problem, r, fit.inner.beta, ShashSettings{}).value().laml;
                EXPECT_LT(v, fit.inner.laml + tol * std::fabs(step)) << c.name << " rho " << j << " " << step;
            }
        }
    }
}

// A search that stops because it can no longer move is converged only where its Newton model has
// nothing left to gain: with a step tolerance that every step falls under, the first step ends the
// search far from that (and so does the first step of each of the two searches started again);
// with no gradient tolerance at all, it ends where the steps vanish.
TEST(ShashReml, StalledSearchIsConvergedOnlyAtAStationaryPoint) {
    const ShashProblem problem = two_smooths(300, 25);
    ShashSettings stalls;
    stalls.outer_step_tol = 1e3;
    const ShashRemlFit stalled = reml_fit(problem, start_of(problem), stalls).value();
    EXPECT_EQ(stalled.iterations, 3u);
    EXPECT_FALSE(stalled.converged);

    // The same search left to run ends converged, where the gradient is within the tolerance.
    const ShashRemlFit fit = reml_fit(problem, start_of(problem)).value();
    EXPECT_TRUE(fit.converged);
    EXPECT_LT(shash_max_abs(gradient_at(problem, fit)), ShashSettings{}.outer_grad_tol);

    ShashSettings no_gradient_test;
    no_gradient_test.outer_grad_tol = 0.0;
    const ShashRemlFit to_the_end =
        reml_fit(problem, start_of(problem), no_gradient_test).value();
    EXPECT_TRUE(to_the_end.converged);
    EXPECT_LT(to_the_end.iterations, no_gradient_test.outer_max_iter);
    EXPECT_LT(shash_max_abs(gradient_at(problem, to_the_end)), 1e-6);
}

// A ρ held at a bound of the box counts as stationary only where V has nothing left to gain beyond
// it. The box is the reference ± 30: placed so that the location's bound falls 2 short of its
// optimum, the search stops there unconverged (each of its three starts); placed 2 short of where a
// free search ended on data whose log scale is linear, where that smooth is in its null space and V
// rises by 2e-6 further out, it converges there.
TEST(ShashReml, HeldAtABoundOnlyAtTheLimit) {
    struct Case {
        const char* name;
        ShashProblem problem;
        Eigen::Index component;
        double bound_from_optimum;
        bool converged;
    };
    const Case cases[] = {
        {"short of the optimum", two_smooths(300, 25), 0, -2.0, false},
        {"at the flat limit", t::shash_problem(t::shash_linear_scale_data(1600, 20),
                                               {t::cr_terms(0, 10), t::cr_terms(1, 10), {}, {}}),
         1, -2.0, true},
    };
    const double tol = ShashSettings{}.outer_grad_tol;
    for (const Case& c : cases) {
        const Eigen::VectorXd beta0 = start_of(c.problem);
        const Eigen::VectorXd reference = shash_reference_rho(c.problem, beta0);
        const ShashRemlFit free = shash_reml_newton(c.problem, reference, beta0, ShashSettings{}).value();
        ASSERT_TRUE(free.converged) << c.name;
        Eigen::VectorXd moved = reference;
        moved(c.component) = free.rho(c.component) + c.bound_from_optimum - 30.0;
        const ShashRemlFit held = shash_reml_newton(c.problem, moved, beta0, ShashSettings{}).value();
        EXPECT_EQ(held.rho(c.component), moved(c.component) + 30.0) << c.name;
        const double slope = std::fabs(gradient_at(c.problem, held)(c.component));
        EXPECT_EQ(held.converged, c.converged) << c.name;
        EXPECT_EQ(slope < tol, c.converged) << c.name << " |g| " << slope;
    }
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
