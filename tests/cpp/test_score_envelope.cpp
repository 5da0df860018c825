// Envelope evaluation around the fit: the inverse-Gaussian observed-information routes, the
// warm-start cache and counters, and the implicit-function Hessian.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/envelope.hpp"
#include "score/ift_hessian.hpp"
#include "score/reml_score.hpp"
#include "score/saturated.hpp"
#include "score/warm_start.hpp"
#include "test_inner_support.hpp"
#include "test_score_support.hpp"
#include "test_util.hpp"

namespace zolvi {
namespace {

using testing::score_context;
using testing::score_data;
using testing::simulate_response;
using namespace zolvi::testing;

// ---- Inverse Gaussian ---------------------------------------------------------------------------

class InverseGaussianScore : public ::testing::Test {
protected:
    // Members are built in declaration order and the initialiser of ctx reads d, so d has to stay
    // above it.
    testing::ScoreData d = score_data();
    ScoreContext<InverseGaussian> ctx = score_context<InverseGaussian>(d, simulate_response<InverseGaussian>(d));
    // Entries are logs of the penalty weights: λ = exp(ρ), here about 1.65 and 7.39.
    Eigen::Vector2d rho{0.5, 2.0};

    // The value with log-determinant `log_det`, from the other pieces of the score.
    double value_with(const RemlScore& s, const InnerFit& fit, double log_det) const {
        const double mp = static_cast<double>(ctx.null_space_dim);
        // Penalised deviance: the deviance plus Σ λ_k·bsb_k. The product with Ones leaves bsb
        // unchanged.
        const double dp = fit.deviance + s.lambdas.dot(s.bsb.cwiseProduct(Eigen::VectorXd::Ones(2)));
        double pen = 0.0;
        // Scaling a penalty of rank r by e^ρ adds r·ρ to the log of the product of its nonzero
        // eigenvalues, so pen needs only the stored ranks and log-determinants.
        for (int k = 0; k < 2; ++k) pen += rho[k] * static_cast<double>(ctx.penalty_ranks[k]) + ctx.penalty_log_dets[k];
        // log_det enters through the first term alone, so a test can swap in another determinant
        // and see which one reml_score used.
        return ((0.5 * log_det + (dp / (2.0 * s.scale) - 0.5 * mp * std::log(2.0 * std::numbers::pi * s.scale))) -
                0.5 * pen) -
               inverse_gaussian_saturated_loglik(ctx.y, s.scale);
    }
};

TEST_F(InverseGaussianScore, ObservedInformationSelectsTheDifferencedHessian) {
    auto fit = cold_inner_fit(ctx, rho);
    ASSERT_TRUE(fit.ok());
    // The observed weight (1 + 2(y − μ)/μ)/μ equals (2y − μ)/μ², so y ≥ μ/2 for every row means no
    // weight is negative. This fit is therefore the ordinary case, unlike the indefinite one in
    // the next test.
    EXPECT_TRUE(((ctx.y.array() - 0.5 * fit->mu.array()) >= 0.0).all());
    auto s = reml_score(ctx, rho, *fit);
    EXPECT_TRUE(s->observed_hessian);
    EXPECT_TRUE(s->dscale_drho.has_value());
    // traces and h_inv describe the fit's own Hessian.
    const Eigen::MatrixXd hinv = cholesky_inverse(fit->factor);
    EXPECT_EQ(s->h_inv, hinv);
    EXPECT_NEAR(s->traces[0], (hinv * ctx.penalties[0]).trace(), 1e-12);

    auto ev = envelope_evaluate(ctx, rho);
    ASSERT_TRUE(ev.ok());
    // One envelope evaluation counts as one inner fit. Neither the direct cold fit above nor the
    // refits behind the differenced Hessian below move the counter.
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    // Exact equality requires both calls to difference identical refits, so the result may not
    // depend on what an earlier evaluation left in ctx.
    EXPECT_EQ(ev->hessian, *finite_difference_hessian(ctx, rho));
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    EXPECT_FALSE(ctx.warm_start.has_value());
}

TEST_F(InverseGaussianScore, IndefiniteObservedHessianUsesAbsoluteEigenvalues) {
    // λ = exp(−8) is about 3.4e-4, too weak a penalty to make up for the negative weights set
    // below.
    auto fit = cold_inner_fit(ctx, Eigen::Vector2d(-8.0, -8.0));
    ASSERT_TRUE(fit.ok());
    // value_with reads the fixture's rho, not the one given to the fit, so the member has to be
    // moved as well.
    rho = Eigen::Vector2d(-8.0, -8.0);
    // Means far above the responses make every observed weight negative.
    fit->mu = 3.0 * ctx.y;
    const Eigen::MatrixXd& x = ctx.problem.x.dense();
    Eigen::VectorXd w(x.rows());
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        const double mu = fit->mu[i];
        // With μ = 3y this is −1/(9y). For y = 1: (1 + 2·(−2)/3)/3 = −1/9.
        w[i] = (1.0 + 2.0 * (ctx.y[i] - mu) / mu) / mu;
    }
    const Eigen::MatrixXd hobs = x.transpose() * w.asDiagonal() * x + penalty_sum(ctx.problem.penalties, rho, x.cols());
    const Eigen::VectorXd e = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(hobs).eigenvalues();
    // Guards the premise: if all eigenvalues were positive, the absolute values would change
    // nothing and the score check below would prove nothing.
    ASSERT_LT(e.minCoeff(), 0.0);
    // Sum of log|e_i|, which stays finite when the determinant is negative: eigenvalues −2 and 3
    // give log 6.
    const double log_abs = e.array().abs().log().sum();
    auto s = reml_score(ctx, rho, *fit);
    EXPECT_TRUE(s->observed_hessian);
    EXPECT_NEAR(s->score, value_with(*s, *fit, log_abs), 1e-8 * std::fabs(s->score));
}

TEST_F(InverseGaussianScore, NonFiniteWeightFallsBackToTheWorkingScore) {
    auto fit = cold_inner_fit(ctx, rho);
    ASSERT_TRUE(fit.ok());
    // A single NaN mean makes one observed weight NaN. The deviance, β and factor in fit are
    // untouched, so the expected values below can still be computed from them.
    fit->mu[3] = kNaN;
    auto s = reml_score(ctx, rho, *fit);
    EXPECT_FALSE(s->observed_hessian);
    EXPECT_NEAR(s->score, value_with(*s, *fit, cholesky_log_det(fit->factor)), 1e-10 * std::fabs(s->score));
    for (int k = 0; k < 2; ++k) {
        const double l = std::exp(rho[k]);
        // The traces are stored without λ, as tr(H⁻¹S_k), so l has to multiply them here just as
        // it multiplies bsb.
        const double g = l * s->bsb[k] / (2.0 * s->scale) + 0.5 * l * s->traces[k] - 0.5 * static_cast<double>(ctx.penalty_ranks[k]);
        EXPECT_NEAR(s->gradient[k], g, 1e-12);
    }
    // With the fallback, the analytic Hessian is the one envelope_evaluate would take.
    EXPECT_TRUE(s->dscale_drho.has_value());
}

// ---- Warm starts --------------------------------------------------------------------------------

TEST(WarmStart, ExtrapolationTable) {
    const Eigen::Vector2d cached_rho(0.5, -1.0);
    const Eigen::Vector3d beta(1.0, -2.0, 0.5);
    Eigen::MatrixXd dmat(3, 2);
    dmat << 0.1, 0.2, -0.3, 0.4, 0.5, -0.6;
    // The cache stores λ rather than ρ, so a prediction moves by log ratios of λ. Column j of dmat
    // is the change of β per unit of ρ_j.
    const WarmStartCache cache{Eigen::Vector2d(std::exp(0.5), std::exp(-1.0)), beta, dmat};

    struct Case {
        const char* name;
        Eigen::VectorXd rho;
        bool empty_slot;
        bool expect_vector;
    };
    // A wrong length or an infinite λ gives no start. A ρ that ends at the 1e-300 floor still
    // gives one, since its log ratio is large (about −691 here) but finite.
    const Case cases[] = {
        {"empty slot", cached_rho, true, false},
        {"rho too short", Eigen::VectorXd::Constant(1, 0.5), false, false},
        {"rho too long", Eigen::Vector3d(0.5, -1.0, 0.0), false, false},
        {"cached rho", cached_rho, false, true},
        {"moved rho", Eigen::Vector2d(1.5, -0.5), false, true},
        {"rho +inf", Eigen::Vector2d(kInf, -1.0), false, false},
        {"rho NaN counts as the floor", Eigen::Vector2d(kNaN, -1.0), false, true},
        {"exp underflows to the floor", Eigen::Vector2d(-1000.0, -1.0), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WarmStartCache> slot;
        if (!c.empty_slot) slot = cache;
        const auto out = extrapolate_from_cache(slot, 2, c.rho);
        ASSERT_EQ(out.has_value(), c.expect_vector);
        if (!out) continue;
        ASSERT_EQ(out->size(), 3);
        Eigen::VectorXd expect = beta;
        for (int j = 0; j < 2; ++j) {
            // fmax returns its non-NaN argument, so a NaN ρ lands on 1e-300, as does ρ = −1000,
            // whose exp is 0. For the moved ρ the ratios are 1 and 0.5, so β[0] becomes 1.0 +
            // 1·0.1 + 0.5·0.2 = 1.2.
            const double r = std::log(std::fmax(std::exp(c.rho[j]), 1e-300) / cache.lambdas[j]);
            expect += r * dmat.col(j);
        }
        EXPECT_LT((*out - expect).cwiseAbs().maxCoeff(), 1e-12);
    }
    // The cached ρ gives the cached β exactly.
    EXPECT_EQ(*extrapolate_from_cache(cache, 2, cached_rho), beta);
    // A cached λ of 0 is taken as 1e-300: finite log ratio, finite start.
    WarmStartCache zero_lambda = cache;
    zero_lambda.lambdas[1] = 0.0;
    EXPECT_TRUE(extrapolate_from_cache(zero_lambda, 2, cached_rho).has_value());
    // A cache for another penalty count.
    EXPECT_FALSE(extrapolate_from_cache(cache, 3, Eigen::Vector3d(0.5, -1.0, 0.0)).has_value());
    // A non-finite prediction.
    WarmStartCache inf_d = cache;
    // ρ[0] = 1.0 is 0.5 away from its cached value, so the infinite slope does reach β[1] in the
    // prediction.
    inf_d.dbeta_drho(1, 0) = kInf;
    EXPECT_FALSE(extrapolate_from_cache(inf_d, 2, Eigen::Vector2d(1.0, -1.0)).has_value());
    // M = 0: a copy of β; p = 0: an empty vector.
    const WarmStartCache no_pen{Eigen::VectorXd(0), beta, Eigen::MatrixXd(3, 0)};
    EXPECT_EQ(*extrapolate_from_cache(no_pen, 0, Eigen::VectorXd(0)), beta);
    const WarmStartCache no_coef{cache.lambdas, Eigen::VectorXd(0), Eigen::MatrixXd(0, 2)};
    EXPECT_EQ(extrapolate_from_cache(no_coef, 2, Eigen::Vector2d(3.0, 3.0))->size(), 0);
}

TEST(WarmStart, EnvelopeRefreshesTheCacheAndAFailureLeavesItAlone) {
    const auto d = score_data();
    auto ctx = score_context<Poisson>(d, simulate_response<Poisson>(d));
    const Eigen::Vector2d rho(0.5, 2.0);
    // Has to run before the first evaluation, while the cache is still empty.
    EXPECT_FALSE(extrapolate_cached_beta(ctx, rho).has_value());
    auto ev = envelope_evaluate(ctx, rho);
    ASSERT_TRUE(ev.ok());
    ASSERT_TRUE(ctx.warm_start.has_value());
    auto fit = cold_inner_fit(ctx, rho);
    // The cache describes the fit at ρ: its β, and ∂β/∂ρ against a difference of refits.
    EXPECT_LT((ctx.warm_start->beta - fit->beta).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_EQ(ctx.warm_start->lambdas, Eigen::Vector2d(std::exp(0.5), std::exp(2.0)));
    // Extrapolating to the cached ρ gives the cached β exactly.
    EXPECT_EQ(*extrapolate_cached_beta(ctx, rho), ctx.warm_start->beta);
    for (int k = 0; k < 2; ++k) {
        Eigen::VectorXd up = rho, dn = rho;
        up[k] += 1e-5;
        dn[k] -= 1e-5;
        // Central difference with step 1e-5 on each side, hence the division by 2e-5. Both refits
        // start cold, so the cache being checked has no part in the reference.
        const Eigen::VectorXd fd = (cold_inner_fit(ctx, up)->beta - cold_inner_fit(ctx, dn)->beta) / 2e-5;
        EXPECT_LT((ctx.warm_start->dbeta_drho.col(k) - fd).cwiseAbs().maxCoeff(), 1e-5 * std::fmax(1.0, fd.cwiseAbs().maxCoeff()));
    }
    // A warm-started second evaluation nearby gives the cold fit's criterion.
    const Eigen::Vector2d rho2(0.8, 1.7);
    auto ev2 = envelope_evaluate(ctx, rho2);
    ASSERT_TRUE(ev2.ok());
    // The start may change the path of the solver but not the optimum it reports, hence a relative
    // tolerance instead of equality.
    EXPECT_NEAR(ev2->value, reml_score_at(ctx, rho2)->score, 1e-8 * std::fabs(ev2->value));
    // Only the two envelope evaluations are counted, although several cold fits and a
    // reml_score_at call ran in between.
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 2u);

    // A failed inner fit: no counter moves and the cache stays as it was.
    const WarmStartCache before = *ctx.warm_start;
    const FitStats stats_before = ctx.stats;
    // Extrapolation accepts a NaN ρ as the floor, so a start vector alone does not stop this call.
    // The error comes back as SingularSystem.
    auto bad = envelope_evaluate(ctx, Eigen::Vector2d(kNaN, 0.0));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ZolviError::Kind::SingularSystem);
    EXPECT_EQ(ctx.stats, stats_before);
    EXPECT_EQ(ctx.warm_start->beta, before.beta);
    EXPECT_EQ(ctx.warm_start->lambdas, before.lambdas);
    EXPECT_EQ(ctx.warm_start->dbeta_drho, before.dbeta_drho);
}

TEST(Envelope, NoPenalties) {
    auto d = score_data();
    // The three lists run in parallel, one entry per penalty, so they are cleared together and
    // before the context is built from d.
    d.design.penalties.clear();
    d.design.penalty_ranks.clear();
    d.design.penalty_log_dets.clear();
    auto ctx = score_context<Bernoulli>(d, simulate_response<Bernoulli>(d));
    auto ev = envelope_evaluate(ctx, Eigen::VectorXd(0));
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->gradient.size(), 0);
    EXPECT_EQ(ev->hessian.rows(), 0);
    EXPECT_EQ(ev->hessian.cols(), 0);
    ASSERT_TRUE(ctx.warm_start.has_value());
    // The derivative keeps its p rows even with no columns, the shape from which extrapolation
    // returns a plain copy of β.
    EXPECT_EQ(ctx.warm_start->dbeta_drho.rows(), d.x->cols());
    EXPECT_EQ(ctx.warm_start->dbeta_drho.cols(), 0);
}

