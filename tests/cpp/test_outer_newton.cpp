#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "outer/newton.hpp"
#include "score/criterion_eval.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

struct StubEval {
    VectorXd gradient;
    double value = 0.0;
    MatrixXd hessian;
};

// A deterministic criterion given by formulas, recording every trial point.
struct StubCriterion {
    std::function<double(const VectorXd&)> value;
    std::function<VectorXd(const VectorXd&)> gradient;
    std::function<MatrixXd(const VectorXd&)> hessian;
    // Trials for which this returns true are reported as failed.
    std::function<bool(const VectorXd&)> fail_trial = [](const VectorXd&) { return false; };
    // Evaluations (counted from 1) for which this returns true fail.
    std::function<bool(int)> fail_evaluation = [](int) { return false; };
    std::vector<VectorXd> trials;
    int evaluations = 0;

    Result<StubEval> evaluate(const VectorXd& x) {
        ++evaluations;
        if (fail_evaluation(evaluations)) return ZolviError::singular_system("stub evaluation");
        return StubEval{gradient(x), value(x), hessian(x)};
    }
    std::optional<double> trial(const VectorXd& x) {
        trials.push_back(x);
        if (fail_trial(x)) return std::nullopt;
        return value(x);
    }
};

// V = v0 + ½ (x − c)'(x − c).
StubCriterion quadratic(VectorXd c, double v0 = 0.0) {
    StubCriterion s;
    s.value = [c, v0](const VectorXd& x) { return v0 + 0.5 * (x - c).squaredNorm(); };
    s.gradient = [c](const VectorXd& x) { return VectorXd(x - c); };
    s.hessian = [c](const VectorXd&) { return MatrixXd(MatrixXd::Identity(c.size(), c.size())); };
    return s;
}

// V = Σ (x_i − c_i)⁴: Newton approaches the minimum without reaching it, every step decreasing V
// by the same factor.
StubCriterion quartic(VectorXd c) {
    StubCriterion s;
    s.value = [c](const VectorXd& x) { return (x - c).array().pow(4).sum(); };
    s.gradient = [c](const VectorXd& x) { return VectorXd(4.0 * (x - c).array().pow(3)); };
    s.hessian = [c](const VectorXd& x) { return MatrixXd((12.0 * (x - c).array().square()).matrix().asDiagonal()); };
    return s;
}

const OuterTuning kTuning{1e-7, 1e-7, 200};

Result<OuterOutcome> run(StubCriterion& s, FitStats& stats, OuterTuning tuning = kTuning,
                         ActiveSetRule rule = ActiveSetRule::GradientOnly, Eigen::Index m = -1) {
    if (m < 0) m = s.gradient(VectorXd::Zero(0)).size();
    return damped_newton(s, VectorXd::Zero(m), rho_newton_policy(m, rule, tuning), tuning, stats);
}

TEST(OuterNewton, StepCapScalesTheWholeStep) {
    StubCriterion s = quadratic(Eigen::Vector2d(8.0, 2.0));
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), kTuning, stats);
    ASSERT_TRUE(out.ok());
    ASSERT_FALSE(s.trials.empty());
    EXPECT_DOUBLE_EQ(s.trials[0](0), 5.0);
    EXPECT_DOUBLE_EQ(s.trials[0](1), 1.25);
    EXPECT_TRUE(out->converged);
    EXPECT_NEAR(out->rho(0), 8.0, 1e-12);
    EXPECT_NEAR(out->rho(1), 2.0, 1e-12);
}

TEST(OuterNewton, TrialsClampedIntoTheBox) {
    StubCriterion s = quadratic(VectorXd::Constant(1, 80.0));
    FitStats stats;
    NewtonPolicy p = rho_newton_policy(1, ActiveSetRule::GradientOnly);
    p.max_step = 100.0;
    auto out = damped_newton(s, VectorXd::Zero(1), p, kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(s.trials[0](0), 30.0);
    for (const VectorXd& t : s.trials) EXPECT_LE(t(0), 30.0);
    // Pinned at the upper bound with V still falling beyond it by the gradient's −50: the box is
    // only the search's range, so the stall is not a converged fit.
    EXPECT_FALSE(out->converged);
    EXPECT_EQ(out->rho(0), 30.0);
    EXPECT_EQ(out->iterations, 2u);
    EXPECT_EQ(stats.outer_iterations, 2u);
    EXPECT_EQ(stats.line_search_trials, 11u);
}

TEST(OuterNewton, NoParametersConvergedWithoutIterations) {
    StubCriterion s;
    s.value = [](const VectorXd&) { return 3.25; };
    s.gradient = [](const VectorXd&) { return VectorXd(0); };
    s.hessian = [](const VectorXd&) { return MatrixXd(0, 0); };
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(0), rho_newton_policy(0, ActiveSetRule::GradientOnly), kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    EXPECT_EQ(out->iterations, 0u);
    EXPECT_EQ(out->reml_value, 3.25);
    EXPECT_EQ(out->grad_norm, 0.0);
    EXPECT_EQ(s.evaluations, 1);
    EXPECT_EQ(stats, FitStats{});
}

TEST(OuterNewton, NoParametersAndNoFiniteValueIsNotConverged) {
    for (const double value : {std::nan(""), std::numeric_limits<double>::infinity(), kUnscorableValue}) {
        StubCriterion s;
        s.value = [value](const VectorXd&) { return value; };
        s.gradient = [](const VectorXd&) { return VectorXd(0); };
        s.hessian = [](const VectorXd&) { return MatrixXd(0, 0); };
        FitStats stats;
        auto out = damped_newton(s, VectorXd::Zero(0), rho_newton_policy(0, ActiveSetRule::GradientOnly), kTuning, stats);
        ASSERT_TRUE(out.ok());
        EXPECT_FALSE(out->converged) << value;
    }
}

// A gradient whose NaN component is skipped by every maximum would let the other components pass
// the convergence test: the fit must not end converged.
TEST(OuterNewton, NaNGradientComponentNeverPassesTheConvergenceTest) {
    StubCriterion s = quartic(Eigen::Vector2d(1.5, -2.0));
    const auto inner = s.gradient;
    s.gradient = [inner](const VectorXd& x) {
        VectorXd g = inner(x);
        g(1) = std::nan("");
        return g;
    };
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), kTuning, stats);
    EXPECT_FALSE(out.ok() && out->converged);
}

