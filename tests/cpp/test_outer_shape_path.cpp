// The joint Newton over [ρ, θ] of the scaled t.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fit/entries/fit_family.hpp"
#include "inner/pirls/pirls.hpp"
#include "outer/post_fit.hpp"
#include "outer/shape_path.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "test_outer_support.hpp"
#include "test_shape_aware_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// A fresh context over the same data, to look at the criterion around a fitted point.
ShapeContext<TDist> probe_context(const ModelDesign& design, const VectorXd& y) {
    return shape_context(design, design.x.shared_matrix(), y, tdist_identity(5.0, 1.0), 1e-12);
}

// The criterion at ±0.05 in each of the four components of `at` lies above its value v there.
template <typename F>
void expect_local_minimum(ShapeContext<F>& ctx, const VectorXd& at, double v) {
    // The four components are two ρ followed by two shape parameters, so `at` must hold at least
    // four entries.
    for (Eigen::Index i = 0; i < 4; ++i) {
        for (double h : {-0.05, 0.05}) {
            VectorXd moved = at;
            moved(i) += h;
            auto vm = shape_score(ctx, moved);
            // A fatal failure here leaves this helper only; the calling test carries on after it.
            ASSERT_TRUE(vm.ok());
            EXPECT_GT(vm.value(), v) << "component " << i << " step " << h;
        }
    }
}

}  // namespace

// The whole step is scaled by one factor, set by the component that exceeds its cap the most.
// Clipping each component by itself would turn [8, 2, 3] into [5, 1, 2], which points elsewhere;
// halving gives [4, 1, 1.5], still along the same line.
TEST(ShapePathStepCap, OneFactorKeepsTheDirection) {
    struct Case {
        VectorXd step, caps, expected;
    };
    const Case cases[] = {
        // Over one ρ and a Tweedie-like shape block [ln φ, power]: min(5/8, 1/2, 2/3) = 1/2.
        {vec({8.0, 2.0, 3.0}), vec({5.0, 1.0, 2.0}), vec({4.0, 1.0, 1.5})},
        // Under every cap: unchanged.
        {vec({-4.0, 0.5, -1.0}), vec({5.0, 1.0, 1.0}), vec({-4.0, 0.5, -1.0})},
        // Zero and NaN components are not looked at.
        {vec({0.0, -3.0, kNaN}), vec({0.0, 1.0, 1.0}), vec({0.0, -1.0, kNaN})},
    };
    for (const Case& c : cases) {
        const VectorXd s = cap_step_per_component(c.step, c.caps);
        for (Eigen::Index i = 0; i < s.size(); ++i) {
            // NaN is unequal even to itself and needs its own branch. In the last case the factor
            // is 1/3, from |-3| against a cap of 1; the first component has step 0 and cap 0,
            // whose ratio would be 0/0.
            if (std::isnan(c.expected(i))) {
                EXPECT_TRUE(std::isnan(s(i)));
            } else {
                EXPECT_DOUBLE_EQ(s(i), c.expected(i)) << i;
            }
        }
    }
}

TEST(ShapePathPolicy, BoxAndCapsOfTheScaledT) {
    // ρ within 30 of its start, ln σ² within 50 of its start, ln(ν − 3) in a fixed box.
    const NewtonPolicy p =
        shape_newton_policy<TDist>(rho_box(vec({1.0, -1.0})), vec({1.0, -1.0, 2.0, 0.5}));
    EXPECT_EQ(p.active_set, ActiveSetRule::GradientOnly);
    // The third bound follows its start, 2 - 50 = -48, while the fourth ignores its start of 0.5.
    EXPECT_EQ(p.lower, vec({-29.0, -31.0, -48.0, -10.0}));
    EXPECT_EQ(p.upper, vec({31.0, 29.0, 52.0, 10.0}));
    EXPECT_EQ(p.step_caps, vec({5.0, 5.0, 1.0, 1.0}));
    EXPECT_TRUE(p.hold_at_box);
    // With no ρ the policy covers the shape block alone, so its vectors have two entries instead
    // of four.
    const NewtonPolicy none = shape_newton_policy<TDist>(rho_box(VectorXd(0)), vec({0.0, 0.0}));
    EXPECT_EQ(none.step_caps, vec({1.0, 1.0}));
}

