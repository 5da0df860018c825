// The analytic Hessian of the scaled-t criterion over [ρ, θ₁, θ₂]: against central differences of
// the analytic gradient, its symmetry, and the log-normaliser's curvature.
#include <gtest/gtest.h>

#include <cmath>

#include "score/shape_aware/analytic_hessian.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/tdist_shape.hpp"
#include "test_shape_aware_support.hpp"

namespace zolvi {
namespace {

class ShapeHessian : public ::testing::Test {
protected:
    testing::ScoreData d = testing::score_data();
    ShapeContext<TDist> ctx = testing::tdist_context(d, testing::tdist_response(d));
};

// Column j of the Hessian from the gradients at params ± h e_j (step 1e-3: see the gradient test).
TEST_F(ShapeHessian, MatchesDifferencesOfTheGradient) {
    // Uneven prior weights: the gradient and the Hessian both weight the normaliser by w₊.
    auto weighted = ctx;
    weighted.prior_weights = Eigen::VectorXd(ctx.y.size());
    for (Eigen::Index i = 0; i < ctx.y.size(); ++i) (*weighted.prior_weights)[i] = 0.5 + 0.25 * static_cast<double>(i % 7);
    struct Case {
        Eigen::Index m;
        bool weights;
    };
    for (const Case cs : {Case{2, false}, Case{0, false}, Case{2, true}}) {
        const Eigen::Index m = cs.m;
        ShapeContext<TDist> c = cs.weights ? weighted : m == 2 ? ctx : testing::without_penalties(ctx);
        for (const Eigen::VectorXd& pt : testing::tdist_points(m)) {
            auto ev = shape_aware_evaluate(c, pt);
            ASSERT_TRUE(ev.ok());
            ASSERT_EQ(ev->hessian.rows(), m + 2);
            ASSERT_EQ(ev->hessian.cols(), m + 2);
            const double h = 1e-3;
            for (Eigen::Index j = 0; j < m + 2; ++j) {
                Eigen::VectorXd pp = pt, pm = pt;
                pp[j] += h;
                pm[j] -= h;
                auto gp = shape_aware_evaluate(c, pp);
                auto gm = shape_aware_evaluate(c, pm);
                ASSERT_TRUE(gp.ok() && gm.ok());
                const Eigen::VectorXd col = (gp->gradient - gm->gradient) / (2.0 * h);
                for (Eigen::Index i = 0; i < m + 2; ++i)
                    EXPECT_NEAR(ev->hessian(i, j), col[i], 5e-5 * std::fmax(1.0, std::fabs(col[i])))
                        << "M=" << m << " weights=" << cs.weights << " entry (" << i << ", " << j << ") at " << pt.transpose();
            }
            EXPECT_EQ(ev->hessian, ev->hessian.transpose());
        }
    }
}

TEST_F(ShapeHessian, AbsentWeightsCountAsOnes) {
    const Eigen::Vector4d pt(0.5, 2.0, std::log(0.2), std::log(2.0));
    auto ones = ctx;
    ones.prior_weights = Eigen::VectorXd::Ones(ctx.y.size());
    auto e0 = shape_aware_evaluate(ctx, pt);
    auto e1 = shape_aware_evaluate(ones, pt);
    ASSERT_TRUE(e0.ok() && e1.ok());
    EXPECT_LT((e0->hessian - e1->hessian).cwiseAbs().maxCoeff(), 1e-9 * e0->hessian.cwiseAbs().maxCoeff());
}

// c(ν, σ²) has one second derivative, in θ₂; it is linear in θ₁.
TEST(ShapeNormaliser, CurvatureInThetaTwo) {
    for (double nu : {3.01, 3.5, 5.0, 30.0, 300.0}) {
        const double t2 = std::log(nu - 3.0);
        const double e = 1e-3;  // lnΓ carries ~1e-13 of rounding at ν = 300
        const auto c_at = [](double t) { return tdist_log_normaliser(3.0 + std::exp(t), 0.7); };
        const double fd = (c_at(t2 + e) - 2.0 * c_at(t2) + c_at(t2 - e)) / (e * e);
        EXPECT_NEAR(tdist_log_normaliser_theta2_curvature(nu), fd, 2e-6 * std::fmax(1.0, std::fabs(fd))) << nu;
        // c is linear in θ₁ = ln σ² with slope −½.
        const auto c_s = [nu](double t1) { return tdist_log_normaliser(nu, std::exp(t1)); };
        EXPECT_NEAR(c_s(0.3) - c_s(-0.2), -0.25, 1e-12);
    }
}

}  // namespace
}  // namespace zolvi
