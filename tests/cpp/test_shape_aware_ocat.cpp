// The ordered-categorical shape-aware criterion: value, gradient against differences of the
// score, the second-order bundle and the analytic Hessian, and the refit bookkeeping.
#include <gtest/gtest.h>

#include <cmath>

#include "common/format.hpp"
#include "inner/ocat/ocat_newton.hpp"
#include "linalg/linalg.hpp"
#include "outer/ocat_path.hpp"
#include "score/shape_aware/ocat_shape.hpp"
#include "test_ocat_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Needs r ≥ 2, because r − 2 is unsigned and would wrap below that. The r − 2 zeros only size the
// family: each refit sets the thresholds from the parameter vector.
Ocat ocat(std::uint64_t r) { return Ocat::create(VectorXd::Zero(static_cast<Eigen::Index>(r - 2)), r).value(); }

// R = 4 (two thresholds) with one smooth, or without a penalty; prior weights 0.5, 1, 2 in turn.
struct CriterionCase {
    const char* name;
    bool penalised;
    std::uint64_t r;
    // Log smoothing parameters first, one per penalty, then the r − 2 thresholds. With one smooth
    // and r = 4, (1.0, 0.1, 0.3) means λ = e^1.0 and thresholds 0.1 and 0.3.
    VectorXd params;
    bool weighted = false;
};

// Builds everything anew on each call, and equal cases must give equal contexts: the last test
// compares scores from two separate calls for exact equality.
ShapeContext<Ocat> case_context(const CriterionCase& c) {
    VectorXd cuts(static_cast<Eigen::Index>(c.r - 1));
    // r categories need r − 1 cut points in the simulated data, one more than the family has
    // thresholds. For r = 4 they are −1.0, 0.2 and 1.4.
    for (Eigen::Index j = 0; j < cuts.size(); ++j) cuts(j) = -1.0 + 1.2 * static_cast<double>(j);
    const OcatData d = ocat_data(300, cuts, 11);
    ModelDesign design = c.penalised ? ocat_design(d)
                                     : build_additive_design({TermSpec::Parametric{0}}, d.cov).value();
    ShapeContext<Ocat> ctx = ocat_context(std::move(design), d.y, ocat(c.r));
    if (c.weighted) {
        // The weights are optional, so a vector has to be assigned before the loop may write
        // through the dereference. Its entries start uninitialised, and the loop fills every one.
        ctx.prior_weights = VectorXd(d.y.size());
        for (Eigen::Index i = 0; i < d.y.size(); ++i) (*ctx.prior_weights)(i) = 0.5 * std::exp2(static_cast<double>(i % 3));
    }
    return ctx;
}

// The length of params must be the number of penalties plus r − 2: 1 + 2, 1 + 1, 0 + 2 and 1 + 2
// here. Other tests take entry 0 as their one-smooth case, so the order matters.
std::vector<CriterionCase> cases() {
    VectorXd a(3);
    a << 1.0, 0.1, 0.3;
    VectorXd b(2);
    b << -2.0, 0.5;
    VectorXd c(2);
    c << 0.2, -0.4;
    return {{"one smooth, R = 4", true, 4, a},
            {"one smooth, R = 3", true, 3, b},
            {"no penalty, R = 4", false, 4, c},
            {"one smooth, R = 4, prior weights", true, 4, a, true}};
}

}  // namespace

TEST(OcatShapeCriterion, ValueIsTheLaplaceFormulaOfTheRefit) {
    for (const CriterionCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ShapeContext<Ocat> ctx = case_context(c);
        // Splits params into its smoothing head and threshold tail. Without a penalty m is 0, the
        // head is empty and the loop over penalties below adds nothing.
        const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
        auto r = shape_refit(ctx, c.params);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().family.thresholds(), c.params.tail(c.params.size() - m));
        // The log-diagonal sum of the triangular factor is half the log-determinant of the matrix
        // it factors, so it takes no further ½. The null-space term is constant in the parameters
        // but belongs to the value.
        double expected = r.value().fit.factor.diagonal().array().log().sum() + 0.5 * r.value().fit.deviance -
                          0.5 * static_cast<double>(ctx.null_space_dim) * std::log(2.0 * M_PI);
        for (Eigen::Index k = 0; k < m; ++k) {
            const MatrixXd& s = ctx.penalties[static_cast<std::size_t>(k)];
            expected += 0.5 * std::exp(c.params(k)) * r.value().fit.beta.dot(s * r.value().fit.beta);
            // Scaling a penalty by e^ρ adds rank · ρ to its log-determinant: rank 8 at ρ = 1 adds
            // 8. The rank is floored at 1, so even a penalty of rank 0 contributes ρ.
            expected -= 0.5 * (ctx.penalty_log_dets[static_cast<std::size_t>(k)] +
                               std::fmax(static_cast<double>(ctx.penalty_ranks[static_cast<std::size_t>(k)]), 1.0) *
                                   c.params(k));
        }
        EXPECT_NEAR(shape_score_from_fit(ctx, r.value().fit, c.params.head(m)), expected, 1e-9 * std::fabs(expected));
    }
}

