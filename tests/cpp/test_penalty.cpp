/*
 * Checks the penalty helpers and the log-gamma function, mostly against values worked out by hand.
 * Weights are given as logarithms ρ, so a penalty enters a sum scaled by e^ρ. The reference ρ
 * compares a penalty's diagonal with the data's, and the rank and log determinant leave out
 * eigenvalues that count as zero. Empty, zero and overflowing inputs are tested beside the
 * ordinary ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/special_functions.hpp"
#include "penalty/penalty.hpp"

using namespace zolvi;
using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(PenaltySum, Cases) {
    EXPECT_EQ(penalty_sum({}, VectorXd(0), 3), MatrixXd::Zero(3, 3));
    EXPECT_EQ(penalty_sum({MatrixXd::Identity(2, 2)}, VectorXd::Zero(1), 2), MatrixXd::Identity(2, 2));
    MatrixXd big = MatrixXd::Constant(4, 4, 7.0);
    // The 4 by 4 penalty is cut to its leading 3 by 3 block, and the third ρ has no penalty, so
    // e^99 must not show. A diagonal entry is 2·7 + 1 = 15, the others 2·7 = 14.
    const MatrixXd s = penalty_sum({big, MatrixXd::Identity(3, 3)}, (VectorXd(3) << std::log(2.0), 0.0, 99.0).finished(), 3);
    EXPECT_NEAR(s(0, 0), 15.0, 1e-12);
    EXPECT_NEAR(s(0, 1), 14.0, 1e-12);
    EXPECT_EQ(s.rows(), 3);
    // exp overflow times a structural zero is NaN, and is propagated.
    const MatrixXd o = penalty_sum({MatrixXd::Identity(2, 2)}, VectorXd::Constant(1, 1000.0), 2);
    EXPECT_TRUE(std::isinf(o(0, 0)));
    EXPECT_TRUE(std::isnan(o(0, 1)));
}

// Each penalty against the data on the columns its diagonal covers; a penalty over columns without
// data (or without a diagonal) gives 0 rather than an infinity.
TEST(PenaltyReferenceRho, RatioOfDiagonalsOverThePenaltysColumns) {
    const VectorXd gram = (VectorXd(4) << 100.0, 8.0, 4.0, 0.0).finished();
    MatrixXd a = MatrixXd::Zero(4, 4);
    a(1, 1) = 2.0;
    a(2, 2) = 2.0;
    a(1, 2) = a(2, 1) = -1.0;
    MatrixXd b = MatrixXd::Zero(4, 4);
    b(3, 3) = 5.0;
    // The first penalty covers columns 1 and 2, which gives (8 + 4) / (2 + 2) = 3; the 100 in
    // column 0 and the off-diagonal -1 stay out.
    const VectorXd rho = penalty_reference_rho(gram, {a, b, MatrixXd::Zero(4, 4)});
    ASSERT_EQ(rho.size(), 3);
    EXPECT_NEAR(rho(0), std::log(12.0 / 4.0), 1e-15);
    EXPECT_EQ(rho(1), 0.0);
    EXPECT_EQ(rho(2), 0.0);
    // Weights times c move every reference by ln c.
    EXPECT_NEAR(penalty_reference_rho(gram * 1e-9, {a})(0), std::log(3.0) + std::log(1e-9), 1e-13);
}

TEST(PenaltyRankLogDet, Table) {
    // The cutoff for a zero eigenvalue grows with the largest one but has a floor: 2e-10 is
    // dropped beside 5 and kept beside 0.5e-10, which is itself dropped.
    const struct { VectorXd diag; std::size_t rank; double log_det; } cases[] = {
        {VectorXd::Zero(3), 0, 0.0},
        {(VectorXd(4) << 0, 1, 1, 1).finished(), 3, 0.0},
        {(VectorXd(3) << 0, 2e-10, 5).finished(), 1, std::log(5.0)},
        {(VectorXd(2) << 0.5e-10, 2e-10).finished(), 1, std::log(2e-10)},
        {VectorXd(0), 0, 0.0},
    };
    for (const auto& c : cases) {
        auto r = penalty_rank_log_det(MatrixXd(c.diag.asDiagonal()));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->rank, c.rank);
        EXPECT_NEAR(r->log_det, c.log_det, 1e-12);
    }
    // A rotated penalty: rank and determinant do not depend on the basis.
    MatrixXd q = Eigen::HouseholderQR<MatrixXd>(MatrixXd::Random(3, 3)).householderQ();
    MatrixXd s = q * (VectorXd(3) << 0, 2, 3).finished().asDiagonal() * q.transpose();
    auto r = penalty_rank_log_det(s);
    EXPECT_EQ(r->rank, 2u);
    EXPECT_NEAR(r->log_det, std::log(6.0), 1e-10);
}

TEST(LnGamma, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-15);
    EXPECT_EQ(ln_gamma(2.0), 0.0);
    EXPECT_NEAR(ln_gamma(0.5), 0.5723649429247, 1e-12);
    EXPECT_NEAR(ln_gamma(0.25), 1.2880225246981, 1e-12);
    EXPECT_EQ(ln_gamma(0.0), inf);
    EXPECT_TRUE(std::isnan(ln_gamma(-0.5)));
    EXPECT_TRUE(std::isnan(ln_gamma(-1.0)));
    // Γ is positive again between -2 and -1 (Γ(-1.5) is about 2.363), so its logarithm exists,
    // unlike at -0.5.
    EXPECT_NEAR(ln_gamma(-1.5), 0.8600, 1e-4);
    EXPECT_NEAR(ln_gamma(-2.0), 36.397, 1e-3);
    EXPECT_NEAR(ln_gamma(10.0), std::log(362880.0), 1e-12);
    EXPECT_NEAR(ln_gamma(171.5), std::lgamma(171.5), 1e-10);
}
