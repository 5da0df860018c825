// The ordered-categorical fit entry: its checks, start thresholds and the fitted record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fit/entries/fit_family.hpp"
#include "test_ocat_support.hpp"
#include "test_outer_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Unwraps the result directly, so the thresholds must be ones that create accepts. Callers here
// pass r - 2 of them: one for three categories, two for four.
Ocat ocat_with(VectorXd thresholds, std::uint64_t r) { return Ocat::create(std::move(thresholds), r).value(); }

}  // namespace

TEST(OcatFitEntry, StartThresholdsFromCounts) {
    struct Case {
        VectorXd y;
        std::uint64_t r;
        VectorXd theta;
    };
    // The expected values are logs of the gaps between cumulative logits, with one added to each
    // category count. For 1, 2, 3, 3 the counts 1, 1, 2 become 2, 2, 3 of 7; the logits of 2/7 and
    // 4/7 are -0.916 and 0.288, and the log of their gap 1.204 is 0.1856. The added one keeps the
    // second case finite, where three of the four categories are empty.
    const Case cases[] = {
        {VectorXd{{1.0, 2.0, 3.0, 3.0}}, 3, VectorXd{{0.18562675886236557}}},
        {VectorXd::Ones(5), 4, VectorXd{{-0.5805048236948946, -0.19033932554921443}}},
    };
    for (const Case& c : cases) {
        const VectorXd t = ocat_start_thresholds(c.y, c.r);
        ASSERT_EQ(t.size(), c.theta.size());
        for (Eigen::Index j = 0; j < t.size(); ++j) EXPECT_NEAR(t(j), c.theta(j), 1e-14);
    }
    // A category far past the others gives a gap below 0.01, raised to it.
    VectorXd y = VectorXd::Constant(2000, 1.0);
    y(0) = 2.0;
    EXPECT_GE(ocat_start_thresholds(y, 4).minCoeff(), std::log(0.01));
}