// The block shortcut agrees with full p × p products.
TEST(Envelope, BlocksAgreeWithFullProducts) {
    const auto d = score_data();
    auto ctx = score_context<QuasiPoisson>(d, simulate_response<QuasiPoisson>(d));
    const Eigen::Vector2d rho(0.5, 2.0);
    auto fit = cold_inner_fit(ctx, rho);
    const RemlScore blocked = *reml_score(ctx, rho, *fit);
    // Copied before any evaluation, so both contexts begin without a warm start. Clearing the
    // blocks in the copy selects the full products, and sharing one fit leaves the products as the
    // only difference between the two scores.
    ScoreContext<QuasiPoisson> whole = ctx;
    whole.penalty_blocks.clear();
    const RemlScore full = *reml_score(whole, rho, *fit);
    EXPECT_NEAR(blocked.score, full.score, 1e-12 * std::fabs(full.score));
    EXPECT_LT((blocked.gradient - full.gradient).cwiseAbs().maxCoeff(), 1e-12);
    auto ev_b = envelope_evaluate(ctx, rho);
    auto ev_f = envelope_evaluate(whole, rho);
    EXPECT_LT((ev_b->hessian - ev_f->hessian).cwiseAbs().maxCoeff(), 1e-12);
    // The blocks are disjoint: coefficients 1 to 7 and 8 to 12. Coefficient 0 belongs to neither
    // penalty.
    EXPECT_EQ(ctx.penalty_blocks[0].first, 1);
    EXPECT_EQ(ctx.penalty_blocks[0].size, 7);
    EXPECT_EQ(ctx.penalty_blocks[1].first, 8);
    EXPECT_EQ(ctx.penalty_blocks[1].size, 5);
}

