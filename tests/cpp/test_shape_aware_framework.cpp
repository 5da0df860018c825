// The shape-aware criterion of the scaled-t family: refits and their bookkeeping, the value, and
// the frozen-β gradient checked against central differences of the value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/special_functions.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_aware_impl.hpp"
#include "score/shape_aware/tdist_shape.hpp"
#include "test_shape_aware_support.hpp"

namespace zolvi {
namespace {

using testing::tdist_context;
using testing::tdist_points;
using testing::tdist_response;

class ShapeFramework : public ::testing::Test {
protected:
    testing::ScoreData d = testing::score_data();
    ShapeContext<TDist> ctx = tdist_context(d, tdist_response(d));
    Eigen::Vector4d params{0.5, 2.0, std::log(0.2), std::log(2.0)};

    // Central difference (step h) of shape_score in every entry.
    Eigen::VectorXd score_difference(ShapeContext<TDist>& c, const Eigen::VectorXd& at, double h) {
        Eigen::VectorXd g(at.size());
        for (Eigen::Index j = 0; j < at.size(); ++j) {
            Eigen::VectorXd pp = at, pm = at;
            pp[j] += h;
            pm[j] -= h;
            g[j] = (*shape_score(c, pp) - *shape_score(c, pm)) / (2.0 * h);
        }
        return g;
    }
};

TEST_F(ShapeFramework, RefitBuildsTheFamilyFromThetaAndAdvancesTheCounters) {
    auto r = shape_refit(ctx, params);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r->family.sigma2, 0.2);
    EXPECT_DOUBLE_EQ(r->family.nu, 5.0);
    EXPECT_EQ(r->family.variance_const, r->family.sigma2);
    // The context's family is the start value and stays as it was.
    EXPECT_EQ(ctx.family.nu, 5.0);
    EXPECT_EQ(ctx.family.sigma2, 0.2);
    EXPECT_TRUE(r->fit.converged);
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    EXPECT_EQ(ctx.stats.inner_pirls_iterations_total, r->fit.iterations);
    ASSERT_TRUE(ctx.eta_cache.has_value());
    EXPECT_EQ(*ctx.eta_cache, r->fit.eta);
    // The stationarity condition of the penalised deviance at the fitted β̂.
    const Eigen::MatrixXd s = penalty_sum(ctx.penalties, params.head(2), d.x->cols());
    Eigen::VectorXd d1(ctx.y.size());
    for (Eigen::Index i = 0; i < d1.size(); ++i) {
        const double u = ctx.y[i] - r->fit.eta[i];
        d1[i] = -2.0 * 6.0 * u / (u * u + 5.0 * 0.2);
    }
    const Eigen::VectorXd score = 0.5 * (d.x->transpose() * d1) + s * r->fit.beta;
    EXPECT_LT(score.cwiseAbs().maxCoeff(), 1e-8);
    // The factor is that of the observed penalised Hessian X'WX + S_λ, W = ½ ∂²D/∂μ².
    Eigen::VectorXd w(ctx.y.size());
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = r->family.observed_weight(ctx.y[i], r->fit.mu[i], 1.0);
    const Eigen::MatrixXd h = weighted_crossprod(*d.x, w) + s;
    EXPECT_LT((r->fit.factor * r->fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-9 * h.cwiseAbs().maxCoeff());
}

// ν → 3 from above as θ₂ → −∞. Below θ₂ ≈ −36.7 the sum 3 + e^θ₂ rounds to 3 itself; the
// criterion stays finite there.
TEST_F(ShapeFramework, NuApproachesThreeFromAbove) {
    for (double t2 : {-10.0, -30.0, -40.0, -1e300}) {
        Eigen::Vector4d pt = params;
        pt[3] = t2;
        auto r = shape_refit(ctx, pt);
        ASSERT_TRUE(r.ok());
        if (t2 > -36.0) {
            EXPECT_GT(r->family.nu, 3.0);
        } else {
            EXPECT_EQ(r->family.nu, 3.0);
        }
        auto ev = shape_aware_evaluate(ctx, pt);
        ASSERT_TRUE(ev.ok());
        EXPECT_TRUE(std::isfinite(ev->value));
        EXPECT_TRUE(ev->gradient.allFinite());
        EXPECT_TRUE(ev->hessian.allFinite());
    }
}

TEST_F(ShapeFramework, FailedRefitChangesNothingAndTheNextStartsFromTheOldCache) {
    ASSERT_TRUE(shape_refit(ctx, params).ok());
    const Eigen::VectorXd cached = *ctx.eta_cache;
    const FitStats before = ctx.stats;

    Eigen::Vector4d bad = params;
    bad[0] = std::numeric_limits<double>::quiet_NaN();
    auto failed = shape_refit(ctx, bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ZolviError::Kind::SingularSystem);
    EXPECT_EQ(failed.error().message().rfind("PIRLS factor: ", 0), 0u);
    EXPECT_EQ(ctx.stats, before);
    EXPECT_EQ(*ctx.eta_cache, cached);
    EXPECT_FALSE(shape_score(ctx, bad).ok());
    EXPECT_FALSE(shape_aware_evaluate(ctx, bad).ok());
    EXPECT_EQ(ctx.stats, before);

    // Starting from the cached η of the previous fit at the same point, the refit is at its
    // optimum at once: the second iteration already meets the tolerance.
    auto again = shape_refit(ctx, params);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->fit.iterations, 2u);
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 2u);
}

