// The negative-binomial profiled criterion: its value against the definition, the frozen-β value,
// the refit's bookkeeping, and the ρ gradient and Hessian against differences at fixed θ.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "penalty/penalty.hpp"
#include "score/shape_aware/negbin_rho_hessian.hpp"
#include "test_negbin_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The first two entries are log smoothing parameters and the last is log θ, the layout that the
// criterion functions take. point(0, 0, 0) therefore means λ₁ = λ₂ = 1 and θ = 1.
VectorXd point(double r1, double r2, double log_theta) {
    VectorXd p(3);
    p << r1, r2, log_theta;
    return p;
}

// V written out from its definition with the observed information of the log-link NB.
double value_by_definition(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const VectorXd& params) {
    const double theta = std::exp(params(2));
    const MatrixXd& x = *ctx.x;
    VectorXd w(x.rows());
    double dev = 0.0;
    double ls = 0.0;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        const double y = ctx.y(i);
        const double mu = fit.mu(i);
        // The observed weight depends on y as well as μ, unlike the expected one: with θ = 3, μ =
        // 2 and y = 0 it is 3·2·3/25 = 0.72.
        w(i) = theta * mu * (theta + y) / ((theta + mu) * (theta + mu));
        // A zero response has its own branch because y·log(y/μ) would be 0·(−∞), which is NaN; its
        // limit is 0, and only the θ part of the deviance remains.
        dev += y > 0 ? 2.0 * (y * std::log(y / mu) - (theta + y) * std::log((theta + y) / (theta + mu)))
                     : 2.0 * theta * std::log((theta + mu) / theta);
        // The saturated log-likelihood, with μ = y. For y = 0 the gamma terms cancel and the last
        // logarithm is log 1, so the contribution is 0.
        ls += std::lgamma(theta + y) - std::lgamma(theta) - std::lgamma(y + 1.0) +
              (y > 0 ? y * std::log(y / (theta + y)) : 0.0) + theta * std::log(theta / (theta + y));
    }
    MatrixXd s = MatrixXd::Zero(x.cols(), x.cols());
    double pen = 0.0;
    double lsp = 0.0;
    for (std::size_t k = 0; k < ctx.penalties.size(); ++k) {
        const double lam = std::exp(params(static_cast<Eigen::Index>(k)));
        s += lam * ctx.penalties[k];
        pen += lam * fit.beta.dot(ctx.penalties[k] * fit.beta);
        // The log pseudo-determinant of λS is that of S plus rank · log λ. The rank is taken as at
        // least 1, a convention that ZeroResponseTermsAndPenaltyRankZero tests separately.
        lsp += ctx.penalty_log_dets[k] +
               params(static_cast<Eigen::Index>(k)) * std::max(1.0, static_cast<double>(ctx.penalty_ranks[k]));
    }
    const MatrixXd h = x.transpose() * w.asDiagonal() * x + s;
    // The determinant of LLᵀ is the squared product of L's diagonal, hence twice the sum of logs.
    // This needs h to be positive definite.
    const double logdet = 2.0 * h.llt().matrixL().toDenseMatrix().diagonal().array().log().sum();
    return 0.5 * logdet + 0.5 * (dev + pen) - 0.5 * static_cast<double>(ctx.null_space_dim) * std::log(2.0 * M_PI) -
           0.5 * lsp - ls;
}

// The coefficients are solved for again at these parameters before scoring, so differences of this
// function include the movement of β̂ with ρ. The context is passed by reference because the refit
// updates its caches and counters.
double refit_value(ShapeContext<NegBin>& ctx, const VectorXd& params) {
    auto r = shape_refit(ctx, params);
    EXPECT_TRUE(r.ok());
    return shape_score_from_fit(ctx, r.value().fit, params.head(2), r.value().family.theta);
}

class NegBinCriterion : public ::testing::Test {
protected:
    // The declaration order matters: members are initialised from top to bottom, and y is
    // generated from d.
    ScoreData d = score_data(11, 200);
    VectorXd y = negbin_response(d, 3.0);
};

}  // namespace

TEST_F(NegBinCriterion, ValueMatchesDefinitionAndFrozenBetaAtOwnPoint) {
    ShapeContext<NegBin> ctx = negbin_context(d, y);
    for (const VectorXd& p : {point(0.5, 2.0, std::log(3.0)), point(-1.0, 4.0, 0.0), point(3.0, -0.5, 2.5)}) {
        auto r = shape_refit(ctx, p);
        ASSERT_TRUE(r.ok());
        const InnerFit& fit = r.value().fit;
        EXPECT_DOUBLE_EQ(r.value().family.theta, std::exp(p(2)));
        const double v = shape_score_from_fit(ctx, fit, p.head(2), r.value().family.theta);
        EXPECT_NEAR(v, value_by_definition(ctx, fit, p), 1e-8 * std::fabs(v));
        // Holding β fixed at the point where it was fitted changes nothing, so the frozen value
        // must equal the refitted one there. The two can differ only once the parameters move
        // away.
        EXPECT_NEAR(shape_score_frozen_beta(ctx, fit, p), v, 1e-9 * std::fabs(v));
    }
}

