// The shape-path criteria on a tensor term, whose two penalties share the term's columns so that
// −½ log|S_λ|₊ is not linear in ρ: each gradient against differences of its value, and the
// Hessians that are not differenced themselves against differences of the gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_log_det.hpp"
#include "score/shape_aware/negbin_shape.hpp"
#include "score/shape_aware/ocat_shape.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/tweedie_shape.hpp"
#include "test_negbin_support.hpp"
#include "test_shape_aware_support.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// ρ points, from λ₁ = λ₂ to seven orders of magnitude apart.
const std::vector<std::pair<double, double>> kRho = {{0.5, 0.5}, {0.5, 2.0}, {4.0, -3.0}, {-5.0, 3.0}};

VectorXd with_shape(std::pair<double, double> rho, const std::vector<double>& shape) {
    VectorXd v(2 + static_cast<Eigen::Index>(shape.size()));
    v[0] = rho.first;
    v[1] = rho.second;
    for (std::size_t j = 0; j < shape.size(); ++j) v[2 + static_cast<Eigen::Index>(j)] = shape[j];
    return v;
}

template <typename F>
void share_design(ShapeContext<F>& ctx, const ModelDesign& design) {
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.penalty_groups = penalty_groups(design.penalties);
    ctx.null_space_dim = design.null_space_dim;
}

TEST(TensorCriteria, ScaledTGradientAndAnalyticHessian) {
    const testing::ScoreData d = testing::tensor_score_data();
    ShapeContext<TDist> ctx = testing::tdist_context(d, testing::tdist_response(d));
    for (const auto& rho : kRho) {
        const VectorXd at = with_shape(rho, {std::log(0.2), std::log(2.0)});
        SCOPED_TRACE(::testing::Message() << "at " << at.transpose());
        auto ev = shape_aware_evaluate(ctx, at);
        ASSERT_TRUE(ev.ok());
        for (Eigen::Index j = 0; j < 4; ++j) {
            const double h = 1e-4;
            VectorXd up = at, down = at;
            up[j] += h;
            down[j] -= h;
            const double fd = (shape_score(ctx, up).value() - shape_score(ctx, down).value()) / (2.0 * h);
            EXPECT_NEAR(ev->gradient[j], fd, 1e-5 * std::fmax(1.0, std::fabs(fd))) << "gradient " << j;
            auto gu = shape_aware_evaluate(ctx, up);
            auto gd = shape_aware_evaluate(ctx, down);
            ASSERT_TRUE(gu.ok() && gd.ok());
            const VectorXd col = (gu->gradient - gd->gradient) / (2.0 * h);
            for (Eigen::Index i = 0; i < 4; ++i)
                EXPECT_NEAR(ev->hessian(i, j), col[i], 5e-5 * std::fmax(1.0, std::fabs(col[i]))) << i << ", " << j;
        }
        // The implicit-function route's ρρ block: the Hessian of the criterion with the working
        // weights and response held at the centre fit, W and z, and β̂(ρ) the penalised
        // least-squares fit to them: ½ (|z − Xβ̂|²_W + β̂'S_λβ̂) + ½ log|X'WX + S_λ| − ½ log|S_λ|₊.
        // Without outliers every Newton weight is positive, so that the fit's W belongs to its H.
        ShapeContext<TDist> calm = ctx;
        std::mt19937 rng(8);
        std::normal_distribution<double> noise(0.0, 0.1);
        for (Eigen::Index i = 0; i < calm.y.size(); ++i) calm.y[i] = d.f[i] + noise(rng);
        auto r = shape_refit(calm, at);
        ASSERT_TRUE(r.ok());
        VectorXd q(2), t(2);
        for (int k = 0; k < 2; ++k) {
            q[k] = r->fit.beta.dot(ctx.penalties[k] * r->fit.beta);
            t[k] = trace_inverse_product(r->fit.factor, ctx.penalties[k]);
        }
        auto ift = shape_ift_hessian(calm, at, r->fit, q, t);
        ASSERT_TRUE(ift.ok());
        const MatrixXd& x = *ctx.x;
        const VectorXd& w = r->fit.working_weights;
        const VectorXd& z = r->fit.working_response;
        const MatrixXd xtwx = x.transpose() * w.asDiagonal() * x;
        const VectorXd xtwz = x.transpose() * w.asDiagonal() * z;
        const auto frozen = [&](const VectorXd& rr) {
            const MatrixXd s = penalty_sum(ctx.penalties, rr, x.cols());
            const MatrixXd l = *cholesky(MatrixXd(xtwx + s));
            const VectorXd beta = solve_upper_triangular(l, solve_lower_triangular(l, xtwz));
            const VectorXd res = z - x * beta;
            const PenaltyLogDet ld = penalty_log_det(penalty_groups(ctx.penalties), ctx.penalties, ctx.penalty_ranks,
                                                     ctx.penalty_log_dets, rr, LoneRank::AtLeastOne);
            return 0.5 * (res.dot(w.asDiagonal() * res) + beta.dot(s * beta)) + 0.5 * cholesky_log_det(l) -
                   0.5 * ld.value;
        };
        const double e = 1e-3;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 2; ++j) {
                const auto f = [&](double si, double sj) {
                    VectorXd rr = at.head(2);
                    rr[i] += si * e;
                    rr[j] += sj * e;
                    return frozen(rr);
                };
                const double fd = (f(1, 1) - f(1, -1) - f(-1, 1) + f(-1, -1)) / (4.0 * e * e);
                EXPECT_NEAR((*ift)(i, j), fd, 1e-5 * std::fmax(1.0, std::fabs(fd))) << "rho-rho " << i << ", " << j;
            }
        }
    }
}