// ---- Implicit-function Hessian ----------------------------------------------------------------

// ½ Dp(β̂(ρ), ρ) + ½ log|H| of a Gaussian fit (φ = 1), whose Hessian in ρ ift_hessian gives.
double gaussian_laplace_part(const ScoreContext<Gaussian>& ctx, const Eigen::VectorXd& rho) {
    // Refits at each ρ, because the differences must include the movement of β̂ as well as the
    // direct effect of λ.
    auto fit = cold_inner_fit(ctx, rho);
    double dp = fit->deviance;
    for (Eigen::Index k = 0; k < rho.size(); ++k)
        dp += std::exp(rho[k]) * fit->beta.dot(ctx.penalties[k] * fit->beta);
    return 0.5 * dp + 0.5 * cholesky_log_det(fit->factor);
}

Eigen::MatrixXd ift_at(const ScoreContext<Gaussian>& ctx, const Eigen::VectorXd& rho) {
    auto fit = cold_inner_fit(ctx, rho);
    const Eigen::MatrixXd& x = ctx.problem.x.dense();
    // A Gaussian fit with identity link has unit weights, so ones serves both X'WX and the
    // deviance gradient g = −2X'(y − Xβ).
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(x.rows());
    const Eigen::VectorXd lambdas = rho.array().exp().matrix();
    const Eigen::MatrixXd hinv = cholesky_inverse(fit->factor);
    const Eigen::MatrixXd xtwx = weighted_crossprod(x, ones);
    const Eigen::VectorXd g = xt_weighted_xv(x, ones, ctx.y, fit->beta);
    return ift_hessian(IftHessianInputs{ctx.penalties, lambdas, fit->beta, hinv, xtwx, g, 1.0});
}