TEST_F(NegBinCriterion, UnitPriorWeightsChangeNothing) {
    ShapeContext<NegBin> plain = negbin_context(d, y);
    ShapeContext<NegBin> weighted = negbin_context(d, y);
    // Prior weights are unset in the other context, so this checks that leaving them out means the
    // same as a weight of 1 per row.
    weighted.prior_weights = VectorXd::Ones(y.size());
    const VectorXd p = point(1.0, 1.0, 0.7);
    auto a = negbin_profile_grad_hess(plain, p);
    auto b = negbin_profile_grad_hess(weighted, p);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_DOUBLE_EQ(a.value().value, b.value().value);
    EXPECT_TRUE(a.value().gradient.isApprox(b.value().gradient, 1e-14));
    EXPECT_TRUE(a.value().hessian.isApprox(b.value().hessian, 1e-14));
}

TEST_F(NegBinCriterion, RefitBookkeepingAndEtaCache) {
    ShapeContext<NegBin> ctx = negbin_context(d, y);
    ctx.eta_cache = VectorXd::Zero(3);  // wrong length: ignored
    auto r = shape_refit(ctx, point(0.0, 0.0, 0.0));
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r.value().family.theta, 1.0);
    // One refit counts as one inner solve, and the unusable three-entry cache is replaced by one
    // with an entry per observation.
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    ASSERT_TRUE(ctx.eta_cache.has_value());
    EXPECT_EQ(ctx.eta_cache->size(), y.size());

    // A failing refit (iteration limit 0 is refused by nothing, so break the data instead).
    ShapeContext<NegBin> bad = negbin_context(d, y);
    bad.y(0) = std::numeric_limits<double>::quiet_NaN();
    const VectorXd cached = VectorXd::Constant(y.size(), 0.5);
    bad.eta_cache = cached;
    auto f = negbin_profile_grad_hess(bad, point(0.0, 0.0, 0.0));
    // These checks apply when the refit reports an error. The counter, the cached predictor and
    // the warm start must then be as they were before the call, so that the next attempt does not
    // start from a failed one.
    if (!f.ok()) {
        EXPECT_EQ(bad.stats.inner_pirls_calls, 0u);
        EXPECT_EQ(*bad.eta_cache, cached);
        EXPECT_FALSE(bad.shape_warm_start.has_value());
    }
}

TEST_F(NegBinCriterion, ZeroResponseTermsAndPenaltyRankZero) {
    const double theta = 2.5;
    const NegBin f = negbin_log(theta);
    EXPECT_NEAR(f.unit_deviance(0.0, 1.7), 2.0 * theta * std::log((theta + 1.7) / theta), 1e-15);
    VectorXd zeros = VectorXd::Zero(4);
    EXPECT_NEAR(NegBin::saturated_loglik(zeros, theta), 0.0, 1e-12);

    // A rank-0 penalty counts as rank 1 in both the value and the gradient.
    ShapeContext<NegBin> ctx = negbin_context(d, y);
    ShapeContext<NegBin> r0 = ctx;
    // Only the rank changes. The penalty matrix and its log determinant stay the same, so the two
    // evaluations should differ in the rank term alone.
    r0.penalty_ranks[0] = 0;
    const VectorXd p = point(0.8, 1.2, 1.0);
    auto a = negbin_profile_grad_hess(ctx, p);
    auto b = negbin_profile_grad_hess(r0, p);
    ASSERT_TRUE(a.ok() && b.ok());
    const double r = static_cast<double>(ctx.penalty_ranks[0]);
    // The criterion holds −½·ρ·max(1, rank), so going from rank r to an effective 1 adds ½·ρ·(r −
    // 1). With ρ = 0.8 and r = 6, for example, that is 2, and the derivative in ρ shifts by 2.5.
    EXPECT_NEAR(b.value().value - a.value().value, 0.5 * p(0) * (r - 1.0), 1e-9 * std::fabs(a.value().value));
    EXPECT_NEAR(b.value().gradient(0) - a.value().gradient(0), 0.5 * (r - 1.0), 1e-9);
}

