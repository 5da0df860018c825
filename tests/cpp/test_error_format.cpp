/*
 * Pins the exact text of numbers, format strings and errors, and the edge cases of the numeric
 * helpers. The parts build on each other: an error's display shows its gradient norm in the
 * three-decimal exponent form, and its debug form quotes and escapes strings as the quoting helper
 * does. Two small functions show how ZOLVI_TRY hands an error to the caller. Texts are compared
 * character for character, so one changed digit or quote fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/numeric.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;

TEST(Format, F64ShortestFixed) {
    // Each text is the shortest that reads back as the same double, written without an exponent,
    // so 1e16 is spelled out in full. The sign of -0.0 is kept.
    const struct { double v; const char* text; } cases[] = {
        {2.0, "2"}, {-1.0, "-1"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {-0.0, "-0"}, {0.0, "0"},
        {kNaN, "NaN"}, {kInf, "inf"}, {-kInf, "-inf"}, {1e-7, "0.0000001"}, {0.1, "0.1"},
        {1e16, "10000000000000000"}, {123456.789, "123456.789"}, {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(Format, Exp3) {
    // Three decimals follow the leading digit: 12346 is 1.2346e4 and rounds to 1.235e4. The
    // exponent has no plus sign or padding, unlike printf's e+04.
    const struct { double v; const char* text; } cases[] = {
        {0.0123, "1.230e-2"}, {12346.0, "1.235e4"}, {1.0, "1.000e0"}, {0.0, "0.000e0"},
        {-0.0123, "-1.230e-2"}, {kInf, "inf"}, {-kInf, "-inf"}, {kNaN, "NaN"}, {0.000123456, "1.235e-4"},
        {1e300, "1.000e300"}, {9.9995, "9.999e0"},  // 9.9995 is just below ...95 as a double
    };
    for (const auto& c : cases) EXPECT_EQ(format_exp3(c.v), c.text) << c.text;
}

TEST(Format, QuotedAndPlaceholders) {
    EXPECT_EQ(format_quoted("GAMMA"), "\"GAMMA\"");
    EXPECT_EQ(format_quoted("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
    EXPECT_EQ(format_quoted(""), "\"\"");
    EXPECT_EQ(format("unknown family {:?}; k={} w={} g={:.3e}", "x\"y", std::size_t{10}, 0.25, 0.000123456),
              "unknown family \"x\\\"y\"; k=10 w=0.25 g=1.235e-4");
    EXPECT_EQ(format("braces {{}} and {}", -3), "braces {} and -3");
    // A placeholder with no argument left stays in the text.
    EXPECT_EQ(format("missing {}"), "missing {}");
}

TEST(ZolviErrorTest, DisplayTexts) {
    EXPECT_EQ(ZolviError::invalid_parameter("knots").fmt_display(), "invalid parameter: knots");
    EXPECT_EQ(ZolviError::invalid_parameter("").fmt_display(), "invalid parameter: ");
    EXPECT_EQ(ZolviError::singular_system(
                  "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3")
                  .fmt_display(),
              "singular system: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3");
    EXPECT_EQ(ZolviError::not_converged(200, 0.000123456).fmt_display(),
              "solver did not converge after 200 iterations (last grad norm = 1.235e-4)");
    EXPECT_EQ(ZolviError::not_converged(3, kNaN).fmt_display(),
              "solver did not converge after 3 iterations (last grad norm = NaN)");
    EXPECT_EQ(ZolviError::linalg("eig").fmt_display(), "linalg failure: eig");
}

TEST(ZolviErrorTest, DebugAndKinds) {
    EXPECT_EQ(ZolviError::invalid_parameter("knots").fmt_debug(), "InvalidParameter(\"knots\")");
    EXPECT_EQ(ZolviError::not_converged(12, 0.5).fmt_debug(), "NotConverged { iters: 12, grad_norm: 0.5 }");
    EXPECT_EQ(ZolviError::linalg("a\"b").fmt_debug(), "Linalg(\"a\\\"b\")");
    // The numeric kinds are pinned, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(ZolviError::linalg("").kind()), 3);
    EXPECT_EQ(static_cast<int>(ZolviError::not_converged(1, 1).kind()), 2);
}

namespace {
Result<int> half(int v) {
    if (v % 2) return ZolviError::invalid_parameter(format("odd: {}", v));
    return v / 2;
}
// For 6 the first call gives 3 and the second fails on it, so the caller sees "odd: 3" and not a
// message about 6.
Result<int> quarter(int v) {
    ZOLVI_TRY(int h, half(v));
    ZOLVI_TRY(int q, half(h));
    return q;
}
}  // namespace

TEST(ResultTest, PropagatesFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "odd: 3");
    EXPECT_THROW((void)r.value(), ProgrammingError);
}

TEST(Numeric, SaturatingCastAndOrder) {
    EXPECT_EQ(saturating_cast<std::int64_t>(kNaN), 0);
    EXPECT_EQ(saturating_cast<std::int64_t>(kInf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
    // This literal is 2^63, one above the largest int64, where a plain cast would be undefined.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.2233720368547758e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(-3.0), 0u);
    EXPECT_EQ(saturating_cast<int>(-7.0), -7);
    EXPECT_EQ(floor_to_i64(-0.5), -1);
    EXPECT_TRUE(less_nan_last(1.0, kNaN));
    EXPECT_FALSE(less_nan_last(kNaN, 1.0));
    // Two NaNs must count as equivalent, or the comparison would not be the strict weak order that
    // std::sort needs.
    EXPECT_FALSE(less_nan_last(kNaN, kNaN));
    EXPECT_EQ(floor_at(kNaN, 1e-300), 1e-300);
}
