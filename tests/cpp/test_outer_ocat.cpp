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
    const NewtonPolicy p = ocat_newton_policy(2, 3);
    VectorXd lo(5), hi(5), caps(5);
    lo << -50, -50, -3, -3, -3;
    hi << 50, 50, 3, 3, 3;
    caps << 5, 5, 0.5, 0.5, 0.5;
    EXPECT_EQ(p.lower, lo);
    EXPECT_EQ(p.upper, hi);
    EXPECT_EQ(p.step_caps, caps);

    const NewtonPolicy one = ocat_newton_policy(1, 1);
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
    EXPECT_EQ(clamped, (VectorXd{{50.0, -3.0}}));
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