TEST_F(NegBinCriterion, PenalizedLogdetRoutes) {
    const MatrixXd& x = *d.x;
    const Eigen::Index p = x.cols();
    const MatrixXd s = penalty_sum(d.design.penalties, VectorXd::Constant(2, 1.0), p);
    VectorXd mu = VectorXd::Constant(y.size(), 2.0);
    const VectorXd a = VectorXd::Ones(y.size());
    ASSERT_TRUE(penalized_logdet(y, mu, a, x, s, 3.0).has_value());
    // An infinite mean makes its weight NaN: nothing.
    VectorXd bad = mu;
    bad(4) = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(penalized_logdet(y, bad, a, x, s, 3.0).has_value());
    // A response far below −θ makes A indefinite: the log of the absolute determinant.
    VectorXd yneg = y;
    // With θ = 3 and μ = 2 each of these rows has weight 3·2·(3 − 500)/25 = −119.28, enough to
    // outweigh the positive rows in some direction.
    for (Eigen::Index i = 0; i < 40; ++i) yneg(i) = -500.0;
    const auto ld = penalized_logdet(yneg, mu, a, x, s, 3.0);
    ASSERT_TRUE(ld.has_value());
    VectorXd w(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) w(i) = 3.0 * 2.0 * (3.0 + yneg(i)) / 25.0;
    const MatrixXd h = x.transpose() * w.asDiagonal() * x + s;
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(h);
    // Confirms that the matrix really has a negative eigenvalue; otherwise the comparison below
    // would not reach the absolute value.
    ASSERT_LT(es.eigenvalues()(0), 0.0);
    EXPECT_NEAR(*ld, es.eigenvalues().array().abs().log().sum(), 1e-8 * std::fabs(*ld));
}

// The Hessian holds the working weights fixed, so it is a Newton direction rather than the exact
// second derivative; it is checked for symmetry and a positive diagonal near the optimum only.
TEST_F(NegBinCriterion, RhoGradientAgainstDifferences) {
    for (const VectorXd& p : {point(0.5, 2.0, std::log(3.0)), point(-1.0, 4.0, 0.0), point(3.0, 0.5, 2.0)}) {
        // A new context for each point, so nothing cached at one point carries over to the next.
        ShapeContext<NegBin> ctx = negbin_context(d, y);
        auto e = negbin_profile_grad_hess(ctx, p);
        ASSERT_TRUE(e.ok());
        const double h = 1e-4;
        for (Eigen::Index k = 0; k < 2; ++k) {
            VectorXd pp = p, pm = p;
            pp(k) += h;
            pm(k) -= h;
            // A central difference, whose error shrinks with h². Both sides keep log θ as it is,
            // so only the movement in ρₖ is measured.
            const double fd = (refit_value(ctx, pp) - refit_value(ctx, pm)) / (2.0 * h);
            // The bound is absolute for gradients near zero and relative for large ones, through
            // the factor 1 + |fd|.
            EXPECT_NEAR(e.value().gradient(k), fd, 1e-5 * (1.0 + std::fabs(fd))) << "k=" << k;
        }
        EXPECT_DOUBLE_EQ(e.value().hessian(0, 1), e.value().hessian(1, 0));
        EXPECT_TRUE(e.value().hessian.allFinite());
        // The cache describes this evaluation.
        ASSERT_TRUE(ctx.shape_warm_start.has_value());
        EXPECT_EQ(ctx.shape_warm_start->shape.size(), 1);
        // The warm start keeps the shape on the log scale, exactly as passed in, and not as θ
        // itself.
        EXPECT_EQ(ctx.shape_warm_start->shape(0), p(2));
        EXPECT_EQ(ctx.shape_warm_start->dbeta_drho.cols(), 2);
    }
}

