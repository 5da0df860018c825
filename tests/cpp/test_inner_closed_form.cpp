#include <gtest/gtest.h>

#include "inner/closed_form/closed_form.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "test_inner_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;

namespace {

struct GaussianData {
    std::shared_ptr<const MatrixXd> x;
    VectorXd y;
    std::vector<MatrixXd> penalties;
};

GaussianData gaussian_data(Eigen::Index n = 60, Eigen::Index p = 5) {
    GaussianData d;
    d.x = share(small_design(n, p));
    const VectorXd truth = VectorXd::LinSpaced(p, 1.0, -1.0);
    d.y = *d.x * truth + 0.2 * (uniform_weights(n, -1.0, 1.0, 3));
    d.penalties = {ridge_penalty(p)};
    return d;
}

}  // namespace

TEST(ClosedForm, RecordAndPenalisedNormalEquations) {
    const GaussianData d = gaussian_data();
    const VectorXd w = uniform_weights(d.y.size(), 0.5, 2.0, 11);
    const struct { std::optional<VectorXd> weights; } cases[] = {{std::nullopt}, {w}};
    VectorXd rho(1);
    rho << 0.7;
    for (const auto& c : cases) {
        const GaussianProblem prob = make_gaussian_problem(d.penalties, d.x, d.y, c.weights);
        auto r = closed_form_fit(prob, rho);
        ASSERT_TRUE(r.ok());
        const InnerFit& f = *r;
        const Eigen::Index n = d.y.size();
        const VectorXd wv = c.weights ? *c.weights : VectorXd::Ones(n);
        EXPECT_EQ(f.iterations, 1u);
        EXPECT_TRUE(f.converged);
        EXPECT_EQ(f.deviance, f.working_rss);
        EXPECT_FALSE(f.dw_deta.has_value());
        EXPECT_FALSE(f.x.has_value());
        EXPECT_FALSE(f.expected_information.has_value());
        EXPECT_EQ(f.n, static_cast<std::uint64_t>(n));
        EXPECT_EQ(f.p, 5u);
        EXPECT_EQ(f.mu, f.eta);
        EXPECT_EQ(f.working_weights, wv);
        EXPECT_EQ(f.factor_weights, wv);
        EXPECT_EQ(f.working_response, d.y);

        const MatrixXd s = penalty_sum(d.penalties, rho, 5);
        const MatrixXd& x = *d.x;
        // Score equation X'W(y - Xβ) = S_λ β, up to the solve's 1e-12 ridge.
        const VectorXd resid = d.y - x * f.beta;
        const VectorXd score = x.transpose() * (wv.asDiagonal() * resid);
        EXPECT_LT(rel_diff(score, s * f.beta), 1e-9);
        // The stored factor is that of X'WX + S_λ itself, no ridge.
        const MatrixXd h = x.transpose() * wv.asDiagonal() * x + s;
        EXPECT_LT(rel_diff(f.factor * f.factor.transpose(), h), 1e-13);
        EXPECT_TRUE(f.factor.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0.0));
        EXPECT_NEAR(f.deviance, (wv.array() * resid.array().square()).sum(), 1e-12 * f.deviance);
        EXPECT_LT(rel_diff(f.eta, x * f.beta), 1e-15);
    }
}

TEST(ClosedForm, UnweightedEqualsUnitWeights) {
    const GaussianData d = gaussian_data();
    VectorXd rho(1);
    rho << -1.0;
    auto a = closed_form_fit(make_gaussian_problem(d.penalties, d.x, d.y, std::nullopt), rho);
    auto b = closed_form_fit(make_gaussian_problem(d.penalties, d.x, d.y, VectorXd::Ones(d.y.size())), rho);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(rel_diff(a->beta, b->beta), 1e-12);
    EXPECT_NEAR(a->deviance, b->deviance, 1e-12 * b->deviance);
    EXPECT_EQ(a->working_weights, b->working_weights);
}