TEST_F(ShapeFramework, FixedStartIsNeverReplacedByTheCacheButTheCacheIsRefreshed) {
    ASSERT_TRUE(shape_refit(ctx, params).ok());
    const auto warm_iters = shape_refit(ctx, params)->fit.iterations;

    ShapeContext<TDist> fixed = ctx;
    fixed.eta_start = Eigen::VectorXd::Constant(1, 0.0);
    fixed.stats = FitStats{};
    ShapeContext<TDist> cold = ctx;
    cold.eta_cache.reset();
    cold.eta_start = Eigen::VectorXd::Constant(1, 0.0);
    auto r1 = shape_refit(fixed, params);
    auto r0 = shape_refit(cold, params);
    ASSERT_TRUE(r1.ok() && r0.ok());
    EXPECT_EQ(r1->fit.iterations, r0->fit.iterations);
    EXPECT_GT(r1->fit.iterations, warm_iters);
    EXPECT_EQ(r1->fit.beta, r0->fit.beta);
    EXPECT_EQ(*fixed.eta_cache, r1->fit.eta);
    EXPECT_EQ(fixed.stats.inner_pirls_calls, 1u);

    // A cached η of the wrong length is ignored (the solver's own start is used), not dropped
    // before the refit replaces it.
    ShapeContext<TDist> odd = ctx;
    odd.eta_cache = Eigen::VectorXd::Zero(7);
    ShapeContext<TDist> none = ctx;
    none.eta_cache.reset();
    auto ro = shape_refit(odd, params);
    auto rn = shape_refit(none, params);
    ASSERT_TRUE(ro.ok() && rn.ok());
    EXPECT_EQ(ro->fit.beta, rn->fit.beta);
    EXPECT_EQ(odd.eta_cache->size(), ctx.y.size());
}