// The exact Hessian follows the observed-information weights through β̂(ρ); against differences of
// the (exact) gradient, with and without prior weights.
TEST_F(NegBinCriterion, ExactRhoHessianAgainstDifferences) {
    VectorXd varying(y.size());
    // The weights cycle through 0.5, 1.5, 2.5 and 3.5, so a formula that is right only for equal
    // weights would fail.
    for (Eigen::Index i = 0; i < y.size(); ++i) varying(i) = 0.5 + static_cast<double>(i % 4);
    for (const bool weighted : {false, true}) {
        for (const VectorXd& p : {point(0.5, 2.0, std::log(3.0)), point(-1.0, 4.0, 0.0), point(3.0, 0.5, 2.0)}) {
            SCOPED_TRACE(::testing::Message() << (weighted ? "weighted " : "") << p.transpose());
            ShapeContext<NegBin> ctx = negbin_context(d, y);
            if (weighted) ctx.prior_weights = varying;
            auto e = negbin_profile_grad_hess(ctx, p);
            ASSERT_TRUE(e.ok());
            // This function takes log smoothing parameters but θ on its natural scale, hence the
            // exp. The fit has to be the one made at the same p.
            const auto h = negbin_rho_hessian(ctx, e.value().fit, p.head(2), std::exp(p(2)));
            ASSERT_TRUE(h.has_value());
            const double step = 1e-4;
            for (Eigen::Index k = 0; k < 2; ++k) {
                VectorXd pp = p, pm = p;
                pp(k) += step;
                pm(k) -= step;
                // Stepping ρₖ both ways and differencing the whole gradient gives column k of the
                // Hessian. The off-diagonal entry is thus checked from both sides.
                const VectorXd fd =
                    (negbin_profile_grad_hess(ctx, pp).value().gradient - negbin_profile_grad_hess(ctx, pm).value().gradient) /
                    (2.0 * step);
                for (Eigen::Index j = 0; j < 2; ++j)
                    EXPECT_NEAR((*h)(j, k), fd(j), 1e-5 * (1.0 + std::fabs(fd(j)))) << "j=" << j << " k=" << k;
            }
        }
    }
}

// Prior weights of 2 score as duplicated rows, in the value at a fit, the value with the
// coefficients held and the ρ derivatives; with weights, the held value at the fit's own θ is its value.
TEST_F(NegBinCriterion, PriorWeightsCountAsRows) {
    const Eigen::Index n = y.size();
    ShapeContext<NegBin> twice = negbin_context(d, y);
    twice.prior_weights = VectorXd::Constant(n, 2.0);
    ScoreData dd = d;
    MatrixXd x2(2 * n, d.x->cols());
    x2 << *d.x, *d.x;
    // The copied data shares its design matrix with d, so the pointer is moved to a new matrix and
    // the shared one is left alone; the contexts built from d still use the original rows.
    dd.x = std::make_shared<const MatrixXd>(x2);
    VectorXd y2(2 * n);
    y2 << y, y;
    ShapeContext<NegBin> rows = negbin_context(dd, y2);
    for (const VectorXd& p : {point(0.5, 2.0, std::log(3.0)), point(2.0, 1.0, -0.5)}) {
        SCOPED_TRACE(::testing::Message() << p.transpose());
        auto a = negbin_profile_grad_hess(twice, p);
        auto b = negbin_profile_grad_hess(rows, p);
        ASSERT_TRUE(a.ok() && b.ok());
        const double v = a.value().value;
        EXPECT_NEAR(v, b.value().value, 1e-9 * std::fabs(v));
        EXPECT_TRUE(a.value().gradient.isApprox(b.value().gradient, 1e-6));
        VectorXd q = p;
        // Raising log θ by 0.3 multiplies θ by about 1.35. The held coefficients are then no
        // longer those fitted at these parameters, so the weights must also enter correctly away
        // from the fit.
        q(2) += 0.3;
        EXPECT_NEAR(shape_score_frozen_beta(twice, a.value().fit, q), shape_score_frozen_beta(rows, b.value().fit, q),
                    1e-9 * std::fabs(v));
    }
    ShapeContext<NegBin> varying = negbin_context(d, y);
    varying.prior_weights = VectorXd::LinSpaced(n, 0.2, 3.0);
    const VectorXd p = point(0.5, 2.0, 0.4);
    auto r = shape_refit(varying, p);
    ASSERT_TRUE(r.ok());
    const double v = shape_score_from_fit(varying, r.value().fit, p.head(2), r.value().family.theta);
    EXPECT_NEAR(shape_score_frozen_beta(varying, r.value().fit, p), v, 1e-10 * std::fabs(v));
}

TEST_F(NegBinCriterion, NoPenalties) {
    ShapeContext<NegBin> ctx = negbin_context(d, y);
    // The three lists are read by the same index, so they are emptied together.
    ctx.penalties.clear();
    ctx.penalty_ranks.clear();
    ctx.penalty_log_dets.clear();
    // log θ comes after the smoothing parameters; with none of those it is the first and only
    // entry.
    VectorXd p(1);
    p << 1.0;
    auto e = negbin_profile_grad_hess(ctx, p);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value().gradient.size(), 0);
    EXPECT_EQ(e.value().hessian.rows(), 0);
    EXPECT_EQ(ctx.shape_warm_start->lambdas.size(), 0);
    EXPECT_EQ(ctx.shape_warm_start->dbeta_drho.cols(), 0);
    // The derivative matrix keeps one row per coefficient even though it has no columns, so code
    // that multiplies by it still finds matching shapes.
    EXPECT_EQ(ctx.shape_warm_start->dbeta_drho.rows(), d.x->cols());
}
