// The negative-binomial fit: entry refusals, the line-search pre-screen, the profile-shape driver
// and the fitted record on simulated data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fit/entries/fit_family.hpp"
#include "outer/profile_shape.hpp"
#include "outer/settings.hpp"
#include "penalty/penalty.hpp"
#include "test_negbin_support.hpp"
#include "test_outer_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// V refitted at params with component j moved by h.
double refitted_value(ShapeContext<NegBin>& ctx, const VectorXd& params, Eigen::Index j, double h) {
    VectorXd p = params;
    p(j) += h;
    auto r = shape_refit(ctx, p);
    EXPECT_TRUE(r.ok());
    const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
    return shape_score_from_fit(ctx, r.value().fit, p.head(m), r.value().family.theta);
}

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
        {kNaN, y, theta_msg + "NaN"},
        {2.0, neg, "NegBin requires y \u2265 0; got y=-1 at row 7"},
    };
    for (const Case& c : cases) {
        auto r = fit_family(negbin_log(c.theta), d.design, 60, c.y, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
    SettingsReset guard;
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
    // No penalties: log θ starts clamped to 10 and is still estimated, to where the criterion is
    // flat in it.
    {
        ShapeContext<NegBin> ctx = negbin_context(d, y, 1e-6);
        ctx.penalties.clear();
        ctx.penalty_ranks.clear();
        ctx.penalty_log_dets.clear();
        VectorXd t0(1);
        t0 << 12.0;
        auto out = profile_shape::fit_profile_shape(kDefaultOuterTuning, ctx, t0);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out.value().converged);
        EXPECT_GT(out.value().iterations, 0u);
        EXPECT_LT(out.value().rho(0), 9.0);
        EXPECT_EQ(ctx.stats.line_search_trials, 0u);
        const double v = out.value().reml_value;
        const double slope = (refitted_value(ctx, out.value().rho, 0, 1e-4) - refitted_value(ctx, out.value().rho, 0, -1e-4)) / 2e-4;
        EXPECT_LT(std::fabs(slope), 2.0 * 5e-6 * (std::fabs(v) + 1.0));
    }
    // max_iter 1: one accepted step, then NotConverged with iters 1.
    {
        ShapeContext<NegBin> ctx = negbin_context(d, y, 1e-6);
        OuterTuning s = kDefaultOuterTuning;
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

// θ = 2, n = 2000, two smooths. The fitted θ and the criterion do not depend on where θ starts,
// and the returned point is flat in every ρ and in log θ by differences of the refitted criterion.
TEST(NegBinFit, StartDoesNotMatter) {
    ScoreData d = score_data(31, 2000);
    const VectorXd y = negbin_response(d, 2.0, 13);
    std::vector<FittedGam> fits;
    for (const double start : {0.5, 2.0, 20.0}) {
        SCOPED_TRACE(::testing::Message() << "start " << start);
        auto r = fit_family(negbin_log(start), d.design, 2000, y, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        const FittedGam& g = r.value();
        EXPECT_TRUE(g.converged);
        ShapeContext<NegBin> ctx = negbin_context(d, y);
        VectorXd params(3);
        params << g.rho, g.shape_params;
        const double tol = 2.0 * 5e-6 * (std::fabs(g.reml_value) + 1.0);
        for (Eigen::Index j = 0; j < 3; ++j) {
            const double slope =
                (refitted_value(ctx, params, j, 1e-4) - refitted_value(ctx, params, j, -1e-4)) / 2e-4;
            EXPECT_LT(std::fabs(slope), tol) << "component " << j;
        }
        fits.push_back(r.value());
    }
    for (std::size_t i = 1; i < fits.size(); ++i) {
        EXPECT_NEAR(fits[i].scale, fits[0].scale, 1e-3 * fits[0].scale);
        EXPECT_NEAR(fits[i].reml_value, fits[0].reml_value, 1e-6 * std::fabs(fits[0].reml_value));
    }
}

// The covariance is the inverse Hessian of the penalised log-likelihood the fit maximised (by
// differences of its gradient), not scaled by θ̂; the edf come from the same Hessian, and its
// log-determinant is the one in the criterion.
TEST(NegBinFit, RecordStatisticsComeFromTheMaximisedLikelihood) {
    ScoreData d = score_data(21, 600);
    const VectorXd y = negbin_response(d, 2.0, 9);
    VectorXd a(600);
    for (Eigen::Index i = 0; i < 600; ++i) a(i) = 1.0 + static_cast<double>(i % 3);
    auto r = fit_family(negbin_log(1.0), d.design, 600, y, a);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    ASSERT_TRUE(g.converged);
    const double theta = g.scale;
    EXPECT_DOUBLE_EQ(theta, std::exp(g.shape_params(0)));
    const MatrixXd& x = *d.x;
    const Eigen::Index p = x.cols();
    const MatrixXd s_lambda = penalty_sum(d.design.penalties, g.rho, p);

    // ∇ of ½ Σ a_i d_i(β) + ½ β'S_λβ.
    auto gradient = [&](const VectorXd& beta) {
        const VectorXd mu = (x * beta).array().exp().matrix();
        VectorXd r_eta(600);
        for (Eigen::Index i = 0; i < 600; ++i) r_eta(i) = a(i) * theta * (mu(i) - y(i)) / (theta + mu(i));
        return VectorXd(x.transpose() * r_eta + s_lambda * beta);
    };
    MatrixXd h(p, p);
    for (Eigen::Index j = 0; j < p; ++j) {
        const double step = 1e-6 * std::fmax(1.0, std::fabs(g.beta(j)));
        VectorXd up = g.beta, down = g.beta;
        up(j) += step;
        down(j) -= step;
        h.col(j) = (gradient(up) - gradient(down)) / (2.0 * step);
    }
    const MatrixXd h_inv = MatrixXd(0.5 * (h + h.transpose())).inverse();
    EXPECT_LT((g.vcov - h_inv).norm(), 1e-5 * h_inv.norm());

    double edf_total = static_cast<double>(p);
    for (std::size_t k = 0; k < d.design.penalties.size(); ++k) {
        const MatrixXd& sk = d.design.penalties[k];
        const double used = std::exp(g.rho(static_cast<Eigen::Index>(k))) * (h_inv * sk).trace();
        edf_total -= used;
        const double rows = static_cast<double>((sk.array() != 0.0).rowwise().any().count());
        EXPECT_NEAR(g.edf_per_term(static_cast<Eigen::Index>(k)), rows - used, 1e-5);
    }
    EXPECT_NEAR(g.edf_total, edf_total, 1e-5);

    const VectorXd mu = (x * g.beta).array().exp().matrix();
    const auto logdet = penalized_logdet(y, mu, a, x, s_lambda, theta);
    ASSERT_TRUE(logdet.has_value());
    EXPECT_NEAR(-std::log(g.vcov.determinant()), *logdet, 1e-6 * std::fabs(*logdet));
}