// V = ½ x'Ax − b'x with strong coupling, its free minimum far below the box of x₁. Held at
// x₁ = −1, where the gradient pushes outward, the other component reaches the constrained
// minimum x₀ = b₀ + 0.9. (Stepped jointly, the coupling points x₀ the wrong way and the line
// search stalls far from it.)
TEST(OuterNewton, ComponentHeldAtTheBoxWhileItsGradientPushesOut) {
    Eigen::Matrix2d a;
    a << 1.0, 0.9, 0.9, 1.0;
    const Eigen::Vector2d b(1.0, -5.0);
    StubCriterion s;
    s.value = [a, b](const VectorXd& x) { return 0.5 * x.dot(a * x) - b.dot(x); };
    s.gradient = [a, b](const VectorXd& x) { return VectorXd(a * x - b); };
    s.hessian = [a](const VectorXd&) { return MatrixXd(a); };
    NewtonPolicy policy = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    policy.lower(1) = -1.0;
    policy.upper(1) = 1.0;
    policy.hold_at_box = true;
    policy.smoothing_count = 1;  // the second a shape parameter, whose bound is the model's
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(2), policy, kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    EXPECT_EQ(out->rho(1), -1.0);
    EXPECT_NEAR(out->rho(0), 1.9, 1e-7);
    EXPECT_GT(s.gradient(out->rho)(1), 0.0);
}

// V = C + ½ (x₀ − 2)² + e^{−x₁}: a curved component and one that flattens out towards the box, as
// a penalty does whose term the data want in its null space. The constant C stands for what V
// carries that does not depend on x and grows with n (a saturated log-likelihood, n/2 ln 2π): it
// must not change where the search stops.
TEST(OuterNewton, ConstantInTheCriterionChangesNothing) {
    for (const double c : {0.0, 1e3, 1e6}) {
        SCOPED_TRACE(c);
        StubCriterion s;
        s.value = [c](const VectorXd& x) { return c + 0.5 * (x(0) - 2.0) * (x(0) - 2.0) + std::exp(-x(1)); };
        s.gradient = [](const VectorXd& x) { return VectorXd(Eigen::Vector2d(x(0) - 2.0, -std::exp(-x(1)))); };
        s.hessian = [](const VectorXd& x) {
            return MatrixXd(Eigen::Vector2d(1.0, std::exp(-x(1))).asDiagonal().toDenseMatrix());
        };
        FitStats stats;
        auto out = run(s, stats, kDefaultOuterTuning, ActiveSetRule::GradientOnly, 2);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->converged);
        EXPECT_NEAR(out->rho(0), 2.0, 1e-3);
        // V within a few tolerances of its infimum C.
        EXPECT_LT(std::exp(-out->rho(1)), 5.0 * kDefaultOuterTuning.grad_tol);
    }
}

TEST(OuterNewton, MaxIterZeroFailsAfterOneEvaluation) {
    StubCriterion s = quadratic(Eigen::Vector2d(-8.0, 2.0));
    FitStats stats;
    OuterTuning tuning = kTuning;
    tuning.max_iter = 0;
    auto out = damped_newton(s, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), tuning, stats);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ZolviError::Kind::NotConverged);
    EXPECT_EQ(out.error().iters(), 0u);
    EXPECT_EQ(out.error().grad_norm(), 8.0);
    EXPECT_EQ(out.error().fmt_display(), "solver did not converge after 0 iterations (last grad norm = 8.000e0)");
    EXPECT_EQ(s.evaluations, 1);
    EXPECT_EQ(stats.outer_iterations, 0u);
}

TEST(OuterNewton, ConvergenceTestNeedsThreeSteps) {
    StubCriterion s = quartic(Eigen::Vector2d(1.5, -2.0));
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    EXPECT_GE(out->iterations, 3u);
    EXPECT_EQ(stats.outer_iterations, out->iterations + 1);
    const NewtonPolicy policy = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    EXPECT_LE(newton_decrement(out->rho, s.gradient(out->rho), s.hessian(out->rho), policy), kTuning.grad_tol);
    EXPECT_EQ(out->reml_value, s.value(out->rho));
    // One evaluation at the start and one per accepted step.
    EXPECT_EQ(s.evaluations, static_cast<int>(out->iterations) + 1);
}

TEST(OuterNewton, IterationLimitAfterAcceptedStep) {
    StubCriterion s = quartic(Eigen::Vector2d(1.5, -2.0));
    FitStats stats;
    OuterTuning tuning = kTuning;
    tuning.max_iter = 3;
    auto out = damped_newton(s, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), tuning, stats);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), ZolviError::Kind::NotConverged);
    EXPECT_EQ(out.error().iters(), 3u);
    // The gradient at the new point, which is never tested.
    EXPECT_GT(out.error().grad_norm(), 0.0);
    EXPECT_EQ(stats.outer_iterations, 3u);
}

TEST(OuterNewton, FirstEvaluationErrorIsReturnedUnchanged) {
    StubCriterion s = quadratic(Eigen::Vector2d(1.0, 1.0));
    s.fail_evaluation = [](int k) { return k == 1; };
    FitStats stats;
    auto out = run(s, stats, kTuning, ActiveSetRule::GradientOnly, 2);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), ZolviError::singular_system("stub evaluation"));
}