// One fit of t₄ data, shared by the checks at its optimum.
class TDistShapePath : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. If the fit fails, ASSERT_TRUE returns before
    // fit_ is assigned and it stays null, which is why the tests check the pointer before they use
    // it.
    static void SetUpTestSuite() {
        data_ = new TData(t_data(1500, 4.0, 0.5, 5u));
        // The start of ν = 5, σ² = 1 is away from the simulated ν = 4, σ² = 0.25, so the shape
        // block has to move. The final 2 is the number of ρ entries at the head of the start
        // vector.
        auto r = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{zolvi::testing::two_smooths(data_->sim), 1500, data_->y, {}},
                                start_of(zolvi::testing::two_smooths(data_->sim), data_->y, 5.0, 1.0), 2);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        fit_ = new FittedGam(std::move(r).value());
    }
    static void TearDownTestSuite() {
        delete data_;
        delete fit_;
    }
    // Static because googletest builds a new fixture object for each test; members of the object
    // would not carry the fit over.
    static inline TData* data_ = nullptr;
    static inline FittedGam* fit_ = nullptr;
};

// A small gradient alone would also fit a saddle or a maximum, so the test steps away from the
// optimum as well and expects the criterion to rise.
TEST_F(TDistShapePath, ConvergesToAStationaryMinimumOfTheCriterion) {
    ASSERT_NE(fit_, nullptr);
    const FittedGam& g = *fit_;
    ASSERT_TRUE(g.converged);
    ASSERT_EQ(g.shape_params.size(), 2);
    VectorXd at(4);
    // The score functions take ρ first and the shape parameters after it, the same layout as the
    // start vector.
    at << g.rho, g.shape_params;

    ShapeContext<TDist> ctx = probe_context(zolvi::testing::two_smooths(data_->sim), data_->y);
    auto e = shape_aware_evaluate(ctx, at);
    ASSERT_TRUE(e.ok());
    const double v = e.value().value;
    // The stopping rule: max |g_i| < 1e-7 (|V| + 1), met up to the refit tolerance.
    EXPECT_LT(e.value().gradient.cwiseAbs().maxCoeff(), 1e-5 * (std::fabs(v) + 1.0)) << e.value().gradient.transpose();
    // The context is built anew, so this also shows that the reported value can be reproduced from
    // ρ and θ alone. Adding 1 to |v| keeps the tolerance usable when v is near zero.
    EXPECT_NEAR(v, g.reml_value, 1e-6 * (std::fabs(v) + 1.0));
    expect_local_minimum(ctx, at, v);
}