TEST(IftHessian, MatchesDifferencesOfRefits) {
    const auto d = score_data();
    const auto ctx = score_context<Gaussian>(d, simulate_response<Gaussian>(d));
    const Eigen::Vector2d rho(0.5, 2.0);
    const Eigen::MatrixXd h = ift_at(ctx, rho);
    // Symmetry is required to the last bit, not within a tolerance.
    EXPECT_EQ(h, h.transpose());
    // A compromise: the truncation error grows with e², while dividing by 4e² = 4e-6 magnifies any
    // error left in the refits.
    const double e = 1e-3;
    Eigen::Matrix2d fd;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            // For i = j both shifts land on the same entry, so at(1, 1) is ρ + 2e and at(1, -1) is
            // ρ itself. The formula then becomes the usual second difference with step 2e, and the
            // diagonal needs no separate case.
            auto at = [&](double si, double sj) {
                Eigen::VectorXd r = rho;
                r[i] += si * e;
                r[j] += sj * e;
                return gaussian_laplace_part(ctx, r);
            };
            fd(i, j) = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0 * e * e);
        }
    }
    EXPECT_LT((h - fd).cwiseAbs().maxCoeff() / fd.cwiseAbs().maxCoeff(), 1e-6);
}

TEST(IftHessian, ZeroPenaltyGivesZeroRowAndColumn) {
    auto d = score_data();
    const Eigen::Index p = d.x->cols();
    // A zero matrix of rank 0 with log-determinant 0 adds nothing to the fit whatever its λ, so
    // the criterion is flat in ρ[2].
    d.design.penalties.push_back(Eigen::MatrixXd::Zero(p, p));
    d.design.penalty_ranks.push_back(0);
    d.design.penalty_log_dets.push_back(0.0);
    const auto ctx = score_context<Gaussian>(d, simulate_response<Gaussian>(d));
    const Eigen::MatrixXd h = ift_at(ctx, Eigen::Vector3d(0.5, 2.0, 1.0));
    EXPECT_EQ(h.row(2), Eigen::RowVector3d::Zero());
    EXPECT_EQ(h.col(2), Eigen::Vector3d::Zero());
    // Shows that the zeros above belong to the third penalty and not to a Hessian that is zero
    // throughout.
    EXPECT_NE(h(0, 0), 0.0);
}