TEST(OuterNewton, LaterEvaluationErrorKeepsTheStep) {
    // Evaluation 2 (after the first accepted step) fails: the step stands with the trial's value.
    StubCriterion s = quadratic(VectorXd::Constant(1, 3.0), 1.0);
    s.fail_evaluation = [](int k) { return k == 2; };
    FitStats stats;
    auto out = run(s, stats, kTuning, ActiveSetRule::GradientOnly, 1);
    ASSERT_TRUE(out.ok());
    ASSERT_GE(s.trials.size(), 2u);
    EXPECT_EQ(s.trials[0](0), 3.0);
    // The old gradient (−3) and Hessian repeat the same step from the new point: x + 3 = 6, worse.
    EXPECT_EQ(s.trials[1](0), 6.0);
    EXPECT_NEAR(out->rho(0), 3.0, 1e-12);
}

TEST(OuterNewton, NaNTrialValueIsNeverAccepted) {
    StubCriterion s = quadratic(VectorXd::Constant(1, 3.0), 1.0);
    s.value = [](const VectorXd& x) { return x(0) == 0.0 ? 5.5 : std::nan(""); };
    FitStats stats;
    auto out = run(s, stats, kTuning, ActiveSetRule::GradientOnly, 1);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rho(0), 0.0);
    EXPECT_EQ(out->iterations, 1u);
    EXPECT_EQ(stats.line_search_trials, 10u);
    // V can still fall by 4.5: not converged.
    EXPECT_FALSE(out->converged);
}

// Endings after a failed line search, each reached through the driver.
struct StallCase {
    const char* name;
    double value;
    VectorXd gradient;
    MatrixXd hessian;
    bool converged;
};

TEST(OuterNewton, StallEndings) {
    const std::vector<StallCase> cases = {
        {"large interior gradient", 0.0, Eigen::Vector2d(1.0, -2.0), Eigen::Matrix2d::Identity(), false},
        // Decrement 8.5e-6, within 100 grad_tol.
        {"small decrement", 10.0, Eigen::Vector2d(0.004, -0.001), Eigen::Matrix2d::Identity(), true},
        // A flat direction excuses nothing: the gradient along it is not stationary.
        {"gradient along a flat direction", 0.0, Eigen::Vector2d(0.0, 1.0),
         Eigen::Vector2d(1.0, 0.0).asDiagonal().toDenseMatrix(), false},
        // A maximum that skips NaN sees nothing in these gradients; they are not stationary.
        {"all-NaN gradient", 10.0, Eigen::Vector2d(std::nan(""), std::nan("")), Eigen::Matrix2d::Identity(), false},
        {"one NaN gradient component", 10.0, Eigen::Vector2d(0.001, std::nan("")), Eigen::Matrix2d::Identity(), false},
        // The value must be finite, and not the stand-in of a fit the criterion could not score.
        {"infinite value", -std::numeric_limits<double>::infinity(), Eigen::Vector2d(0.0, 0.0),
         Eigen::Matrix2d::Identity(), false},
        {"NaN value", std::nan(""), Eigen::Vector2d(0.0, 0.0), Eigen::Matrix2d::Identity(), false},
        {"unscorable fit", kUnscorableValue, Eigen::Vector2d(0.0, 0.0), Eigen::Matrix2d::Identity(), false},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        StubCriterion s;
        s.value = [c](const VectorXd&) { return c.value; };
        s.gradient = [c](const VectorXd&) { return c.gradient; };
        s.hessian = [c](const VectorXd&) { return c.hessian; };
        s.fail_trial = [](const VectorXd&) { return true; };
        FitStats stats;
        auto out = run(s, stats, kTuning, ActiveSetRule::GradientOnly, 2);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->converged, c.converged);
        EXPECT_EQ(out->iterations, 1u);
        EXPECT_EQ(stats.outer_iterations, 1u);
        EXPECT_EQ(stats.line_search_trials, 10u);
        if (!std::isnan(c.value)) {
            EXPECT_EQ(out->reml_value, c.value);
        }
        EXPECT_EQ(out->rho, VectorXd::Zero(2));
    }
}

