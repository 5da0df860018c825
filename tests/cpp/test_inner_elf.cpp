#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "inner/elf/elf_newton.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "test_inner_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;

namespace {

ElfProblem elf_problem(Eigen::Index n = 80, Eigen::Index p = 5, double tau = 0.3) {
    ElfProblem prob;
    MatrixXd x = small_design(n, p, 21);
    const VectorXd truth = VectorXd::LinSpaced(p, 0.5, -0.5);
    prob.y = x * truth + uniform_weights(n, -1.0, 1.0, 4);
    prob.x = share(std::move(x));
    prob.penalties = {ridge_penalty(p)};
    prob.tau = tau;
    prob.sigma = 1.0;
    prob.lambda = 0.1;
    prob.max_iter = 100;
    return prob;
}

VectorXd rho_of(double v) { return VectorXd::Constant(1, v); }

}  // namespace

TEST(ElfNewton, ParameterMessages) {
    const struct { double tau, sigma, lambda; const char* message; } cases[] = {
        {0.0, 1.0, 1.0, "ELF τ must be in (0, 1); got 0"},
        {1.0, 1.0, 1.0, "ELF τ must be in (0, 1); got 1"},
        {kNaN, 1.0, 1.0, "ELF τ must be in (0, 1); got NaN"},
        {0.5, 0.0, 1.0, "ELF σ and λ must be > 0; got σ=0 λ=1"},
        {0.5, 2.5, -1.0, "ELF σ and λ must be > 0; got σ=2.5 λ=-1"},
        // τ is checked before σ and λ.
        {1.5, -1.0, -1.0, "ELF τ must be in (0, 1); got 1.5"},
    };
    for (const auto& c : cases) {
        ElfProblem prob = elf_problem();
        prob.tau = c.tau;
        prob.sigma = c.sigma;
        prob.lambda = c.lambda;
        auto r = elf_newton_fit(prob, rho_of(0.0));
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(ElfNewton, NanScaleFailsInFactorisation) {
    for (const bool nan_sigma : {true, false}) {
        ElfProblem prob = elf_problem();
        (nan_sigma ? prob.sigma : prob.lambda) = kNaN;
        auto r = elf_newton_fit(prob, rho_of(0.0));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
        EXPECT_EQ(r.error().message(), "ELF Cholesky: Computational failure in LAPACK subroutine: return_code = 1");
        // Without iterations the failure comes from the final factor, with its own prefix.
        prob.max_iter = 0;
        auto r0 = elf_newton_fit(prob, rho_of(0.0));
        ASSERT_FALSE(r0.ok());
        EXPECT_EQ(r0.error().message(), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1");
    }
}

TEST(ElfNewton, ConvergedFitIsStationaryAndRecordIsConsistent) {
    const ElfProblem prob = elf_problem();
    const VectorXd rho = rho_of(-1.0);
    auto r = elf_newton_fit(prob, rho);
    ASSERT_TRUE(r.ok());
    const InnerFit& f = *r;
    EXPECT_TRUE(f.converged);
    EXPECT_GT(f.iterations, 1u);
    EXPECT_LT(f.iterations, prob.max_iter);
    EXPECT_EQ(f.deviance, f.working_rss);
    EXPECT_EQ(f.mu, f.eta);
    EXPECT_EQ(f.factor_weights, f.working_weights);
    ASSERT_TRUE(f.x.has_value());
    EXPECT_EQ(&f.x->dense(), prob.x.get());  // shared, not copied
    ASSERT_TRUE(f.dw_deta.has_value());

    const MatrixXd& x = *prob.x;
    const MatrixXd s = penalty_sum(prob.penalties, rho, x.cols());
    // ∂F/∂β = 0: X'(s + τ − 1)/σ = S_λ β. The 1e-7 ridge of the Newton system damps the steps
    // but does not move the point they stop at.
    VectorXd g(x.rows());
    double dev = 0.0;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        const double res = prob.y(i) - f.eta(i);
        const double sv = 1.0 / (1.0 + std::exp(-res / prob.lambda));
        g(i) = (sv + prob.tau - 1.0) / prob.sigma;
        dev += elf_unit_loss(res, prob.tau, prob.sigma, prob.lambda);
        const double w = sv * (1.0 - sv) / (prob.sigma * prob.lambda);
        EXPECT_NEAR(f.working_weights(i), w, 1e-12 * std::fmax(1.0, w));
        // dW/dη = −W (1 − 2s)/λ, against the stored central difference.
        EXPECT_NEAR((*f.dw_deta)(i), -w * (1.0 - 2.0 * sv) / prob.lambda, 1e-6 * std::fmax(1.0, w / prob.lambda));
    }
    EXPECT_LT(rel_diff(x.transpose() * g, s * f.beta), 1e-12);
    EXPECT_NEAR(f.deviance, dev, 1e-12 * dev);
    // Deviance is the objective without the penalty.
    ElfObjectiveContext ctx{prob, x.rows(), prob.tau, prob.sigma, prob.lambda, s, 1.0, VectorXd(x.rows())};
    EXPECT_NEAR(elf_objective(ctx, f.beta), dev + f.beta.dot(s * f.beta), 1e-10 * dev);
}

TEST(ElfNewton, MaxIterZeroAndMaxHalvingsZero) {
    ElfProblem prob = elf_problem();
    prob.beta_start = VectorXd::Constant(5, 0.1);
    const VectorXd rho = rho_of(0.0);
    const MatrixXd& x = *prob.x;
    const MatrixXd s = penalty_sum(prob.penalties, rho, 5);
    const struct { std::uint64_t max_iter, max_halvings, iterations; bool converged; } cases[] = {
        {0, 20, 0, false},  // no iteration at all
        {50, 0, 1, true},   // the first line search gives up at once
    };
    for (const auto& c : cases) {
        prob.max_iter = c.max_iter;
        prob.max_halvings = c.max_halvings;
        auto r = elf_newton_fit(prob, rho);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->beta, *prob.beta_start);
        EXPECT_EQ(r->iterations, c.iterations);
        EXPECT_EQ(r->converged, c.converged);
        // No accepted iteration: the factor is that of the Hessian at the start β, without a
        // ridge where it has one.
        const MatrixXd h = x.transpose() * r->working_weights.asDiagonal() * x + s;
        EXPECT_LT(rel_diff(r->factor * r->factor.transpose(), h), 1e-12);
    }
}

// A Hessian without a factor of its own (two equal columns, no penalty) takes the ridge.
TEST(ElfNewton, SingularHessianFactorTakesTheRidge) {
    ElfProblem prob = elf_problem();
    MatrixXd x = *prob.x;
    x.col(2) = x.col(1);
    prob.x = share(std::move(x));
    prob.penalties = {};
    auto r = elf_newton_fit(prob, VectorXd());
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    MatrixXd h = prob.x->transpose() * r->factor_weights.asDiagonal() * *prob.x;
    h.diagonal().array() += 1e-7 * std::fmax(1.0, h.diagonal().cwiseAbs().maxCoeff());
    EXPECT_LT(rel_diff(r->factor * r->factor.transpose(), h), 1e-9);
}

TEST(ElfNewton, InterceptOnlyLandsOnEmpiricalQuantile) {
    const Eigen::Index n = 400;
    for (const double tau : {0.1, 0.5, 0.8}) {
        ElfProblem prob;
        prob.x = share(MatrixXd::Ones(n, 1));
        prob.y = uniform_weights(n, -2.0, 3.0, 9);
        prob.tau = tau;
        prob.sigma = 1.0;
        prob.lambda = 0.01;
        prob.max_iter = 200;
        auto r = elf_newton_fit(prob, VectorXd());
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->converged);
        std::vector<double> ys(prob.y.data(), prob.y.data() + n);
        std::sort(ys.begin(), ys.end());
        const double q = ys[static_cast<std::size_t>(tau * static_cast<double>(n))];
        // Uniform on a width of 5: one order statistic is 0.0125 apart; λ smooths a little more.
        EXPECT_NEAR(r->beta(0), q, 0.05) << "tau " << tau;
    }
}

// The solvers rely on a NaN Hessian failing to factorise, whatever LAPACK is linked.
TEST(ElfNewton, CholeskyRejectsNanPivot) {
    const struct { Eigen::Index n, at; } cases[] = {{1, 0}, {3, 0}, {3, 2}, {60, 17}};
    for (const auto& c : cases) {
        MatrixXd a = MatrixXd::Identity(c.n, c.n);
        a(c.at, c.at) = kNaN;
        auto r = cholesky(a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "Cholesky failed: Computational failure in LAPACK subroutine: return_code = " + std::to_string(c.at + 1));
    }
}
