// Scaled-t family: its own working weights, the shape map, and the derivative kernels of the
// shape-aware criterion checked against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/format.hpp"
#include "common/special_functions.hpp"
#include "family/tdist.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::VectorXd;

namespace {

// Shape vector of a family value.
VectorXd theta_of(const TDist& f) { return vec({std::log(f.sigma2), std::log(f.nu - 3.0)}); }

TDist moved(const TDist& f, int j, double h) {
    VectorXd t = theta_of(f);
    t[j] += h;
    return f.set_shape_params(t);
}

// First μ-derivative of the unit deviance (its closed form, as the weights use it).
double d1_of(const TDist& f, double y, double mu) {
    const double u = y - mu, v = f.nu * f.sigma2 + u * u;
    return -2.0 * (f.nu + 1.0) * u / v;
}

}  // namespace

TEST(TDistFamily, WorkingWeightsWorkedValues) {
    const TDist f = tdist_identity(5, 1);
    const double eta = 0.7;
    const struct { double u, weight, dz; } cases[] = {
        {0, 1.2, 0}, {1, 2.0 / 3.0, 1.5}, {3, 0.75, 12.0 / 7.0}, {-1, 2.0 / 3.0, -1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format("u={}", c.u));
        const WorkingPair wp = f.working_pair(eta + c.u, eta, eta, 1.0);
        EXPECT_NEAR(wp.weight, c.weight, 1e-15);
        EXPECT_NEAR(wp.response - eta, c.dz, 1e-14);
    }
    // u² = c: zero Newton weight, so the Fisher weight (ν + 1)/((ν + 3)σ²) times the prior weight.
    const double u = std::sqrt(5.0);
    EXPECT_NEAR(f.working_pair(u, 0, 0, 2.0).weight, 2.0 * 6.0 / 8.0, 1e-15);
    // A NaN half-weight takes the Fisher branch too.
    EXPECT_NEAR(f.working_pair(kNaN, 0, 0, 1.0).weight, 0.75, 1e-15);
    // Prior weights multiply both branches.
    EXPECT_NEAR(f.working_pair(1, 0, 0, 3.0).weight, 2.0, 1e-15);
    EXPECT_EQ(f.observed_weight(1, 0, 3.0), 2.0);
    EXPECT_NEAR(f.expected_weight(2.0), 1.5, 1e-15);
}

TEST(TDistFamily, StartShapeMapAndDeviance) {
    const VectorXd m = TDist::start_mean(vec({0, -0.0, -2, 3, kNaN}));
    EXPECT_EQ(m[0], 0.1);
    EXPECT_EQ(m[1], 0.1);
    EXPECT_EQ(m[2], -2.0);
    EXPECT_EQ(m[3], 3.0);
    EXPECT_TRUE(std::isnan(m[4]));

    const TDist g = tdist_identity(5, 2).set_shape_params(vec({0, 0}));
    EXPECT_EQ(g.sigma2, 1.0);
    EXPECT_EQ(g.nu, 4.0);
    EXPECT_EQ(g.variance_const, 1.0);
    EXPECT_EQ(g.variance(123.0), 1.0);
    const TDist h = g.set_shape_params(vec({std::log(2.5), std::log(7.0)}));
    EXPECT_NEAR(h.sigma2, 2.5, 1e-15);
    EXPECT_NEAR(h.nu, 10.0, 1e-14);
    EXPECT_EQ(h.variance_const, h.sigma2);

    const TDist f = tdist_identity(5, 1);
    EXPECT_EQ(f.deviance(vec({1, 2}), vec({1, 2}), vec({1, 1})), 0.0);
    EXPECT_NEAR(f.deviance(vec({1, 2}), vec({1, 0}), vec({1, 3})), 3 * 6 * std::log(1 + 4.0 / 5.0), 1e-14);
    // A gross outlier adds only logarithmically.
    EXPECT_LT(f.unit_deviance(1e6, 0), 200.0);
}

TEST(TDistFamily, LogNormShapeGradient) {
    const auto a = tdist_identity(4, 1).log_norm_shape_gradient(1, std::nullopt);
    EXPECT_EQ(a[0], -0.5);
    EXPECT_NEAR(a[1], 0.0151862, 5e-7);
    EXPECT_NEAR(tdist_identity(5, 1).log_norm_shape_gradient(1, std::nullopt)[1], 0.0196277, 5e-7);
    // With prior weights, S is their sum.
    const auto b = tdist_identity(5, 1).log_norm_shape_gradient(2, vec({0.5, 2.5}));
    EXPECT_EQ(b[0], -1.5);
    EXPECT_NEAR(b[1], 3 * 0.0196277, 2e-6);
    // Against a central difference of Σ ln K in θ₂ (σ² does not move ν).
    const TDist f = tdist_identity(6.5, 1.7);
    const auto ln_k = [](const TDist& t) {
        return std::lgamma((t.nu + 1) / 2) - std::lgamma(t.nu / 2) - 0.5 * std::log(M_PI * t.nu * t.sigma2);
    };
    const double h = 1e-5;
    EXPECT_NEAR(f.log_norm_shape_gradient(1, std::nullopt)[1], (ln_k(moved(f, 1, h)) - ln_k(moved(f, 1, -h))) / (2 * h),
                1e-8);
    EXPECT_NEAR(f.log_norm_shape_gradient(1, std::nullopt)[0], (ln_k(moved(f, 0, h)) - ln_k(moved(f, 0, -h))) / (2 * h),
                1e-8);
    // The asymptotic series from x ≥ 6 is good to about 1e-10.
    EXPECT_NEAR(digamma(1.0), -0.5772156649015329, 1e-9);
    EXPECT_NEAR(digamma(10.0), 2.251752589066721, 1e-11);
}