TEST_F(TDistShapePath, RecoversTheShapeAndFillsTheRecord) {
    ASSERT_NE(fit_, nullptr);
    const FittedGam& g = *fit_;
    const double sigma2 = std::exp(g.shape_params(0));
    // Undoes the ln(ν - 3) of the start vector. The exponential keeps ν above 3 whatever the
    // optimiser returns, so the upper limit of 7 is the sharper check on the estimate.
    const double nu = 3.0 + std::exp(g.shape_params(1));
    // The noise was drawn with σ = 0.5, hence σ² = 0.25; the estimate may be off by a fifth, from
    // 0.20 to 0.30.
    EXPECT_NEAR(sigma2, 0.25, 0.25 * 0.2);
    EXPECT_GT(nu, 3.0);
    EXPECT_LT(nu, 7.0);
    EXPECT_DOUBLE_EQ(g.scale, sigma2);
    EXPECT_EQ(g.link_kind, LinkKind::Identity);
    EXPECT_EQ(g.rho.size(), 2);
    ASSERT_EQ(g.lambda.size(), 2);
    for (Eigen::Index k = 0; k < 2; ++k) EXPECT_NEAR(g.lambda(k), std::exp(g.rho(k)), 1e-14 * g.lambda(k));
    EXPECT_EQ(g.n, 1500u);
    EXPECT_GT(g.n_iters, 0u);
    EXPECT_EQ(g.stats.no_refresh_attempts, 0u);
    EXPECT_EQ(g.stats.no_refresh_hits, 0u);
    // n_iters + 1 when the gradient test ends the loop, n_iters when a failed line search does.
    EXPECT_GE(g.stats.outer_iterations, g.n_iters);
    EXPECT_LE(g.stats.outer_iterations, g.n_iters + 1);
    // The last pass may find no step whose gain V could resolve, and search nothing.
    EXPECT_GE(g.stats.line_search_trials + 1, g.n_iters);
    // One refit per trial and per evaluation at least.
    EXPECT_GE(g.stats.inner_pirls_calls, g.stats.line_search_trials + 1);
    // Strictly more iterations than refits means that at least one refit needed two or more.
    EXPECT_GT(g.stats.inner_pirls_iterations_total, g.stats.inner_pirls_calls);
    EXPECT_GT(g.edf_total, 3.0);
    EXPECT_LT(g.edf_total, 19.0);
    // The fitted curve follows the truth.
    const VectorXd fitted = zolvi::testing::two_smooths(data_->sim).x.times(g.beta);
    // A single row may miss by up to 0.35, but the root mean square over all 1500 must stay below
    // 0.1.
    EXPECT_LT((fitted - data_->sim.f).cwiseAbs().maxCoeff(), 0.35);
    EXPECT_LT(std::sqrt((fitted - data_->sim.f).squaredNorm() / 1500.0), 0.1);
    // A covariance: symmetric with a positive diagonal.
    EXPECT_LT((g.vcov - g.vcov.transpose()).cwiseAbs().maxCoeff(), 1e-12 * g.vcov.cwiseAbs().maxCoeff());
    EXPECT_GT(g.vcov.diagonal().minCoeff(), 0.0);
}

// Without an expected-information factor the covariance is the inverse of the fit's own
// (observed-information) factor, which is already the Hessian of ½ Σ D_i + ½ β'S_λβ on the scale
// of y: σ² must not multiply it. Checked against differences of that function's gradient.
TEST_F(TDistShapePath, CovarianceWithoutExpectedInformationIsTheInverseHessian) {
    ASSERT_NE(fit_, nullptr);
    const FittedGam& g = *fit_;
    const ModelDesign design = zolvi::testing::two_smooths(data_->sim);
    const TDist fam = tdist_identity(5.0, 1.0).set_shape_params(g.shape_params);
    InnerProblem<TDist> problem;
    problem.x = design.x;
    problem.y = data_->y;
    problem.family = fam;
    const Eigen::Index p = design.x.cols();
    const MatrixXd& xd = design.x.dense();
    // λ and the shape parameters are held at their fitted values from here on, so β is the one
    // thing that varies in the differences below.
    const MatrixXd s_lambda = penalty_sum(design.penalties, g.rho, p);
    auto fit = pirls_fit(problem, s_lambda);
    ASSERT_TRUE(fit.ok());
    // Guards the premise of the test: with an expected-information factor the comparison would be
    // about another case.
    ASSERT_FALSE(fit.value().expected_information.has_value());
    const VectorXd beta = fit.value().beta;

    // With D_i = (ν + 1) ln(1 + u²/(νσ²)), half its derivative in the residual u is (ν + 1)u /
    // (νσ² + u²). For ν = 4, σ² = 0.25 and u = 1, c is 1 and the term is 5/2 = 2.5. The residual
    // falls as the fit rises, hence the minus sign before X'd.
    const double c = fam.nu * fam.sigma2;
    auto grad = [&](const VectorXd& b) {
        const VectorXd u = data_->y - xd * b;
        VectorXd d(u.size());
        for (Eigen::Index i = 0; i < u.size(); ++i) d(i) = (fam.nu + 1.0) * u(i) / (c + u(i) * u(i));
        // The explicit VectorXd evaluates the sum before returning. A bare Eigen expression would
        // still refer to the local d after it is gone.
        return VectorXd(-(xd.transpose() * d) + s_lambda * b);
    };
    MatrixXd hess(p, p);
    // Moving one coefficient by ±1e-6 and dividing the change in gradient by the full distance of
    // 2e-6 gives one column of the Hessian.
    for (Eigen::Index j = 0; j < p; ++j) {
        VectorXd up = beta, down = beta;
        up(j) += 1e-6;
        down(j) -= 1e-6;
        hess.col(j) = (grad(up) - grad(down)) / 2e-6;
    }
    const MatrixXd expected = hess.inverse();
    const MatrixXd vcov = compute_vcov(fit.value(), shape_covariance_scale(fam));
    // The tolerance allows for the error of the differences, yet a stray factor of σ², near 0.25
    // here, would make the entries about four times too small and fail clearly.
    EXPECT_LT((vcov - expected).cwiseAbs().maxCoeff(), 1e-5 * expected.cwiseAbs().maxCoeff());
    // By contrast, the Tweedie family does scale its covariance, by its φ of 2.5.
    EXPECT_EQ(shape_covariance_scale(tweedie_log(1.4, 2.5, false)), 2.5);
}