TEST(OcatShapeCriterion, GradientIsTheDerivativeOfTheValue) {
    struct Case {
        const char* name;
        ShapeContext<Ocat> ctx;
        VectorXd params;
    };
    std::vector<Case> table;
    for (const CriterionCase& c : cases()) table.push_back({c.name, case_context(c), c.params});
    // An interior optimum, where the gradient is 0 to the last digits.
    const CriterionCase one = cases()[0];
    // The optimiser gets a context of its own, and the table row below is built afresh, so no
    // cached η or counters from the fit reach the comparison.
    ShapeContext<Ocat> one_ctx = case_context(one);
    auto one_fit = optimize_outer(OuterTuning{1e-9, 1e-9, 200}, one_ctx, one.params);
    ASSERT_TRUE(one_fit.ok());
    // Despite its name, rho holds the whole parameter vector, thresholds included, which is why it
    // can serve directly as params.
    table.push_back({"one smooth, R = 4, the fit's optimum", case_context(one), one_fit.value().rho});
    // A smooth penalised to its null space, at the fit's other components: the gradient is 1e-4 …
    // 1e-5, and the Newton steps that follow depend on its being V's own. (Further out it falls below
    // the comparison's tolerance.)
    ShapeContext<Ocat> tail_ctx = ocat_null_space_context();
    auto tail_fit = optimize_outer(OuterTuning{1e-9, 1e-9, 200}, tail_ctx, VectorXd{{1.0, 1.0, 0.0, 0.0}});
    ASSERT_TRUE(tail_fit.ok());
    for (double rho2 : {12.0, 16.0}) {
        VectorXd back = tail_fit.value().rho;
        // Index 1 is the second smoothing parameter. Only this component moves away from the
        // optimum, to multipliers of about 1.6e5 and 8.9e6.
        back(1) = rho2;
        table.push_back({rho2 == 12.0 ? "null-space smooth, rho_2 = 12" : "null-space smooth, rho_2 = 16",
                         ocat_null_space_context(), back});
    }
    for (Case& c : table) {
        SCOPED_TRACE(c.name);
        auto e = shape_aware_evaluate(c.ctx, c.params);
        ASSERT_TRUE(e.ok());
        for (Eigen::Index i = 0; i < c.params.size(); ++i) {
            const double fd = ocat_value_slope(c.ctx, c.params, i, 2e-3);
            // The absolute part decides near zero: a slope of 1e-4 is checked to about 0.5 %, one
            // of 1e-5 to about 5 %. At a slope of 1 the allowance is 1.5e-6.
            EXPECT_NEAR(e.value().gradient(i), fd, 5e-7 + 1e-6 * std::fabs(fd)) << "component " << i;
        }
    }
}

