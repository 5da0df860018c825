/*
 * Checks the per-observation SHASH log density and its derivatives up to fourth order, then the
 * penalised log-likelihood assembled from them over a whole coefficient vector. The checks form a
 * chain: closed-form values anchor the density, differences of the value confirm gradient and
 * Hessian, differences of the Hessian confirm the third derivatives, and differences of the third
 * confirm the fourth. Two routes are compared along the way, the terms that include a small ridge
 * on the fourth predictor and the jet that omits it. The joint tests then cover how designs and
 * penalty blocks enter the sums over observations.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "gamlss/shash/likelihood.hpp"
#include "gamlss/shash/problem.hpp"
#include "gamlss/shash/third_derivatives.hpp"
#include "test_shash_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;

namespace {

using Eta = std::array<double, 4>;

// One evaluation point: the response, the four linear predictors and the constant b added to
// exp(eta[1]) to form the scale. With b = 0.01 and eta[1] = 0 the scale is 1.01.
struct ObsPoint {
    double y;
    Eta eta;
    double b;
};

// Points across the regimes: near the centre, in both tails, heavy and light tails, strong skew,
// and a scale close to its bound.
std::vector<ObsPoint> obs_points() {
    std::vector<ObsPoint> pts = {
        {0.3, {0.1, -0.2, 0.3, 0.1}, 0.01},   {-2.5, {0.4, 0.5, -0.6, -0.4}, 0.01},
        {4.0, {0.0, -1.0, 1.2, 0.5}, 0.01},    {1.0, {1.0, 0.0, 0.0, 0.0}, 0.01},
        {0.05, {-0.1, -3.0, -0.3, 0.2}, 0.05}, {-0.7, {0.2, 1.1, 0.8, -0.9}, 0.0},
    };
    // The fixed seed keeps the ten random points the same on each run. Braced initialisers
    // evaluate left to right, so y is drawn before the four predictors; reordering the draws
    // changes the points.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 10; ++i) pts.push_back({2.0 * u(rng), {u(rng), u(rng), u(rng), 0.7 * u(rng)}, 0.01});
    return pts;
}

// Takes the predictors by value, so the caller's point stays put and calls can be nested to shift
// two components for a mixed difference.
Eta moved(Eta e, int k, double h) {
    e[k] += h;
    return e;
}

// The symmetric 4 × 4 Hessian is packed into 4·5/2 = 10 entries, so it is read through the pair
// index rather than by row and column.
double hess_at(const std::array<double, 10>& h, int a, int b) { return h[shash_pair_index(a, b)]; }

}  // namespace

// With y and all predictors at zero the standardised residual vanishes, leaving -½ log 2π minus
// the log of the scale 1 + 0.01. Its derivative in eta[1] is -exp(0)/(exp(0) + 0.01) = -1/1.01.
TEST(ShashObs, CentreOfTheDistribution) {
    const ShashObsTerms t = shash_obs_terms(0.0, {0.0, 0.0, 0.0, 0.0}, 0.01);
    EXPECT_DOUBLE_EQ(t.loglik, -0.9189385332046727 - std::log(1.01));
    EXPECT_EQ(t.grad[0], 0.0);
    EXPECT_DOUBLE_EQ(t.grad[1], -1.0 / 1.01);
    EXPECT_EQ(t.grad[2], 0.0);
    EXPECT_EQ(t.grad[3], 0.0);
    EXPECT_EQ(hess_at(t.hess, 2, 2), 0.0);
    EXPECT_DOUBLE_EQ(hess_at(t.hess, 0, 0), -1.0 / (1.01 * 1.01));
}

TEST(ShashObs, TailWeightRidge) {
    // At η_phi = 2 the ridge is all that separates the penalised terms from the density's own.
    const Eta eta{0.5, 0.0, 0.0, 2.0};
    const ShashObsTerms t = shash_obs_terms(0.5, eta, 0.01);
    const ShashObsJet plain = shash_obs_jet(0.5, eta, 0.01);
    // The ridge is -0.001·η²: at η = 2 its value is -0.004, its slope -0.002·2 = -0.004 and its
    // curvature the constant -0.002.
    EXPECT_NEAR(t.loglik - plain.loglik, -0.004, 1e-14);
    EXPECT_NEAR(t.grad[3] - plain.grad[3], -0.004, 1e-12);
    EXPECT_NEAR(hess_at(t.hess, 3, 3) - plain.hess[shash_pair_index(3, 3)], -0.002, 1e-12);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.grad[k], plain.grad[k], 1e-13);
}

TEST(ShashObs, GradientAndHessianMatchCentralDifferences) {
    // The second difference divides by 4h² = 4e-8, which magnifies rounding in the value; a much
    // smaller step would drown the Hessian in noise.
    const double h = 1e-4;
    for (const ObsPoint& pt : obs_points()) {
        const ShashObsTerms t = shash_obs_terms(pt.y, pt.eta, pt.b);
        auto ll = [&](const Eta& e) { return shash_obs_loglik(pt.y, e, pt.b); };
        // Rounding in a difference grows with the size of the values subtracted, so the tolerance
        // follows |loglik| once that exceeds 1.
        const double scale = std::fmax(1.0, std::fabs(t.loglik));
        for (int a = 0; a < 4; ++a) {
            const double fd = (ll(moved(pt.eta, a, h)) - ll(moved(pt.eta, a, -h))) / (2.0 * h);
            EXPECT_NEAR(t.grad[a], fd, 1e-6 * std::fmax(scale, std::fabs(fd))) << "y=" << pt.y << " a=" << a;
            for (int b = a; b < 4; ++b) {
                // For a = b the two middle terms return to the centre, up to rounding, and the
                // formula becomes the second difference with step 2h, (f(+2h) - 2f(0) + f(-2h)) /
                // 4h².
                const double fd2 = (ll(moved(moved(pt.eta, a, h), b, h)) - ll(moved(moved(pt.eta, a, h), b, -h)) -
                                    ll(moved(moved(pt.eta, a, -h), b, h)) + ll(moved(moved(pt.eta, a, -h), b, -h))) /
                                   (4.0 * h * h);
                EXPECT_NEAR(hess_at(t.hess, a, b), fd2, 2e-5 * std::fmax(scale, std::fabs(fd2)))
                    << "y=" << pt.y << " a=" << a << " b=" << b;
            }
        }
    }
}

TEST(ShashObs, ThirdDerivativesMatchDifferencesOfTheHessian) {
    const double h = 1e-5;
    for (const ObsPoint& pt : obs_points()) {
        const ShashObsJet jet = shash_obs_jet(pt.y, pt.eta, pt.b);
        const ShashObsTerms t = shash_obs_terms(pt.y, pt.eta, pt.b);
        // Same values as the closed forms, ridge aside.
        EXPECT_NEAR(jet.loglik - 0.001 * pt.eta[3] * pt.eta[3], t.loglik, 1e-12 * std::fmax(1.0, std::fabs(t.loglik)));
        for (int a = 0; a < 4; ++a) {
            for (int b = a; b < 4; ++b) {
                // The jet leaves the ridge out, so its constant curvature has to be added to the
                // (3,3) entry before the two Hessians can agree.
                const double ridge = (a == 3 && b == 3) ? -0.002 : 0.0;
                const double w = hess_at(t.hess, a, b);
                EXPECT_NEAR(jet.hess[shash_pair_index(a, b)] + ridge, w, 1e-10 * std::fmax(1.0, std::fabs(w)));
            }
        }
        for (int c = 0; c < 4; ++c) {
            // These Hessians include the ridge, but its second derivative is constant and cancels
            // in the difference, so the result is comparable with the jet's ridge-free third
            // derivatives.
            const ShashObsTerms up = shash_obs_terms(pt.y, moved(pt.eta, c, h), pt.b);
            const ShashObsTerms down = shash_obs_terms(pt.y, moved(pt.eta, c, -h), pt.b);
            for (int a = 0; a < 4; ++a) {
                for (int b = a; b < 4; ++b) {
                    const double fd = (hess_at(up.hess, a, b) - hess_at(down.hess, a, b)) / (2.0 * h);
                    // c runs over all four components whatever a and b are, so the triple index
                    // must also accept unsorted arguments such as (2,3,0).
                    const double t3 = jet.third[shash_triple_index(a, b, c)];
                    EXPECT_NEAR(t3, fd, 1e-6 * std::fmax(1.0, std::fabs(fd)))
                        << "y=" << pt.y << " (" << a << "," << b << "," << c << ")";
                }
            }
        }
    }
}

TEST(ShashObs, FourthDerivativesMatchDifferencesOfTheThird) {
    const double h = 1e-5;
    for (const ObsPoint& pt : obs_points()) {
        const ShashObsJet jet = shash_obs_jet(pt.y, pt.eta, pt.b);
        for (int d = 0; d < 4; ++d) {
            const ShashObsJet up = shash_obs_jet(pt.y, moved(pt.eta, d, h), pt.b);
            const ShashObsJet down = shash_obs_jet(pt.y, moved(pt.eta, d, -h), pt.b);
            for (int a = 0; a < 4; ++a) {
                for (int b = a; b < 4; ++b) {
                    for (int c = b; c < 4; ++c) {
                        const int abc = shash_triple_index(a, b, c);
                        const double fd = (up.third[abc] - down.third[abc]) / (2.0 * h);
                        // Every ordering of the four indices reads the same entry.
                        const double t4 = jet.fourth[shash_quad_index(d, c, a, b)];
                        EXPECT_EQ(t4, jet.fourth[shash_quad_index(a, b, c, d)]);
                        EXPECT_NEAR(t4, fd, 1e-6 * std::fmax(1.0, std::fabs(fd)))
                            << "y=" << pt.y << " (" << a << "," << b << "," << c << "," << d << ")";
                    }
                }
            }
        }
    }
}

TEST(ShashObs, OverflowingCoshGivesZeroDensityNotNaN) {
    // The scale is about exp(-4) + 0.01 ≈ 0.028, so the standardised residual is huge and the tail
    // parameter of 6 pushes cosh past the double range. NaN compares unequal to everything, so
    // this equality also rules it out.
    EXPECT_EQ(shash_obs_loglik(1e6, {0.0, -4.0, 0.0, 6.0}, 0.01), -INFINITY);
}

TEST(ShashLoglik, JointGradientAndHessianMatchCentralDifferences) {
    const auto d = zolvi::testing::shash_data(60, 3);
    const ShashProblem problem = zolvi::testing::shash_problem(
        d, {zolvi::testing::cr_terms(0, 5), zolvi::testing::cr_terms(1, 4), {}, {TermSpec::Parametric{1}}});
    Eigen::VectorXd rho(2);
    rho << 0.5, -1.0;
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    const Eigen::Index total = problem.x_mu.cols() + problem.x_tau.cols() + 1 + 2;
    // An empty term list still contributes one intercept column, and the parametric term brings an
    // intercept plus a slope, giving 12 coefficients in the order of the four predictors.
    ASSERT_EQ(total, 5 + 4 + 1 + 2);
    Eigen::VectorXd beta = 0.2 * Eigen::VectorXd::LinSpaced(total, -1.0, 1.0);
    const auto [g, hess] = shash_obs_derivatives(ctx, beta, problem.y);

    const double h = 1e-5;
    Eigen::VectorXd fd_g(total);
    Eigen::MatrixXd fd_h(total, total);
    for (Eigen::Index j = 0; j < total; ++j) {
        Eigen::VectorXd up = beta, down = beta;
        up(j) += h;
        down(j) -= h;
        fd_g(j) = (shash_loglik(ctx, up, problem.y) - shash_loglik(ctx, down, problem.y)) / (2.0 * h);
        // Each Hessian column comes from differencing the gradient, which needs one division by 2h
        // and so tolerates the small step. Penalties are active in both, so their contribution is
        // checked too.
        fd_h.col(j) = (shash_obs_derivatives(ctx, up, problem.y).first -
                       shash_obs_derivatives(ctx, down, problem.y).first) / (2.0 * h);
    }
    EXPECT_LT(rel_diff(g, fd_g), 1e-6);
    EXPECT_LT(rel_diff(hess, fd_h), 1e-6);
    EXPECT_LT(rel_diff(hess, hess.transpose()), 1e-14);
}

TEST(ShashLoglik, PenaltyTermAndInterceptOnlyBlock) {
    const auto d = zolvi::testing::shash_data(30, 4);
    const ShashProblem problem = zolvi::testing::shash_problem(d, {zolvi::testing::cr_terms(0, 5), {}, {}, {}});
    // Five coefficients for the first predictor and one intercept for each of the other three make
    // 8.
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(8);
    beta.head(5) << 0.1, 0.3, -0.2, 0.4, 0.1;
    Eigen::VectorXd rho(1);
    rho << std::log(3.0);
    const ShashEvalContext pen{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    ShashEvalContext free = pen;
    for (auto& blk : free.penalty_blocks) blk.setZero();
    const Eigen::VectorXd b_mu = beta.head(5);
    const double quad = b_mu.dot(problem.penalty_mu->matrix * b_mu);
    // The penalty enters as -½·exp(rho)·βᵀSβ. With rho = log 3 the factor is 3/2, so removing the
    // penalty raises the log-likelihood by 1.5 times the quadratic form.
    EXPECT_NEAR(shash_loglik(free, beta, problem.y) - shash_loglik(pen, beta, problem.y), 1.5 * quad, 1e-10);

    // An intercept-only block: gradient entry Σ G_k, diagonal entry Σ W_kk.
    const Eigen::MatrixXd eta = shash_linear_predictors(problem.designs(), beta);
    double g_tau = 0.0, w_tau = 0.0;
    for (Eigen::Index i = 0; i < eta.rows(); ++i) {
        const ShashObsTerms t = shash_obs_terms(problem.y(i), {eta(i, 0), eta(i, 1), eta(i, 2), eta(i, 3)}, problem.b);
        g_tau += t.grad[1];
        w_tau += t.hess[shash_pair_index(1, 1)];
    }
    const auto [g, hess] = shash_obs_derivatives(free, beta, problem.y);
    // Index 5 is the second predictor's intercept, right after the five columns of the first. Its
    // design column is all ones, so the chain rule reduces to plain sums over observations.
    EXPECT_NEAR(g(5), g_tau, 1e-10);
    EXPECT_NEAR(hess(5, 5), w_tau, 1e-10);
}