TEST(ShapePathDriver, WithoutPenaltiesTheShapeBlockAloneMoves) {
    const TData d = t_data(400, 6.0, 1.0, 9u);
    const ModelDesign design = zolvi::testing::unpenalised(d.sim);
    // With no ρ the start vector is just [ln σ², ln(ν - 3)]: 0 and ln 2 stand for σ² = 1 and ν =
    // 5.
    auto r = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{design, 400, d.y, {}}, vec({0.0, std::log(2.0)}), 0);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    EXPECT_TRUE(r.value().converged);
    EXPECT_EQ(r.value().rho.size(), 0);
    EXPECT_EQ(r.value().shape_params.size(), 2);
    EXPECT_NEAR(r.value().scale, 1.0, 0.35);
}

TEST(ShapePathDriver, SettingsOfTheThread) {
    // Declared before any override is set, so its destructor also clears them when an ASSERT
    // returns early.
    zolvi::testing::SettingsReset reset;
    const TData d = t_data(200, 5.0, 0.5, 3u);
    const ModelDesign design = zolvi::testing::two_smooths(d.sim);
    const VectorXd theta0 = start_of(design, d.y, 5.0, 1.0);

    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    auto refused = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{design, 200, d.y, {}}, theta0, 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ZolviError::Kind::InvalidParameter);
    EXPECT_EQ(refused.error().message(),
              "method='fREML' (Fellner-Schall) is not implemented for the shape-parameter (joint Newton over [rho, "
              "theta]) fit path, which runs damped Newton on the REML score instead. Pass method='REML'. Both optimise "
              "the same REML criterion and Newton is generally the stronger optimiser here, so this is an optimiser "
              "restriction, not a model change.");

    // The Fellner-Schall override is still in force on this thread and would refuse the next fit
    // too, before the tuning could matter.
    set_outer_algorithm_override(OuterAlgorithm::Newton);
    set_outer_tuning_override(OuterTuning{1e-7, 1e-7, 0});
    auto zero = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{design, 200, d.y, {}}, theta0, 2);
    ASSERT_FALSE(zero.ok());
    // Running out of iterations comes back as an error, not as a fit with converged set to false.
    EXPECT_EQ(zero.error().kind(), ZolviError::Kind::NotConverged);
}

