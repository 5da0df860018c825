/*
 * Pins down which doubles the shared parameter rules accept and what a refusal says. One table
 * drives predicates of two kinds, plain functions and ones built from bounds, through the same
 * loop. The second test passes an interval rule to require_value and compares the resulting
 * status, error kind and full message text. The values sit next to the limits, where a strict
 * comparison swapped for a loose one, or a NaN handled the wrong way round, would show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/checks.hpp"
#include "test_util.hpp"

using namespace zolvi;
using zolvi::testing::kInf;
using zolvi::testing::kNaN;

namespace {

// The smallest positive double, a subnormal: a rule that accepts it compares with zero itself and
// not with some small threshold.
constexpr double tiny = std::numeric_limits<double>::denorm_min();
constexpr double big = std::numeric_limits<double>::max();

struct RuleCase {
    const char* rule;
    // std::function lets one table hold both named functions and the objects that open_interval
    // and above_or_nan return.
    std::function<bool(double)> accept;
    double value;
    bool accepted;
};

}  // namespace

// Each rule at its ends: the ends themselves, the nearest values inside, ±0, ±inf and NaN.
TEST(Checks, RulesAtTheirBoundaries) {
    // Negative zero compares equal to zero, so it passes the non-negative rule and fails the
    // positive one. Ordinary comparisons with NaN are false, so most rules refuse it; above_or_nan
    // is the exception and also lets +inf through. An infinite upper bound stays open: (3, inf)
    // takes the largest double but not infinity.
    const RuleCase cases[] = {
        {"finite", is_finite, big, true},
        {"finite", is_finite, -big, true},
        {"finite", is_finite, kInf, false},
        {"finite", is_finite, -kInf, false},
        {"finite", is_finite, kNaN, false},

        {"non-negative finite", is_non_negative_finite, 0.0, true},
        {"non-negative finite", is_non_negative_finite, -0.0, true},
        {"non-negative finite", is_non_negative_finite, -tiny, false},
        {"non-negative finite", is_non_negative_finite, big, true},
        {"non-negative finite", is_non_negative_finite, kInf, false},
        {"non-negative finite", is_non_negative_finite, kNaN, false},

        {"positive finite", is_positive_finite, 0.0, false},
        {"positive finite", is_positive_finite, -0.0, false},
        {"positive finite", is_positive_finite, tiny, true},
        {"positive finite", is_positive_finite, big, true},
        {"positive finite", is_positive_finite, kInf, false},
        {"positive finite", is_positive_finite, -kInf, false},
        {"positive finite", is_positive_finite, kNaN, false},

        {"(0, 1)", open_interval(0.0, 1.0), 0.0, false},
        {"(0, 1)", open_interval(0.0, 1.0), -0.0, false},
        {"(0, 1)", open_interval(0.0, 1.0), tiny, true},
        {"(0, 1)", open_interval(0.0, 1.0), std::nextafter(1.0, 0.0), true},
        {"(0, 1)", open_interval(0.0, 1.0), 1.0, false},
        {"(0, 1)", open_interval(0.0, 1.0), -kInf, false},
        {"(0, 1)", open_interval(0.0, 1.0), kInf, false},
        {"(0, 1)", open_interval(0.0, 1.0), kNaN, false},

        {"(1, 2)", open_interval(1.0, 2.0), 1.0, false},
        {"(1, 2)", open_interval(1.0, 2.0), std::nextafter(1.0, 2.0), true},
        {"(1, 2)", open_interval(1.0, 2.0), std::nextafter(2.0, 1.0), true},
        {"(1, 2)", open_interval(1.0, 2.0), 2.0, false},
        {"(1, 2)", open_interval(1.0, 2.0), kNaN, false},

        {"(3, inf)", open_interval(3.0, kInf), 3.0, false},
        {"(3, inf)", open_interval(3.0, kInf), std::nextafter(3.0, 4.0), true},
        {"(3, inf)", open_interval(3.0, kInf), big, true},
        {"(3, inf)", open_interval(3.0, kInf), kInf, false},
        {"(3, inf)", open_interval(3.0, kInf), kNaN, false},

        {"above 0 or NaN", above_or_nan(0.0), 0.0, false},
        {"above 0 or NaN", above_or_nan(0.0), -0.0, false},
        {"above 0 or NaN", above_or_nan(0.0), -kInf, false},
        {"above 0 or NaN", above_or_nan(0.0), tiny, true},
        {"above 0 or NaN", above_or_nan(0.0), kInf, true},
        {"above 0 or NaN", above_or_nan(0.0), kNaN, true},
    };
    // The rule name and value are streamed because a failure in this shared loop would otherwise
    // not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.accept(c.value), c.accepted) << c.rule << " at " << c.value;
}

TEST(Checks, RequireValueNamesWhatItFound) {
    struct Case {
        double value;
        const char* prefix;
        std::string message;  // empty: accepted
    };
    // The prefix goes straight before the value, and an empty one leaves the bare number, as in
    // "got -0", where the sign of zero is kept. NaN is spelt "NaN", and 1e-7 - 1 must print as
    // -0.9999999 without trailing rounding digits.
    const Case cases[] = {
        {0.5, "tau=", ""},
        {0.0, "tau=", "tau must be in (0, 1); got tau=0"},
        {-0.0, "", "tau must be in (0, 1); got -0"},
        {1.0, "tau=", "tau must be in (0, 1); got tau=1"},
        {kNaN, "tau=", "tau must be in (0, 1); got tau=NaN"},
        {-kInf, "tau=", "tau must be in (0, 1); got tau=-inf"},
        {1e-7 - 1, "tau=", "tau must be in (0, 1); got tau=-0.9999999"},
    };
    for (const auto& c : cases) {
        const Status s = require_value(c.value, open_interval(0.0, 1.0), "tau must be in (0, 1)", c.prefix);
        if (c.message.empty()) {
            EXPECT_TRUE(s.ok()) << c.value;
        } else {
            // ASSERT ends the test here, because error() is read next and needs a failed status.
            ASSERT_FALSE(s.ok()) << c.value;
            EXPECT_EQ(s.error().kind(), ZolviError::Kind::InvalidParameter);
            EXPECT_EQ(s.error().message(), c.message);
        }
    }
}
