// Properties every envelope family must have: the gradient is the derivative of the value, the
// analytic Hessian agrees with the differenced gradient, and both Hessians are exactly symmetric.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "linalg/linalg.hpp"
#include "score/envelope.hpp"
#include "score/reml_score.hpp"
#include "test_score_support.hpp"

namespace zolvi {
namespace {

using testing::score_context;
using testing::score_data;
using testing::simulate_response;

// `grad`: the gradient the outer Newton sees against the differenced value; with the working-weight
// term it is V's own for every family.
// `hess`: the analytic Hessian against the differenced fixed-weight gradient, the function it is
// the derivative of. The Gamma families take ∂β/∂ρ through the Fisher-weight H, not the Hessian
// of their deviance, so theirs is approximate. ELF's Hessian is complete and is held against the
// differenced gradient the outer Newton sees; its H carries the solve's relative ridge of 1e-7.
template <typename F>
struct Tolerances {
    static constexpr double grad = 1e-5, hess = 1e-6;
};
template <> struct Tolerances<GammaInverse> { static constexpr double grad = 1e-5, hess = 5e-3; };
template <> struct Tolerances<GammaLog> { static constexpr double grad = 1e-5, hess = 5e-3; };
template <> struct Tolerances<ELF> { static constexpr double grad = 1e-5, hess = 2e-5; };

template <typename F>
class ScoreFamily : public ::testing::Test {};

using Families = ::testing::Types<Gaussian, Poisson, QuasiPoisson, Bernoulli, QuasiBinomial, GammaInverse, GammaLog,
                                  InverseGaussian, ELF>;
TYPED_TEST_SUITE(ScoreFamily, Families);

double rel(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return (a - b).cwiseAbs().maxCoeff() / std::fmax(1.0, b.cwiseAbs().maxCoeff());
}

// Two smooths on their own columns, and a tensor term whose two penalties share theirs (where
// log|S_λ|₊ is not linear in ρ), the latter also far from λ₁ = λ₂. The approximations the loose
// tolerances above allow for are sized on the first data set; the tensor checks what is exact.
struct Design {
    testing::ScoreData data;
    std::vector<Eigen::Vector2d> points;
    bool tensor;
};
std::vector<Design> designs() {
    std::vector<Design> out;
    out.push_back({score_data(), {{0.5, 2.0}, {-1.0, 3.0}}, false});
    out.push_back({testing::tensor_score_data(), {{0.5, 2.0}, {-1.0, 3.0}, {3.0, -3.0}}, true});
    return out;
}

TYPED_TEST(ScoreFamily, GradientIsTheDerivativeOfTheValue) {
    using F = TypeParam;
    for (const auto& [d, points, tensor] : designs()) {
        SCOPED_TRACE(tensor ? "tensor" : "two smooths");
        const auto ctx = score_context<F>(d, simulate_response<F>(d));
        for (const Eigen::Vector2d& rho : points) {
            auto at = reml_score_at(ctx, rho);
            ASSERT_TRUE(at.ok()) << at.error().fmt_display();
            ASSERT_LT(at->score, 1e11);
            Eigen::VectorXd fd(2);
            const double h = 1e-4;
            for (int j = 0; j < 2; ++j) {
                Eigen::VectorXd up = rho, dn = rho;
                up[j] += h;
                dn[j] -= h;
                fd[j] = (reml_score_at(ctx, up)->score - reml_score_at(ctx, dn)->score) / (2 * h);
            }
            EXPECT_LT(rel(at->gradient, fd), Tolerances<F>::grad) << at->gradient.transpose() << " | " << fd.transpose();
        }
    }
}

// A line-search trial is judged by the value alone, made without H⁻¹ where the family allows: it must
// be the score's value, bit for bit.
TYPED_TEST(ScoreFamily, TheValueAloneIsTheScoresValue) {
    using F = TypeParam;
    for (const auto& [d, points, tensor] : designs()) {
        SCOPED_TRACE(tensor ? "tensor" : "two smooths");
        const auto ctx = score_context<F>(d, simulate_response<F>(d));
        for (const Eigen::Vector2d& rho : points) {
            auto fit = cold_inner_fit(ctx, rho);
            ASSERT_TRUE(fit.ok());
            auto sc = reml_score(ctx, rho, fit.value());
            auto value = reml_value(ctx, rho, fit.value());
            ASSERT_TRUE(sc.ok() && value.ok());
            EXPECT_EQ(value.value(), sc.value().score);
        }
    }
}

// The score's own gradient, working weights held fixed: what the analytic Hessian differentiates
// (ELF's the whole gradient, weights following β).
template <typename F>
Eigen::VectorXd fixed_weight_gradient(const ScoreContext<F>& ctx, const Eigen::VectorXd& rho) {
    if constexpr (std::same_as<F, ELF>) {
        auto at = reml_score_at(ctx, rho);
        EXPECT_TRUE(at.ok());
        return at.value().gradient;
    } else {
        auto fit = cold_inner_fit(ctx, rho);
        EXPECT_TRUE(fit.ok());
        auto sc = reml_score(ctx, rho, fit.value());
        EXPECT_TRUE(sc.ok());
        return sc.value().gradient;
    }
}

TYPED_TEST(ScoreFamily, AnalyticHessianMatchesDifferencedGradient) {
    using F = TypeParam;
    for (const auto& [d, points, tensor] : designs()) {
        SCOPED_TRACE(tensor ? "tensor" : "two smooths");
        auto ctx = score_context<F>(d, simulate_response<F>(d));
        for (const Eigen::Vector2d& rho : points) {
            auto ev = envelope_evaluate(ctx, rho);
            ASSERT_TRUE(ev.ok()) << ev.error().fmt_display();
            EXPECT_EQ(ev->hessian, ev->hessian.transpose());
            if constexpr (std::same_as<F, InverseGaussian>) {
                // Its Hessian is the differenced gradient itself.
                auto fd = finite_difference_hessian(ctx, rho);
                ASSERT_TRUE(fd.ok());
                EXPECT_EQ(*fd, fd->transpose());
                EXPECT_EQ(ev->hessian, *fd);
            } else {
                Eigen::MatrixXd fd(2, 2);
                for (int j = 0; j < 2; ++j) {
                    Eigen::VectorXd up = rho, dn = rho;
                    up[j] += 1e-5;
                    dn[j] -= 1e-5;
                    fd.col(j) = (fixed_weight_gradient(ctx, up) - fixed_weight_gradient(ctx, dn)) / 2e-5;
                }
                fd = (0.5 * (fd + fd.transpose())).eval();
                // The Gamma approximation is sized on the additive data only.
                if (!tensor || Tolerances<F>::hess < 1e-3) {
                    EXPECT_LT(rel(ev->hessian, fd), Tolerances<F>::hess);
                }
            }
            // Value and gradient are the score's at ρ.
            auto at = reml_score_at(ctx, rho);
            ASSERT_TRUE(at.ok());
            EXPECT_NEAR(ev->value, at->score, 1e-6 * std::fabs(at->score));
            EXPECT_LT(rel(ev->gradient, at->gradient), 1e-6);
        }
    }
}

TYPED_TEST(ScoreFamily, OneEvaluationCountsOneInnerFit) {
    using F = TypeParam;
    const auto d = score_data();
    auto ctx = score_context<F>(d, simulate_response<F>(d));
    const Eigen::Vector2d rho(0.5, 2.0);
    for (int rep = 1; rep <= 2; ++rep) {
        ASSERT_TRUE(envelope_evaluate(ctx, rho).ok());
        EXPECT_EQ(ctx.stats.inner_pirls_calls, static_cast<std::uint64_t>(rep));
    }
    EXPECT_GE(ctx.stats.inner_pirls_iterations_total, 2u);
    EXPECT_EQ(ctx.stats.outer_iterations + ctx.stats.line_search_trials + ctx.stats.no_refresh_attempts +
                  ctx.stats.no_refresh_hits,
              0u);
    EXPECT_EQ(ctx.warm_start.has_value(), StartCoefficientFamily<F>);
}

}  // namespace
}  // namespace zolvi
