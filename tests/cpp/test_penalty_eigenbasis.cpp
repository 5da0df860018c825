// Fits in each lone penalty's eigenbasis: the turned design and penalties, the record turned back,
// and the criterion that stays exact where λ heads for infinity.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/closed_form/closed_form.hpp"
#include "score/context.hpp"
#include "score/envelope.hpp"
#include "test_outer_support.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Three cr smooths and a tensor product, whose two penalties share their columns and stay as they are.
ModelDesign mixed_design(const MatrixXd& x) {
    std::vector<TermSpec> terms;
    for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 8, std::nullopt});
    terms.push_back(TermSpec::Tensor{0, 1, 4, 4});
    return build_additive_design(terms, x).value();
}

MatrixXd uniform(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixXd x(n, d);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) x(i, j) = u(rng);
    return x;
}

TEST(PenaltyEigenbasis, TurnsLonePenaltiesAndLeavesSharedOnes) {
    const ModelDesign given = mixed_design(uniform(200, 3, 3));
    ModelDesign turned = given;
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(turned);
    ASSERT_EQ(basis.blocks.size(), 3u);
    const MatrixXd x = given.x.to_matrix();
    const MatrixXd xt = turned.x.to_matrix();
    MatrixXd u = MatrixXd::Identity(x.cols(), x.cols());
    for (const auto& b : basis.blocks) {
        const Eigen::Index m = b.u.rows();
        u.block(b.first, b.first, m, m) = b.u;
        const MatrixXd& s = turned.penalties[b.penalty];
        // Diagonal, with exact zeros on the penalty's null space (a cr penalty leaves one, the line,
        // once the term is centred) and the penalty's eigenvalues elsewhere.
        EXPECT_TRUE((s - MatrixXd(s.diagonal().asDiagonal())).isZero(0.0));
        EXPECT_EQ((s.diagonal().array() != 0.0).count(), static_cast<Eigen::Index>(given.penalty_ranks[b.penalty]));
        EXPECT_LT((u.transpose() * given.penalties[b.penalty] * u - s).cwiseAbs().maxCoeff(), 1e-12 * s.maxCoeff());
    }
    EXPECT_LT((x * u - xt).cwiseAbs().maxCoeff(), 1e-13);
    // The tensor product's penalties are as they were.
    EXPECT_EQ(turned.penalties[3], given.penalties[3]);
    EXPECT_EQ(turned.penalties[4], given.penalties[4]);

    // A record fitted in the turned basis comes back in the design's own.
    FittedGam g;
    g.beta = VectorXd::LinSpaced(x.cols(), -1.0, 2.0);
    g.vcov = MatrixXd::Identity(x.cols(), x.cols()) + VectorXd::Ones(x.cols()) * VectorXd::Ones(x.cols()).transpose();
    g.edf_per_term = VectorXd::Constant(5, 2.0);
    FittedGam back = g;
    from_penalty_eigenbasis(basis, back);
    EXPECT_LT((back.beta - u * g.beta).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((back.vcov - u * g.vcov * u.transpose()).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_EQ(back.vcov, back.vcov.transpose());
    // Each turned term counts the row of its null space again.
    for (const auto& b : basis.blocks) EXPECT_EQ(back.edf_per_term(b.penalty), 2.0 + b.rows_left);
}

// Along the ρ of a smooth whose covariate has no effect the criterion levels off as λ grows. In the
// design's own basis its value went to pieces from about e^{20} times the data's weight on (at
// e^{30}, 18 above its limit: the rounding of S's null space, 1e-16 λ, swamped the line the data
// fit); in the penalty's eigenbasis it stays on its limit to the end of the box.
TEST(PenaltyEigenbasis, CriterionSettlesOnItsLimitAsLambdaGrows) {
    const MatrixXd x = uniform(800, 3, 5);
    VectorXd y(800);
    std::mt19937 rng(6);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (Eigen::Index i = 0; i < 800; ++i) y(i) = std::sin(2.0 * std::numbers::pi * x(i, 0)) + noise(rng);
    std::vector<TermSpec> terms;
    for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 10, std::nullopt});
    ModelDesign d = build_additive_design(terms, x).value();
    to_penalty_eigenbasis(d);
    auto ctx = make_score_context<Gaussian>(make_gaussian_problem(d.penalties, d.x, y, std::nullopt), d.penalty_ranks,
                                            d.penalty_log_dets, d.null_space_dim);
    const double start = penalty_reference_rho(d.x.weighted_column_squares(VectorXd::Ones(800)), d.penalties)(2);
    VectorXd rho{{2.0, 10.0, 10.0}};
    std::vector<double> v;
    for (const double r : {10.0, 15.0, 20.0, 25.0, 30.0}) {
        rho(2) = start + r;
        v.push_back(envelope_evaluate(ctx, rho).value().value);
    }
    // Each e^5 further, the change shrinks by about that factor.
    for (std::size_t i = 2; i < v.size(); ++i)
        EXPECT_LT(std::fabs(v[i] - v[i - 1]), 0.05 * std::fabs(v[i - 1] - v[i - 2])) << i;
    EXPECT_LT(std::fabs(v[4] - v[3]), 1e-8);
}

// The same fit in either basis where λ is moderate.
TEST(PenaltyEigenbasis, FitsAgreeWithTheDesignsOwnBasis) {
    const testing::SimData sim = testing::sim_data(400, 9);
    const ModelDesign design = testing::two_smooths(sim);
    std::mt19937 rng(10);
    VectorXd y(400);
    for (Eigen::Index i = 0; i < 400; ++i) y(i) = std::poisson_distribution<int>(std::exp(0.5 + sim.f(i)))(rng);
    const FittedGam g = fit_family(Poisson{}, design, 400, y, std::nullopt).value();
    ASSERT_TRUE(g.converged);
    // β and the covariance at the fitted ρ, by the closed-form pieces of the design's own basis.
    ModelDesign plain = design;
    const Eigen::MatrixXd x = plain.x.to_matrix();
    const VectorXd mu = (x * g.beta).array().exp();
    const MatrixXd h = x.transpose() * mu.asDiagonal() * x + penalty_sum(plain.penalties, g.rho, x.cols());
    const VectorXd score = x.transpose() * (y - mu) - penalty_sum(plain.penalties, g.rho, x.cols()) * g.beta;
    EXPECT_LT(score.cwiseAbs().maxCoeff(), 1e-6 * (x.transpose() * y).cwiseAbs().maxCoeff());
    EXPECT_LT((g.vcov - MatrixXd(h.inverse())).cwiseAbs().maxCoeff(), 1e-6 * g.vcov.cwiseAbs().maxCoeff());
    const double edf = (h.inverse() * x.transpose() * mu.asDiagonal() * x).trace();
    EXPECT_NEAR(g.edf_total, edf, 1e-6);
}

}  // namespace
}  // namespace zolvi