TEST(OuterNewton, StallVerdictRulesOneByOne) {
    NewtonPolicy box = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    box.stall.small_decrement = 1e-5;
    box.stall.held_gap = 1e-6;
    const MatrixXd eye = MatrixXd::Identity(2, 2);
    const double nan = std::nan("");
    using V = Eigen::Vector2d;
    struct Case {
        const char* name;
        V x, step, g;
        MatrixXd h;
        double value;
        StallVerdict expected;
    };
    const Case cases[] = {
        // The only significant step component pushes out at the upper bound it touches, where V
        // has all but levelled off (1e-7 left); the free component's gradient is large.
        {"blocked by the box", V(30.0, 0.0), V(1.0, 1e-13), V(-1e-7, 5.0), eye, 0.0, {true, false, false}},
        // The same where V still falls by about 1 beyond the bound: the box is no limit of λ.
        {"blocked by the box short of the limit", V(30.0, 0.0), V(1.0, 1e-13), V(-1.0, 5.0), eye, 0.0, {}},
        // At the lower bound with g > 0 (held, 5e-7 left beyond it), the free component's decrement 5e-6.
        {"small decrement off the box", V(-30.0, 0.0), V(0.5, 0.01), V(5e-7, 3.1623e-3), eye, 0.0, {false, true, false}},
        {"small decrement off the box short of the limit", V(-30.0, 0.0), V(0.5, 0.01), V(5.0, 3.1623e-3), eye, 0.0, {}},
        {"large decrement off the box", V(-30.0, 0.0), V(0.5, 0.01), V(5e-7, 0.5), eye, 0.0, {}},
        // Decrement ½ (1e-3)² · 2 = 1e-6.
        {"small decrement", V(1.0, 2.0), V(1.0, 1.0), V(1e-3, 1e-3), eye, 1.0, {false, true, false}},
        // The Hessian says V falls by 2e4 along a step whose first-order decrease, 4e-11, is below
        // what a trial must gain at |V| = 1e3 (1e-8).
        {"below the resolution", V(1.0, 2.0), V(-2e-9, 0.0), V(2e-2, 0.0), 1e-8 * eye, 1e3, {false, false, true}},
        // A step that does not descend says nothing about the decrease.
        {"ascending step", V(1.0, 2.0), V(2e-9, 0.0), V(2e-2, 0.0), eye, 1e3, {}},
        {"NaN gradient", V(1.0, 2.0), V(1.0, 1.0), V(1e-3, nan), eye, 1.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StallVerdict v = stall_verdict(c.x, c.step, c.g, c.h, c.value, box);
        EXPECT_EQ(v.blocked_by_box, c.expected.blocked_by_box);
        EXPECT_EQ(v.small_decrement, c.expected.small_decrement);
        EXPECT_EQ(v.below_resolution, c.expected.below_resolution);
    }
}

TEST(OuterNewton, ActiveSetRules) {
    const Eigen::Vector2d g(1.0, 1e-9);
    const MatrixXd h = Eigen::Vector2d(1.0, 4.0).asDiagonal();
    const VectorXd only_g = newton_step(g, h, ActiveSetRule::GradientOnly, 5.0);
    EXPECT_DOUBLE_EQ(only_g(0), -1.0);
    EXPECT_EQ(only_g(1), 0.0);
    const VectorXd with_h = newton_step(g, h, ActiveSetRule::GradientOrCurvature, 5.0);
    EXPECT_DOUBLE_EQ(with_h(0), -1.0);
    EXPECT_NEAR(with_h(1), -0.25e-9, 1e-22);

    // No active component: the largest |g_i| is stepped, the highest index on ties.
    const VectorXd tie = newton_step(Eigen::Vector3d(1e-9, -1e-9, 1e-9), MatrixXd::Identity(3, 3),
                                     ActiveSetRule::GradientOnly, 5.0);
    EXPECT_EQ(tie(0), 0.0);
    EXPECT_EQ(tie(1), 0.0);
    EXPECT_NE(tie(2), 0.0);
    // A NaN gradient entry does not win the maximum.
    const VectorXd nan_g = newton_step(Eigen::Vector3d(1e-9, std::nan(""), 1e-10), MatrixXd::Identity(3, 3),
                                       ActiveSetRule::GradientOnly, 5.0);
    EXPECT_NE(nan_g(0), 0.0);
    EXPECT_EQ(nan_g(1), 0.0);
    EXPECT_EQ(nan_g(2), 0.0);
}

TEST(OuterNewton, IndefiniteHessianStillDescends) {
    // H = diag(1, −2): the floor mirrors the negative curvature; the step is −(g_1, g_2/2).
    const VectorXd s = newton_step(Eigen::Vector2d(1.0, 1.0), Eigen::Vector2d(1.0, -2.0).asDiagonal().toDenseMatrix(),
                                   ActiveSetRule::GradientOnly, 5.0);
    EXPECT_NEAR(s(0), -1.0, 1e-12);
    EXPECT_NEAR(s(1), -0.5, 1e-12);
}

}  // namespace
}  // namespace zolvi

