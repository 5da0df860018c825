// The ordered-categorical shape-aware criterion: value, gradient against differences of the
// score, the difference Hessian and the refit bookkeeping.
#include <gtest/gtest.h>

#include <cmath>

#include "linalg/linalg.hpp"
#include "score/shape_aware/ocat_shape.hpp"
#include "test_ocat_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

Ocat ocat(std::uint64_t r) { return Ocat::create(VectorXd::Zero(static_cast<Eigen::Index>(r - 2)), r).value(); }

// R = 4 (two thresholds) with one smooth, or without a penalty.
struct CriterionCase {
    const char* name;
    bool penalised;
    std::uint64_t r;
    VectorXd params;
};

ShapeContext<Ocat> case_context(const CriterionCase& c) {
    VectorXd cuts(static_cast<Eigen::Index>(c.r - 1));
    for (Eigen::Index j = 0; j < cuts.size(); ++j) cuts(j) = -1.0 + 1.2 * static_cast<double>(j);
    const OcatData d = ocat_data(300, cuts, 11);
    ModelDesign design = c.penalised ? ocat_design(d)
                                     : build_additive_design({TermSpec::Parametric{0}}, d.cov).value();
    return ocat_context(std::move(design), d.y, ocat(c.r));
}

std::vector<CriterionCase> cases() {
    VectorXd a(3);
    a << 1.0, 0.1, 0.3;
    VectorXd b(2);
    b << -2.0, 0.5;
    VectorXd c(2);
    c << 0.2, -0.4;
    return {{"one smooth, R = 4", true, 4, a}, {"one smooth, R = 3", true, 3, b}, {"no penalty, R = 4", false, 4, c}};
}

}  // namespace

TEST(OcatShapeCriterion, ValueIsTheLaplaceFormulaOfTheRefit) {
    for (const CriterionCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ShapeContext<Ocat> ctx = case_context(c);
        const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
        auto r = shape_refit(ctx, c.params);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().family.thresholds(), c.params.tail(c.params.size() - m));
        double expected = r.value().fit.factor.diagonal().array().log().sum() + 0.5 * r.value().fit.deviance -
                          0.5 * static_cast<double>(ctx.null_space_dim) * std::log(2.0 * M_PI);
        for (Eigen::Index k = 0; k < m; ++k) {
            const MatrixXd& s = ctx.penalties[static_cast<std::size_t>(k)];
            expected += 0.5 * std::exp(c.params(k)) * r.value().fit.beta.dot(s * r.value().fit.beta);
            expected -= 0.5 * (ctx.penalty_log_dets[static_cast<std::size_t>(k)] +
                               std::fmax(static_cast<double>(ctx.penalty_ranks[static_cast<std::size_t>(k)]), 1.0) *
                                   c.params(k));
        }
        EXPECT_NEAR(shape_score_from_fit(ctx, r.value().fit, c.params.head(m)), expected, 1e-9 * std::fabs(expected));
    }
}

TEST(OcatShapeCriterion, GradientMatchesDifferencesOfTheScore) {
    for (const CriterionCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ShapeContext<Ocat> ctx = case_context(c);
        auto e = shape_aware_evaluate(ctx, c.params);
        ASSERT_TRUE(e.ok());
        const CriterionEval& ev = e.value();
        for (Eigen::Index i = 0; i < c.params.size(); ++i) {
            const double h = 1e-4;
            VectorXd pp = c.params, pm = c.params;
            pp(i) += h;
            pm(i) -= h;
            const double fd = (shape_score(ctx, pp).value() - shape_score(ctx, pm).value()) / (2.0 * h);
            EXPECT_NEAR(ev.gradient(i), fd, 1e-5 * (std::fabs(fd) + 1.0)) << "component " << i;
        }
    }
}

TEST(OcatShapeCriterion, HessianIsSymmetricAndMatchesDifferencesOfTheGradient) {
    for (const CriterionCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ShapeContext<Ocat> ctx = case_context(c);
        const Eigen::Index k = c.params.size();
        const std::uint64_t calls0 = ctx.stats.inner_pirls_calls;
        auto e = shape_aware_evaluate(ctx, c.params);
        ASSERT_TRUE(e.ok());
        // Centre, its repeat, and two refits per difference point.
        EXPECT_EQ(ctx.stats.inner_pirls_calls - calls0, static_cast<std::uint64_t>(2 + 2 * k * k));
        const MatrixXd& h = e.value().hessian;
        ASSERT_EQ(h.rows(), k);
        ASSERT_EQ(h.cols(), k);
        EXPECT_EQ(h, h.transpose());
        for (Eigen::Index j = 0; j < k; ++j) {
            const double step = 1e-3;
            VectorXd pp = c.params, pm = c.params;
            pp(j) += step;
            pm(j) -= step;
            const VectorXd gp = shape_aware_evaluate(ctx, pp).value().gradient;
            const VectorXd gm = shape_aware_evaluate(ctx, pm).value().gradient;
            const VectorXd col = (gp - gm) / (2.0 * step);
            for (Eigen::Index i = 0; i < k; ++i)
                EXPECT_NEAR(h(i, j), col(i), 2e-2 * (std::fabs(col(i)) + 1.0)) << i << "," << j;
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
    // The value uses the centre fit, not the repeat made for the Hessian.
    ShapeContext<Ocat> fresh = case_context(c);
    const double v = shape_aware_evaluate(fresh, c.params).value().value;
    ShapeContext<Ocat> once = case_context(c);
    EXPECT_EQ(v, shape_score(once, c.params).value());
}