TEST_F(ShapeFramework, ValueIsTheLaplaceCriterionOfTheFit) {
    auto r = shape_refit(ctx, params);
    ASSERT_TRUE(r.ok());
    const InnerFit& fit = r->fit;
    const double v = shape_score_from_fit(ctx, fit, params.head(2), r->family);
    // Rebuilt from its definition with a fresh log-determinant of H.
    const Eigen::MatrixXd s = penalty_sum(ctx.penalties, params.head(2), d.x->cols());
    Eigen::VectorXd w(ctx.y.size());
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = r->family.observed_weight(ctx.y[i], fit.mu[i], 1.0);
    const Eigen::MatrixXd h = weighted_crossprod(*d.x, w) + s;
    const double logdet_h = std::log(Eigen::MatrixXd(h).llt().matrixL().toDenseMatrix().diagonal().array().square().prod());
    double dev = 0.0;
    for (Eigen::Index i = 0; i < w.size(); ++i) dev += r->family.unit_deviance(ctx.y[i], fit.mu[i]);
    double log_s = 0.0;
    for (int k = 0; k < 2; ++k) log_s += ctx.penalty_log_dets[k] + static_cast<double>(ctx.penalty_ranks[k]) * params[k];
    const double nu = 5.0, s2 = 0.2;
    const double c = ln_gamma(3.0) - ln_gamma(2.5) - 0.5 * std::log(nu * std::numbers::pi * s2);
    const double mp = static_cast<double>(ctx.null_space_dim);
    const double expected = 0.5 * logdet_h + 0.5 * (fit.beta.dot(s * fit.beta) + dev) -
                            0.5 * mp * std::log(2.0 * std::numbers::pi) - 0.5 * log_s - 200.0 * c;
    EXPECT_NEAR(v, expected, 1e-9 * std::fabs(expected));
    EXPECT_NEAR(fit.deviance, dev, 1e-12 * dev);
    // shape_score is the value of its own refit (which starts from the cache, so is not bit-equal).
    EXPECT_NEAR(*shape_score(ctx, params), v, 1e-9 * std::fabs(v));
}

// The gradient of shape_aware_evaluate against central differences of shape_score, with M = 2
// and with M = 0, at points from near-Gaussian (ν = 23) to heavy tails (ν → 3). The step is
// 1e-3: the inner tolerance leaves β̂ off its optimum by ~1e-7, which smaller steps magnify.
TEST_F(ShapeFramework, GradientMatchesDifferencesOfTheValue) {
    for (Eigen::Index m : {2, 0}) {
        ShapeContext<TDist> c = m == 2 ? ctx : testing::without_penalties(ctx);
        for (const Eigen::VectorXd& pt : tdist_points(m)) {
            auto ev = shape_aware_evaluate(c, pt);
            ASSERT_TRUE(ev.ok());
            ASSERT_EQ(ev->gradient.size(), m + 2);
            const Eigen::VectorXd fd = score_difference(c, pt, 1e-3);
            for (Eigen::Index j = 0; j < m + 2; ++j)
                EXPECT_NEAR(ev->gradient[j], fd[j], 1e-5 * std::fmax(1.0, std::fabs(fd[j])))
                    << "M=" << m << " entry " << j << " at " << pt.transpose();
        }
    }
}

TEST_F(ShapeFramework, FrozenGradientAtTheFitsOwnPointIsTheEvaluationGradient) {
    auto ev = shape_aware_evaluate(ctx, params);
    auto r = shape_refit(ctx, params);
    ASSERT_TRUE(ev.ok() && r.ok());
    Eigen::Vector2d q, t;
    for (int k = 0; k < 2; ++k) {
        q[k] = r->fit.beta.dot(ctx.penalties[k] * r->fit.beta);
        t[k] = trace_inverse_product(r->fit.factor, ctx.penalties[k]);
    }
    auto g = eval_grad_frozen_beta(ctx, params, r->fit, q, t);
    ASSERT_TRUE(g.ok());
    EXPECT_LT((*g - ev->gradient).cwiseAbs().maxCoeff(), 1e-7);

    // Away from the fit only the family moves: the ρ entries see the new family's weight
    // derivatives, the shape entries the new bundle, β̂ and H stay.
    Eigen::Vector4d moved = params;
    moved[3] += 0.7;
    auto gm = eval_grad_frozen_beta(ctx, moved, r->fit, q, t);
    const TDist fam = ctx.family.set_shape_params(moved.tail(2));
    const Eigen::VectorXd gr = rho_grad_frozen_beta(ctx, r->fit, moved.head(2), q, t, fam);
    const Eigen::VectorXd gs =
        shape_grad_frozen_beta(ctx, r->fit, fam.level1_shape_derivatives(ctx.y, r->fit.eta, std::nullopt), fam);
    EXPECT_EQ(gm->head(2), gr);
    EXPECT_EQ(gm->tail(2), gs);
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 2u);
}