namespace zolvi {
namespace {

// A stub whose trials are first put to a screen; `rejects` decides what the screen turns away.
struct ScreenedStub : StubCriterion {
    std::function<bool(const VectorXd&)> rejects;
    int screened = 0;
    bool screen(const VectorXd& x, double) {
        ++screened;
        return rejects(x);
    }
};

TEST(OuterNewton, ScreenOnlySavesTrials) {
    // Whether the screen turns away every trial or none, the search ends where the full values
    // send it: what the screen alone rejected is judged in full before a search fails.
    for (const bool reject_all : {false, true}) {
        SCOPED_TRACE(reject_all ? "screen rejects every trial" : "screen rejects nothing");
        StubCriterion plain = quartic(Eigen::Vector2d(1.5, -2.0));
        ScreenedStub screened;
        static_cast<StubCriterion&>(screened) = quartic(Eigen::Vector2d(1.5, -2.0));
        screened.rejects = [reject_all](const VectorXd&) { return reject_all; };
        FitStats a, b;
        auto out_plain = run(plain, a, kTuning, ActiveSetRule::GradientOnly, 2);
        auto out_screened =
            damped_newton(screened, VectorXd::Zero(2), rho_newton_policy(2, ActiveSetRule::GradientOnly), kTuning, b);
        ASSERT_TRUE(out_plain.ok() && out_screened.ok());
        EXPECT_TRUE(out_screened->converged);
        EXPECT_EQ(out_screened->rho, out_plain->rho);
        EXPECT_EQ(out_screened->iterations, out_plain->iterations);
        EXPECT_EQ(screened.screened, static_cast<int>(b.line_search_trials));
        if (!reject_all) {
            EXPECT_EQ(screened.trials, plain.trials);
            EXPECT_EQ(b, a);
        }
    }
}

// V = ½ x'Ax − b'x with A = [[2, 0.5], [0.5, 1]]: the Newton block is x_0 alone, and the hook
// moves x_1 to its minimum given x_0 once per pass.
struct CoupledStub : StubCriterion {
    int hook_moves = 0;
    Result<bool> after_pass(VectorXd& x, double& v, VectorXd& g, MatrixXd& h) {
        const double best = (1.0 - 0.5 * x(0)) / 1.0;
        if (std::fabs(best - x(1)) < 1e-15) return false;
        x(1) = best;
        ++hook_moves;
        auto e = evaluate(x);
        v = e->value;
        g = e->gradient;
        h = e->hessian;
        return true;
    }
};

CoupledStub coupled() {
    CoupledStub s;
    MatrixXd a(2, 2);
    a << 2.0, 0.5, 0.5, 1.0;
    const Eigen::Vector2d b(3.0, 1.0);
    s.value = [a, b](const VectorXd& x) { return 0.5 * x.dot(a * x) - b.dot(x); };
    s.gradient = [a, b](const VectorXd& x) { return VectorXd(a * x - b); };
    s.hessian = [a](const VectorXd&) { return a; };
    return s;
}

NewtonPolicy hooked_policy(Eigen::Index newton_size) {
    NewtonPolicy p = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    p.convergence = ConvergenceRule::Decrement;
    p.newton_size = newton_size;
    p.stall.below_resolution = false;
    return p;
}

TEST(OuterNewton, PassHookMovesTheComponentsOutsideTheNewtonBlock) {
    const Eigen::Vector2d optimum = (MatrixXd(2, 2) << 2.0, 0.5, 0.5, 1.0).finished().inverse() * Eigen::Vector2d(3.0, 1.0);
    // Start (1.5, 0): stationary in x_0 alone, so a test on the Newton block would stop at once.
    for (const Eigen::Index block : {Eigen::Index{1}, Eigen::Index{0}}) {
        SCOPED_TRACE(block == 1 ? "Newton on x_0, hook on x_1" : "hook only");
        CoupledStub s = coupled();
        FitStats stats;
        // V within 1e-10 of its minimum: x within about 1e-5 of it.
        const OuterTuning tuning{1e-10, 1e-10, 200};
        auto out = damped_newton(s, Eigen::Vector2d(1.5, 0.0), hooked_policy(block), tuning, stats);
        if (block == 0) {
            // Nothing moves x_0: the hook reaches x_1's minimum given x_0 = 1.5, and the pass
            // after that stalls, not converged, because x_0 is not stationary.
            ASSERT_TRUE(out.ok());
            EXPECT_FALSE(out->converged);
            EXPECT_EQ(out->rho(0), 1.5);
            EXPECT_DOUBLE_EQ(out->rho(1), 0.25);
            EXPECT_EQ(s.hook_moves, 1);
            EXPECT_EQ(stats.line_search_trials, 0u);
            continue;
        }
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->converged);
        EXPECT_GT(out->iterations, 0u);
        EXPECT_NEAR(out->rho(0), optimum(0), 1e-4);
        EXPECT_NEAR(out->rho(1), optimum(1), 1e-4);
        EXPECT_LE(newton_decrement(out->rho, s.gradient(out->rho), s.hessian(out->rho), hooked_policy(block)),
                  tuning.grad_tol);
        EXPECT_GT(s.hook_moves, 1);
    }
}

// A component pressing on the box leaves the Newton decrement; a smoothing parameter counts what
// V would still lose beyond the bound, |g|, a shape parameter (whose bound is the model's) nothing.
TEST(OuterNewton, DecrementIgnoresComponentsPressingOnTheBox) {
    // Minimum at 40, outside the box: at 30 the gradient −10 pushes outward.
    StubCriterion s = quadratic(VectorXd::Constant(1, 40.0));
    NewtonPolicy p = rho_newton_policy(1, ActiveSetRule::GradientOnly);
    p.convergence = ConvergenceRule::Decrement;
    p.max_step = 100.0;
    p.smoothing_count = 0;
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(1), p, kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    EXPECT_EQ(out->rho(0), 30.0);
    EXPECT_EQ(out->iterations, 1u);
    EXPECT_EQ(out->grad_norm, 0.0);
    EXPECT_EQ(stats.line_search_trials, 1u);
    // As a smoothing parameter it is not stationary there.
    const NewtonPolicy rho = rho_newton_policy(1, ActiveSetRule::GradientOnly);
    EXPECT_EQ(newton_decrement(out->rho, s.gradient(out->rho), s.hessian(out->rho), rho), 10.0);
    EXPECT_EQ(held_smoothing_gap(out->rho, s.gradient(out->rho), rho), 10.0);

    const Eigen::Vector2d x(30.0, 0.0);
    EXPECT_EQ(projected_gradient_max(x, Eigen::Vector2d(-10.0, 0.5), rho_newton_policy(2, ActiveSetRule::GradientOnly)), 0.5);
    EXPECT_EQ(projected_gradient_max(x, Eigen::Vector2d(10.0, 0.5), rho_newton_policy(2, ActiveSetRule::GradientOnly)), 10.0);
    EXPECT_TRUE(std::isnan(
        projected_gradient_max(x, Eigen::Vector2d(-10.0, std::nan("")), rho_newton_policy(2, ActiveSetRule::GradientOnly))));
}

TEST(OuterNewton, SingleTrialBudgetEndsOnlyAStallTheRulesAccept) {
    // The Hessian claims curvature 0.4 where it is 1: every full step overshoots 2.5 times and is
    // rejected, every half step is accepted.
    struct Case {
        const char* name;
        double stall_decrement;
        bool converged;
    };
    const Case cases[] = {
        {"stall rules reject the point: the halvings go on", 0.0, true},
        {"stall rules accept the point: one trial and done", 10.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubCriterion s = quadratic(Eigen::Vector2d(3.0, -1.0), 2.0);
        s.hessian = [](const VectorXd&) { return MatrixXd(0.4 * MatrixXd::Identity(2, 2)); };
        NewtonPolicy p = rho_newton_policy(2, ActiveSetRule::GradientOnly);
        p.single_trial_change = 1.0;
        p.stall.small_decrement = c.stall_decrement;
        p.stall.below_resolution = false;
        p.max_step = 100.0;
        FitStats stats;
        auto out = damped_newton(s, VectorXd::Zero(2), p, kTuning, stats);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->converged, c.converged);
        if (c.stall_decrement < 1.0) {
            EXPECT_NEAR(out->rho(0), 3.0, 1e-3);
            EXPECT_EQ(stats.line_search_trials, 2 * out->iterations);
        } else {
            // Three steps at two trials, then the fourth pass stops after its one rejected trial.
            EXPECT_EQ(out->iterations, 4u);
            EXPECT_EQ(stats.line_search_trials, 7u);
        }
    }
}

TEST(OuterNewton, EvaluationErrorCanFailTheSearch) {
    StubCriterion s = quadratic(VectorXd::Constant(1, 3.0), 1.0);
    s.fail_evaluation = [](int k) { return k == 2; };
    NewtonPolicy p = rho_newton_policy(1, ActiveSetRule::GradientOnly);
    p.keep_step_on_evaluation_error = false;
    FitStats stats;
    auto out = damped_newton(s, VectorXd::Zero(1), p, kTuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rho(0), 0.0);
    EXPECT_EQ(out->iterations, 1u);
    EXPECT_EQ(out->reml_value, 5.5);
    EXPECT_FALSE(out->converged);  // V can still fall by 4.5
}

TEST(OuterNewton, ClippedRepairRaisesSmallEigenvaluesToTheFloor) {
    struct Case {
        const char* name;
        VectorXd g;
        MatrixXd h;
        VectorXd step;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"positive definite: plain Newton", Eigen::Vector2d(2.0, 3.0), Eigen::Vector2d(2.0, 3.0).asDiagonal().toDenseMatrix(),
         Eigen::Vector2d(-1.0, -1.0)},
        // Negative curvature is raised to the floor, not mirrored.
        {"negative eigenvalue", Eigen::Vector2d(2.0, 3e-8), Eigen::Vector2d(2.0, -3.0).asDiagonal().toDenseMatrix(),
         Eigen::Vector2d(-1.0, -3.0)},
        {"1 x 1 below the floor", VectorXd::Constant(1, 2e-8), MatrixXd::Constant(1, 1, -5.0), VectorXd::Constant(1, -2.0)},
        {"1 x 1 NaN: steepest descent", VectorXd::Constant(1, 2.0), MatrixXd::Constant(1, 1, nan), VectorXd::Constant(1, -2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VectorXd s = clipped_newton_step(c.g, c.h, kNewtonEigenFloor);
        ASSERT_EQ(s.size(), c.step.size());
        for (Eigen::Index i = 0; i < s.size(); ++i) EXPECT_NEAR(s(i), c.step(i), 1e-9 * std::fabs(c.step(i)));
    }
}

TEST(OuterNewton, StallRulesFollowThePolicy) {
    using V = Eigen::Vector2d;
    const MatrixXd eye = MatrixXd::Identity(2, 2);
    NewtonPolicy strict = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    strict.stall.below_resolution = false;
    NewtonPolicy split = rho_newton_policy(2, ActiveSetRule::GradientOnly);
    split.newton_size = 1;
    split.stall.small_decrement = 1e-6;
    split.stall.held_gap = 1e-6;
    struct Case {
        const char* name;
        const NewtonPolicy* policy;
        V x, step, g;
        MatrixXd h;
        StallVerdict expected;
    };
    const Case cases[] = {
        {"no allowance: only a zero decrement", &strict, V(1.0, 2.0), V(1.0, 1.0), V(1e-3, 1e-3), eye, {}},
        {"no resolution rule", &strict, V(1.0, 2.0), V(-1e-20, 0.0), V(1e-3, 0.0), eye, {}},
        // The Newton block (x_0) is blocked by the box at λ's limit; x_1, outside it, must be
        // stationary too.
        {"blocked block, stationary rest", &split, V(30.0, 0.0), V(1.0, 0.0), V(-1e-7, 1e-4), eye, {true, true, false}},
        {"blocked block, moving rest", &split, V(30.0, 0.0), V(1.0, 0.0), V(-1e-7, 0.5), eye, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StallVerdict v = stall_verdict(c.x, c.step, c.g, c.h, 1.0, *c.policy);
        EXPECT_EQ(v.blocked_by_box, c.expected.blocked_by_box);
        EXPECT_EQ(v.small_decrement, c.expected.small_decrement);
        EXPECT_EQ(v.below_resolution, c.expected.below_resolution);
    }
}

// The policy of the fit paths whose gradient is the criterion's own: a stall is converged only
// where V can fall by at most 100 grad_tol, or where the Newton model's decrease is below what a
// line-search trial must gain; V's size changes neither until V is too coarse to resolve them.
TEST(OuterNewton, StallOnlyNearStationarity) {
    using V = Eigen::Vector2d;
    const MatrixXd eye = MatrixXd::Identity(2, 2);
    const NewtonPolicy near = rho_newton_policy(2, ActiveSetRule::GradientOnly, OuterTuning{1e-7, 1e-7, 200});
    struct Case {
        const char* name;
        V x, step, g;
        MatrixXd h;
        double value;
        bool converged;
    };
    const Case cases[] = {
        // The allowance is 1e-5: decrements 8.1e-6 and 1.6e-5.
        {"decrement within the allowance", V(1.0, 2.0), V(-2.8e-3, 2.8e-3), V(2.85e-3, -2.85e-3), eye, 1000.0, true},
        {"decrement over the allowance", V(1.0, 2.0), V(-4e-3, 4e-3), V(4e-3, -4e-3), eye, 1000.0, false},
        // The same gradient where V carries a large constant: still not stationary. (Only where V is
        // so large that its resolution, 1e-11 |V|, is coarser than the tolerance does it count.)
        {"over the allowance, large V", V(1.0, 2.0), V(-4e-3, 4e-3), V(4e-3, -4e-3), eye, 1e4, false},
        {"over the tolerance, below V's resolution", V(1.0, 2.0), V(-4e-3, 4e-3), V(4e-3, -4e-3), eye, 1e7, true},
        {"no measurable decrease", V(1.0, 2.0), V(-1e-8, 0.0), V(2e-2, 0.0), 2e6 * eye, 1000.0, true},
        {"at the box, free decrement over the allowance", V(-30.0, 0.0), V(0.0, -0.05), V(5e-8, 0.05), eye, 1000.0, false},
        {"at the box, free decrement within", V(-30.0, 0.0), V(0.0, -1e-3), V(5e-8, 1e-3), eye, 1000.0, true},
        // λ's limit to the tolerance itself (1e-7), not to the stall's allowance.
        {"at the box short of λ's limit", V(-30.0, 0.0), V(0.0, -1e-3), V(5e-6, 1e-3), eye, 1000.0, false},
        {"gradient along a flat direction", V(1.0, 2.0), V(0.0, -1.0), V(0.0, 1e-3), V(1.0, 0.0).asDiagonal(), 1000.0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StallVerdict v = stall_verdict(c.x, c.step, c.g, c.h, c.value, near);
        EXPECT_EQ(v.any(), c.converged);
    }
}

// V = C + a e^{−x₀} + b e^{x₁} − c x₁ + ½(x₂ − 1)²: the first a smooth headed for its null space,
// whose criterion levels off as λ grows; the second with its minimum at ln(c/b) far below the
// start, reached along an exponential flank; the third quadratic.
StubCriterion flanks(double a, double b, double c, double constant = 0.0) {
    StubCriterion s;
    s.value = [=](const VectorXd& x) {
        return constant + a * std::exp(-x(0)) + b * std::exp(x(1)) - c * x(1) + 0.5 * (x(2) - 1.0) * (x(2) - 1.0);
    };
    s.gradient = [=](const VectorXd& x) {
        return VectorXd{{-a * std::exp(-x(0)), b * std::exp(x(1)) - c, x(2) - 1.0}};
    };
    s.hessian = [=](const VectorXd& x) {
        return MatrixXd(VectorXd{{a * std::exp(-x(0)), b * std::exp(x(1)), 1.0}}.asDiagonal());
    };
    return s;
}

// Newton moves a parameter on an exponential flank by 1 per step; once it has done so twice the
// flank is taken in one step: on the tail to where what V would still lose is below the tolerance,
// towards λ → 0 to the minimum. The same fit, in a third of the steps.
TEST(OuterNewton, ExponentialFlanksAreTakenInOneStep) {
    const OuterTuning tuning{1e-5, 1e-5, 200};
    const double c = 2.0, b = std::exp(-12.0);  // minimum of the second at ln(c/b) = 12 + ln 2
    NewtonPolicy policy = rho_newton_policy(3, ActiveSetRule::GradientOnly, tuning);
    policy.lower(1) = -30.0;
    policy.upper(1) = 60.0;
    struct Run {
        OuterOutcome out;
        FitStats stats;
    };
    const auto run_with = [&](bool jumps) {
        StubCriterion s = flanks(50.0, b, c, 1e3);
        NewtonPolicy p = policy;
        p.tail_jumps = jumps;
        Run r;
        r.out = damped_newton(s, VectorXd{{0.0, 25.0, 0.0}}, p, tuning, r.stats).value();
        return r;
    };
    const Run with = run_with(true);
    const Run without = run_with(false);
    for (const Run* r : {&with, &without}) {
        ASSERT_TRUE(r->out.converged);
        // What the first still promises, |g|, is within the tolerance; the second is at its minimum.
        EXPECT_LE(50.0 * std::exp(-r->out.rho(0)), tuning.grad_tol);
        EXPECT_NEAR(r->out.rho(1), 12.0 + std::log(2.0), 1e-3);
        EXPECT_NEAR(r->out.rho(2), 1.0, 1e-6);
    }
    EXPECT_LE(with.out.iterations, 8u);
    EXPECT_GE(without.out.iterations, 2 * with.out.iterations);
}

// A minimum at finite ρ looks like a tail from far below it (V = a e^{−x} + c x with c small
// against the slope): the jump overshoots it, V falls by less than half what the tail promised, and
// the Newton step is taken instead. The fit ends at the minimum all the same.
TEST(OuterNewton, AJumpPastAMinimumIsNotTaken) {
    const OuterTuning tuning{1e-7, 1e-7, 200};
    StubCriterion s;
    const double a = 1e4, c = 1e-3;  // minimum at ln(a/c) ≈ 16.1
    s.value = [=](const VectorXd& x) { return a * std::exp(-x(0)) + c * x(0); };
    s.gradient = [=](const VectorXd& x) { return VectorXd::Constant(1, -a * std::exp(-x(0)) + c); };
    s.hessian = [=](const VectorXd& x) { return MatrixXd::Constant(1, 1, a * std::exp(-x(0))); };
    FitStats stats;
    const NewtonPolicy policy = rho_newton_policy(1, ActiveSetRule::GradientOnly, tuning);
    auto out = damped_newton(s, VectorXd::Zero(1), policy, tuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    EXPECT_NEAR(out->rho(0), std::log(a / c), 1e-3);
    // The jump went to ln(|g|/(½ tol)) ≈ 25 and more: well past the minimum.
    bool jumped_past = false;
    for (const VectorXd& t : s.trials) jumped_past = jumped_past || t(0) > 20.0;
    EXPECT_TRUE(jumped_past);
}

// The far side of a minimum can also be a plateau a little above it (V = a e^{−x₀} + c L(x₀ − m), L
// the logistic function, beside e^{x₁} − 3x₁): a jump from the flank below lands there with V
// fallen by most of what the tail promised, on a slope too flat to take part in the Newton system,
// and once x₁ settles nothing would tell the minimum left behind. The slope at the landing points
// back: the jump is dropped and the Newton steps find the minimum.
TEST(OuterNewton, AJumpOntoAPlateauPastAMinimumIsNotTaken) {
    const OuterTuning tuning{1e-9, 1e-9, 200};
    const double a = 17.8, c = 0.05, m = 8.0;
    const auto logistic = [](double u) { return 1.0 / (1.0 + std::exp(-u)); };
    StubCriterion s;
    s.value = [=](const VectorXd& x) {
        return a * std::exp(-x(0)) + c * logistic(x(0) - m) + std::exp(x(1)) - 3.0 * x(1);
    };
    s.gradient = [=](const VectorXd& x) {
        const double l = logistic(x(0) - m);
        return VectorXd{{-a * std::exp(-x(0)) + c * l * (1.0 - l), std::exp(x(1)) - 3.0}};
    };
    s.hessian = [=](const VectorXd& x) {
        const double l = logistic(x(0) - m);
        return MatrixXd(VectorXd{{a * std::exp(-x(0)) + c * l * (1.0 - l) * (1.0 - 2.0 * l), std::exp(x(1))}}.asDiagonal());
    };
    FitStats stats;
    const NewtonPolicy policy = rho_newton_policy(2, ActiveSetRule::GradientOnly, tuning);
    auto out = damped_newton(s, VectorXd::Zero(2), policy, tuning, stats);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->converged);
    // At the minimum (about 7.36, where V is 0.021 below the plateau), not on the plateau.
    EXPECT_NEAR(out->rho(0), 7.36, 0.01);
    EXPECT_NEAR(out->rho(1), std::log(3.0), 1e-6);
    bool jumped_past = false;
    for (const VectorXd& t : s.trials) jumped_past = jumped_past || t(0) > 15.0;
    EXPECT_TRUE(jumped_past);
}

// A step cut to its cap can cross a minimum and land where V is lower than where it started but
// higher than the minimum it crossed (V = −e^{−2(x − 2.5)²} + 0.01 (x − 8)²: from 0, Newton on the
// flat quadratic wants 8 and goes 5, past the dip at 2.5 into the slope of the quadratic). Its
// first acceptable trial is then no place to go on from: the halving goes on while V falls, and
// the search ends in the dip, not at the quadratic's minimum near 8.
TEST(OuterNewton, ACappedStepThatCrossesAMinimumGoesOnHalving) {
    StubCriterion s;
    s.value = [](const VectorXd& x) { return -std::exp(-2.0 * (x(0) - 2.5) * (x(0) - 2.5)) + 0.01 * (x(0) - 8.0) * (x(0) - 8.0); };
    s.gradient = [](const VectorXd& x) {
        const double d = x(0) - 2.5;
        return VectorXd::Constant(1, 4.0 * d * std::exp(-2.0 * d * d) + 0.02 * (x(0) - 8.0));
    };
    s.hessian = [](const VectorXd& x) {
        const double d = x(0) - 2.5;
        return MatrixXd::Constant(1, 1, (4.0 - 16.0 * d * d) * std::exp(-2.0 * d * d) + 0.02);
    };
    for (const bool refine : {true, false}) {
        SCOPED_TRACE(refine);
        s.trials.clear();
        FitStats stats;
        NewtonPolicy policy = rho_newton_policy(1, ActiveSetRule::GradientOnly, kTuning);
        policy.refine_capped_steps = refine;
        auto out = damped_newton(s, VectorXd::Zero(1), policy, kTuning, stats);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->converged);
        ASSERT_FALSE(s.trials.empty());
        EXPECT_DOUBLE_EQ(s.trials[0](0), 5.0);  // the capped step, accepted
        if (refine) {
            EXPECT_NEAR(out->rho(0), 2.5, 0.05);
            EXPECT_LT(out->reml_value, -0.6);
        } else {
            // What the first acceptable trial alone leads to.
            EXPECT_GT(out->rho(0), 7.0);
        }
    }
}

// The box is the search's range, not a limit of λ: a smoothing parameter held at its upper bound is
// stationary only where V would lose at most the tolerance on the way to λ → ∞ (|g| for its
// exponential tail).
TEST(OuterNewton, ASmoothingParameterAtItsBoundIsStationaryOnlyAtLambdasLimit) {
    const OuterTuning tuning{1e-5, 1e-5, 200};
    for (const double upper : {30.0, 8.0}) {
        SCOPED_TRACE(upper);
        StubCriterion s;
        s.value = [](const VectorXd& x) { return 2.0 * std::exp(-x(0)); };
        s.gradient = [](const VectorXd& x) { return VectorXd::Constant(1, -2.0 * std::exp(-x(0))); };
        s.hessian = [](const VectorXd& x) { return MatrixXd::Constant(1, 1, 2.0 * std::exp(-x(0))); };
        NewtonPolicy policy = rho_newton_policy(1, ActiveSetRule::GradientOnly, tuning);
        policy.upper(0) = upper;
        FitStats stats;
        auto out = damped_newton(s, VectorXd::Zero(1), policy, tuning, stats);
        ASSERT_TRUE(out.ok());
        if (upper == 30.0) {
            // Flat to the tolerance long before the bound.
            EXPECT_TRUE(out->converged);
            EXPECT_LE(2.0 * std::exp(-out->rho(0)), tuning.grad_tol);
        } else {
            // Held at 8 with 2 e^{−8} = 6.7e-4 still to lose: not converged.
            EXPECT_EQ(out->rho(0), upper);
            EXPECT_FALSE(out->converged);
        }
    }
}

}  // namespace
}  // namespace zolvi
