// The Tweedie shape-aware criterion: the value of a refit, the analytic gradient against central
// differences of the value, and the difference Hessian with its refit order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/tweedie_shape.hpp"
#include "test_score_support.hpp"
#include "test_shape_aware_support.hpp"
#include "test_util.hpp"

namespace zolvi {
namespace {

ShapeContext<Tweedie> tweedie_context(const testing::ScoreData& d, const Eigen::VectorXd& y, double p,
                                      bool profile_p) {
    return testing::shape_context(d.design, d.x, y, tweedie_log(p, 1.0, profile_p), 1e-14);
}

// V written out from its definition for a refit.
double laml_by_hand(const ShapeContext<Tweedie>& ctx, const ShapeRefit<Tweedie>& r, const Eigen::VectorXd& rho) {
    const InnerFit& fit = r.fit;
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd h = fit.factor * fit.factor.transpose();
    const double half_log_det = 0.5 * std::log(h.determinant());
    const Eigen::VectorXd w = ctx.prior_weights.value_or(Eigen::VectorXd::Ones(ctx.y.size()));
    const Eigen::VectorXd mu = (x * fit.beta).array().exp().matrix();
    const double dev = r.family.deviance(ctx.y, mu, w);
    double pen = 0.0, log_det_s = 0.0;
    for (std::size_t k = 0; k < ctx.penalties.size(); ++k) {
        pen += std::exp(rho[k]) * fit.beta.dot(ctx.penalties[k] * fit.beta);
        log_det_s += ctx.penalty_log_dets[k] + std::max<double>(ctx.penalty_ranks[k], 1.0) * rho[k];
    }
    double ls = 0.0;
    for (Eigen::Index i = 0; i < ctx.y.size(); ++i) {
        const double w = ctx.prior_weights ? (*ctx.prior_weights)[i] : 1.0;
        if (ctx.y[i] > 0.0) ls += w * Tweedie::log_density_series(r.family.p, r.family.phi, ctx.y[i]);
    }
    const double phi = r.family.phi;
    const double mp = static_cast<double>(ctx.null_space_dim);
    return (dev + pen) / (2.0 * phi) - ls + half_log_det - 0.5 * log_det_s - 0.5 * mp * std::log(2.0 * M_PI * phi);
}

Eigen::VectorXd point(Eigen::Index m, const std::vector<double>& rho, const std::vector<double>& shape) {
    Eigen::VectorXd v(m + static_cast<Eigen::Index>(shape.size()));
    for (Eigen::Index k = 0; k < m; ++k) v[k] = rho[static_cast<std::size_t>(k) % rho.size()];
    for (std::size_t j = 0; j < shape.size(); ++j) v[m + static_cast<Eigen::Index>(j)] = shape[j];
    return v;
}

class TweedieShape : public ::testing::Test {
protected:
    testing::ScoreData d = testing::score_data();
    // About a third of the draws are exact zeros.
    Eigen::VectorXd y = testing::tweedie_response(d.f, 0.3, 1.4, 0.8, d.seed * 13u + 7u);
    ShapeContext<Tweedie> ctx = tweedie_context(d, y, 1.5, true);
    Eigen::Index m = static_cast<Eigen::Index>(d.design.penalties.size());
};

TEST_F(TweedieShape, ResponseMixesZerosWithPositives) {
    const auto zeros = (y.array() == 0.0).count();
    EXPECT_GT(zeros, 5);
    EXPECT_LT(zeros, 180);
}

TEST_F(TweedieShape, ValueIsTheLamlOfTheRefit) {
    struct Case {
        double p;
        bool profile;
        bool weights;
        std::vector<double> rho, shape;
    };
    const Case cases[] = {
        {1.5, true, false, {0.5, 2.0}, {std::log(0.8), 0.0}},
        {1.5, true, false, {-1.0, 4.0}, {std::log(2.0), -2.8}},
        {1.5, true, false, {3.0, 0.0}, {std::log(0.3), 2.8}},
        {1.2, false, false, {1.0, 1.0}, {std::log(0.8)}},
        // Zero and doubled prior weights: a row counts as often in ls as in D.
        {1.5, true, true, {0.5, 2.0}, {std::log(0.8), 0.4}},
        {1.7, false, true, {2.0, -1.0}, {std::log(1.5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " profile " << c.profile << " weights " << c.weights);
        ShapeContext<Tweedie> cx = tweedie_context(d, y, c.p, c.profile);
        if (c.weights) {
            Eigen::VectorXd w = Eigen::VectorXd::Ones(y.size());
            for (Eigen::Index i = 0; i < y.size(); i += 7) w[i] = 0.0;
            for (Eigen::Index i = 3; i < y.size(); i += 5) w[i] = 2.0;
            cx.prior_weights = w;
        }
        const Eigen::VectorXd at = point(m, c.rho, c.shape);
        auto r = shape_refit(cx, at);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->fit.converged);
        EXPECT_DOUBLE_EQ(r->family.phi, std::exp(at[m]));
        EXPECT_EQ(r->family.profile_p, c.profile);
        if (c.profile) {
            EXPECT_DOUBLE_EQ(r->family.p, 1.0 + 1.0 / (1.0 + std::exp(-at[m + 1])));
        } else {
            EXPECT_EQ(r->family.p, c.p);
        }
        EXPECT_EQ(cx.stats.inner_pirls_calls, 1u);
        EXPECT_EQ(cx.stats.inner_pirls_iterations_total, r->fit.iterations);
        EXPECT_EQ(*cx.eta_cache, r->fit.eta);

        const double v = shape_score_from_fit(cx, r->fit, at.head(m), r->family);
        EXPECT_NEAR(v, laml_by_hand(cx, *r, at.head(m)), 1e-9 * std::fabs(v));
        auto s = shape_score(cx, at);
        ASSERT_TRUE(s.ok());
        EXPECT_NEAR(*s, v, 1e-8 * std::fabs(v));
        EXPECT_EQ(cx.stats.inner_pirls_calls, 2u);
    }
}

// p from θ₂ is clamped to [1.05, 1.95]; φ from θ₁ is floored at 1e-6.
TEST_F(TweedieShape, ShapeTransformLimits) {
    struct Case {
        double t1, t2, phi, p;
    };
    const Case cases[] = {
        {0.0, 0.0, 1.0, 1.5},
        {0.0, 3.0, 1.0, 1.95},
        {0.0, -3.0, 1.0, 1.05},
        {0.0, 1e300, 1.0, 1.95},
        {-13.815510557964274 - 1e-9, 0.0, 1e-6, 1.5},
        {-50.0, 0.0, 1e-6, 1.5},
    };
    for (const Case& c : cases) {
        ShapeContext<Tweedie> cx = ctx;
        auto r = shape_refit(cx, point(m, {1.0, 1.0}, {c.t1, c.t2}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->family.phi, c.phi) << c.t1;
        EXPECT_EQ(r->family.p, c.p) << c.t2;
    }
}

// Past |θ₂| = ln 19 the power sits on its limit: the value stops moving, the gradient's θ₂ entry
// is still the analytic one with the transform factor taken at the clamped power.
TEST_F(TweedieShape, ClampedPowerFreezesTheValueButNotTheGradient) {
    for (double t2 : {3.0, -3.5}) {
        ShapeContext<Tweedie> a = ctx, b = ctx;
        const Eigen::VectorXd pa = point(m, {1.0, 2.0}, {std::log(0.8), t2});
        Eigen::VectorXd pb = pa;
        pb[m + 1] = t2 * 1.5;
        auto va = tweedie_value_grad_fd(a, pa);
        auto vb = tweedie_value_grad_fd(b, pb);
        ASSERT_TRUE(va.ok() && vb.ok());
        EXPECT_EQ(va->value, vb->value);
        EXPECT_EQ(va->gradient, vb->gradient);
        EXPECT_GT(std::fabs(va->gradient[m + 1]), 1e-3);
        ShapeContext<Tweedie> c = ctx;
        auto r = shape_refit(c, pa);
        EXPECT_EQ(r->family.p, t2 > 0 ? 1.95 : 1.05);
    }
}

// The gradient differentiates V itself: the held-μ̂ family gradient plus what ½ log|H| gains from
// the working weights, which follow β and depend on p. It matches central differences of the value
// of the refits; a prior weight of 0 or 2 enters through the fit.
TEST_F(TweedieShape, GradientMatchesDifferencesOfTheValue) {
    Eigen::VectorXd w = Eigen::VectorXd::Ones(y.size());
    for (Eigen::Index i = 0; i < y.size(); i += 4) w[i] = 2.0;
    w[5] = 0.0;
    struct Case {
        double p;
        bool profile;
        std::vector<double> rho, shape;
        bool weighted;
    };
    const Case cases[] = {
        {1.5, true, {0.5, 2.0}, {std::log(0.8), 0.0}, false},
        {1.5, true, {-1.0, 3.0}, {std::log(2.0), -2.8}, false},  // p ≈ 1.057
        {1.5, true, {2.0, 0.5}, {std::log(0.4), 2.8}, false},    // p ≈ 1.943
        {1.5, true, {1.0, 1.0}, {std::log(5.0), 1.0}, false},
        {1.07, false, {0.5, 2.0}, {std::log(0.8)}, false},
        {1.93, false, {1.5, -0.5}, {std::log(1.2)}, false},
        {1.4, false, {0.5, 2.0}, {std::log(0.8)}, true},
        {1.5, true, {0.5, 2.0}, {std::log(0.8), 0.3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " profile " << c.profile << " shape " << c.shape[0]
                                          << " weighted " << c.weighted);
        ShapeContext<Tweedie> cx = tweedie_context(d, y, c.p, c.profile);
        if (c.weighted) cx.prior_weights = w;
        const Eigen::VectorXd at = point(m, c.rho, c.shape);
        auto vg = tweedie_value_grad_fd(cx, at);
        ASSERT_TRUE(vg.ok());
        ASSERT_EQ(vg->gradient.size(), at.size());
        const auto value = [&](const Eigen::VectorXd& pt) {
            auto r = shape_refit(cx, pt);
            EXPECT_TRUE(r.ok());
            return shape_score_from_fit(cx, r->fit, pt.head(m), r->family);
        };
        for (Eigen::Index j = 0; j < at.size(); ++j) {
            const double h = j < m ? 1e-4 : 1e-5;
            Eigen::VectorXd pp = at, pm = at;
            pp[j] += h;
            pm[j] -= h;
            const double fd = (value(pp) - value(pm)) / (2.0 * h);
            EXPECT_NEAR(vg->gradient[j], fd, 2e-6 * std::fmax(1.0, std::fabs(fd))) << "entry " << j;
        }
    }
}

TEST_F(TweedieShape, RankZeroPenaltyCountsAsRankOne) {
    const Eigen::VectorXd at = point(m, {0.7, 2.0}, {std::log(0.8), 0.3});
    ShapeContext<Tweedie> zero = ctx, one = ctx, two = ctx;
    zero.penalty_ranks[0] = 0;
    one.penalty_ranks[0] = 1;
    two.penalty_ranks[0] = 2;
    auto v0 = tweedie_value_grad_fd(zero, at);
    auto v1 = tweedie_value_grad_fd(one, at);
    auto v2 = tweedie_value_grad_fd(two, at);
    ASSERT_TRUE(v0.ok() && v1.ok() && v2.ok());
    EXPECT_EQ(v0->value, v1->value);
    EXPECT_EQ(v0->gradient, v1->gradient);
    EXPECT_NEAR(v1->value - v2->value, 0.5 * at[0], 1e-9);
    EXPECT_NEAR(v1->gradient[0] - v2->gradient[0], 0.5, 1e-12);
}

TEST_F(TweedieShape, RhoGradientBlocks) {
    ShapeContext<Tweedie> cx = ctx;
    cx.penalty_ranks = {3, 0};
    const Eigen::Vector2d rho{0.5, -1.0}, q{2.0, 4.0}, t{1.5, 0.25};
    const Eigen::VectorXd g = rho_grad_blocks(cx, rho, q, t, 0.5);
    EXPECT_NEAR(g[0], std::exp(0.5) * 2.0 / 1.0 + 0.5 * std::exp(0.5) * 1.5 - 1.5, 1e-14);
    EXPECT_NEAR(g[1], std::exp(-1.0) * 4.0 / 1.0 + 0.5 * std::exp(-1.0) * 0.25 - 0.5, 1e-14);
    EXPECT_THROW(rho_grad_blocks(cx, rho.head(1), q, t, 0.5), ProgrammingError);
}

class TweedieEvaluate : public TweedieShape {};

TEST_F(TweedieEvaluate, HessianIsSymmetricAndMatchesDifferencesOfTheGradient) {
    for (const bool profile : {true, false}) {
        SCOPED_TRACE(profile);
        ShapeContext<Tweedie> cx = tweedie_context(d, y, 1.45, profile);
        const Eigen::VectorXd at =
            profile ? point(m, {0.5, 2.0}, {std::log(0.8), 0.2}) : point(m, {0.5, 2.0}, {std::log(0.8)});
        const Eigen::Index dim = at.size();
        auto ev = shape_aware_evaluate(cx, at);
        ASSERT_TRUE(ev.ok());
        ASSERT_EQ(ev->hessian.rows(), dim);
        ASSERT_EQ(ev->hessian.cols(), dim);
        EXPECT_EQ(ev->hessian, ev->hessian.transpose());
        EXPECT_EQ(cx.stats.inner_pirls_calls, static_cast<std::uint64_t>(1 + 2 * dim));

        // Value and gradient are those of the centre refit.
        ShapeContext<Tweedie> fresh = tweedie_context(d, y, 1.45, profile);
        auto vg = tweedie_value_grad_fd(fresh, at);
        ASSERT_TRUE(vg.ok());
        EXPECT_EQ(ev->value, vg->value);
        EXPECT_EQ(ev->gradient, vg->gradient);

        // Every column the total derivative: differences (wider step) of the refitted gradient. With
        // the fit held, the p column had −22.4 where the criterion has −15.4 against ln φ.
        for (Eigen::Index j = 0; j < dim; ++j) {
            Eigen::VectorXd pp = at, pm = at;
            pp[j] += 1e-3;
            pm[j] -= 1e-3;
            const Eigen::VectorXd col = (tweedie_value_grad_fd(fresh, pp)->gradient -
                                         tweedie_value_grad_fd(fresh, pm)->gradient) / 2e-3;
            for (Eigen::Index k = 0; k < dim; ++k)
                EXPECT_NEAR(ev->hessian(k, j), col[k], 1e-4 * std::fmax(1.0, std::fabs(col[k]))) << k << "," << j;
        }
    }
}

// Every refit starts from the η of the one before, so the order of the points is part of the
// result: centre, then for each component the plus point and the minus point.
TEST_F(TweedieEvaluate, FollowsTheRefitOrder) {
    const Eigen::VectorXd at = point(m, {0.5, 2.0}, {std::log(0.8), 0.2});
    ShapeContext<Tweedie> replay = ctx;
    auto ev = shape_aware_evaluate(ctx, at);
    ASSERT_TRUE(ev.ok());

    auto centre = shape_refit(replay, at);
    ASSERT_TRUE(centre.ok());
    const Eigen::Index dim = at.size();
    Eigen::MatrixXd h(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j) {
        Eigen::VectorXd pp = at, pm = at;
        pp[j] += 1e-4;
        pm[j] -= 1e-4;
        const Eigen::VectorXd gp = tweedie_value_grad_fd(replay, pp)->gradient;
        const Eigen::VectorXd gm = tweedie_value_grad_fd(replay, pm)->gradient;
        h.col(j) = (gp - gm) / 2e-4;
    }
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = i + 1; j < dim; ++j) h(i, j) = h(j, i) = (h(i, j) + h(j, i)) / 2.0;
    EXPECT_EQ(ev->hessian, h);
    EXPECT_EQ(ctx.stats, replay.stats);
    EXPECT_EQ(*ctx.eta_cache, *replay.eta_cache);
}

// M = 0: the T × T block from the refitted gradient, no penalty terms in the value.
TEST_F(TweedieEvaluate, NoPenalties) {
    for (const bool profile : {true, false}) {
        ShapeContext<Tweedie> cx = testing::without_penalties(tweedie_context(d, y, 1.6, profile));
        const Eigen::VectorXd at = profile ? point(0, {0.0}, {std::log(0.8), -0.5}) : point(0, {0.0}, {std::log(0.8)});
        auto ev = shape_aware_evaluate(cx, at);
        ASSERT_TRUE(ev.ok());
        EXPECT_EQ(cx.stats.inner_pirls_calls, static_cast<std::uint64_t>(1 + 2 * at.size()));
        ASSERT_EQ(ev->gradient.size(), at.size());
        ASSERT_EQ(ev->hessian.rows(), at.size());
        EXPECT_EQ(ev->hessian, ev->hessian.transpose());
        auto r = shape_refit(cx, at);
        EXPECT_NEAR(ev->value, laml_by_hand(cx, *r, Eigen::VectorXd()), 1e-9 * std::fabs(ev->value));
        // ∂²V/∂(ln φ)² against differences of the gradient, and positive here.
        ShapeContext<Tweedie> fresh = testing::without_penalties(tweedie_context(d, y, 1.6, profile));
        Eigen::VectorXd pp = at, pm = at;
        pp[0] += 1e-3;
        pm[0] -= 1e-3;
        const double want =
            (tweedie_value_grad_fd(fresh, pp)->gradient[0] - tweedie_value_grad_fd(fresh, pm)->gradient[0]) / 2e-3;
        EXPECT_NEAR(ev->hessian(0, 0), want, 1e-4 * std::fabs(want));
        EXPECT_GT(ev->hessian(0, 0), 0.0);
    }
}

// An inner failure at the minus point of a ρ column fails the evaluation after the centre and the
// plus point have advanced the counters and the cache. An extra design column of zeros carries
// only the penalties +λ₁ and −λ₂, so H stays definite exactly while ρ₁ > ρ₂.
TEST_F(TweedieEvaluate, FailedMinusPointFailsTheEvaluation) {
    const Eigen::Index p = d.x->cols();
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(d.x->rows(), p + 1);
    x.leftCols(p) = *d.x;
    Eigen::MatrixXd e = Eigen::MatrixXd::Zero(p + 1, p + 1);
    e(p, p) = 1.0;
    ShapeContext<Tweedie> base = ctx;
    base.x = std::make_shared<const Eigen::MatrixXd>(std::move(x));
    base.penalties = {e, -e};
    base.penalty_ranks = {1, 1};
    base.penalty_log_dets = {0.0, 0.0};
    const Eigen::Vector4d at(5e-5, 0.0, std::log(0.8), 0.0);
    ShapeContext<Tweedie> cx = base;
    auto ev = shape_aware_evaluate(cx, at);
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error().kind(), ZolviError::Kind::SingularSystem);
    EXPECT_EQ(ev.error().message().rfind("PIRLS factor: ", 0), 0u);
    // The centre and the plus point succeeded; the cache holds the plus point's η.
    ShapeContext<Tweedie> replay = base;
    ASSERT_TRUE(shape_refit(replay, at).ok());
    Eigen::Vector4d plus = at;
    plus[0] += 1e-4;
    auto rp = shape_refit(replay, plus);
    ASSERT_TRUE(rp.ok());
    EXPECT_EQ(cx.stats.inner_pirls_calls, 2u);
    EXPECT_EQ(cx.stats, replay.stats);
    EXPECT_EQ(*cx.eta_cache, rp->fit.eta);
}

TEST_F(TweedieEvaluate, CentreFailureChangesNothing) {
    ASSERT_TRUE(shape_refit(ctx, point(m, {0.5, 2.0}, {0.0, 0.0})).ok());
    const FitStats before = ctx.stats;
    const Eigen::VectorXd cache = *ctx.eta_cache;
    Eigen::VectorXd bad = point(m, {0.5, 2.0}, {0.0, 0.0});
    bad[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(shape_aware_evaluate(ctx, bad).ok());
    EXPECT_FALSE(tweedie_value_grad_fd(ctx, bad).ok());
    EXPECT_FALSE(shape_score(ctx, bad).ok());
    EXPECT_EQ(ctx.stats, before);
    EXPECT_EQ(*ctx.eta_cache, cache);
}

}  // namespace
}  // namespace zolvi