TEST(OcatFitEntry, RefusesBadInputs) {
    SettingsReset reset;
    // Random draws from [-1, 1], so the absolute values lie in [0, 1]. The expected messages do
    // not depend on them.
    const MatrixXd cov = MatrixXd::Random(20, 1).cwiseAbs();
    auto design = [&] { return build_additive_design({TermSpec::Cr{0, 5, std::nullopt}}, cov).value(); };
    // Steps of 2/19 rounded to whole codes: rows 0 to 4 become 1, rows 5 to 14 become 2 and rows
    // 15 to 19 become 3.
    const VectorXd good = VectorXd::LinSpaced(20, 1.0, 3.0).array().round().matrix();
    VectorXd low = good, high = good, nan = good, between = good;
    // 0.49 and 3.5 would round to 0 and 4, outside the range either way. The 2.4 below would round
    // to the valid code 2, so only a test for whole numbers can refuse it.
    low(4) = 0.49;
    high(6) = 3.5;
    nan(2) = std::numeric_limits<double>::quiet_NaN();
    between(7) = 2.4;
    struct Case {
        std::uint64_t n;
        std::optional<VectorXd> w;
        VectorXd y;
        Ocat family;
        std::string message;
    };
    const Case cases[] = {
        {19, std::nullopt, good, ocat_with(VectorXd::Zero(1), 3),
         "x and y must have the same number of rows; got x.nrows()=19, y.len()=20"},
        {20, VectorXd::Ones(3), good, ocat_with(VectorXd::Zero(1), 3),
         "prior_weights length must match x rows; got weights.len()=3, x.nrows()=20"},
        {20, std::nullopt, low, ocat_with(VectorXd::Zero(1), 3),
         "Ocat requires y to be an integer in 1..=3; got y=0.49 at row 4"},
        {20, std::nullopt, high, ocat_with(VectorXd::Zero(1), 3),
         "Ocat requires y to be an integer in 1..=3; got y=3.5 at row 6"},
        {20, std::nullopt, nan, ocat_with(VectorXd::Zero(1), 3),
         "Ocat requires y to be an integer in 1..=3; got y=NaN at row 2"},
        // A code between two categories is not rounded to either.
        {20, std::nullopt, between, ocat_with(VectorXd::Zero(1), 3),
         "Ocat requires y to be an integer in 1..=3; got y=2.4 at row 7"},
    };
    for (const Case& c : cases) {
        auto r = fit_family(c.family, design(), c.n, c.y, c.w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // Set after the table, so the input checks above run without the override. The inputs here are
    // valid, which leaves the algorithm as the only ground for refusal.
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    auto fs = fit_family(ocat_with(VectorXd::Zero(1), 3), design(), 20, good, std::nullopt);
    ASSERT_FALSE(fs.ok());
    EXPECT_EQ(fs.error().message(),
              "method='fREML' (Fellner-Schall) is not implemented for the ocat fit path, which runs damped Newton on "
              "the REML score instead. Pass method='REML'. Both optimise the same REML criterion and Newton is "
              "generally the stronger optimiser here, so this is an optimiser restriction, not a model change.");
}

TEST(OcatFitEntry, CategoryCountAndThresholdLength) {
    SettingsReset reset;
    VectorXd cuts(2);
    cuts << -1.0, 0.5;
    const OcatData d = ocat_data(120, cuts, 5);
    struct Case {
        std::uint64_t r;
        VectorXd theta;
        std::string message;  // empty: the fit runs
    };
    // Four categories need two log gaps. A wrong length is refused when the vector holds a nonzero
    // or NaN entry, and NaN gets the length message rather than one about its value. An all-zero
    // vector runs even with length 5, while a single zero beside a nonzero entry is an ordinary
    // value.
    const Case cases[] = {
        {2, VectorXd(0),
         "Ocat requires n_cats \u2265 3 (\u2264 2 levels collapses to Bernoulli \u2014 use bernoulli_logit instead); "
         "got n_cats=2"},
        {4, VectorXd{{0.1}},
         "Ocat init_theta length must equal n_cats - 2 = 2 (log-gap thresholds between adjacent categories above "
         "the first); got 1"},
        {4, VectorXd{{std::numeric_limits<double>::quiet_NaN()}},
         "Ocat init_theta length must equal n_cats - 2 = 2 (log-gap thresholds between adjacent categories above "
         "the first); got 1"},
        {4, VectorXd::Zero(5), ""},
        {4, VectorXd{{0.1, 0.0}}, ""},
    };
    for (const Case& c : cases) {
        auto r = fit_ocat(ocat_design(d), 120, d.y, std::nullopt, c.r, c.theta);
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            // Both rows that run have four categories, so the record holds 4 - 2 = 2 shape
            // parameters, even when five zeros were passed.
            EXPECT_EQ(r.value().shape_params.size(), 2);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(OcatFitEntry, RecoversThresholdsAndCurve) {
    SettingsReset reset;
    VectorXd cuts(3);
    // The gaps between these cuts are 1 and 1.5, so the true shape parameters are log 1 = 0 and
    // log 1.5, about 0.405. The first cut is not among the shape parameters.
    cuts << -1.0, 0.0, 1.5;
    const OcatData d = ocat_data(1500, cuts, 21);
    const VectorXd& y = d.y;
    const ModelDesign design = ocat_design(d, 10);
    const MatrixXd x = design.x.to_matrix();
    // Starting at zero means both gaps start at 1. That is already the truth for the first, but
    // the second has to move: left at 0 it would miss 0.405 by more than the tolerance of 0.25.
    auto r = fit_family(ocat_with(VectorXd::Zero(2), 4), design, 1500, y, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const FittedGam& g = r.value();
    EXPECT_TRUE(g.converged);
    EXPECT_EQ(g.scale, 1.0);
    EXPECT_EQ(g.link_kind, LinkKind::Identity);
    // Stops the test on a wrong size, since the entries are indexed next.
    ASSERT_EQ(g.shape_params.size(), 2);
    EXPECT_NEAR(g.shape_params(0), 0.0, 0.25);
    EXPECT_NEAR(g.shape_params(1), std::log(1.5), 0.25);
    ASSERT_EQ(g.rho.size(), 1);
    EXPECT_EQ(g.lambda(0), std::exp(g.rho(0)));
    // Together the two bounds allow the outer count to equal n_iters or exceed it by one, and
    // nothing else.
    EXPECT_GE(g.stats.outer_iterations, g.n_iters);
    EXPECT_LE(g.stats.outer_iterations, g.n_iters + 1);
    EXPECT_GT(g.stats.inner_pirls_calls, 0u);
    EXPECT_GT(g.edf_total, 2.0);
    EXPECT_LT(g.edf_total, 10.0);
    EXPECT_EQ(g.vcov.rows(), x.cols());
    const VectorXd eta = x * g.beta;
    // No mean is removed from either curve, so a constant shift in the fitted predictor counts as
    // error along with a wrong shape.
    const double rmse = std::sqrt((eta - d.f).squaredNorm() / static_cast<double>(eta.size()));
    EXPECT_LT(rmse, 0.2);
}