// The Tweedie ρ gradient holds the working weights (it has no working-weight term): it is the
// derivative of V − ½ log|H| + ½ log|X'W_c X + S_λ|, W_c the weights of the centre fit.
TEST(TensorCriteria, TweedieGradient) {
    const testing::ScoreData d = testing::tensor_score_data();
    std::mt19937 rng(3);
    VectorXd y(d.f.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double mu = std::exp(0.3 + 0.6 * d.f(i));
        const int count = std::poisson_distribution<int>(std::pow(mu, 0.6) / 0.6)(rng);
        std::gamma_distribution<double> size(1.5, 0.4 * std::pow(mu, 0.4));
        double v = 0.0;
        for (int k = 0; k < count; ++k) v += size(rng);
        y(i) = v;
    }
    ShapeContext<Tweedie> ctx;
    share_design(ctx, d.design);
    ctx.max_iter = 200;
    ctx.tol = 1e-14;
    ctx.x = d.x;
    ctx.y = y;
    ctx.family = tweedie_log(1.5, 1.0, true);
    for (const auto& rho : kRho) {
        const VectorXd at = with_shape(rho, {0.0, 0.0});
        SCOPED_TRACE(::testing::Message() << "at " << at.transpose());
        auto vg = tweedie_value_grad_fd(ctx, at);
        ASSERT_TRUE(vg.ok());
        // The gradient is V's own: the working weights inside H follow β.
        const auto value = [&](const VectorXd& pt) {
            auto r = shape_refit(ctx, pt);
            EXPECT_TRUE(r.ok());
            return shape_score_from_fit(ctx, r->fit, pt.head(2), r->family);
        };
        for (Eigen::Index k = 0; k < 2; ++k) {
            VectorXd up = at, down = at;
            up[k] += 1e-4;
            down[k] -= 1e-4;
            const double fd = (value(up) - value(down)) / 2e-4;
            EXPECT_NEAR(vg->gradient[k], fd, 2e-6 * std::fmax(1.0, std::fabs(fd))) << "rho " << k;
        }
    }
}

TEST(TensorCriteria, NegativeBinomialGradient) {
    const testing::ScoreData d = testing::tensor_score_data();
    ShapeContext<NegBin> ctx = testing::negbin_context(d, testing::negbin_response(d, 3.0));
    for (const auto& rho : kRho) {
        const VectorXd at = with_shape(rho, {std::log(3.0)});
        SCOPED_TRACE(::testing::Message() << "at " << at.transpose());
        auto e = negbin_profile_grad_hess(ctx, at);
        ASSERT_TRUE(e.ok());
        const auto value = [&](const VectorXd& pt) {
            auto r = shape_refit(ctx, pt);
            EXPECT_TRUE(r.ok());
            return shape_score_from_fit(ctx, r->fit, pt.head(2), r->family.theta);
        };
        for (Eigen::Index k = 0; k < 2; ++k) {
            VectorXd up = at, down = at;
            up[k] += 1e-4;
            down[k] -= 1e-4;
            const double fd = (value(up) - value(down)) / 2e-4;
            EXPECT_NEAR(e->gradient[k], fd, 1e-5 * (1.0 + std::fabs(fd))) << "rho " << k;
        }
        EXPECT_EQ(e->hessian(0, 1), e->hessian(1, 0));
    }
}

// The ordered-categorical gradient leaves out how the solver's ridge shrinks β̂ (a few parts in a
// thousand); what shares the columns is of order one.
TEST(TensorCriteria, OrderedCategoricalGradient) {
    const testing::ScoreData d = testing::tensor_score_data(7, 300);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    VectorXd y(d.f.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double e = u(rng);
        const double latent = 1.5 * d.f(i) + std::log(e / (1.0 - e));
        y(i) = latent < -0.8 ? 1.0 : latent < 0.4 ? 2.0 : 3.0;
    }
    ShapeContext<Ocat> ctx = ocat_shape_context(Ocat::create(VectorXd::Zero(1), 3).value());
    share_design(ctx, d.design);
    ctx.x = d.x;
    ctx.y = y;
    for (const auto& rho : kRho) {
        const VectorXd at = with_shape(rho, {0.2});
        SCOPED_TRACE(::testing::Message() << "at " << at.transpose());
        auto ev = shape_aware_evaluate(ctx, at);
        ASSERT_TRUE(ev.ok());
        for (Eigen::Index k = 0; k < 2; ++k) {
            VectorXd up = at, down = at;
            up[k] += 1e-4;
            down[k] -= 1e-4;
            const double fd = (shape_score(ctx, up).value() - shape_score(ctx, down).value()) / 2e-4;
            EXPECT_NEAR(ev->gradient[k], fd, 5e-3 * (1.0 + std::fabs(fd))) << "rho " << k;
        }
    }
}

}  // namespace
}  // namespace zolvi
