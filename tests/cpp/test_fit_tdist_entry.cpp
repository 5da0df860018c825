// The scaled-t fit entry: its checks, its start vector and the standardised response.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fit/entries/fit_family.hpp"
#include "outer/shape_path.hpp"
#include "test_outer_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Runs the scaled-t family through fit_family and checks both its refusals and its records. The
// first test feeds bad arguments and reads the error, so the order of the checks is pinned along
// with their wording. The other two cover the two paths a valid fit can take: a response of small
// spread goes to the outer optimiser unchanged, and one of larger spread is divided by s, fitted,
// and its record brought back to the units of y.
TEST(TDistFitEntry, RefusesBadInputsInOrder) {
    const MatrixXd cov = MatrixXd::Random(20, 2).cwiseAbs();
    // The row count is a separate argument of the entry, so a case can claim 21 rows while this
    // design and y both have 20.
    auto design = [&] { return build_additive_design({TermSpec::Cr{0, 5, std::nullopt}}, cov).value(); };
    const VectorXd y = VectorXd::LinSpaced(20, -3.0, 3.0);
    const std::string nu_head = "scat/TDist degrees-of-freedom init_nu must be > 3 (";
    struct Case {
        double nu, sigma2;
        std::uint64_t n;
        std::optional<VectorXd> w;
        std::string prefix, suffix;
    };
    // Early rows are wrong in several ways at once, and the message shows which check ran first.
    // The first has a bad row count, nu = 2 and sigma2 = -1, yet must report the rows; {3.0, -1.0}
    // must report nu, which also shows that 3 itself is refused.
    const Case cases[] = {
        {2.0, -1.0, 21, std::nullopt, "x and y must have the same number of rows; got x.nrows()=21, y.len()=20", ""},
        {2.0, -1.0, 20, VectorXd::Ones(4), "prior_weights length must match x rows; got weights.len()=4, x.nrows()=20",
         ""},
        {3.0, -1.0, 20, std::nullopt, nu_head, "); got init_nu=3"},
        {2.5, 1.0, 20, std::nullopt, nu_head, "); got init_nu=2.5"},
        {kInf, 1.0, 20, std::nullopt, nu_head, "); got init_nu=inf"},
        {kNaN, kNaN, 20, std::nullopt, nu_head, "); got init_nu=NaN"},
        {5.0, 0.0, 20, std::nullopt, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=0", ""},
        {5.0, -1.0, 20, std::nullopt, "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=-1",
         ""},
        {5.0, kInf, 20, std::nullopt,
         "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=inf", ""},
        {5.0, kNaN, 20, std::nullopt,
         "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=NaN", ""},
    };
    for (const Case& c : cases) {
        auto r = fit_family(tdist_identity(c.nu, c.sigma2), design(), c.n, y, c.w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        const std::string m = r.error().message();
        // rfind from position 0 can match only at the start, so this is a starts-with test.
        EXPECT_EQ(m.rfind(c.prefix, 0), 0u) << m;
        if (c.suffix.empty()) {
            EXPECT_EQ(m, c.prefix);
        } else {
            // Without this guard the unsigned subtraction below would wrap for a message shorter
            // than the suffix, and substr would throw.
            ASSERT_GE(m.size(), c.suffix.size());
            EXPECT_EQ(m.substr(m.size() - c.suffix.size()), c.suffix) << m;
            EXPECT_EQ(m.find('\n'), std::string::npos);
        }
    }
}

TEST(TDistFitEntry, SpreadAtMostOneIsFittedAsGiven) {
    // Sample standard deviation below 1: the entry's record is the driver's own, bit for bit.
    const TData d = t_data(300, 5.0, 0.3, 21u);
    const ModelDesign design = zolvi::testing::two_smooths(d.sim);
    // The direct run repeats 3.5 and 0.2 in its start vector because exact equality holds only if
    // both runs begin at the same point.
    auto direct = optimize_outer(tdist_identity(3.5, 0.2), FitConfig{design, 300, d.y, {}},
                                 start_of(design, d.y, 3.5, 0.2), 2);
    auto entry = fit_family(tdist_identity(3.5, 0.2), design, 300, d.y, std::nullopt);
    ASSERT_TRUE(direct.ok() && entry.ok());
    EXPECT_EQ(entry.value().beta, direct.value().beta);
    EXPECT_EQ(entry.value().shape_params, direct.value().shape_params);
    EXPECT_EQ(entry.value().vcov, direct.value().vcov);
    EXPECT_EQ(entry.value().scale, direct.value().scale);
    EXPECT_EQ(entry.value().stats, direct.value().stats);
}

TEST(TDistFitEntry, StandardisedFitComesBackOnTheScaleOfY) {
    // sd(y) > 1: the entry fits y/s. Multiplying y by c and init_sigma2 by c² runs the very same
    // standardised fit, so the record must scale exactly with c.
    const TData d = t_data(300, 5.0, 1.5, 23u, 4.0);
    const ModelDesign design = zolvi::testing::two_smooths(d.sim);
    const double c = 10.0;
    auto a = fit_family(tdist_identity(5.0, 2.0), design, 300, d.y, std::nullopt);
    // With c = 10 the start variance goes from 2 to 200 while s grows tenfold, so y/s and
    // init_sigma2/s² are the same in both runs.
    auto b = fit_family(tdist_identity(5.0, 2.0 * c * c), design, 300, VectorXd(c * d.y), std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok());
    const FittedGam& ga = a.value();
    const FittedGam& gb = b.value();
    EXPECT_TRUE(ga.converged);
    EXPECT_LT((gb.beta - c * ga.beta).cwiseAbs().maxCoeff(), 1e-9 * c * ga.beta.cwiseAbs().maxCoeff());
    EXPECT_LT((gb.vcov - c * c * ga.vcov).cwiseAbs().maxCoeff(), 1e-9 * c * c * ga.vcov.cwiseAbs().maxCoeff());
    EXPECT_NEAR(gb.scale, c * c * ga.scale, 1e-9 * c * c * ga.scale);
    // Entry 0 is ln σ², so a factor c² = 100 on the variance becomes a shift of ln 100 ≈ 4.605;
    // entry 1 has no units and must not move.
    EXPECT_NEAR(gb.shape_params(0), ga.shape_params(0) + 2.0 * std::log(c), 1e-9);
    EXPECT_NEAR(gb.shape_params(1), ga.shape_params(1), 1e-9);
    // The criterion stays that of the standardised fit: an n·ln s term would set the two apart by
    // 300·ln 10 ≈ 691.
    EXPECT_NEAR(gb.reml_value, ga.reml_value, 1e-9 * std::fabs(ga.reml_value));
    EXPECT_EQ(gb.rho.size(), 2);
    EXPECT_NEAR(gb.rho(0), ga.rho(0), 1e-8);
    // And the scale is σ̂² of y itself: the noise was 1.5 t₅.
    EXPECT_NEAR(std::exp(ga.shape_params(0)), ga.scale, 1e-12 * ga.scale);
    // The bounds are 1.35 and 3.375 around the true 2.25. t₅ has variance 5/3, so s² is about 3.75
    // or more, and a scale left in standardised units would be near 0.6 or below.
    EXPECT_GT(ga.scale, 1.5 * 1.5 * 0.6);
    EXPECT_LT(ga.scale, 1.5 * 1.5 * 1.5);
    // The intercept is on the scale of y.
    EXPECT_NEAR(ga.beta(0), 4.0 + d.sim.f.mean(), 0.3);
}
