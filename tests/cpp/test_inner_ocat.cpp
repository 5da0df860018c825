#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "inner/ocat/ocat_newton.hpp"
#include "penalty/penalty.hpp"
#include "test_inner_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr Eigen::Index kOcatN = 150;
constexpr Eigen::Index kOcatP = 4;

Ocat ocat3() { return Ocat::create(VectorXd::Zero(1), 3).value(); }

// Categories from a latent logistic model with cut points −1, 0.
InnerProblem<Ocat> ocat_problem(std::size_t n_penalties = 1) {
    InnerProblem<Ocat> prob{.family = ocat3()};
    MatrixXd x = small_design(kOcatN, kOcatP, 31);
    const VectorXd eta = x * VectorXd::LinSpaced(kOcatP, -0.2, 1.5);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    prob.y.resize(kOcatN);
    for (Eigen::Index i = 0; i < kOcatN; ++i) {
        const double uu = u(rng);
        const double latent = eta(i) + std::log(uu / (1.0 - uu));
        prob.y(i) = latent < -1.0 ? 1.0 : (latent < 0.0 ? 2.0 : 3.0);
    }
    prob.x = share(std::move(x));
    prob.prior_weights = uniform_weights(kOcatN, 0.5, 2.0, 2);
    for (std::size_t k = 0; k < n_penalties; ++k) prob.penalties.push_back(ridge_penalty(kOcatP));
    prob.max_iter = 100;
    prob.tol = 1e-10;
    return prob;
}

}  // namespace

TEST(OcatNewton, RowDerivativesAtZero) {
    InnerProblem<Ocat> prob{.family = ocat3()};
    prob.y = VectorXd::LinSpaced(3, 1.0, 3.0);
    const OcatRowDerivs d = gam_fit5_row_derivs(prob, VectorXd::Zero(3));
    const double d1[] = {1.46211715726001, 0.46211715726000957, -1.0};
    const double d2[] = {0.39322386648296415, 0.8932238664829637, 0.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(d.d1(i), d1[i], 1e-14);
        EXPECT_NEAR(d.d2(i), d2[i], 1e-14);
    }
}

TEST(OcatNewton, MaxIterZeroStartsInTheCategoryIntervals) {
    InnerProblem<Ocat> prob{.family = ocat3()};
    prob.y = VectorXd::LinSpaced(3, 1.0, 3.0);
    prob.x = share(MatrixXd::Ones(3, 1));
    prob.max_iter = 0;
    auto r = ocat_newton_fit(prob, VectorXd());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->eta, (VectorXd(3) << -1.5, -0.5, 0.5).finished());
    EXPECT_EQ(r->mu, r->eta);
    EXPECT_TRUE(r->beta.isZero(0.0));
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->deviance, prob.family.deviance(prob.y, r->eta, VectorXd::Ones(3)));
    EXPECT_FALSE(r->dw_deta.has_value());
    EXPECT_FALSE(r->x.has_value());

    // eta_start replaces the start; a row deep in its category's tail has zero curvature and
    // gets the floored weight with η itself as working response.
    prob.eta_start = (VectorXd(3) << -800.0, 0.0, 0.0).finished();
    auto s = ocat_newton_fit(prob, VectorXd());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->eta, *prob.eta_start);
    EXPECT_EQ(s->working_weights(0), 1e-12);
    EXPECT_EQ(s->working_response(0), -800.0);
}

// The factor is that of the penalised Hessian X'WX + S_λ itself, before any iteration and at the
// optimum, whatever the number of penalties: the ridge damps the steps only.
TEST(OcatNewton, FactorIsThePenalisedHessianItself) {
    for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
        for (const std::uint64_t max_iter : {std::uint64_t{0}, std::uint64_t{100}}) {
            SCOPED_TRACE(::testing::Message() << "M = " << m << ", max_iter = " << max_iter);
            InnerProblem<Ocat> prob = ocat_problem(m);
            prob.max_iter = max_iter;
            const VectorXd rho = VectorXd::Constant(static_cast<Eigen::Index>(m), -1.0);
            auto r = ocat_newton_fit(prob, rho);
            ASSERT_TRUE(r.ok());
            const MatrixXd& x = prob.x.dense();
            const MatrixXd h =
                x.transpose() * r->working_weights.asDiagonal() * x + penalty_sum(prob.penalties, rho, kOcatP);
            EXPECT_LT((r->factor * r->factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-12 * h.cwiseAbs().maxCoeff());
        }
    }
}

