/*
 * Checks prediction from hand-written fits, so expected values come from closed formulas and no
 * model is fitted. A fit goes through predict_distribution_params, which evaluates its four blocks
 * on the rows of x and yields location, scale, ε and δ; shash_quantiles then turns those into one
 * quantile per row. Raw linear predictors and the refusal of a missing column are tested through
 * predict_eta_matrix.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/special_functions.hpp"
#include "gamlss/shash/predict.hpp"

using namespace zolvi;

namespace {

// Without a predictor the block is a lone intercept: its single coefficient c is the value at
// every row.
ShashBlock constant(double c) { return ShashBlock{std::nullopt, Eigen::VectorXd::Constant(1, c)}; }

ShashGamFit record(ShashBlock mu, double tau, double eps, double phi, double b) {
    ShashGamFit fit;
    fit.mu = std::move(mu);
    fit.tau = constant(tau);
    fit.eps = constant(eps);
    fit.phi = constant(phi);
    fit.b = b;
    return fit;
}

}  // namespace

TEST(ShashPredict, InterceptBlocksIgnoreTheCovariates) {
    const ShashGamFit fit = record(constant(1.5), -0.7, 0.2, 0.3, 0.05);
    const Eigen::MatrixXd x = Eigen::MatrixXd::Random(5, 3);
    const ShashParams p = predict_distribution_params(fit, x).value();
    for (Eigen::Index i = 0; i < 5; ++i) {
        EXPECT_EQ(p[0](i), 1.5);
        // The scale is exp(τ) + b, here 0.4966 + 0.05 = 0.5466; δ below is exp(φ) with nothing
        // added.
        EXPECT_NEAR(p[1](i), std::exp(-0.7) + 0.05, 1e-15);
        EXPECT_EQ(p[2](i), 0.2);
        EXPECT_EQ(p[3](i), std::exp(0.3));
    }
    // Intercept blocks need only the row count, so a matrix with no columns works. η holds τ and φ
    // before exp and b are applied.
    const Eigen::MatrixXd eta = predict_eta_matrix(fit, Eigen::MatrixXd::Zero(2, 0)).value();
    EXPECT_EQ(eta.row(1), Eigen::RowVector4d(1.5, -0.7, 0.2, 0.3));
}

TEST(ShashPredict, QuantilesOfKnownDistributions) {
    // μ = 2 + 3·x0 through a stored linear term.
    ShashBlock mu{Predictor(AdditivePredictor{{Predictor(ParametricPredictor{0})}, {{0}}, {{1, 2}}}),
                  Eigen::Vector2d(2.0, 3.0)};
    const Eigen::MatrixXd x = Eigen::VectorXd::LinSpaced(4, 0.0, 1.0);

    // ε = 0, δ = 1: the normal quantile μ + σ z_p.
    const ShashParams normal = predict_distribution_params(record(mu, std::log(0.5), 0.0, 0.0, 0.0), x).value();
    for (const double p : {0.01, 0.3, 0.5, 0.9}) {
        const Eigen::VectorXd q = shash_quantiles(normal, p).value();
        const double z = normal_quantile(p).value();
        for (Eigen::Index i = 0; i < 4; ++i) EXPECT_NEAR(q(i), 2.0 + 3.0 * x(i, 0) + 0.5 * z, 1e-12);
    }
    // p = 0.5: μ + δσ sinh(ε/δ), which is μ itself when ε = 0.
    const ShashParams skewed = predict_distribution_params(record(mu, 0.0, 0.6, -0.4, 0.01), x).value();
    const Eigen::VectorXd median = shash_quantiles(skewed, 0.5).value();
    const double delta = std::exp(-0.4), sigma = 1.01;
    for (Eigen::Index i = 0; i < 4; ++i) {
        EXPECT_NEAR(median(i), 2.0 + 3.0 * x(i, 0) + delta * sigma * std::sinh(0.6 / delta), 1e-12);
    }
    const ShashParams centred = predict_distribution_params(record(mu, 0.0, 0.0, -0.4, 0.01), x).value();
    // sinh(0) adds exactly zero, hence equality without a tolerance.
    EXPECT_EQ(shash_quantiles(centred, 0.5).value(), centred[0]);

    // The quantiles invert the normalising transform.
    const Eigen::VectorXd q = shash_quantiles(skewed, 0.8).value();
    for (Eigen::Index i = 0; i < 4; ++i) {
        // Undoing q = μ + σδ sinh((asinh z_p + ε)/δ) step by step must return z_p.
        const double z = (q(i) - skewed[0](i)) / (sigma * delta);
        EXPECT_NEAR(std::sinh(delta * std::asinh(z) - 0.6), normal_quantile(0.8).value(), 1e-12);
    }
}

TEST(ShashPredict, MissingColumnIsReported) {
    ShashBlock mu{Predictor(AdditivePredictor{{Predictor(ParametricPredictor{2})}, {{2}}, {{1, 2}}}),
                  Eigen::Vector2d(2.0, 3.0)};
    // Column 2 is the first past the end of a two-column x; the refusal comes back in the Result,
    // not as a throw.
    auto r = predict_eta_matrix(record(mu, 0.0, 0.0, 0.0, 0.01), Eigen::MatrixXd::Zero(3, 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
}