TEST(IftHessian, EmptyAndDegenerateInputs) {
    const std::vector<Eigen::MatrixXd> none;
    const Eigen::VectorXd empty(0);
    const Eigen::MatrixXd eye = Eigen::MatrixXd::Identity(2, 2);
    const Eigen::Vector2d beta(1.0, 2.0);
    // The result is sized by the number of penalties, not by p: none gives 0 × 0 although β has
    // two entries.
    EXPECT_EQ(ift_hessian(IftHessianInputs{none, empty, beta, eye, eye, beta, 1.0}).rows(), 0);
    // p = 0: every entry is 0.
    const std::vector<Eigen::MatrixXd> pens{Eigen::MatrixXd(0, 0)};
    const Eigen::VectorXd lam = Eigen::VectorXd::Constant(1, 2.0);
    const Eigen::MatrixXd z(0, 0);
    EXPECT_EQ(ift_hessian(IftHessianInputs{pens, lam, empty, z, z, empty, 1.0}), Eigen::MatrixXd::Zero(1, 1));

    // xt_weighted_xv: zero at b = Xv or a = 0, and −2 X' diag(a)(b − Xv) otherwise.
    const Eigen::MatrixXd x = testing::small_design(6, 2);
    const Eigen::Vector2d v(0.3, -1.0);
    const Eigen::VectorXd a = Eigen::VectorXd::LinSpaced(6, 0.5, 2.0);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(6, -1.0, 1.0);
    // A tolerance rather than equality, since Xv may round differently inside the function than in
    // the argument. With a = 0 below, every term is exactly zero.
    EXPECT_LT(xt_weighted_xv(x, a, x * v, v).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(xt_weighted_xv(x, Eigen::VectorXd::Zero(6), b, v), Eigen::Vector2d::Zero());
    const Eigen::VectorXd expect = -2.0 * x.transpose() * a.asDiagonal() * (b - x * v);
    EXPECT_LT((xt_weighted_xv(x, a, b, v) - expect).cwiseAbs().maxCoeff(), 1e-13);
}

}  // namespace
}  // namespace zolvi
