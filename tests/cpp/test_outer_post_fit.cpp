#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "family/gamma.hpp"
#include "linalg/linalg.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"

namespace zolvi {
namespace {

// A fit whose factor is that of X'WX + λS for a small random design.
struct OuterPostFitFixture : ::testing::Test {
    Eigen::MatrixXd x;
    Eigen::VectorXd w;
    Eigen::MatrixXd s;
    InnerFit fit;
    double lambda = 0.7;

    void SetUp() override {
        const int n = 12, p = 4;
        x = Eigen::MatrixXd::Random(n, p);
        x.col(0).setOnes();
        w = (Eigen::VectorXd::Random(n).array().abs() + 0.2).matrix();
        s = Eigen::MatrixXd::Zero(p, p);
        s.block(1, 1, 3, 3) << 2, -1, 0, -1, 2, -1, 0, -1, 2;
        Eigen::MatrixXd h = x.transpose() * w.asDiagonal() * x + lambda * s;
        fit.factor = cholesky(h).value();
        fit.factor_weights = w;
        fit.beta = Eigen::VectorXd::Random(p);
        fit.p = p;
        fit.n = n;
    }
    Eigen::MatrixXd h_inv() const {
        Eigen::MatrixXd h = x.transpose() * w.asDiagonal() * x + lambda * s;
        return h.inverse();
    }
};

TEST_F(OuterPostFitFixture, EdfTotalIsTraceOfHatMatrix) {
    const Eigen::MatrixXd xtwx = x.transpose() * w.asDiagonal() * x;
    EXPECT_NEAR(compute_edf_total(x, w, fit), (h_inv() * xtwx).trace(), 1e-10);
    // Unpenalised: every coefficient counts once.
    InnerFit unpen = fit;
    unpen.factor = cholesky(xtwx).value();
    EXPECT_NEAR(compute_edf_total(x, w, unpen), 4.0, 1e-10);
}

TEST_F(OuterPostFitFixture, ExpectedInformationReplacesFactorAndWeights) {
    const Eigen::VectorXd w2 = 2.0 * w;
    Eigen::MatrixXd h2 = x.transpose() * w2.asDiagonal() * x + lambda * s;
    fit.expected_information = ExpectedInformation{cholesky(h2).value(), w2};
    const Eigen::MatrixXd xtw2x = x.transpose() * w2.asDiagonal() * x;
    EXPECT_NEAR(compute_edf_total(x, w, fit), (h2.inverse() * xtw2x).trace(), 1e-10);
    // Never scaled.
    EXPECT_TRUE(compute_vcov(fit, 3.0).isApprox(h2.inverse(), 1e-10));
}

TEST_F(OuterPostFitFixture, VcovScaling) {
    const Eigen::MatrixXd base = cholesky_inverse(fit.factor);
    EXPECT_TRUE((compute_vcov(fit, 1.0).array() == base.array()).all());
    EXPECT_TRUE((compute_vcov(fit, std::nan("")).array() == base.array()).all());
    EXPECT_TRUE((compute_vcov(fit, 2.0).array() == (2.0 * base).array()).all());
    EXPECT_TRUE(base.isApprox(h_inv(), 1e-10));
}

TEST_F(OuterPostFitFixture, EdfPerTermCountsNonZeroRows) {
    const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, std::log(lambda));
    const double t = (h_inv() * s).trace();
    EXPECT_NEAR(compute_edf_per_term({s}, rho, 4, fit)(0), 3.0 - lambda * t, 1e-10);
    // An all-zero row inside the block counts one row fewer; a NaN entry counts as non-zero.
    Eigen::MatrixXd s_zero_row = s;
    s_zero_row.row(2).setZero();
    s_zero_row.col(2).setZero();
    const double t2 = (h_inv() * s_zero_row).trace();
    EXPECT_NEAR(compute_edf_per_term({s_zero_row}, rho, 4, fit)(0), 2.0 - lambda * t2, 1e-10);
    Eigen::MatrixXd s_nan = Eigen::MatrixXd::Zero(4, 4);
    s_nan(0, 3) = std::nan("");
    EXPECT_TRUE(std::isnan(compute_edf_per_term({s_nan}, rho, 4, fit)(0)));
    EXPECT_EQ(compute_edf_per_term({}, Eigen::VectorXd(0), 4, fit).size(), 0);
}

TEST(OuterPostFit, EmptyModel) {
    InnerFit fit;
    fit.factor = Eigen::MatrixXd(0, 0);
    const Eigen::MatrixXd x(5, 0);
    EXPECT_EQ(compute_edf_total(x, Eigen::VectorXd::Ones(5), fit), 0.0);
    const Eigen::VectorXd edf = compute_edf_per_term({Eigen::MatrixXd::Zero(0, 0)}, Eigen::VectorXd::Zero(1), 0, fit);
    ASSERT_EQ(edf.size(), 1);
    EXPECT_EQ(edf(0), 0.0);
}

TEST(OuterPostFit, PearsonScale) {
    const Eigen::VectorXd y = Eigen::Vector3d(1.0, 0.0, 1.0);
    const Eigen::VectorXd mu = Eigen::Vector3d(0.5, std::nan(""), 1.0);
    auto quasi_binomial = [](double m) {
        const double mc = std::fmin(m, 0.999999999999999);
        return mc * (1.0 - mc);
    };
    // Row 2: NaN μ takes the floor 1e-15; row 3: μ = 1 enters with m' = 1 − 1e-15 and residual 0.
    const double v2 = 1e-15 * (1.0 - 1e-15);
    const double expected = (0.25 / 0.25 + (0.0 - 1e-15) * (0.0 - 1e-15) / v2 + 0.0) / (3.0 - 1.5);
    EXPECT_NEAR(pearson_scale(y, 3, 1e-15, std::nullopt, mu, 1.5, quasi_binomial), expected, 1e-12);
    // Weights multiply each row.
    const std::optional<Eigen::VectorXd> w = Eigen::VectorXd(Eigen::Vector3d(2.0, 0.0, 1.0));
    EXPECT_NEAR(pearson_scale(y, 3, 1e-15, w, mu, 1.5, quasi_binomial), 2.0 / 1.5, 1e-12);
    // As many effective parameters as data, or a NaN edf: NaN.
    EXPECT_TRUE(std::isnan(pearson_scale(y, 3, 1e-15, std::nullopt, mu, 3.0, quasi_binomial)));
    EXPECT_TRUE(std::isnan(pearson_scale(y, 3, 1e-15, std::nullopt, mu, std::nan(""), quasi_binomial)));
}

TEST_F(OuterPostFitFixture, GaussianScale) {
    fit.deviance = 3.5;
    const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, std::log(lambda));
    const double pen = lambda * fit.beta.dot(s * fit.beta);
    EXPECT_NEAR(gaussian_scale({s}, rho, fit, 12, 2), (3.5 + pen) / 10.0, 1e-12);
    EXPECT_TRUE(std::isnan(gaussian_scale({s}, rho, fit, 2, 2)));
    // β'Sβ below zero, as rounding leaves it at an exact fit, counts as zero: the scale never
    // drops below the residual part.
    fit.deviance = 0.0;
    EXPECT_EQ(gaussian_scale({-1e-18 * s}, rho, fit, 12, 2), 0.0);
    fit.deviance = 3.5;
    EXPECT_NEAR(gaussian_scale({s, -s}, Eigen::VectorXd::Zero(2), fit, 12, 2),
                (3.5 + fit.beta.dot(s * fit.beta)) / 10.0, 1e-12);
}