TEST(ClosedForm, NoPenaltyGivesWeightedLeastSquares) {
    const GaussianData d = gaussian_data();
    const VectorXd w = uniform_weights(d.y.size(), 0.5, 2.0, 5);
    auto r = closed_form_fit(make_gaussian_problem({}, d.x, d.y, w), VectorXd());
    ASSERT_TRUE(r.ok());
    const MatrixXd& x = *d.x;
    const VectorXd wls = (x.transpose() * w.asDiagonal() * x).ldlt().solve(x.transpose() * w.asDiagonal() * d.y);
    EXPECT_LT(rel_diff(r->beta, wls), 1e-8);
}

TEST(ClosedForm, RankDeficientWithoutPenaltyFails) {
    GaussianData d = gaussian_data();
    MatrixXd x = *d.x;
    x.col(2).setZero();
    d.x = share(x);
    auto r = closed_form_fit(make_gaussian_problem({}, d.x, d.y, std::nullopt), VectorXd());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
    EXPECT_EQ(r.error().message(), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3");
    // A penalty that covers the null direction makes it solvable.
    VectorXd rho(1);
    rho << 0.0;
    EXPECT_TRUE(closed_form_fit(make_gaussian_problem(d.penalties, d.x, d.y, std::nullopt), rho).ok());
}

TEST(ClosedForm, CriterionSolveKeepsTheResidualSumInPSpace) {
    // The residual sum from the cross products against the one over the rows, also where y'y is
    // ten orders above it (a large offset in y) and where the anchor is far from the fit (heavy
    // penalties).
    const GaussianData d = gaussian_data(200, 6);
    const VectorXd w = uniform_weights(d.y.size(), 0.5, 2.0, 17);
    const struct {
        const char* name;
        double offset;
        double rho;
        bool weighted;
    } cases[] = {
        {"plain", 0.0, 0.0, false},
        {"offset 1e6", 1e6, 0.0, false},
        {"offset and weights", 1e5, -2.0, true},
        {"heavy penalty", 3.0, 12.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Column 0 of the design is the intercept, which absorbs the offset.
        const VectorXd y = d.y.array() + c.offset;
        const std::optional<VectorXd> weights = c.weighted ? std::optional<VectorXd>(w) : std::nullopt;
        const GaussianProblem prob = make_gaussian_problem(d.penalties, d.x, y, weights);
        VectorXd rho(1);
        rho << c.rho;
        const InnerFit full = closed_form_fit(prob, rho).value();
        const InnerFit pspace = closed_form_coefficients(prob, rho).value();
        EXPECT_EQ(pspace.beta, full.beta);
        EXPECT_EQ(pspace.factor, full.factor);
        // The sum over the rows in extended precision. With an offset, y − Xβ loses digits in
        // double wherever it is formed: the one over the rows is itself only good to about 1e-9,
        // and the cross products must do no worse than the anchor's residuals allow.
        const MatrixXd& x = *d.x;
        long double exact = 0.0L;
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            long double eta = 0.0L;
            for (Eigen::Index j = 0; j < x.cols(); ++j) eta += static_cast<long double>(x(i, j)) * full.beta(j);
            const long double r = static_cast<long double>(y(i)) - eta;
            exact += (weights ? static_cast<long double>((*weights)(i)) : 1.0L) * r * r;
        }
        EXPECT_NEAR(pspace.deviance, static_cast<double>(exact), 1e-10 * static_cast<double>(exact));
        EXPECT_NEAR(full.deviance, static_cast<double>(exact), 1e-8 * static_cast<double>(exact));
        EXPECT_EQ(pspace.working_rss, pspace.deviance);
        EXPECT_EQ(pspace.n, full.n);
        EXPECT_EQ(pspace.p, full.p);
        EXPECT_TRUE(pspace.converged);
        EXPECT_EQ(pspace.eta.size(), 0);
    }
}
