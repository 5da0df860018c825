// Ordered-categorical family: construction, cut points, the category rule, probabilities,
// deviance, response check and the derivative bundle against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/format.hpp"
#include "family/ocat.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::VectorXd;

namespace {

// The result is unwrapped unchecked, so callers must pass r ≥ 3 and exactly r − 2 thresholds. Note
// that the argument order is the reverse of create.
Ocat make(std::uint64_t r, const VectorXd& thresholds) { return Ocat::create(thresholds, r).value(); }

// Prior-weighted unit deviance −2 w ln P̃ at one η.
double unit(const Ocat& f, double y, double eta, double w) {
    // The cut points are rebuilt from f on each call, so a family with moved thresholds gives the
    // moved deviance. The differences in the bundle test rely on this.
    const double p = Ocat::category_probability(f.cut_points(), f.category(y), eta);
    // fmax returns its other argument when one is NaN, so a NaN probability is floored like an
    // underflowing one and the log stays finite.
    return -2.0 * w * std::log(std::fmax(p, kOcatProbFloor));
}

}  // namespace

TEST(OcatFamily, Construction) {
    const auto bad_r = Ocat::create(vec({0, 0, 0}), 2);
    ASSERT_FALSE(bad_r.ok());
    EXPECT_EQ(bad_r.error().fmt_display(), "invalid parameter: Ocat requires R ≥ 3, got 2");
    const auto bad_len = Ocat::create(vec({0}), 4);
    ASSERT_FALSE(bad_len.ok());
    EXPECT_EQ(bad_len.error().message(), "Ocat thresholds length must equal n_cats - 2");
    // R is unsigned, so R − 2 would wrap at zero; an empty threshold vector must not get R = 0
    // accepted.
    EXPECT_FALSE(Ocat::create(VectorXd(0), 0).ok());

    const auto f = ocat_identity(5);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->n_cats(), 5u);
    EXPECT_EQ(f->thresholds(), VectorXd::Zero(3));
    EXPECT_EQ(f->n_shape_params(), 3u);
    EXPECT_FALSE(ocat_identity(2).ok());

    // The map returns a new family and leaves f as it was; R carries over, because the shape
    // vector holds thresholds only.
    const Ocat g = f->set_shape_params(vec({0.1, 0.2, 0.3}));
    EXPECT_EQ(g.thresholds(), vec({0.1, 0.2, 0.3}));
    EXPECT_EQ(g.n_cats(), 5u);
}

TEST(OcatFamily, CutPointsAndCategories) {
    EXPECT_EQ(make(3, vec({0})).cut_points(), vec({-kInf, -1, 0, kInf}));
    // Cuts start at −1 and each threshold adds its exponential: −1, then −1 + e^0 = 0, then 0 +
    // e^(ln 2) = 2, between infinite ends. Finite thresholds of either sign therefore keep the
    // cuts ordered.
    const VectorXd c4 = make(4, vec({0, std::log(2.0)})).cut_points();
    EXPECT_EQ(c4[0], -kInf);
    EXPECT_EQ(c4[1], -1.0);
    EXPECT_EQ(c4[2], 0.0);
    EXPECT_NEAR(c4[3], 2.0, 1e-15);
    EXPECT_EQ(c4[4], kInf);

    const Ocat f = make(4, vec({0, 0}));
    // Rounding takes halves away from zero (2.5 gives 3, where ties-to-even would give 2), and the
    // result is clamped to 1..R. NaN falls to category 1, and values too large for an integer,
    // such as 1e300, end at R.
    const struct { double y; std::int64_t k; } cats[] = {
        {2.5, 3}, {1.49, 1}, {0.5, 1}, {-3, 1}, {7, 4}, {kNaN, 1}, {kInf, 4}, {-kInf, 1}, {1e300, 4}, {3.5, 4},
    };
    for (const auto& c : cats) EXPECT_EQ(f.category(c.y), c.k) << c.y;
}

