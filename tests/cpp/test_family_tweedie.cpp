// Tweedie family: deviance, the series log-density, the shape map and the analytic shape
// gradient, including responses whose series centre is far beyond any table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/format.hpp"
#include "common/numeric.hpp"
#include "common/special_functions.hpp"
#include "family/tweedie.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::VectorXd;

namespace {

// The gradient computed term by term, without any table: L(j) and L′(j) evaluated directly
// for every visited j.
VectorXd reference_gradient(const Tweedie& f, const VectorXd& y, const VectorXd& mu, double dp, double c) {
    const double p = f.p, phi = std::fmax(f.phi, 1e-12);
    const double omp = 1 - p, tmp = 2 - p, omp2 = omp * omp;
    const double alpha = tmp / omp;
    const double u = alpha * std::log(p - 1) + std::log(phi) / omp - std::log(tmp);
    const double dudp = 1 / tmp + (std::log(p - 1) + std::log(phi)) / omp2 - alpha / omp;
    double sa = 0, sb = 0, sm = 0, sdm = 0, dd = 0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double yi = y[i];
        const double mt = std::fmax(mu[i], 1e-300);
        const double ty = yi > 0 ? std::pow(yi, tmp) : 0.0;
        const double tyl = yi > 0 ? ty * std::log(yi) : 0.0;
        const double m1 = std::pow(mt, omp), m2 = std::pow(mt, tmp), lm = std::log(mt);
        dd += 2 * ((ty - yi * m1) / omp2 + (tyl - lm * m2) / tmp + (lm * yi * m1 - tyl) / omp - (ty - m2) / (tmp * tmp));
        if (!(yi > 0)) continue;
        const double ly = std::log(yi);
        const auto L = [&](std::int64_t j) {
            const double jd = static_cast<double>(j);
            return jd * u - ln_gamma(jd + 1) - ln_gamma(-jd * alpha) - jd * alpha * ly;
        };
        const auto dL = [&](std::int64_t j) {
            const double jd = static_cast<double>(j);
            return jd * dudp + jd * digamma(-jd * alpha) / omp2 - jd * ly / omp2;
        };
        const std::int64_t cen = std::max<std::int64_t>(floor_to_i64(ty / (tmp * phi)), 1);
        const double lc = L(cen), cut = lc - 72.0873067782343;
        double sw = 0, swj = 0, swl = 0;
        const auto add = [&](std::int64_t j) {
            const double lj = L(j), w = std::exp(lj - lc);
            sw += w;
            swj += w * static_cast<double>(j);
            swl += w * dL(j);
            return lj < cut || j >= 10000000;
        };
        for (std::int64_t j = cen;; ++j)
            if (add(j)) break;
        for (std::int64_t j = cen - 1; j >= 1; --j)
            if (add(j)) break;
        sa += (swj / sw) / omp;
        sb += swl / sw;
        sm += ty / (omp * tmp * phi);
        sdm += (ty / phi) * (1 / omp2 - ly / (omp * tmp) - 1 / (tmp * tmp));
    }
    const double g0 = -(static_cast<double>(y.size()) - c) / 2 - dp / (2 * phi) + sm - sa;
    if (!f.profile_p) return vec({g0});
    return vec({g0, (p - 1) * (2 - p) * (dd / (2 * phi) - sdm - sb)});
}

}  // namespace

TEST(TweedieFamily, DevianceWorkedValues) {
    const Tweedie f = tweedie_log(1.5, 1.0, false);
    EXPECT_NEAR(f.unit_deviance(0, 1), 4.0, 1e-15);
    EXPECT_NEAR(f.unit_deviance(1, 1), 0.0, 1e-15);
    EXPECT_NEAR(f.unit_deviance(2, 1), 0.6862915010152388, 1e-15);
    EXPECT_NEAR(f.unit_deviance(1, 2), 0.48528137423857043, 1e-15);
    EXPECT_NEAR(tweedie_log(1.2, 1.0, false).unit_deviance(0, 1), 2.5, 1e-15);
    EXPECT_NEAR(f.deviance(vec({0, 2}), vec({1, 1}), vec({0.5, 2})), 2 + 2 * 0.6862915010152388, 1e-14);
    // Fisher weight a·μ^(2−p) while μ^p stays above the floor.
    EXPECT_NEAR(f.working_pair(3, 4, std::log(4.0), 2).weight, 2 * 2.0, 1e-14);
    EXPECT_NEAR(f.fisher_weight(4, 2), 4.0, 1e-14);
    EXPECT_EQ(f.link(f.start_mean(vec({0}))[0]), -2.3025850929940455);
    EXPECT_EQ(f.start_mean(vec({std::nan(""), 3})), vec({0.1, 3}));
}