// The kernels against central differences, over a table of (ν, σ², y, μ, prior weight).
TEST(TDistFamily, DerivativeKernelsMatchCentralDifferences) {
    const struct { double nu, sigma2, y, mu, a; } pts[] = {
        {5, 1, 1.3, 0.2, 1}, {4, 2.5, -3, 1, 2}, {12, 0.3, 0.1, 0.05, 0.5}, {3.5, 1, 8, -1, 1}, {7, 4, 2, 2, 1.5},
    };
    for (const auto& pt : pts) {
        SCOPED_TRACE(format("nu={} sigma2={} y={} mu={}", pt.nu, pt.sigma2, pt.y, pt.mu));
        const TDist f = tdist_identity(pt.nu, pt.sigma2);
        const VectorXd y = vec({pt.y}), mu = vec({pt.mu});
        const std::optional<VectorXd> w = vec({pt.a});
        const TDistWeightDerivatives wd = f.weight_shape_derivatives(y, mu, w);
        const ShapeDerivatives sd = f.level1_shape_derivatives(y, mu, w);

        // The observed weight is A/2 times the second μ-derivative of the unit deviance.
        const double hm = 1e-4;
        const auto dev = [&](const TDist& t, double m) { return t.unit_deviance(pt.y, m); };
        const double d2_num = (dev(f, pt.mu + hm) - 2 * dev(f, pt.mu) + dev(f, pt.mu - hm)) / (hm * hm);
        EXPECT_NEAR(f.observed_weight(pt.y, pt.mu, pt.a), pt.a * d2_num / 2, 1e-5 * (1 + std::fabs(d2_num)));

        const double h = 1e-5;
        const auto W = [&](const TDist& t, double m) { return t.observed_weight(pt.y, m, pt.a); };
        const double dw_deta = (W(f, pt.mu + h) - W(f, pt.mu - h)) / (2 * h);
        EXPECT_NEAR(wd.dw_deta[0], dw_deta, 1e-7 * (1 + std::fabs(dw_deta)));
        // ∂³d/∂μ³ = 2/A ∂W/∂μ.
        EXPECT_NEAR(sd.d3[0], 2 * dw_deta, 2e-7 * (1 + std::fabs(dw_deta)));
        for (int j = 0; j < 2; ++j) {
            SCOPED_TRACE(j);
            const TDist up = moved(f, j, h), dn = moved(f, j, -h);
            const double dw = (W(up, pt.mu) - W(dn, pt.mu)) / (2 * h);
            EXPECT_NEAR(wd.dw_dtheta(0, j), dw, 1e-7 * (1 + std::fabs(dw)));
            const double dd = pt.a * (dev(up, pt.mu) - dev(dn, pt.mu)) / (2 * h);
            EXPECT_NEAR(sd.d_theta(0, j), dd, 1e-7 * (1 + std::fabs(dd)));
            const double dd1 = pt.a * (d1_of(up, pt.y, pt.mu) - d1_of(dn, pt.y, pt.mu)) / (2 * h);
            EXPECT_NEAR(sd.d1_theta(0, j), dd1, 1e-7 * (1 + std::fabs(dd1)));
            EXPECT_NEAR(sd.d2_theta(0, j), 2 * dw, 2e-7 * (1 + std::fabs(dw)));
        }
    }
}

TEST(TDistFamily, KernelsWithoutPriorWeightsUseOne) {
    const TDist f = tdist_identity(6, 1.5);
    const VectorXd y = vec({1, -2, 0.5}), mu = vec({0, 0.5, 0.5});
    const ShapeDerivatives a = f.level1_shape_derivatives(y, mu, std::nullopt);
    const ShapeDerivatives b = f.level1_shape_derivatives(y, mu, VectorXd::Ones(3));
    EXPECT_EQ(a.d3, b.d3);
    EXPECT_EQ(a.d_theta, b.d_theta);
    EXPECT_EQ(a.d2_theta, b.d2_theta);
    EXPECT_EQ(a.d_theta.rows(), 3);
    EXPECT_EQ(a.d_theta.cols(), 2);
    const TDistWeightDerivatives c = f.weight_shape_derivatives(y, mu, std::nullopt);
    const TDistWeightDerivatives d = f.weight_shape_derivatives(y, mu, VectorXd::Constant(3, 2.0));
    EXPECT_EQ(2 * c.dw_deta, d.dw_deta);
    // A zero residual has no third derivative and no σ² derivative of d.
    EXPECT_EQ(a.d3[2], 0.0);
    EXPECT_EQ(a.d_theta(2, 0), 0.0);
}