TEST(OcatFamily, ProbabilitiesAndDeviance) {
    const Ocat f = make(3, vec({0}));
    const VectorXd cuts = f.cut_points();
    // With F the logistic function and cuts −1 and 0, the three values are F(−1), F(0) − F(−1) and
    // 1 − F(0).
    EXPECT_NEAR(Ocat::category_probability(cuts, 1, 0), 0.2689414213699951, 1e-16);
    EXPECT_NEAR(Ocat::category_probability(cuts, 2, 0), 0.23105857863000487, 1e-16);
    EXPECT_EQ(Ocat::category_probability(cuts, 3, 0), 0.5);
    EXPECT_NEAR(f.deviance(vec({1, 2, 3}), VectorXd::Zero(3), VectorXd::Ones(3)), 6.942985763086837, 1e-14);
    EXPECT_EQ(f.deviance(VectorXd(0), VectorXd(0), VectorXd(0)), 0.0);

    // Probabilities of all categories sum to one, also far in the tails.
    const Ocat g = make(5, vec({0.3, -0.5, 1.0}));
    const VectorXd gc = g.cut_points();
    // At η = ±40 nearly all the mass sits in an end category, where rounding in a difference of
    // two close logistic values could turn a probability negative.
    for (double eta : {-40.0, -3.0, 0.0, 0.7, 5.0, 40.0}) {
        double s = 0.0;
        for (std::int64_t k = 1; k <= 5; ++k) {
            const double p = Ocat::category_probability(gc, k, eta);
            EXPECT_GE(p, 0.0);
            s += p;
        }
        EXPECT_NEAR(s, 1.0, 1e-14) << eta;
    }
    // An underflowing probability is floored: the unit contribution is at most −2 ln P_min.
    EXPECT_NEAR(f.deviance(vec({1}), vec({1000}), vec({1})), 1416.7928370645282, 1e-10);
    // A NaN η is charged the same floored contribution, multiplied by the prior weight of 3, so
    // the deviance stays finite.
    EXPECT_NEAR(f.deviance(vec({1}), vec({kNaN}), vec({3})), 3 * 1416.7928370645282, 1e-9);

    // First and second η-derivatives of the unit deviance at η = 0.
    const struct { double y, d1, d2; } ders[] = {
        {1, 1.46211715726001, 0.39322386648296415},
        {2, 0.46211715726000957, 0.8932238664829637},
        {3, -1, 0.5},
    };
    for (const auto& c : ders) {
        // Rounding in the second difference grows as 1/h², to roughly 1e-8 at this step, hence its
        // looser tolerance. For y = 3 the deviance is −2 ln F(η), so the slope at 0 is −2(1 − 0.5)
        // = −1 and the curvature 2 · 0.5 · 0.5 = 0.5.
        const double h = 1e-4;
        const double up = unit(f, c.y, h, 1), mid = unit(f, c.y, 0, 1), dn = unit(f, c.y, -h, 1);
        EXPECT_NEAR((up - dn) / (2 * h), c.d1, 1e-8);
        EXPECT_NEAR((up - 2 * mid + dn) / (h * h), c.d2, 1e-6);
    }
}

TEST(OcatFamily, ResponseCheck) {
    const Ocat f = make(3, vec({0}));
    EXPECT_TRUE(f.validate_response(vec({1, 2, 3, 3})).ok());
    // The check is stricter than the category rule, which would round 2.5 to 3 and clamp 0 to 1.
    // Rows in the message count from zero.
    const struct { VectorXd y; const char* msg; } bad[] = {
        {vec({1, 2.5}), "Ocat requires y to be an integer in 1..=3; got y=2.5 at row 1"},
        {vec({1, 2, 0}), "Ocat requires y to be an integer in 1..=3; got y=0 at row 2"},
        {vec({4}), "Ocat requires y to be an integer in 1..=3; got y=4 at row 0"},
        {vec({kNaN}), "Ocat requires y to be an integer in 1..=3; got y=NaN at row 0"},
    };
    for (const auto& c : bad) {
        const Status s = f.validate_response(c.y);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), c.msg);
    }
}