TEST(ShapePathDriver, StartOutsideTheBoxIsClamped) {
    // A start beyond a fixed bound (of ln(ν − 3)) runs exactly as the start on that bound; the
    // boxes of ρ and ln σ² lie around the start.
    const TData d = t_data(300, 5.0, 0.5, 4u);
    const ModelDesign design = zolvi::testing::two_smooths(d.sim);
    const VectorXd theta0 = start_of(design, d.y, 5.0, 1.0);
    struct Case {
        Eigen::Index at;
        double outside, bound;
    };
    // Component 3 is ln(ν - 3), after two ρ and ln σ². Its box is [-10, 10], so 12 should act as
    // 10 and -11 as -10.
    for (const Case c : {Case{3, 12.0, 10.0}, Case{3, -11.0, -10.0}}) {
        VectorXd out = theta0, on = theta0;
        out(c.at) = c.outside;
        on(c.at) = c.bound;
        auto a = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{design, 300, d.y, {}}, out, 2);
        auto b = optimize_outer(tdist_identity(5.0, 1.0), FitConfig{design, 300, d.y, {}}, on, 2);
        ASSERT_TRUE(a.ok() && b.ok()) << c.at;
        // Exact equality is meant: after clamping, both runs begin at the same point on the same
        // data. Equal stats show that they also took the same path, not just that they met at the
        // end.
        EXPECT_EQ(a.value().beta, b.value().beta) << c.at;
        EXPECT_EQ(a.value().shape_params, b.value().shape_params) << c.at;
        EXPECT_EQ(a.value().stats, b.value().stats) << c.at;
    }
}

// ---- Tweedie

namespace {

VectorXd tweedie_start(const ModelDesign& design, const VectorXd& y, double p, double phi, bool profile_p) {
    const VectorXd rho0 = family_rho_start(tweedie_log(p, phi, profile_p), design.x, y, std::nullopt, design.penalties);
    VectorXd theta0(rho0.size() + (profile_p ? 2 : 1));
    theta0.head(rho0.size()) = rho0;
    theta0(rho0.size()) = std::log(phi);
    // Inverse of p = 1 + 1/(1 + exp(-t)), which maps any real t into (1, 2). So p = 1.5 gives 0
    // and p = 1.4 gives ln(0.4/0.6), about -0.41. Here p must lie strictly between 1 and 2, or the
    // logarithm is not finite.
    if (profile_p) theta0(rho0.size() + 1) = std::log((p - 1.0) / (2.0 - p));
    return theta0;
}

}  // namespace

TEST(ShapePathPolicy, BoxAndCapsOfTweedie) {
    // ρ in its box, ln φ around its start, the power transform where the family's clamp of p to
    // [1.05, 1.95] begins.
    const NewtonPolicy p = shape_newton_policy<Tweedie>(rho_box(vec({3.0})), vec({3.0, -2.0, 0.5}));
    // At p = 1.95 the transform is ln(0.95/0.05) = ln 19, and at p = 1.05 it is -ln 19.
    const double edge = std::log(19.0);
    EXPECT_EQ(p.lower, vec({-27.0, -12.0, -edge}));
    EXPECT_EQ(p.upper, vec({33.0, 8.0, edge}));
    EXPECT_EQ(p.smoothing_count, 1);
    EXPECT_EQ(tweedie_log(1.5, 1.0, true).set_shape_params(vec({0.0, -edge})).p, 1.05);
    EXPECT_EQ(tweedie_log(1.5, 1.0, true).set_shape_params(vec({0.0, edge})).p, 1.95);
    EXPECT_EQ(p.step_caps, vec({5.0, 1.0, 2.0}));
    EXPECT_TRUE(p.hold_at_box);
    // Again three entries, but two of them are now ρ. That leaves ln φ alone in the shape block,
    // with no power, so the last bound is 0 - 10 and the last cap is 1.
    const NewtonPolicy fixed = shape_newton_policy<Tweedie>(rho_box(vec({0.0, 0.0})), vec({0.0, 0.0, 0.0}));
    EXPECT_EQ(fixed.lower, vec({-30.0, -30.0, -10.0}));
    EXPECT_EQ(fixed.step_caps, vec({5.0, 5.0, 1.0}));
}