// Where X'WX + S_λ has no Cholesky factor (a column of zeros, no penalty) the ridge
// (√M + 1)·1e-5·max(1, max H_ii) makes one.
TEST(OcatNewton, RidgeOnlyWhereTheHessianHasNoFactor) {
    InnerProblem<Ocat> prob = ocat_problem(0);
    MatrixXd x = prob.x.dense();
    x.col(1).setZero();
    prob.x = share(std::move(x));
    prob.max_iter = 0;
    auto r = ocat_newton_fit(prob, VectorXd());
    ASSERT_TRUE(r.ok());
    const MatrixXd& xd = prob.x.dense();
    const MatrixXd h = xd.transpose() * r->working_weights.asDiagonal() * xd;
    const MatrixXd ridge = r->factor * r->factor.transpose() - h;
    const double expected = 1e-5 * std::fmax(1.0, h.diagonal().cwiseAbs().maxCoeff());
    EXPECT_NEAR(ridge.diagonal().mean(), expected, 1e-8 * expected);
    EXPECT_LT((ridge - ridge.diagonal().asDiagonal().toDenseMatrix()).cwiseAbs().maxCoeff(), 1e-12);

    // The damped steps still end where the likelihood is stationary; the empty column stays at 0.
    prob.max_iter = 100;
    auto f = ocat_newton_fit(prob, VectorXd());
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(f->converged);
    EXPECT_EQ(f->beta(1), 0.0);
    const OcatRowDerivs d = gam_fit5_row_derivs(prob, f->eta);
    const VectorXd w = *prob.prior_weights;
    const VectorXd score = 0.5 * xd.transpose() * (w.array() * d.d1.array()).matrix();
    const double scale = (xd.cwiseAbs().transpose() * (w.array() * d.d1.array()).abs().matrix()).maxCoeff();
    EXPECT_LT(score.cwiseAbs().maxCoeff() / scale, 1e-9);
}

// The fixed point of the damped iteration (X'WX + S_λ + δI) β_new = X'Wz + δβ, z = η − d′/d″,
// is the penalised likelihood's own stationary point ½ X'(w ∘ d′) + S_λ β = 0, not a ridged one:
// the criterion's envelope gradient relies on it.
TEST(OcatNewton, ConvergedFitIsStationaryInThePenalisedLikelihood) {
    const InnerProblem<Ocat> prob = ocat_problem(1);
    const VectorXd rho = VectorXd::Constant(1, 0.5);
    auto r = ocat_newton_fit(prob, rho);
    ASSERT_TRUE(r.ok());
    const InnerFit& f = *r;
    ASSERT_TRUE(f.converged);
    EXPECT_GT(f.iterations, 1u);
    const MatrixXd& x = prob.x.dense();
    const VectorXd& w = *prob.prior_weights;
    EXPECT_LT(rel_diff(f.eta, x * f.beta), 1e-14);
    EXPECT_EQ(f.factor_weights, f.working_weights);
    EXPECT_EQ(f.deviance, prob.family.deviance(prob.y, f.eta, w));

    const OcatRowDerivs d = gam_fit5_row_derivs(prob, f.eta);
    const MatrixXd s = penalty_sum(prob.penalties, rho, kOcatP);
    const VectorXd residual = 0.5 * x.transpose() * (w.array() * d.d1.array()).matrix() + s * f.beta;
    const double scale = (x.cwiseAbs().transpose() * (w.array() * d.d1.array()).abs().matrix()).maxCoeff();
    EXPECT_LT(residual.cwiseAbs().maxCoeff() / scale, 1e-9);
}

TEST(OcatNewton, IterationLimits) {
    const struct { std::uint64_t max_iter; double tol; std::uint64_t iterations; } cases[] = {
        {1, 1e-10, 1},  // never converged after one iteration
        {7, 0.0, 7},    // tol 0: the strict test never passes
    };
    for (const auto& c : cases) {
        InnerProblem<Ocat> prob = ocat_problem(1);
        prob.max_iter = c.max_iter;
        prob.tol = c.tol;
        auto r = ocat_newton_fit(prob, VectorXd::Constant(1, 0.0));
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->converged);
        EXPECT_EQ(r->iterations, c.iterations);
    }
}

TEST(OcatNewton, FactorisationFailureIsReturnedUnchanged) {
    InnerProblem<Ocat> prob = ocat_problem(1);
    prob.penalties[0] = -1e6 * MatrixXd::Identity(kOcatP, kOcatP);
    for (const std::uint64_t max_iter : {0u, 5u}) {
        prob.max_iter = max_iter;
        auto r = ocat_newton_fit(prob, VectorXd::Constant(1, 0.0));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().fmt_display(),
                  "singular system: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1");
    }
}
