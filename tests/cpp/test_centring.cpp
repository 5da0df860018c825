/*
 * Checks the matrices that turn a spline basis of k columns into k - 1 columns meeting one linear
 * constraint. The first three tests take householder_null_space alone: known values,
 * orthonormality, and agreement with the product that skips forming Z. The last test builds a real
 * basis from placed knots and follows it through the centring, once with column sums as the
 * constraint and once with the basis row at a chosen point. Random input comes from fixed seeds,
 * so a run repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "basis/cr.hpp"
#include "transform/centring.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(HouseholderNullSpace, Table) {
    const struct {
        // For c = (3, 4) the norm is 5 and the reflection vector is (8, 4), whose squared length
        // is 80. The second column of I - 2vv'/80 is then (-0.8, 0.6), orthogonal to c. Negative
        // zero must take the same sign branch as zero, or its column would come out as (1, 0). A
        // vector of zeros, or one as small as 1e-17, gives the leading columns of the identity.
        std::vector<double> c;
        std::vector<std::vector<double>> z;  // rows
    } cases[] = {
        {{3, 4}, {{-0.8}, {0.6}}},
        {{-3, 4}, {{0.8}, {0.6}}},
        {{0, 0, 0}, {{1, 0}, {0, 1}, {0, 0}}},
        {{1e-17, 0, 0}, {{1, 0}, {0, 1}, {0, 0}}},
        {{0, 5}, {{-1}, {0}}},
        {{-0.0, 5}, {{-1}, {0}}},
        {{7}, {{}}},
    };
    for (const auto& c : cases) {
        const MatrixXd z = householder_null_space(vec(c.c));
        ASSERT_EQ(z.rows(), static_cast<Eigen::Index>(c.c.size()));
        ASSERT_EQ(z.cols(), static_cast<Eigen::Index>(c.c.size()) - 1);
        for (Eigen::Index i = 0; i < z.rows(); ++i) {
            for (Eigen::Index j = 0; j < z.cols(); ++j) EXPECT_NEAR(z(i, j), c.z[i][j], 1e-15) << i << "," << j;
        }
    }
}

TEST(HouseholderNullSpace, OrthonormalComplement) {
    std::mt19937 gen(5);
    std::normal_distribution<double> nd;
    for (int p : {2, 3, 8, 25}) {
        VectorXd c(p);
        for (auto& v : c) v = nd(gen);
        // A negative first entry is forced once, so that both sign choices of the reflection are
        // exercised whatever the generator yields.
        if (p == 8) c(0) = -std::fabs(c(0));
        const MatrixXd z = householder_null_space(c);
        EXPECT_LT((z.transpose() * z - MatrixXd::Identity(p - 1, p - 1)).cwiseAbs().maxCoeff(), 1e-14);
        // Rounding in c'Z grows with the length of c, so the bound does too.
        EXPECT_LT((c.transpose() * z).cwiseAbs().maxCoeff(), 1e-14 * c.norm());
    }
}

TEST(HouseholderNullSpace, ProductWithoutFormingZ) {
    std::mt19937 gen(9);
    std::normal_distribution<double> nd;
    const std::vector<std::vector<double>> special = {{0, 0, 0}, {-0.0, 5}, {7}, {-3, 4, 1}};
    std::vector<VectorXd> cs;
    for (const auto& c : special) cs.push_back(vec(c));
    for (int p : {2, 9, 100}) {
        VectorXd c(p);
        for (auto& v : c) v = 50.0 + nd(gen);  // column sums of a basis: large, one sign
        cs.push_back(c);
    }
    for (const VectorXd& c : cs) {
        MatrixXd t(40, c.size());
        for (auto& v : t.reshaped()) v = nd(gen);
        const MatrixXd dense = t * householder_null_space(c);
        const MatrixXd fast = times_householder_null_space(t, c);
        ASSERT_EQ(fast.rows(), dense.rows());
        ASSERT_EQ(fast.cols(), dense.cols());
        // A constraint of length 1 leaves a 40 x 0 product, and maxCoeff may not be called on an
        // empty matrix.
        if (dense.size() > 0) {
            EXPECT_LT((fast - dense).cwiseAbs().maxCoeff(), 1e-13 * (1.0 + dense.cwiseAbs().maxCoeff()));
        }
    }
    // A NaN must reach the product and not pass for a negligible vector, since comparisons with
    // NaN are false.
    VectorXd nan_c = vec({1.0, std::nan(""), 2.0});
    EXPECT_TRUE(times_householder_null_space(MatrixXd::Ones(3, 3), nan_c).hasNaN());
}

TEST(Centring, SumToZeroAndConstraintPoint) {
    const CrBasis basis = place_cr_knots(vec({0.1, 0.4, 0.45, 1.3, 2.0, 2.2, 3.9, 5.0}), 5).value();
    // The points run past both end knots, 0.1 and 5.0, so linearly extended rows enter the column
    // sums too.
    VectorXd xs = VectorXd::LinSpaced(40, -0.5, 6.0);
    const MatrixXd b = cr_basis_matrix(basis, xs);

    auto [kept, z] = sum_to_zero_centring(basis, b);
    EXPECT_EQ(kept.knots(), basis.knots());
    ASSERT_EQ(z.rows(), 5);
    ASSERT_EQ(z.cols(), 4);
    EXPECT_LT((b * z).colwise().sum().cwiseAbs().maxCoeff(), 1e-12);

    auto [k2, z_default] = centring_transform(basis, b, std::nullopt);
    EXPECT_EQ(z_default, z);

    // Pinned at a point inside or outside the knots: every smooth is zero there; B is not read.
    for (double x0 : {0.1, 1.7, 5.0, -3.0, 9.0}) {
        auto [k3, zp] = centring_transform(basis, MatrixXd(0, 5), x0);
        // This single basis row is the constraint vector: row * Z = 0 makes the smooth zero at x0
        // for any coefficients.
        const MatrixXd row = cr_basis_matrix(basis, VectorXd::Constant(1, x0));
        EXPECT_LT((row * zp).cwiseAbs().maxCoeff(), 1e-13) << x0;
        EXPECT_LT((zp.transpose() * zp - MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-14);
    }
}