TEST(ShapePathDriver, TweedieWithEstimatedPowerReachesAStationaryMinimum) {
    const zolvi::testing::SimData sim = zolvi::testing::sim_data(1200, 17u);
    const VectorXd y = tweedie_response(sim.f, 0.5, 1.4, 1.5, 41u);
    const ModelDesign design = zolvi::testing::two_smooths(sim);
    auto r = optimize_outer(tweedie_log(1.5, 1.0, true), FitConfig{design, 1200, y, {}},
                            tweedie_start(design, y, 1.5, 1.0, true), 2);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    ASSERT_TRUE(g.converged);
    ASSERT_EQ(g.shape_params.size(), 2);
    EXPECT_EQ(g.link_kind, LinkKind::Log);
    EXPECT_DOUBLE_EQ(g.scale, std::exp(g.shape_params(0)));
    EXPECT_NEAR(g.scale, 1.5, 0.3);
    // Turns the second shape parameter back into the power, the reverse of the step in
    // tweedie_start.
    const double p_hat = 1.0 + 1.0 / (1.0 + std::exp(-g.shape_params(1)));
    EXPECT_NEAR(p_hat, 1.4, 0.1);
    EXPECT_EQ(g.stats.no_refresh_attempts, 0u);
    EXPECT_EQ(g.stats.no_refresh_hits, 0u);
    // With the log link this is the linear predictor, so it is compared with 0.5 + 0.6 f on the
    // log scale and not with the mean of y.
    const VectorXd eta = design.x.times(g.beta);
    EXPECT_LT(std::sqrt((eta - (0.5 + 0.6 * sim.f.array()).matrix()).squaredNorm() / 1200.0), 0.12);

    ShapeContext<Tweedie> ctx =
        shape_context(design, design.x.shared_matrix(), y, tweedie_log(1.5, 1.0, true), 1e-13);
    VectorXd at(4);
    at << g.rho, g.shape_params;
    auto e = shape_aware_evaluate(ctx, at);
    ASSERT_TRUE(e.ok());
    const double v = e.value().value;
    EXPECT_LT(e.value().gradient.cwiseAbs().maxCoeff(), 1e-4 * (std::fabs(v) + 1.0)) << e.value().gradient.transpose();
    expect_local_minimum(ctx, at, v);
}

TEST(ShapePathDriver, TweedieWithFixedPowerKeepsIt) {
    const zolvi::testing::SimData sim = zolvi::testing::sim_data(600, 19u);
    const VectorXd y = tweedie_response(sim.f, 0.5, 1.6, 0.8, 43u);
    const ModelDesign design = zolvi::testing::two_smooths(sim);
    auto r = optimize_outer(tweedie_log(1.6, 2.0, false), FitConfig{design, 600, y, {}},
                            tweedie_start(design, y, 1.6, 2.0, false), 2);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const FittedGam& g = r.value();
    EXPECT_TRUE(g.converged);
    // One entry means that only ln φ was estimated; it started at ln 2 and should end near ln 0.8.
    ASSERT_EQ(g.shape_params.size(), 1);
    EXPECT_DOUBLE_EQ(g.scale, std::exp(g.shape_params(0)));
    EXPECT_NEAR(g.scale, 0.8, 0.2);
}

TEST(ShapePathDriver, TweedieStartsAreClampedAndFellnerSchallIsRefused) {
    zolvi::testing::SettingsReset reset;
    const zolvi::testing::SimData sim = zolvi::testing::sim_data(300, 23u);
    const VectorXd y = tweedie_response(sim.f, 0.5, 1.5, 1.0, 47u);
    const ModelDesign design = zolvi::testing::two_smooths(sim);
    // The power transform's box is fixed (ln φ's lies around its start).
    VectorXd below = tweedie_start(design, y, 1.5, 1.0, true), at = below;
    // -4 lies below the lower bound of -ln 19, about -2.94, so this run should be moved to the
    // start that `at` already has.
    below(3) = -4.0;
    at(3) = -std::log(19.0);
    auto a = optimize_outer(tweedie_log(1.5, 1.0, true), FitConfig{design, 300, y, {}}, below, 2);
    auto b = optimize_outer(tweedie_log(1.5, 1.0, true), FitConfig{design, 300, y, {}}, at, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().beta, b.value().beta);
    EXPECT_EQ(a.value().shape_params, b.value().shape_params);

    // Set only after both fits above, which it would have refused. The start `at` is known to
    // work, so the refusal can come from the override alone.
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    auto refused = optimize_outer(tweedie_log(1.5, 1.0, true), FitConfig{design, 300, y, {}}, at, 2);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), fellner_schall_refusal(kShapePathLabel));
}