// A path whose search stops converged and whose final fit is whatever the case sets: the closing
// that every outer path shares decides what the record says.
struct StubContext {
    std::vector<Eigen::MatrixXd> penalties;
    FitStats stats;
};
struct StubPath : OuterPathBase<GammaInverse, StubContext> {
    static constexpr const char* label = "stub";
    DesignMatrix x;
    InnerFit fit;
    double value = 1.0;
    double scale = 1.0;

    Result<OuterOutcome> search(const OuterTuning&) const {
        return OuterOutcome{Eigen::VectorXd::Zero(1), value, 0.0, 1, true};
    }
    Result<InnerFit> final_fit(const Eigen::VectorXd&, const Eigen::VectorXd&) const { return fit; }
    const DesignMatrix& design() const { return x; }
    static double edf_total(const InnerFit&) { return 2.0; }
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {scale, scale};
    }
};

// Converged only where the search stopped at a fit: every mean inside the family's domain (here
// η > 0, μ = 1/η), and β, the scale, V and the covariance finite. A NaN scale leaves the covariance
// unscaled and finite, and a mean below 0 has a finite floored Gamma deviance: neither is caught on
// the way by anything else.
TEST_F(OuterPostFitFixture, RecordIsConvergedOnlyWhereItHoldsAFit) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    fit.converged = true;
    fit.eta = Eigen::VectorXd::LinSpaced(12, 0.5, 2.0);
    fit.mu = fit.eta.cwiseInverse();
    const struct Case {
        const char* name;
        Eigen::Index row;  // of η (and μ = 1/η) to set, or −1
        double eta;
        double scale;
        double value;
        bool factor_finite;
        bool beta_finite;
        bool converged;
    } cases[] = {
        {"a fit", -1, 0.0, 2.0, 1.0, true, true, true},
        {"a negative mean", 3, -0.25, 2.0, 1.0, true, true, false},
        {"eta at 0", 3, 0.0, 2.0, 1.0, true, true, false},
        {"an infinite scale", -1, 0.0, kInf, 1.0, true, true, false},
        {"a NaN scale", -1, 0.0, kNaN, 1.0, true, true, false},
        {"an infinite V", -1, 0.0, 2.0, kInf, true, true, false},
        {"a NaN V", -1, 0.0, 2.0, kNaN, true, true, false},
        {"an infinite covariance", -1, 0.0, 2.0, 1.0, false, true, false},
        {"a NaN coefficient", -1, 0.0, 2.0, 1.0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StubPath path;
        path.ctx.penalties = {s};
        path.n = 12;
        path.x = DesignMatrix(x);
        path.fit = fit;
        if (c.row >= 0) {
            path.fit.eta(c.row) = c.eta;
            path.fit.mu(c.row) = GammaInverse::inverse_link(c.eta);
        }
        if (!c.factor_finite) path.fit.factor(2, 1) = kInf;
        if (!c.beta_finite) path.fit.beta(1) = kNaN;
        path.scale = c.scale;
        path.value = c.value;
        Result<FittedGam> g = run_outer_path(path);
        ASSERT_TRUE(g.ok());
        EXPECT_EQ(g->converged, c.converged);
    }
}

// An edf is between 0 and the columns it counts: rounding is put back inside, anything further
// is no number a model can have.
TEST(PostFit, EdfIsBoundedOrNaN) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct { double edf, columns, expected; } cases[] = {
        {3.5, 10, 3.5}, {0.0, 10, 0.0}, {10.0, 10, 10.0}, {10.0 + 5e-6, 10, 10.0}, {-5e-6, 10, 0.0},
        {10.1, 10, kNaN}, {-0.1, 10, kNaN}, {6.7e274, 10, kNaN}, {kNaN, 10, kNaN}, {kInf, 10, kNaN}, {-kInf, 10, kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edf);
        const double b = bounded_edf(c.edf, c.columns);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(b)) << b;
        } else {
            EXPECT_EQ(b, c.expected);
        }
    }
}

}  // namespace
}  // namespace zolvi