// With β̂ and H frozen, the ρ-gradient's pieces are their definitions: the weight term is the
// derivative of ½ log|X'W(η̂ + η_k t)X + S_λ| along η_k = X ∂β̂/∂ρ_k.
TEST_F(ShapeFramework, RhoGradientWeightTermIsTheDerivativeOfTheLogDeterminant) {
    auto r = shape_refit(ctx, params);
    ASSERT_TRUE(r.ok());
    const InnerFit& fit = r->fit;
    const TDist& fam = r->family;
    const Eigen::MatrixXd s = penalty_sum(ctx.penalties, params.head(2), d.x->cols());
    const Eigen::MatrixXd hinv = cholesky_inverse(fit.factor);
    Eigen::Vector2d q, t;
    for (int k = 0; k < 2; ++k) {
        q[k] = fit.beta.dot(ctx.penalties[k] * fit.beta);
        t[k] = trace_inverse_product(fit.factor, ctx.penalties[k]);
    }
    const Eigen::VectorXd g = rho_grad_frozen_beta(ctx, fit, params.head(2), q, t, fam);
    for (int k = 0; k < 2; ++k) {
        const double lambda = std::exp(params[k]);
        const Eigen::VectorXd eta_k = *d.x * (-lambda * (hinv * (ctx.penalties[k] * fit.beta)));
        const auto half_logdet = [&](double step) {
            Eigen::VectorXd w(ctx.y.size());
            for (Eigen::Index i = 0; i < w.size(); ++i)
                w[i] = fam.observed_weight(ctx.y[i], fit.eta[i] + step * eta_k[i], 1.0);
            return 0.5 * std::log((weighted_crossprod(*d.x, w) + s).determinant());
        };
        const double weight_term = (half_logdet(1e-5) - half_logdet(-1e-5)) / 2e-5;
        const double expected = weight_term + 0.5 * lambda * q[k] + 0.5 * lambda * t[k] -
                                0.5 * static_cast<double>(ctx.penalty_ranks[k]);
        EXPECT_NEAR(g[k], expected, 1e-6 * std::fmax(1.0, std::fabs(expected)));
    }
}

TEST_F(ShapeFramework, RankZeroPenaltyCountsAsRankOne) {
    auto c3 = ctx;
    c3.penalties.push_back(Eigen::MatrixXd::Zero(d.x->cols(), d.x->cols()));
    c3.penalty_ranks.push_back(0);
    c3.penalty_log_dets.push_back(0.0);
    Eigen::VectorXd p3(5);
    p3 << params[0], params[1], 1.7, params[2], params[3];
    auto e2 = shape_aware_evaluate(ctx, params);
    auto e3 = shape_aware_evaluate(c3, p3);
    ASSERT_TRUE(e2.ok() && e3.ok());
    EXPECT_NEAR(e3->value, e2->value - 1.7 / 2.0, 1e-9);
    EXPECT_EQ(e3->gradient[2], -0.5);
    EXPECT_NEAR(e3->gradient[0], e2->gradient[0], 1e-9);
    EXPECT_NEAR(e3->gradient[4], e2->gradient[3], 1e-9);
}

