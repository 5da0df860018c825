// The scaled-t evaluation: the level-2 closed forms against differences of the level-1 bundle,
// their zeros and weighting, and the bookkeeping of one evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "linalg/linalg.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/tdist_shape.hpp"
#include "test_shape_aware_support.hpp"

namespace zolvi {
namespace {

// Residuals from exact fits to far outliers, at light and heavy tails.
struct Level2Case {
    double sigma2;
    // Must exceed 3, since the tests pass it on as ln(ν − 3). The case 3.0001 sits close to that
    // bound, at about −9.2.
    double nu;
};
constexpr Level2Case kLevel2Cases[] = {{0.2, 5.0}, {0.05, 3.2}, {1.7, 40.0}, {0.6, 3.0001}};

Eigen::VectorXd residuals() {
    // The exact 0 exercises the centre. At the smallest scale, σ² = 0.05, the residual 9 lies
    // about 40 σ out.
    Eigen::VectorXd u(9);
    u << 0.0, 0.05, -0.3, 0.7, -1.1, 2.5, -4.0, 9.0, -0.001;
    return u;
}

// θ is (ln σ², ln(ν − 3)). Both components are set from it, so nothing of the default-constructed
// family remains, and the absent weights leave the rows unweighted.
Level1ShapeDerivatives level1_at(const Eigen::Vector2d& theta, const Eigen::VectorXd& y, const Eigen::VectorXd& eta) {
    return TDist{}.set_shape_params(theta).level1_shape_derivatives(y, eta, std::nullopt);
}

TEST(TDistLevel2, ClosedFormsAreTheDerivativesOfTheLevel1Bundle) {
    const Eigen::VectorXd u = residuals();
    const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(u.size(), -1.0, 2.0);
    // Chosen so that y − η gives back the residuals. For the first row η equals y, so its residual
    // is exactly 0.
    const Eigen::VectorXd eta = y - u;
    for (const Level2Case& cs : kLevel2Cases) {
        const Eigen::Vector2d theta(std::log(cs.sigma2), std::log(cs.nu - 3.0));
        const TDist f = TDist{}.set_shape_params(theta);
        const Level1ShapeDerivatives l1 = f.level1_shape_derivatives(y, eta, std::nullopt);
        const Level2ShapeDerivatives l2 = tdist_level2_shape_derivatives(f, y, eta, std::nullopt, l1);
        // The level-2 bundle keeps a pointer to the level-1 bundle it was given, so l1 has to
        // outlive l2; a temporary passed here would leave it dangling.
        EXPECT_EQ(l2.level1, &l1);

        const double hm = 1e-6;
        const Eigen::VectorXd step = Eigen::VectorXd::Constant(y.size(), hm);
        const Level1ShapeDerivatives up = f.level1_shape_derivatives(y, eta + step, std::nullopt);
        const Level1ShapeDerivatives dn = f.level1_shape_derivatives(y, eta - step, std::nullopt);
        // Relative for large derivatives and absolute below 1: a wanted value of 50 may be off by
        // 1e-4, one of 0.01 by 2e-6.
        const auto near = [](double got, double want, const char* what, Eigen::Index i) {
            EXPECT_NEAR(got, want, 2e-6 * std::fmax(1.0, std::fabs(want))) << what << " row " << i;
        };
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            near(l2.d4_mu[i], (up.d3[i] - dn.d3[i]) / (2.0 * hm), "d4_mu", i);
        }
        // Each pass moves one component of θ and differences all level-1 columns. With k = 1 and j
        // = 0, the ln σ² column is differentiated in ln(ν − 3), giving the mixed entry; k = 0 and
        // j = 1 reaches it in the other order.
        for (Eigen::Index k = 0; k < 2; ++k) {
            const double ht = 1e-6;
            Eigen::Vector2d tp = theta, tm = theta;
            tp[k] += ht;
            tm[k] -= ht;
            const Level1ShapeDerivatives p = level1_at(tp, y, eta);
            const Level1ShapeDerivatives m = level1_at(tm, y, eta);
            for (Eigen::Index i = 0; i < y.size(); ++i) {
                near(l2.d4_mu3_theta(i, k), (p.d3[i] - m.d3[i]) / (2.0 * ht), "d4_mu3_theta", i);
                for (Eigen::Index j = 0; j < 2; ++j) {
                    const Eigen::Index pr = shape_pair_index(j, k);
                    near(l2.d2_theta2(i, pr), (p.d_theta(i, j) - m.d_theta(i, j)) / (2.0 * ht), "d2_theta2", i);
                    near(l2.d3_mu_theta2(i, pr), (p.d1_theta(i, j) - m.d1_theta(i, j)) / (2.0 * ht), "d3_mu_theta2", i);
                    near(l2.d4_mu2_theta2(i, pr), (p.d2_theta(i, j) - m.d2_theta(i, j)) / (2.0 * ht), "d4_mu2_theta2",
                         i);
                }
            }
        }
    }
}

TEST(TDistLevel2, ZeroResidualZeroesEveryOddMuDerivative) {
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(1, 1.25);
    for (const Level2Case& cs : kLevel2Cases) {
        const TDist f = tdist_identity(cs.nu, cs.sigma2);
        // Passing y as η makes the residual exactly 0, which is what allows the exact comparisons
        // with 0.0 below.
        const auto l1 = f.level1_shape_derivatives(y, y, std::nullopt);
        const auto l2 = tdist_level2_shape_derivatives(f, y, y, std::nullopt, l1);
        EXPECT_EQ(l1.d3[0], 0.0);
        // Not an odd derivative in μ: it vanishes because the deviance of a zero residual is 0 at
        // every θ, so it cannot change with θ. The same holds for d2_theta2. The other zeros
        // follow from the deviance being even in the residual.
        EXPECT_EQ(l1.d_theta.row(0).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(l1.d1_theta.row(0).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(l2.d2_theta2.row(0).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(l2.d4_mu3_theta.row(0).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(l2.d3_mu_theta2.row(0).cwiseAbs().maxCoeff(), 0.0);
        // The even ones do not vanish.
        EXPECT_NE(l2.d4_mu[0], 0.0);
        // At a zero residual the curvature in μ is proportional to 1/σ², and differentiating that
        // twice in ln σ² gives it back, so this entry cannot be 0.
        EXPECT_NE(l2.d4_mu2_theta2(0, 0), 0.0);
    }
}

TEST(TDistLevel2, EveryEntryScalesWithThePriorWeight) {
    const Eigen::VectorXd u = residuals();
    const Eigen::VectorXd y = Eigen::VectorXd::Zero(u.size());
    const Eigen::VectorXd eta = -u;
    Eigen::VectorXd w(u.size());
    // Runs from 0.25 to 4.25 with a different value in each row, so a weight that is dropped,
    // applied twice or taken from another row shows up.
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 0.25 + 0.5 * static_cast<double>(i);
    const TDist f = tdist_identity(4.5, 0.3);
    const auto l1 = f.level1_shape_derivatives(y, eta, std::nullopt);
    const auto l2 = tdist_level2_shape_derivatives(f, y, eta, std::nullopt, l1);
    const auto l1w = f.level1_shape_derivatives(y, eta, w);
    // The weighted call takes the weighted level-1 bundle. Weights and bundle go together: mixing
    // w with the unweighted l1 would not describe one consistent set of rows.
    const auto l2w = tdist_level2_shape_derivatives(f, y, eta, w, l1w);
    const auto same = [](const Eigen::MatrixXd& got, const Eigen::MatrixXd& want) {
        // The bound is relative to the largest entry of the whole matrix, so small entries are
        // held only to that absolute size.
        EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-14 * std::fmax(1.0, want.cwiseAbs().maxCoeff()));
    };
    same(l2w.d4_mu, w.cwiseProduct(l2.d4_mu));
    // Multiplying by the diagonal from the left scales row i by w[i], leaving the parameter
    // columns unmixed.
    same(l2w.d4_mu3_theta, w.asDiagonal() * l2.d4_mu3_theta);
    same(l2w.d2_theta2, w.asDiagonal() * l2.d2_theta2);
    same(l2w.d3_mu_theta2, w.asDiagonal() * l2.d3_mu_theta2);
    same(l2w.d4_mu2_theta2, w.asDiagonal() * l2.d4_mu2_theta2);
}

class TDistEvaluation : public ::testing::Test {
protected:
    // Must be declared before ctx, whose initialiser reads it. Each test gets a new fixture, so
    // counters start at 0 and the η cache starts empty.
    testing::ScoreData d = testing::score_data();
    ShapeContext<TDist> ctx = testing::tdist_context(d, testing::tdist_response(d));
    Eigen::Vector4d params{0.5, 2.0, std::log(0.2), std::log(2.0)};
};

TEST_F(TDistEvaluation, OneRefitPerEvaluation) {
    auto ev = shape_aware_evaluate(ctx, params);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    const auto iters = ctx.stats.inner_pirls_iterations_total;
    EXPECT_GT(iters, 0u);
    ASSERT_TRUE(ctx.eta_cache.has_value());
    // The same parameters again, now with a filled cache: the count still rises to 2, because the
    // cache holds η and not a finished evaluation.
    ASSERT_TRUE(shape_aware_evaluate(ctx, params).ok());
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 2u);
    EXPECT_EQ(ctx.stats.line_search_trials, 0u);
    EXPECT_EQ(ctx.stats.outer_iterations, 0u);
}

TEST_F(TDistEvaluation, WithoutPenaltiesEverythingIsOverTheShapeAlone) {
    auto c0 = testing::without_penalties(ctx);
    // Without penalties the parameter vector is the shape block alone, so only ln σ² and ln(ν − 3)
    // are passed.
    auto ev = shape_aware_evaluate(c0, params.tail(2));
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->gradient.size(), 2);
    EXPECT_EQ(ev->hessian.rows(), 2);
    EXPECT_EQ(ev->hessian.cols(), 2);
    EXPECT_TRUE(std::isfinite(ev->value));
}

TEST_F(TDistEvaluation, FailedRefitReturnsItsErrorAndKeepsTheCache) {
    ASSERT_TRUE(shape_aware_evaluate(ctx, params).ok());
    // A copy, so that the comparison after the failure is against the old values and not against
    // the cache itself.
    const Eigen::VectorXd cached = *ctx.eta_cache;
    Eigen::Vector4d bad = params;
    // An infinite log smoothing parameter makes the penalty multiplier e^ρ infinite, so the
    // penalised matrix cannot be factored and the refit fails.
    bad[1] = std::numeric_limits<double>::infinity();
    auto ev = shape_aware_evaluate(ctx, bad);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().kind(), ZolviError::Kind::SingularSystem);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(ev.error().message().rfind("PIRLS factor: ", 0), 0u);
    EXPECT_EQ(*ctx.eta_cache, cached);
    // Still the one from the successful call: a failed refit is not counted.
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
}

// The generic routes agree with the analytic one where they should: every entry by differences
// of the value; the implicit-function route's shape columns differentiate the frozen-β gradient,
// which moves with θ only through the family, so only its symmetry and its refit count are fixed.
TEST_F(TDistEvaluation, GenericHessianRoutes) {
    auto ev = shape_aware_evaluate(ctx, params);
    ASSERT_TRUE(ev.ok());
    const auto calls = ctx.stats.inner_pirls_calls;
    auto fd = shape_fd_hessian(ctx, params);
    ASSERT_TRUE(fd.ok());
    // One refit at the centre, two for each of the 4 diagonal entries and four for each of the 4 ·
    // 3 / 2 = 6 pairs: 33 in all.
    EXPECT_EQ(ctx.stats.inner_pirls_calls, calls + 1 + 2 * 4 + 4 * 6);
    EXPECT_EQ(*fd, fd->transpose());
    for (Eigen::Index i = 0; i < 4; ++i)
        for (Eigen::Index j = 0; j < 4; ++j)
            EXPECT_NEAR((*fd)(i, j), ev->hessian(i, j), 2e-2 * std::fmax(1.0, std::fabs(ev->hessian(i, j))))
                << i << ", " << j;

    auto r = shape_refit(ctx, params);
    ASSERT_TRUE(r.ok());
    Eigen::Vector2d q, t;
    for (int k = 0; k < 2; ++k) {
        // The route takes these per-penalty quantities from its caller: the quadratic form βᵀSβ,
        // and the trace of the inverse of the factored matrix times S. Both must come from the
        // same refit as the fit passed along.
        q[k] = r->fit.beta.dot(ctx.penalties[k] * r->fit.beta);
        t[k] = trace_inverse_product(r->fit.factor, ctx.penalties[k]);
    }
    // Taken after shape_refit, which counts itself. The equality below then shows that the
    // implicit-function route runs no refit of its own.
    const auto before = ctx.stats;
    auto ift = shape_ift_hessian(ctx, params, r->fit, q, t);
    ASSERT_TRUE(ift.ok());
    EXPECT_EQ(ctx.stats, before);
    EXPECT_EQ(*ift, ift->transpose());
    EXPECT_TRUE(ift->allFinite());
}

}  // namespace
}  // namespace zolvi
