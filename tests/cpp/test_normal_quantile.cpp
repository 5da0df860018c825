/*
 * Checks normal_quantile at fixed points, for symmetry and monotonic growth, and at inputs it must
 * refuse. Its result holds either a value or an error, so each table-driven test asserts ok()
 * before reading either side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/special_functions.hpp"

using namespace zolvi;

namespace {

struct QuantileCase {
    double p;
    double z;
};

}  // namespace

TEST(NormalQuantile, PublishedValuesInEveryRegion) {
    const QuantileCase cases[] = {
        {0.5, 0.0},
        {0.975, 1.959963986120195},
        {0.025, -1.959963986120195},
        {0.02425, -1.9729610490848712},  // the lower split point belongs to the central formula
        {0.995, 2.5758293064439264},
        {0.001, -3.090232304709404},
        {1e-10, -6.36134089949508},
    };
    for (const auto& c : cases) {
        auto z = normal_quantile(c.p);
        ASSERT_TRUE(z.ok()) << c.p;
        // Equality is exact: 1.959963986120195 is about 1.6e-9 above the true quantile, so even a
        // more accurate formula would fail here.
        EXPECT_EQ(*z, c.z) << "p = " << c.p;
    }
}

TEST(NormalQuantile, TailsAreMirrorImagesAndJoinTheCentre) {
    // Just below the lower split the tail formula takes over; the two formulas agree there to
    // the accuracy of the approximation.
    const double below = std::nextafter(0.02425, 0.0);
    EXPECT_NEAR(*normal_quantile(below), -1.9729610490848712, 1e-8);
    for (double p : {1e-5, 0.01, 0.3}) {
        // The tolerance grows with |z|: at p = 0.01, z is about -2.33 and the allowance about
        // 3.3e-8.
        EXPECT_NEAR(*normal_quantile(p), -*normal_quantile(1.0 - p), 1e-8 * (1.0 + std::fabs(*normal_quantile(p))))
            << p;
    }
    // Strictly increasing across the regions.
    double last = -std::numeric_limits<double>::infinity();
    // The step from 0.024 to 0.025 crosses the lower split, so a downward jump between the
    // formulas would fail.
    for (double p = 0.001; p < 1.0; p += 0.001) {
        const double z = *normal_quantile(p);
        EXPECT_GT(z, last) << p;
        last = z;
    }
}

TEST(NormalQuantile, RefusesPOutsideTheOpenUnitInterval) {
    const struct {
        double p;
        const char* message;
    } cases[] = {
        {0.0, "normal_quantile: p must be in (0,1), got 0"},
        {1.0, "normal_quantile: p must be in (0,1), got 1"},
        {-1.0, "normal_quantile: p must be in (0,1), got -1"},
        {std::numeric_limits<double>::quiet_NaN(), "normal_quantile: p must be in (0,1), got NaN"},
        {std::numeric_limits<double>::infinity(), "normal_quantile: p must be in (0,1), got inf"},
    };
    // NaN compares false with everything, so a check of the form p <= 0 || p >= 1 would let it
    // through.
    for (const auto& c : cases) {
        auto z = normal_quantile(c.p);
        ASSERT_FALSE(z.ok()) << c.p;
        EXPECT_EQ(z.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(z.error().message(), c.message);
    }
}

TEST(NormalQuantile, LevelJustBelowOneIsAnErrorNotAnAbort) {
    // The largest level below 1 gives (level + 1)·0.5 == 1.0 exactly.
    const double level = std::nextafter(1.0, 0.0);
    // level is 1 - 2^-53; level + 1 lies halfway between two doubles and rounds to even, giving 2.
    const double p = (level + 1.0) * 0.5;
    ASSERT_EQ(p, 1.0);
    auto z = normal_quantile(p);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.error().message(), "normal_quantile: p must be in (0,1), got 1");
}