TEST(TweedieFamily, SeriesWorkedValues) {
    EXPECT_EQ(Tweedie::log_density_series(1.5, 1, 0), 0.0);
    EXPECT_EQ(Tweedie::log_density_series(1.5, 1, -2), 0.0);
    EXPECT_NEAR(Tweedie::log_density_series(1.5, 1, 1), -1.0286152203, 1e-10);
    EXPECT_NEAR(Tweedie::log_density_series(1.5, 2, 3), -2.2203362558, 1e-10);
    EXPECT_NEAR(Tweedie::log_density_series(1.2, 0.5, 10), -1.9610930142, 1e-10);
    const Tweedie f = tweedie_log(1.5, 1.0, true);
    EXPECT_NEAR(f.saturated_loglik(vec({0, 1, 0})), -1.0286152203, 1e-10);
    EXPECT_EQ(f.saturated_loglik(vec({0, 0, 0})), 0.0);
}

// With the point mass e^(−μ^(2−p)/(φ(2−p))) at zero, e^(ls(y) − d(y, μ)/(2φ)) integrates to 1.
TEST(TweedieFamily, SeriesDensityIntegratesToOne) {
    const struct { double p, phi, mu; } cases[] = {{1.5, 1.0, 2.0}, {1.3, 0.5, 1.0}, {1.6, 0.3, 0.7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(format("p={} phi={} mu={}", c.p, c.phi, c.mu));
        const Tweedie f = tweedie_log(c.p, c.phi, false);
        // y = s³ smooths the y^(1/(p−1) − 2) behaviour of the density near 0.
        const auto g = [&](double s) {
            if (s <= 0) return 0.0;
            const double y = s * s * s;
            return 3 * s * s * std::exp(Tweedie::log_density_series(c.p, c.phi, y) - f.unit_deviance(y, c.mu) / (2 * c.phi));
        };
        const int n = 4000;
        const double hi = 4.5, h = hi / n;
        double sum = g(0) + g(hi);
        for (int k = 1; k < n; ++k) sum += (k % 2 ? 4 : 2) * g(k * h);
        const double mass0 = std::exp(-std::pow(c.mu, 2 - c.p) / (c.phi * (2 - c.p)));
        EXPECT_NEAR(mass0 + sum * h / 3, 1.0, 1e-6);
    }
}

TEST(TweedieFamily, ShapeMap) {
    const Tweedie est = tweedie_log(1.5, 1.0, true);
    EXPECT_EQ(est.set_shape_params(vec({0, 0})).p, 1.5);
    EXPECT_EQ(1 + 1 / (1 + std::exp(-3.0)), 1.9525741268224333);
    EXPECT_EQ(est.set_shape_params(vec({0, 3})).p, 1.95);
    EXPECT_EQ(est.set_shape_params(vec({0, -3})).p, 1.05);
    EXPECT_EQ(est.set_shape_params(vec({-20, 0})).phi, 1e-6);
    EXPECT_NEAR(est.set_shape_params(vec({std::log(2.5), std::log(0.3 / 0.7)})).p, 1.3, 1e-15);
    EXPECT_NEAR(est.set_shape_params(vec({std::log(2.5), 0})).phi, 2.5, 1e-15);
    EXPECT_TRUE(std::isnan(est.set_shape_params(vec({0, std::nan("")})).p));
    const Tweedie fixed = tweedie_log(1.7, 1.0, false);
    const Tweedie moved = fixed.set_shape_params(vec({std::log(3.0)}));
    EXPECT_EQ(moved.p, 1.7);
    EXPECT_NEAR(moved.phi, 3.0, 1e-15);
    EXPECT_FALSE(moved.profile_p);
    EXPECT_THROW((void)est.set_shape_params(vec({0})), ProgrammingError);
}

// The analytic gradient against central differences of Q = Dp/(2φ) − ls − (Mp/2) ln(2πφ) in ln φ
// and p_transform, with the means held fixed and the clamp inactive.
namespace {

// Each entry of an analytic gradient against central differences of q at s.
template <typename Q>
void expect_matches_central_differences(const VectorXd& g, const VectorXd& s, const Q& q) {
    for (Eigen::Index j = 0; j < s.size(); ++j) {
        const double h = 1e-5;
        VectorXd up = s, dn = s;
        up[j] += h;
        dn[j] -= h;
        const double num = (q(up) - q(dn)) / (2 * h);
        EXPECT_NEAR(g[j], num, 1e-6 * (1 + std::fabs(num))) << "entry " << j;
    }
}

}  // namespace

TEST(TweedieFamily, AnalyticGradientMatchesCentralDifferences) {
    const VectorXd y = vec({0, 0.5, 1.3, 2, 4.5, 0, 7, 0.05});
    const VectorXd mu = vec({0.4, 0.8, 1.0, 2.5, 4, 0.2, 6, 0.3});
    const double pen = 0.8, mp = 2.0;
    const double c = static_cast<double>(y.size()) - mp;
    const struct { double p, phi; } pts[] = {{1.4, 0.7}, {1.6, 2.0}, {1.15, 0.2}, {1.85, 0.05}};
    for (const auto& pt : pts) {
        SCOPED_TRACE(format("p={} phi={}", pt.p, pt.phi));
        const Tweedie base = tweedie_log(pt.p, pt.phi, true);
        const VectorXd s = vec({std::log(pt.phi), std::log((pt.p - 1) / (2 - pt.p))});
        const auto q = [&](const VectorXd& sv) {
            const Tweedie f = base.set_shape_params(sv);
            const double dp = f.deviance(y, mu, VectorXd::Ones(y.size())) + pen;
            return dp / (2 * f.phi) - f.saturated_loglik(y) - mp / 2 * std::log(2 * M_PI * f.phi);
        };
        const double dp = base.deviance(y, mu, VectorXd::Ones(y.size())) + pen;
        const VectorXd g = base.analytic_shape_score_gradient(y, mu, dp, c);
        ASSERT_EQ(g.size(), 2);
        expect_matches_central_differences(g, s, q);
        const VectorXd g_fixed = tweedie_log(pt.p, pt.phi, false).analytic_shape_score_gradient(y, mu, dp, c);
        ASSERT_EQ(g_fixed.size(), 1);
        EXPECT_EQ(g_fixed[0], g[0]);
    }
}

// A prior weight counts its row that many times in every sum, the saturated log-density's as the
// deviance's: both gradient entries against differences of the weighted Q.
TEST(TweedieFamily, ShapeGradientCarriesThePriorWeights) {
    const VectorXd y = vec({0, 0.3, 1.7, 4.2, 0, 2.5}), mu = vec({0.4, 0.5, 1.5, 3.0, 0.8, 2.0});
    const VectorXd w = vec({0, 1, 2, 0.5, 3, 1});
    const double pen = 0.8, mp = 2.0, c = 4.0;
    const Tweedie base = tweedie_log(1.45, 0.9, true);
    const VectorXd s = vec({std::log(0.9), std::log(0.45 / 0.55)});
    const auto q = [&](const VectorXd& sv) {
        const Tweedie f = base.set_shape_params(sv);
        const double dp = f.deviance(y, mu, w) + pen;
        return dp / (2 * f.phi) - f.saturated_loglik(y, &w) - mp / 2 * std::log(2 * M_PI * f.phi);
    };
    const double dp = base.deviance(y, mu, w) + pen;
    const VectorXd g = base.analytic_shape_score_gradient(y, mu, dp, c, &w);
    expect_matches_central_differences(g, s, q);
    const VectorXd ones = VectorXd::Ones(y.size());
    EXPECT_EQ(base.analytic_shape_score_gradient(y, mu, dp, c, &ones), base.analytic_shape_score_gradient(y, mu, dp, c));
    EXPECT_EQ(base.saturated_loglik(y, &ones), base.saturated_loglik(y));
    // Weights of 2 are the rows twice.
    const VectorXd two = VectorXd::Constant(y.size(), 2.0);
    VectorXd yy(2 * y.size());
    yy << y, y;
    EXPECT_NEAR(base.saturated_loglik(y, &two), base.saturated_loglik(yy), 1e-13 * std::fabs(base.saturated_loglik(yy)));
}

TEST(TweedieFamily, GradientOfAllZeroResponseHasNoSeriesPart) {
    const VectorXd y = VectorXd::Zero(3), mu = vec({0.5, 1, 2});
    const Tweedie f = tweedie_log(1.5, 0.5, true);
    const double dp = 3.0;
    const VectorXd g = f.analytic_shape_score_gradient(y, mu, dp, 2.0);
    EXPECT_NEAR(g[0], -(3.0 - 2.0) / 2 - dp / (2 * 0.5), 1e-15);
    // ∂d/∂p at y = 0 is 2(−ln μ̃ μ̃^(2−p)/(2−p) + μ̃^(2−p)/(2−p)²).
    double dd = 0;
    for (double m : {0.5, 1.0, 2.0}) dd += 2 * (-std::log(m) * std::pow(m, 0.5) / 0.5 + std::pow(m, 0.5) / 0.25);
    EXPECT_NEAR(g[1], 0.25 * dd / (2 * 0.5), 1e-14);
}

// The y-free table only caches: the result equals the term-by-term computation, whether the
// walks stay inside the table, leave it, or start beyond its cap.
TEST(TweedieFamily, GradientAgreesWithTermByTermComputation) {
    // Term by term the sums are the reference's to rounding; strided, to the rounding of sums of
    // thousands of terms, which the second component's cancellation of terms in 1/φ magnifies.
    const struct { double p, phi; VectorXd y, mu; double tol; } cases[] = {
        {1.5, 0.8, vec({0, 1, 3, 0.2}), vec({0.5, 1.2, 2.5, 0.3}), 1e-12},
        {1.3, 0.01, vec({2, 40, 0}), vec({2, 35, 1}), 1e-12},
        // Centre just above the capped table size (√26/(0.5·1e-6) ≈ 1.02e7), next to a small one.
        {1.5, 1e-6, vec({26, 1e-10}), vec({25, 1e-10}), 1e-12},
        // Centre about 6.6e9: the uncapped table would need that many entries.
        {1.05, 1e-6, vec({1e4}), vec({9e3}), 1e-12},
        // Centres of 1e5 to 1e6, spread over hundreds of terms: walked with strides.
        {1.5, 1e-5, vec({3, 1, 0.5}), vec({2.5, 1.1, 0.6}), 1e-8},
        {1.7, 3e-6, vec({8, 0.3}), vec({7, 0.4}), 1e-8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format("p={} phi={}", c.p, c.phi));
        const Tweedie f = tweedie_log(c.p, c.phi, true);
        const VectorXd g = f.analytic_shape_score_gradient(c.y, c.mu, 1.5, 1.0);
        const VectorXd r = reference_gradient(f, c.y, c.mu, 1.5, 1.0);
        ASSERT_TRUE(g.allFinite());
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(g[j], r[j], c.tol * (1 + std::fabs(r[j]))) << j;
    }
}

// A wide series (small φ) is summed with strides, to its end: the log-density is the full sum's.
TEST(TweedieFamily, WideSeriesDensityAgreesWithTermByTermSum) {
    const struct { double p, phi, y; } cases[] = {{1.5, 1e-5, 3}, {1.7, 3e-6, 8}, {1.2, 1e-4, 50}, {1.5, 0.01, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(format("p={} phi={} y={}", c.p, c.phi, c.y));
        const double omp = 1 - c.p, tmp = 2 - c.p, alpha = tmp / omp;
        const double u = alpha * std::log(c.p - 1) + std::log(c.phi) / omp - std::log(tmp);
        const double ly = std::log(c.y), t = std::pow(c.y, tmp);
        const auto L = [&](std::int64_t j) {
            const double jd = static_cast<double>(j);
            return jd * u - ln_gamma(jd + 1) - ln_gamma(-jd * alpha) - jd * alpha * ly;
        };
        const std::int64_t cen = std::max<std::int64_t>(floor_to_i64(t / (tmp * c.phi)), 1);
        const double lc = L(cen);
        double sum = 0;
        for (std::int64_t j = 1; j < 40 * cen + 1000; ++j) {
            const double lj = L(j);
            if (lj < lc - 80 && j > cen) break;
            sum += std::exp(lj - lc);
        }
        const double reference = t / (omp * tmp * c.phi) - ly + lc + std::log(sum);
        EXPECT_NEAR(Tweedie::log_density_series(c.p, c.phi, c.y), reference, 1e-9 * (1 + std::fabs(reference)));
    }
}

// Responses whose series centre saturates: the walks stay bounded and the arithmetic is clean.
TEST(TweedieFamily, ExtremeResponsesStayBounded) {
    const Tweedie f = tweedie_log(1.5, 1e-6, true);
    const VectorXd g_inf = f.analytic_shape_score_gradient(vec({kInf, 1}), vec({1, 1}), 1.0, 1.0);
    EXPECT_EQ(g_inf.size(), 2);
    const VectorXd g_big = tweedie_log(1.5, 1e-12, true).analytic_shape_score_gradient(vec({1e300}), vec({1e300}), 1.0, 0.0);
    EXPECT_EQ(g_big.size(), 2);
    (void)Tweedie::log_density_series(1.5, 1e-6, kInf);
    (void)Tweedie::log_density_series(1.5, 1e-12, 1e300);
    EXPECT_TRUE(std::isfinite(Tweedie::log_density_series(1.05, 1e-6, 1e4)));
    (void)tweedie_log(1.5, 1e-6, false).saturated_loglik(vec({kInf, 2}));
}
