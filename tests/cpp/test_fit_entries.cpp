/*
 * Pins which message a fit entry gives for bad input, and which check wins when several inputs are
 * bad at once. Most cases go through a helper that reduces a fit to its error text, while one test
 * wraps eight entries in a common callable so that a single table of bad inputs runs against each
 * of them. Two fits that must succeed mark the other side of the limits: proportions including 0
 * and 1, and a weight of zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "design/single_smooth.hpp"
#include "fit/entries/fit_family.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The covariate is i/n, so it is evenly spaced and stays below 1: n = 20 gives 0, 0.05, up to
// 0.95. The result is unwrapped without a check, so n must be one the design setup accepts.
ModelDesign entry_design(Eigen::Index n) {
    MatrixXd x(n, 1);
    for (Eigen::Index i = 0; i < n; ++i) x(i, 0) = static_cast<double>(i) / static_cast<double>(n);
    return setup_cr_design(5, x).value();
}

// Success comes back as "ok", so a refusal that fails to happen shows up as a plain text mismatch
// at the caller. The design has 20 rows whatever n is, so use this for input that is refused
// before the fit starts.
template <typename F>
std::string first_error(const F& family, const VectorXd& y, std::uint64_t n,
                        const std::optional<VectorXd>& w = std::nullopt) {
    // The checks read only n, y and the weights, never the design.
    auto r = fit_family(family, entry_design(20), n, y, w);
    if (r.ok()) return "ok";
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
    return r.error().message();
}

}  // namespace

TEST(FitEntries, ChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(first_error(Poisson{}, vec({1, 2, 3, 4}), 5),
              "x and y must have the same number of rows; got x.nrows()=5, y.len()=4");
    // Both y and the weights have 4 entries against 5 rows. The y message must win, so its length
    // is compared first.
    EXPECT_EQ(first_error(Poisson{}, vec({1, 2, 3, 4}), 5, VectorXd::Ones(4)),
              "x and y must have the same number of rows; got x.nrows()=5, y.len()=4");
    EXPECT_EQ(first_error(Poisson{}, vec({1, 2, 3, 4, 5}), 5, VectorXd::Ones(4)),
              "prior_weights length must match x rows; got weights.len()=4, x.nrows()=5");
    // Rows 1 and 2 are both out of range. The message names the first, counting rows from zero.
    EXPECT_EQ(first_error(GammaInverse{}, vec({1.0, 0.0, -2.0}), 3), "Gamma requires y > 0; got y=0 at row 1");
    // Negative zero compares equal to zero, so it fails y > 0 as well, and the message keeps its
    // sign.
    EXPECT_EQ(first_error(GammaLog{}, vec({1.0, -0.0, 2.0}), 3), "Gamma requires y > 0; got y=-0 at row 1");
    EXPECT_EQ(first_error(InverseGaussian{}, vec({-1.0}), 1), "InverseGaussian requires y > 0; got y=-1 at row 0");
    // The 0.0 in row 0 must pass, since the Poisson bound is inclusive; only row 2 is refused.
    EXPECT_EQ(first_error(Poisson{}, vec({0.0, 3.0, -0.5}), 3), "Poisson requires y ≥ 0; got y=-0.5 at row 2");
    EXPECT_EQ(first_error(QuasiPoisson{}, vec({-2.0}), 1), "QuasiPoisson requires y ≥ 0; got y=-2 at row 0");
    EXPECT_EQ(first_error(Bernoulli{}, vec({0.0, 1.0, 1.5}), 3), "Bernoulli requires y in [0, 1]; got y=1.5 at row 2");
    // NaN compares false with both bounds, so a check written as y < 0 or y > 1 would let it
    // through. The family message is expected here, not the later one about finite values.
    EXPECT_EQ(first_error(Bernoulli{}, vec({0.0, nan}), 2), "Bernoulli requires y in [0, 1]; got y=NaN at row 1");
    EXPECT_EQ(first_error(QuasiBinomial{}, vec({0.5, -1}), 2),
              "QuasiBinomial requires y in [0, 1]; got y=-1 at row 1");
    // The Gaussian and quantile entries check only shapes.
    EXPECT_EQ(first_error(ELF{}, vec({1, 2}), 3), "x and y must have the same number of rows; got x.nrows()=3, y.len()=2");
}

TEST(FitEntries, QuasiFamiliesAcceptTheirDomains) {
    // Fractional proportions for quasi-binomial; a fit runs end to end.
    const Eigen::Index n = 200;
    // The seed fixes the generator, but the standard leaves the distribution's algorithm to the
    // library, so the draws may differ between platforms. The assertions below rely on no
    // particular draw.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = u(rng);
    // The distribution covers a half-open range, so both ends of the closed domain [0, 1] are set
    // by hand.
    y(0) = 0.0;
    y(1) = 1.0;
    auto fit = fit_family(QuasiBinomial{}, entry_design(n), n, y, std::nullopt);
    ASSERT_TRUE(fit.ok()) << fit.error().fmt_display();
    EXPECT_EQ(fit->link_kind, LinkKind::Logit);
    EXPECT_EQ(fit->shape_params.size(), 0);
    EXPECT_TRUE(std::isfinite(fit->scale));
}

// After each entry's own checks: at least one row, finite non-negative weights, a finite response.
// Every entry makes them, so a C++ caller is refused as a Python one is.
TEST(FitEntries, ValuesRefusedAfterTheFamilyChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Index n = 20;
    VectorXd y_ok(n);
    // The values cycle through 1, 2, 3. They are positive for the gamma entry and valid codes for
    // three ordered categories, so each entry's domain check passes and the later checks are
    // reached.
    for (Eigen::Index i = 0; i < n; ++i) y_ok(i) = static_cast<double>(1 + i % 3);
    // The vector is taken by value, so changing a row leaves the caller's y_ok intact for the next
    // case.
    auto with = [](VectorXd v, Eigen::Index row, double value) {
        v(row) = value;
        return v;
    };
    using Entry = std::function<Result<FittedGam>(const VectorXd&, const std::optional<VectorXd>&)>;
    // The family is captured by copy because the parameter is gone once this lambda returns. The
    // row count passed on is y.size(), so an empty y agrees with it and gets past the length check
    // to the one for no rows.
    auto entry = [&](auto family) -> Entry {
        return [&, family](const VectorXd& y, const std::optional<VectorXd>& w) {
            return fit_family(family, entry_design(n), static_cast<std::uint64_t>(y.size()), y, w);
        };
    };
    const Entry ocat = [&](const VectorXd& y, const std::optional<VectorXd>& w) {
        return fit_ocat(entry_design(n), static_cast<std::uint64_t>(y.size()), y, w, 3, VectorXd(0));
    };
    // The shape parameters are valid in themselves, such as a Tweedie power of 1.5 inside (1, 2),
    // so no parameter check hides the refusal under test.
    const struct {
        const char* name;
        Entry run;
    } entries[] = {
        {"gaussian", entry(Gaussian{})},           {"poisson", entry(Poisson{})},
        {"gamma", entry(GammaLog{})},              {"elf", entry(elf_identity(0.5, 0.0, 0.0))},
        {"scat", entry(tdist_identity(5.0, 1.0))}, {"tweedie", entry(tweedie_log(1.5, 1.0, false))},
        {"negbin", entry(negbin_log(2.0))},        {"ocat", ocat},
    };
    const std::string weights_msg = "weights must be finite and non-negative; got ";
    // The bad weights sit in the first, last and a middle row, so a scan that misses either end
    // fails.
    const struct {
        VectorXd y;
        std::optional<VectorXd> w;
        std::string msg;
    } cases[] = {
        {y_ok, with(VectorXd::Ones(n), 4, -1.0), weights_msg + "-1 at row 4"},
        {y_ok, with(VectorXd::Ones(n), 0, nan), weights_msg + "NaN at row 0"},
        {y_ok, with(VectorXd::Ones(n), 19, inf), weights_msg + "inf at row 19"},
        {with(y_ok, 7, inf), std::nullopt, "y must be finite; got inf at row 7"},
        {VectorXd(0), std::nullopt, "x has no rows; a fit needs at least one"},
    };
    for (const auto& e : entries) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.msg);
            auto r = e.run(c.y, c.w);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
            // The ordered-categorical entry refuses an infinite code as it refuses any other.
            if (std::string(e.name) == "ocat" && c.y.size() > 0 && !c.y.allFinite()) {
                EXPECT_EQ(r.error().message(), "Ocat requires y to be an integer in 1..=3; got y=inf at row 7");
            } else {
                // The ocat entry also comes here for the weight cases, where y is valid, and for
                // the empty response.
                EXPECT_EQ(r.error().message(), c.msg);
            }
        }
    }
    // The families' own checks come first.
    const std::optional<VectorXd> negative = with(VectorXd::Ones(n), 2, -5.0);
    // The bad weight is in row 2 and the bad response in row 3, yet the response is reported: the
    // order of the checks decides, not the row.
    EXPECT_EQ(first_error(Bernoulli{}, with(VectorXd::Zero(n), 3, nan), n, negative),
              "Bernoulli requires y in [0, 1]; got y=NaN at row 3");
    EXPECT_EQ(first_error(Poisson{}, with(y_ok, 1, -1.0), n, negative), "Poisson requires y ≥ 0; got y=-1 at row 1");
    // The short weights are reported before the NaN in y, so lengths are compared ahead of the
    // finiteness check.
    EXPECT_EQ(first_error(Gaussian{}, with(y_ok, 1, nan), n, VectorXd::Ones(n - 1)),
              "prior_weights length must match x rows; got weights.len()=19, x.nrows()=20");
    // A power of 1 is the excluded end of the interval. The weights are bad too, so this also
    // places the parameter check before the weight check.
    auto tweedie = fit_family(tweedie_log(1.0, 1.0, false), entry_design(n), n, y_ok, negative);
    ASSERT_FALSE(tweedie.ok());
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(tweedie.error().message().rfind("Tweedie variance power must be in (1, 2)", 0), 0u);
    // A NaN response under the Gaussian family, which checks no domain.
    EXPECT_EQ(first_error(Gaussian{}, with(y_ok, 5, nan), n), "y must be finite; got NaN at row 5");
    // A zero weight drops its row and is accepted.
    auto zero = fit_family(Poisson{}, entry_design(n), n, y_ok, with(VectorXd::Ones(n), 6, 0.0));
    ASSERT_TRUE(zero.ok()) << zero.error().fmt_display();
}
