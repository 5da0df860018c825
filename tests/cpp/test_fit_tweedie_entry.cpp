// The Tweedie fit entry: its checks and its start vector.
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

// Runs the Tweedie family with log link through fit_family, first with arguments it must refuse
// and then with a valid response. The refusals compare whole messages, which fixes the order of
// the checks as well as their text. The valid fits are compared with a direct optimize_outer call
// whose start vector is built by hand, once with the variance power estimated and once with it
// held fixed, so the entry's own start must have the same layout and values.
TEST(TweedieFitEntry, RefusesBadInputsInOrder) {
    const MatrixXd cov = MatrixXd::Random(20, 2).cwiseAbs();
    auto design = [&] { return build_additive_design({TermSpec::Cr{0, 5, std::nullopt}}, cov).value(); };
    VectorXd y = VectorXd::LinSpaced(20, 0.0, 3.0);
    // Two negative values at different rows show that the first one is reported: the message must
    // name -0.5 at row 3, not -1 at row 5.
    VectorXd negative = y;
    negative(3) = -0.5;
    negative(5) = -1.0;
    const std::string power =
        "Tweedie variance power must be in (1, 2) \u2014 strict interior (p=1 \u2192 Poisson, p=2 \u2192 Gamma \u2014 "
        "use those families directly); got init_p=";
    struct Case {
        double p, phi;
        bool profile_p;
        std::uint64_t n;
        std::optional<VectorXd> w;
        VectorXd y;
        std::string message;
    };
    // A row keeps later arguments bad where it can, so the order shows: rows, weights, power,
    // dispersion, then the sign of y. Both ends of the power interval are refused, and p = 2 and
    // NaN are refused with profile_p false too, so a fixed power is checked like an estimated one.
    const Case cases[] = {
        {1.0, -1.0, true, 19, std::nullopt, negative,
         "x and y must have the same number of rows; got x.nrows()=19, y.len()=20"},
        {1.0, -1.0, true, 20, VectorXd::Ones(3), negative,
         "prior_weights length must match x rows; got weights.len()=3, x.nrows()=20"},
        {1.0, -1.0, true, 20, std::nullopt, negative, power + "1"},
        {2.0, 1.0, false, 20, std::nullopt, y, power + "2"},
        {kNaN, 1.0, false, 20, std::nullopt, y, power + "NaN"},
        {1.5, 0.0, true, 20, std::nullopt, negative,
         "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=0"},
        {1.5, kInf, true, 20, std::nullopt, y,
         "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=inf"},
        {1.5, kNaN, true, 20, std::nullopt, y,
         "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=NaN"},
        {1.5, 1.0, true, 20, std::nullopt, negative, "Tweedie requires y \u2265 0; got y=-0.5 at row 3"},
    };
    for (const Case& c : cases) {
        auto r = fit_family(tweedie_log(c.p, c.phi, c.profile_p), design(), c.n, c.y, c.w);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(TweedieFitEntry, StartVectorFollowsTheEstimatedOrFixedPower) {
    // The entry's record is the driver's own from [ρ0, ln φ (, logit(p − 1))], bit for bit.
    const zolvi::testing::SimData sim = zolvi::testing::sim_data(300, 29u);
    std::mt19937 rng(5u);
    VectorXd y(300);
    for (Eigen::Index i = 0; i < 300; ++i) {
        const double mu = std::exp(0.4 + 0.5 * sim.f(i));
        // A Poisson number of gamma jumps gives a Tweedie response with p = 1.5 and φ = 1. For mu
        // = 4 the count has mean 4 and each jump mean 1 and second moment 2, so y has mean 4 and
        // variance 8 = 4^1.5. A count of 0 leaves y at exactly 0.
        const int count = std::poisson_distribution<int>(std::pow(mu, 0.5) / 0.5)(rng);
        double s = 0.0;
        for (int k = 0; k < count; ++k) s += std::gamma_distribution<double>(1.0, 0.5 * std::pow(mu, 0.5))(rng);
        y(i) = s;
    }
    const ModelDesign design = zolvi::testing::two_smooths(sim);
    for (const bool profile_p : {true, false}) {
        const VectorXd rho0 =
            family_rho_start(tweedie_log(1.5, 0.7, profile_p), design.x, y, std::nullopt, design.penalties);
        // The vector is created uninitialised, so each entry has to be set below; the fourth
        // exists only when the power is estimated.
        VectorXd theta0(profile_p ? 4 : 3);
        theta0.head(2) = rho0;
        // This must be the log of the φ given to the family, since the entry takes its start from
        // there.
        theta0(2) = std::log(0.7);
        if (profile_p) theta0(3) = 0.0;  // ln((1.5 − 1)/(2 − 1.5))
        auto direct = optimize_outer(tweedie_log(1.5, 0.7, profile_p), FitConfig{design, 300, y, {}}, theta0, 2);
        auto entry = fit_family(tweedie_log(1.5, 0.7, profile_p), design, 300, y, std::nullopt);
        ASSERT_TRUE(direct.ok() && entry.ok()) << profile_p;
        EXPECT_EQ(entry.value().beta, direct.value().beta);
        EXPECT_EQ(entry.value().shape_params, direct.value().shape_params);
        // The estimated power adds a second shape parameter after ln φ; a fixed one does not
        // appear in the record.
        EXPECT_EQ(entry.value().shape_params.size(), profile_p ? 2 : 1);
        EXPECT_EQ(entry.value().stats, direct.value().stats);
        EXPECT_TRUE(entry.value().converged);
    }
}
