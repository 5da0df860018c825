// The negative-binomial fit: entry refusals, the line-search pre-screen, the profile-shape driver
// and the fitted record on simulated data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fit/family_impls/fit_family.hpp"
#include "fit/family_impls/fit_negbin.hpp"
#include "outer/settings.hpp"
#include "test_negbin_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct SettingsGuard {
    ~SettingsGuard() {
        set_outer_algorithm_override(std::nullopt);
        set_outer_tuning_override(std::nullopt);
    }
};

}  // namespace

TEST(NegBinFitEntry, RefusesBadInputs) {
    ScoreData d = score_data(3, 60);
    const VectorXd y = negbin_response(d, 2.0);
    const std::string theta_msg =
        "NegBin overdispersion init_theta must be a positive finite scalar (small \u03b8 \u2192 high variance, large "
        "\u03b8 \u2192 Poisson limit); got init_theta=";
    VectorXd neg = y;
    neg(7) = -1.0;
    struct Case {
        double theta;
        VectorXd y;
        std::string message;
    };
    const Case cases[] = {
        {0.0, y, theta_msg + "0"},
        {-1.0, y, theta_msg + "-1"},
        {kInf, y, theta_msg + "inf"},
        {kNan, y, theta_msg + "NaN"},
        {2.0, neg, "NegBin requires y \u2265 0; got y=-1 at row 7"},
    };
    for (const Case& c : cases) {
        auto r = fit_family(negbin_log(c.theta), d.design, 60, c.y, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
    SettingsGuard guard;
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    auto r = fit_family(negbin_log(2.0), d.design, 60, y, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "method='fREML' (Fellner-Schall) is not implemented for the profile-shape (rho-Newton + profile "
              "theta) fit path, which runs damped Newton on the REML score instead. Pass method='REML'. Both "
              "optimise the same REML criterion and Newton is generally the stronger optimiser here, so this is an "
              "optimiser restriction, not a model change.");
}

TEST(NegBinPrescreen, CacheMatchingAndExtrapolation) {
    ScoreData d = score_data(11, 200);
    const VectorXd y = negbin_response(d, 3.0);
    ShapeContext<NegBin> ctx = negbin_context(d, y);
    VectorXd p(3);
    p << 1.0, 2.0, std::log(3.0);
    EXPECT_FALSE(profile_shape::prescreen_trial(ctx, p.head(2), p(2)).has_value());  // empty cache
    auto e = negbin_profile_grad_hess(ctx, p);
    ASSERT_TRUE(e.ok());
    // At the cached ρ the extrapolation is the cached fit itself, and one IRLS step from its
    // optimum stays there: the pre-screen reproduces the value up to the weights' route.
    const auto v0 = profile_shape::prescreen_trial(ctx, p.head(2), p(2));
    ASSERT_TRUE(v0.has_value());
    EXPECT_NEAR(*v0, e.value().value, 1e-3 * std::fabs(e.value().value));
    // Another log θ, even by one bit, gives no answer.
    EXPECT_FALSE(profile_shape::prescreen_trial(ctx, p.head(2), std::nextafter(p(2), 10.0)).has_value());
    // A nearby ρ predicts the refitted value closely.
    VectorXd q = p;
    q(0) += 0.3;
    const auto vq = profile_shape::prescreen_trial(ctx, q.head(2), q(2));
    ASSERT_TRUE(vq.has_value());
    auto r = shape_refit(ctx, q);
    ASSERT_TRUE(r.ok());
    const double full = shape_score_from_fit(ctx, r.value().fit, q.head(2), r.value().family.theta);
    EXPECT_NEAR(*vq, full, 1e-2 * std::fabs(full));
    // Extrapolation far out overflows exp(η): no answer.
    ctx.shape_warm_start->dbeta_drho.setConstant(1e6);
    q(0) = p(0) + 40.0;
    EXPECT_FALSE(profile_shape::prescreen_trial(ctx, q.head(2), q(2)).has_value());
    // A cache with a different number of λ values: no answer.
    ctx.shape_warm_start->lambdas = VectorXd::Ones(1);
    EXPECT_FALSE(profile_shape::prescreen_trial(ctx, p.head(2), p(2)).has_value());
}

TEST(NegBinFit, RecoversThetaAndCurve) {
    ScoreData d = score_data(21, 600);
    const double theta = 4.0;
    const VectorXd y = negbin_response(d, theta, 9);
    auto r = fit_family(negbin_log(1.0), d.design, 600, y, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    EXPECT_TRUE(g.converged);
    ASSERT_EQ(g.shape_params.size(), 1);
    EXPECT_DOUBLE_EQ(g.scale, std::exp(g.shape_params(0)));
    EXPECT_NEAR(std::log(g.scale), std::log(theta), 0.35);
    EXPECT_EQ(g.link_kind, LinkKind::Log);
    const VectorXd eta = *d.x * g.beta;
    const VectorXd truth = (d.f.array() + 1.0).matrix();
    EXPECT_LT((eta - truth).norm() / std::sqrt(600.0), 0.2);
    EXPECT_GT(g.stats.outer_iterations, 0u);
    EXPECT_GE(g.stats.no_refresh_attempts, g.stats.no_refresh_hits);
    EXPECT_EQ(g.stats.line_search_trials, g.stats.no_refresh_attempts);
    EXPECT_EQ(g.rho.size(), 2);
    EXPECT_EQ(g.edf_per_term.size(), 2);
}

TEST(NegBinFit, DriverEdgeCases) {
    ScoreData d = score_data(11, 200);
    const VectorXd y = negbin_response(d, 3.0);
    // No penalties: stops at its first pass with log θ at its clamped start.
    {
        ShapeContext<NegBin> ctx = negbin_context(d, y, 1e-6);
        ctx.penalties.clear();
        ctx.penalty_ranks.clear();
        ctx.penalty_log_dets.clear();
        VectorXd t0(1);
        t0 << 12.0;
        auto out = profile_shape::fit_profile_shape({}, ctx, t0);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out.value().converged);
        EXPECT_EQ(out.value().iterations, 0u);
        EXPECT_EQ(out.value().rho(0), 10.0);
        EXPECT_EQ(ctx.stats.outer_iterations, 1u);
    }
    // max_iter 1: one accepted step, then NotConverged with iters 1.
    {
        ShapeContext<NegBin> ctx = negbin_context(d, y, 1e-6);
        profile_shape::NewtonSettings s;
        s.max_iter = 1;
        VectorXd t0(3);
        t0 << 0.0, 0.0, 0.0;
        auto out = profile_shape::fit_profile_shape(s, ctx, t0);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind(), ZolviError::Kind::NotConverged);
        EXPECT_EQ(out.error().fmt_display().rfind("solver did not converge after 1 iterations", 0), 0u)
            << out.error().fmt_display();
    }
}
