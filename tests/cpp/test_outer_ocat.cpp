// The ordered-categorical joint Newton driver: box, caps, convergence and its limits.
#include <gtest/gtest.h>

#include <cmath>

#include "outer/ocat_path.hpp"
#include "score/shape_aware/ocat_shape.hpp"
#include "test_ocat_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::VectorXd;

namespace {

ShapeContext<Ocat> sim_context() {
    VectorXd cuts(3);
    cuts << -1.0, 0.0, 1.5;
    const OcatData d = ocat_data(400, cuts, 3);
    return ocat_context(ocat_design(d), d.y, Ocat::create(VectorXd::Zero(2), 4).value());
}

}  // namespace

TEST(OcatOuterDriver, BoxAndCapsPerComponent) {
    // ρ in its box, θ in a fixed one.
    const NewtonPolicy p = ocat_newton_policy(rho_box(VectorXd{{2.0, -1.0}}), 3);
    VectorXd lo(5), hi(5), caps(5);
    lo << -28, -31, -3, -3, -3;
    hi << 32, 29, 3, 3, 3;
    caps << 5, 5, 0.5, 0.5, 0.5;
    EXPECT_EQ(p.lower, lo);
    EXPECT_EQ(p.upper, hi);
    EXPECT_EQ(p.step_caps, caps);

    const NewtonPolicy one = ocat_newton_policy(rho_box(VectorXd::Zero(1)), 1);
    struct Case {
        double rho, theta, rho_out, theta_out;
    };
    const Case steps[] = {{10, 0.2, 5, 0.1}, {1, 2, 0.25, 0.5}, {4, 0.4, 4, 0.4}};
    for (const Case& c : steps) {
        const VectorXd s = cap_step_per_component(VectorXd{{c.rho, c.theta}}, one.step_caps);
        EXPECT_DOUBLE_EQ(s(0), c.rho_out);
        EXPECT_DOUBLE_EQ(s(1), c.theta_out);
    }
    const VectorXd clamped = clamp_into_box(VectorXd{{80.0, -7.0}}, one);
    EXPECT_EQ(clamped, (VectorXd{{30.0, -3.0}}));
}

TEST(OcatOuterDriver, ConvergesToALocalMinimumOfTheCriterion) {
    ShapeContext<Ocat> ctx = sim_context();
    VectorXd start(3);
    start << 3.0, 0.3, -7.0;  // θ_2 clamped into the box first
    auto r = optimize_outer(kDefaultOuterTuning, ctx, start);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const OuterOutcome& out = r.value();
    ASSERT_TRUE(out.converged);
    ASSERT_EQ(out.rho.size(), 3);
    // One more pass when the convergence test ends the loop than when an exhausted line search does.
    EXPECT_GE(ctx.stats.outer_iterations, out.iterations);
    EXPECT_LE(ctx.stats.outer_iterations, out.iterations + 1);
    EXPECT_LE(ctx.stats.line_search_trials, 10 * out.iterations);
    EXPECT_EQ(ctx.stats.no_refresh_attempts, 0u);

    // Joint gradient ~0 at the returned point, and the value is not beaten nearby.
    const CriterionEval e = shape_aware_evaluate(ctx, out.rho).value();
    EXPECT_NEAR(e.value, out.reml_value, 1e-6 * (std::fabs(out.reml_value) + 1.0));
    EXPECT_LT(e.gradient.cwiseAbs().maxCoeff(), 1e-4);
    for (Eigen::Index i = 0; i < out.rho.size(); ++i) {
        for (double d : {-0.05, 0.05}) {
            VectorXd q = out.rho;
            q(i) += d;
            EXPECT_GT(shape_score(ctx, q).value(), out.reml_value - 1e-8) << "component " << i << " by " << d;
        }
    }
    // The truth has log-gaps ln 1 = 0 and ln 1.5.
    EXPECT_NEAR(out.rho(1), 0.0, 0.3);
    EXPECT_NEAR(out.rho(2), std::log(1.5), 0.3);
}

// A smooth penalised to its null space leaves V falling ever more slowly as its ρ grows. With tight
// tolerances the fit must still end where V is flat: no careful search from the end gains 1e-6.
// (Used to end 1e-4 above, where a difference Hessian of V stopped the steps.)
TEST(OcatOuterDriver, EndsWhereTheCriterionIsFlat) {
    ShapeContext<Ocat> ctx = ocat_null_space_context();
    auto r = optimize_outer(OuterTuning{1e-7, 1e-7, 200}, ctx, VectorXd{{1.0, 1.0, 0.0, 0.0}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const OuterOutcome& out = r.value();
    ASSERT_TRUE(out.converged);
    EXPECT_LE(out.iterations, 40u);
    const VectorXd& x = out.rho;
    EXPECT_GT(x(1), 15.0);

    // The search: an exact Newton step over every component but the unbounded ρ₂, then ρ₂ further
    // out, to the end of its box: in the penalties' eigenbasis V holds to 1e-12 all the way.
    const CriterionEval e = shape_aware_evaluate(ctx, x).value();
    const Eigen::Index free[] = {0, 2, 3};
    Eigen::MatrixXd h(3, 3);
    VectorXd g(3);
    for (Eigen::Index a = 0; a < 3; ++a) {
        g(a) = e.gradient(free[a]);
        for (Eigen::Index b = 0; b < 3; ++b) h(a, b) = e.hessian(free[a], free[b]);
    }
    const VectorXd step = -h.ldlt().solve(g);
    VectorXd best = x;
    for (Eigen::Index a = 0; a < 3; ++a) best(free[a]) += step(a);
    double v_best = std::fmin(out.reml_value, shape_score(ctx, best).value());
    const double box_end = 1.0 + kRhoSpan;
    for (const double rho2 : {x(1) + 2.0, box_end}) {
        if (rho2 <= x(1) || rho2 > box_end) continue;
        best(1) = rho2;
        v_best = std::fmin(v_best, shape_score(ctx, best).value());
    }
    EXPECT_LT(out.reml_value - v_best, 1e-6);
}

TEST(OcatOuterDriver, IterationLimits) {
    {
        ShapeContext<Ocat> ctx = sim_context();
        OuterTuning s = kDefaultOuterTuning;
        s.max_iter = 0;
        auto r = optimize_outer(s, ctx, VectorXd::Zero(3));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::NotConverged);
        EXPECT_EQ(r.error().fmt_display().rfind("solver did not converge after 0 iterations (last grad norm = ", 0), 0u);
        EXPECT_EQ(ctx.stats.outer_iterations, 0u);
    }
    {
        ShapeContext<Ocat> ctx = sim_context();
        OuterTuning s = kDefaultOuterTuning;
        s.max_iter = 1;
        auto r = optimize_outer(s, ctx, VectorXd::Zero(3));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().fmt_display().rfind("solver did not converge after 1 iterations (last grad norm = ", 0), 0u);
        EXPECT_EQ(ctx.stats.outer_iterations, 1u);
    }
}