// Bundle entries against central differences of w·(−2 ln P) in η and in each threshold.
TEST(OcatFamily, DerivativeBundleMatchesCentralDifferences) {
    const Ocat f = make(5, vec({0.2, -0.4, 0.6}));
    // Rows 0 to 4 hold categories 1 to 5 in order, and the structure checks at the end index rows
    // on that basis. The last two rows repeat categories at η values far from their cuts.
    const VectorXd y = vec({1, 2, 3, 4, 5, 3, 2});
    const VectorXd eta = vec({-1.3, 0.1, 0.4, 1.2, 2.0, -3.0, 4.0});
    const VectorXd w = vec({1, 2, 0.5, 1, 3, 1, 1.5});
    const ShapeDerivatives sd = f.level1_shape_derivatives(y, eta, w);
    ASSERT_EQ(sd.d_theta.rows(), 7);
    ASSERT_EQ(sd.d_theta.cols(), 3);

    const auto at = [&](const Ocat& g, Eigen::Index i, double e) { return unit(g, y[i], e, w[i]); };
    const auto moved = [&](int j, double h) {
        VectorXd t = f.thresholds();
        t[j] += h;
        return f.set_shape_params(t);
    };
    // d′ and d″ by differences in η at a family value.
    const auto d1 = [&](const Ocat& g, Eigen::Index i) {
        const double h = 1e-5;
        return (at(g, i, eta[i] + h) - at(g, i, eta[i] - h)) / (2 * h);
    };
    const auto d2 = [&](const Ocat& g, Eigen::Index i) {
        // This result is differenced again in a threshold, so the step is wider than in d1: at
        // 1e-5 the division by h² would magnify rounding beyond the tolerance of the final
        // comparison.
        const double h = 1e-3;
        return (at(g, i, eta[i] + h) - 2 * at(g, i, eta[i]) + at(g, i, eta[i] - h)) / (h * h);
    };
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        SCOPED_TRACE(format("row {}", i));
        const double h3 = 1e-3;
        // Central third difference, in which the value at η itself cancels. On x³ at 0 it gives (8
        // + 8 − 2 − 2)h³/(2h³) = 6, the exact third derivative.
        const double d3 = (at(f, i, eta[i] + 2 * h3) - 2 * at(f, i, eta[i] + h3) + 2 * at(f, i, eta[i] - h3) -
                           at(f, i, eta[i] - 2 * h3)) /
                          (2 * h3 * h3 * h3);
        EXPECT_NEAR(sd.d3[i], d3, 1e-5 * (1 + std::fabs(d3)));
        for (int j = 0; j < 3; ++j) {
            SCOPED_TRACE(format("threshold {}", j));
            const double h = 1e-4;
            const Ocat up = moved(j, h), dn = moved(j, -h);
            const double dd = (at(up, i, eta[i]) - at(dn, i, eta[i])) / (2 * h);
            EXPECT_NEAR(sd.d_theta(i, j), dd, 1e-7 * (1 + std::fabs(dd)));
            // Mixed derivative: the η-slope is taken at each moved threshold, then differenced
            // across the threshold step.
            const double dd1 = (d1(up, i) - d1(dn, i)) / (2 * h);
            EXPECT_NEAR(sd.d1_theta(i, j), dd1, 1e-5 * (1 + std::fabs(dd1)));
            const double hh = 1e-3;
            const double dd2 = (d2(moved(j, hh), i) - d2(moved(j, -hh), i)) / (2 * hh);
            EXPECT_NEAR(sd.d2_theta(i, j), dd2, 1e-4 * (1 + std::fabs(dd2)));
        }
    }
    // Structure: category 1 has no threshold columns, category R all of them, category k the
    // columns 1 … k − 1 only.
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(sd.d_theta(0, j), 0.0);
        EXPECT_EQ(sd.d2_theta(0, j), 0.0);
        EXPECT_NE(sd.d_theta(4, j), 0.0);
    }
    // Category 2 lies between −1 and −1 + e^θ₁, so only the first column can be nonzero; category
    // 3 adds the second through its upper cut.
    EXPECT_NE(sd.d_theta(1, 0), 0.0);
    EXPECT_EQ(sd.d_theta(1, 1), 0.0);
    EXPECT_EQ(sd.d1_theta(1, 2), 0.0);
    EXPECT_NE(sd.d_theta(2, 1), 0.0);
    EXPECT_EQ(sd.d_theta(2, 2), 0.0);

    // Without prior weights the bundle uses 1.
    const ShapeDerivatives a = f.level1_shape_derivatives(y, eta, std::nullopt);
    const ShapeDerivatives b = f.level1_shape_derivatives(y, eta, VectorXd::Ones(7));
    EXPECT_EQ(a.d3, b.d3);
    EXPECT_EQ(a.d2_theta, b.d2_theta);
}