// Prior weights all 2 double the deviance and the log-normaliser Ω = w₊·c of both the value and
// its gradient, so the gradient stays the derivative of the value in every component.
TEST_F(ShapeFramework, DoubledPriorWeights) {
    auto c2 = ctx;
    c2.prior_weights = Eigen::VectorXd::Constant(ctx.y.size(), 2.0);
    Eigen::Vector4d p1 = params;
    p1.head(2).array() -= std::log(2.0);  // same β̂ as the doubled weights at params
    auto r1 = shape_refit(ctx, p1);
    auto r2 = shape_refit(c2, params);
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_LT((r1->fit.beta - r2->fit.beta).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_NEAR(r2->fit.deviance, 2.0 * r1->fit.deviance, 1e-9 * r1->fit.deviance);

    const double v1 = shape_score_from_fit(ctx, r1->fit, p1.head(2), r1->family);
    const double v2 = shape_score_from_fit(c2, r2->fit, params.head(2), r2->family);
    const double p = static_cast<double>(d.x->cols());
    const double n = static_cast<double>(ctx.y.size());
    double ranks = 0.0;
    for (auto rk : ctx.penalty_ranks) ranks += static_cast<double>(rk);
    double q1 = 0.0;
    for (int k = 0; k < 2; ++k) q1 += std::exp(p1[k]) * r1->fit.beta.dot(ctx.penalties[k] * r1->fit.beta);
    // H doubles (+ p/2 ln 2), Dp doubles, ρ grows by ln 2 in −½ Σ r_k ρ_k, Ω gains n·c.
    const double c = tdist_log_normaliser(r2->family.nu, r2->family.sigma2);
    EXPECT_NEAR(v2 - v1,
                0.5 * p * std::log(2.0) + 0.5 * (q1 + r1->fit.deviance) - 0.5 * ranks * std::log(2.0) - n * c, 1e-7);

    auto ev = shape_aware_evaluate(c2, params);
    ASSERT_TRUE(ev.ok());
    const Eigen::VectorXd fd = score_difference(c2, params, 1e-3);
    for (Eigen::Index j = 0; j < 4; ++j) EXPECT_NEAR(ev->gradient[j], fd[j], 1e-5 * std::fmax(1.0, std::fabs(fd[j]))) << j;
}

TEST_F(ShapeFramework, EvaluationMakesOneRefit) {
    auto ev = shape_aware_evaluate(ctx, params);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    EXPECT_EQ(ev->hessian.rows(), 4);
    EXPECT_EQ(ev->hessian, ev->hessian.transpose());
    auto copy = ctx;
    EXPECT_NEAR(ev->value, *shape_score(copy, params), 1e-9 * std::fabs(ev->value));
}

TEST(ShapePairIndex, PacksPairsInOrder) {
    EXPECT_EQ(shape_pair_index(0, 0), 0);
    EXPECT_EQ(shape_pair_index(0, 1), 1);
    EXPECT_EQ(shape_pair_index(1, 0), 1);
    EXPECT_EQ(shape_pair_index(1, 1), 2);
}

}  // namespace
}  // namespace zolvi

namespace zolvi {
namespace {

// A shape family that offers neither an analytic shape gradient nor level-1 derivatives.
struct ShapeWithoutDerivatives : IdentityLink {
    static constexpr ScaleMode scale_mode = ScaleMode::ShapeParameter;
    static constexpr WeightForm weight_form = WeightForm::Own;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::size_t n_shape_params() { return 1; }
    double scale = 1.0;
    static bool mean_in_domain(double mu) { return std::isfinite(mu); }
    static double variance(double) { return 1.0; }
    static double unit_deviance(double y, double mu) { return (y - mu) * (y - mu); }
    static double deviance(const FamVec&, const FamVec&, const FamVec&) { return 0.0; }
    static Eigen::VectorXd start_mean(const FamVec& y) { return y; }
    static WorkingPair working_pair(double, double, double eta, double w) { return {w, eta}; }
    static double fisher_weight(double, double w) { return w; }
    ShapeWithoutDerivatives set_shape_params(const FamVec& s) const { return {{}, std::exp(s[0])}; }
};

TEST(ShapeFrameworkGate, FrozenGradientRefusesAFamilyWithoutShapeDerivatives) {
    ShapeContext<ShapeWithoutDerivatives> ctx;
    ctx.x = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Ones(3, 1));
    ctx.y = Eigen::VectorXd::Zero(3);
    InnerFit fit;
    fit.beta = Eigen::VectorXd::Zero(1);
    fit.eta = Eigen::VectorXd::Zero(3);
    fit.factor = Eigen::MatrixXd::Ones(1, 1);
    const Eigen::VectorXd none(0);
    try {
        (void)eval_grad_frozen_beta(ctx, Eigen::VectorXd::Zero(1), fit, none, none);
        ADD_FAILURE() << "no error";
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(),
                     "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient or "
                     "level1_shape_derivatives — gate this with has_analytic_shape_grad / has_ift_shape_grad in "
                     "the caller.");
    }
}

}  // namespace
}  // namespace zolvi