// The level-2 bundle and D′, D″ against central differences of the level-1 bundle, row by row.
TEST(OcatShapeCriterion, SecondOrderDerivativesMatchDifferencesOfTheFirstOrder) {
    const Ocat f = Ocat::create(VectorXd{{0.2, -0.4, 0.6}}, 5).value();
    // Every one of the five categories occurs, so the two end categories are covered as well as
    // the inner ones. The last row has weight 0, where each weighted derivative has to vanish.
    const VectorXd y{{1, 2, 3, 4, 5, 3, 2, 4}};
    const VectorXd eta{{-1.3, 0.1, 0.4, 1.2, 2.0, -3.0, 4.0, 0.9}};
    const VectorXd w{{1, 2, 0.5, 1, 3, 1, 1.5, 0.0}};
    const OcatSecondOrder so = ocat_second_order_derivatives(f, y, eta, w);
    const Level2ShapeDerivatives& l2 = so.level2;
    const double h = 1e-5;
    // The weights enter here, so the differences are already weighted like the level-2 entries.
    // set_shape_params returns a family and leaves the const f at its own thresholds.
    const auto bundle_at = [&](const VectorXd& theta, const VectorXd& e) {
        return f.set_shape_params(theta).level1_shape_derivatives(y, e, w);
    };
    const VectorXd ones = VectorXd::Ones(eta.size());
    // A row's derivatives depend on its own η alone, so shifting all rows together gives every
    // row's difference from a single pair of evaluations.
    const Level1ShapeDerivatives up_eta = bundle_at(f.thresholds(), eta + h * ones);
    const Level1ShapeDerivatives down_eta = bundle_at(f.thresholds(), eta - h * ones);
    InnerProblem<Ocat> problem{.family = f};
    problem.y = y;
    const OcatRowDerivs rd = gam_fit5_row_derivs(problem, eta);
    const auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-6 * (1.0 + std::fabs(want)); };
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        SCOPED_TRACE(format("row {}", i));
        // The problem was given no weights, so its row derivatives are unweighted and w(i) is
        // applied by hand before comparing.
        EXPECT_NEAR(so.terms.d1(i), w(i) * rd.d1(i), 1e-12 * (1.0 + std::fabs(rd.d1(i))));
        EXPECT_NEAR(so.terms.d2(i), w(i) * rd.d2(i), 1e-12 * (1.0 + std::fabs(rd.d2(i))));
        EXPECT_PRED2(near, l2.d4_mu(i), (up_eta.d3(i) - down_eta.d3(i)) / (2.0 * h));
        for (Eigen::Index j = 0; j < 3; ++j) {
            SCOPED_TRACE(format("threshold {}", j));
            VectorXd tp = f.thresholds(), tm = f.thresholds();
            tp(j) += h;
            tm(j) -= h;
            const Level1ShapeDerivatives up = bundle_at(tp, eta), down = bundle_at(tm, eta);
            EXPECT_PRED2(near, l2.d4_mu3_theta(i, j), (up.d3(i) - down.d3(i)) / (2.0 * h));
            for (Eigen::Index l = 0; l < 3; ++l) {
                // The loops visit both (j, l) and (l, j), so the column looked up must match the
                // mixed derivative whichever threshold is differentiated first.
                const Eigen::Index c = shape_pair_index(j, l);
                EXPECT_PRED2(near, l2.d2_theta2(i, c), (up.d_theta(i, l) - down.d_theta(i, l)) / (2.0 * h));
                EXPECT_PRED2(near, l2.d3_mu_theta2(i, c), (up.d1_theta(i, l) - down.d1_theta(i, l)) / (2.0 * h));
                EXPECT_PRED2(near, l2.d4_mu2_theta2(i, c), (up.d2_theta(i, l) - down.d2_theta(i, l)) / (2.0 * h));
            }
        }
    }
    // The categorical likelihood has no separate normaliser depending on the thresholds, so this
    // block must be exactly zero, not merely small.
    EXPECT_EQ(so.terms.log_norm_curvature, MatrixXd::Zero(3, 3));
}

TEST(OcatShapeCriterion, HessianIsSymmetricAndMatchesDifferencesOfTheGradient) {
    for (const CriterionCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ShapeContext<Ocat> ctx = case_context(c);
        const Eigen::Index k = c.params.size();
        // Taken before the evaluation so that its refits can be counted alone; the differences
        // further down add two more per parameter.
        const std::uint64_t calls0 = ctx.stats.inner_pirls_calls;
        auto e = shape_aware_evaluate(ctx, c.params);
        ASSERT_TRUE(e.ok());
        // Value, gradient and Hessian all come from the one refit.
        EXPECT_EQ(ctx.stats.inner_pirls_calls - calls0, 1u);
        const MatrixXd& h = e.value().hessian;
        ASSERT_EQ(h.rows(), k);
        ASSERT_EQ(h.cols(), k);
        // Exact equality: mirrored entries must be the same number, and agreement to rounding is
        // not enough.
        EXPECT_EQ(h, h.transpose());
        for (Eigen::Index j = 0; j < k; ++j) {
            const double step = 1e-4;
            VectorXd pp = c.params, pm = c.params;
            pp(j) += step;
            pm(j) -= step;
            const VectorXd gp = shape_aware_evaluate(ctx, pp).value().gradient;
            const VectorXd gm = shape_aware_evaluate(ctx, pm).value().gradient;
            const VectorXd col = (gp - gm) / (2.0 * step);
            for (Eigen::Index i = 0; i < k; ++i)
                EXPECT_NEAR(h(i, j), col(i), 1e-6 * (std::fabs(col(i)) + 1.0)) << i << "," << j;
        }
        // At a point with an interior optimum in β the criterion is locally convex in the shape block.
        EXPECT_GT(h(k - 1, k - 1), 0.0);
    }
}

TEST(OcatShapeCriterion, RefitCountsAndCachesOnlyOnSuccess) {
    const CriterionCase c = cases()[0];
    ShapeContext<Ocat> ctx = case_context(c);
    EXPECT_FALSE(ctx.eta_cache.has_value());
    auto r = shape_refit(ctx, c.params);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ctx.stats.inner_pirls_calls, 1u);
    EXPECT_EQ(ctx.stats.inner_pirls_iterations_total, r.value().fit.iterations);
    ASSERT_TRUE(ctx.eta_cache.has_value());
    EXPECT_EQ(*ctx.eta_cache, r.value().fit.eta);
    // The evaluation scores the same cold refit as shape_score.
    ShapeContext<Ocat> fresh = case_context(c);
    // Two separate contexts keep either call from starting at an η the other cached. Exact
    // equality holds only if both run the same iterations from the same start.
    const double v = shape_aware_evaluate(fresh, c.params).value().value;
    ShapeContext<Ocat> once = case_context(c);
    EXPECT_EQ(v, shape_score(once, c.params).value());
}
