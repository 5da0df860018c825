/*
 * Checks the repair that makes a Hessian positive definite before a Newton step: symmetrise, take
 * absolute eigenvalues, raise them to a floor and rebuild the matrix. The floor is the larger of
 * the absolute value passed in and the largest eigenvalue times (2^-52)^0.7. A table covers the
 * separate rules and degenerate inputs, and two further tests pin the relative floor and
 * definiteness more tightly.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "outer/hessian_floor.hpp"

namespace zolvi {
namespace {

struct FloorCase {
    const char* name;
    Eigen::MatrixXd input;
    Eigen::MatrixXd expected;
};

// Fills row by row, so {1, 2, 0, 1} becomes [[1,2],[0,1]]. The list must hold at least r · c
// values, as the index is not checked.
Eigen::MatrixXd mat(int r, int c, std::vector<double> v) {
    Eigen::MatrixXd m(r, c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) m(i, j) = v[static_cast<std::size_t>(i * c + j)];
    return m;
}

TEST(OuterHessianFloor, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With 1e-8 passed in, the relative floor takes over once the largest eigenvalue exceeds about
    // 907.
    const std::vector<FloorCase> cases = {
        {"negative curvature mirrored", mat(2, 2, {2, 0, 0, -3}), mat(2, 2, {2, 0, 0, 3})},
        {"zero lifted to the absolute floor", mat(2, 2, {1, 0, 0, 0}), mat(2, 2, {1, 0, 0, 1e-8})},
        {"relative floor wins", mat(2, 2, {1e12, 0, 0, 0}), mat(2, 2, {1e12, 0, 0, 11.028289493045307})},
        // [[1,2],[0,1]] symmetrises to [[1,1],[1,1]]: eigenvalues 2 and 0 → 2 and 1e-8.
        {"asymmetric input symmetrised", mat(2, 2, {1, 2, 0, 1}),
         mat(2, 2, {1 + 0.5e-8, 1 - 0.5e-8, 1 - 0.5e-8, 1 + 0.5e-8})},
        {"1x1 negative", mat(1, 1, {-5}), mat(1, 1, {5})},
        {"1x1 zero", mat(1, 1, {0}), mat(1, 1, {1e-8})},
        {"1x1 NaN", mat(1, 1, {nan}), mat(1, 1, {1e-8})},
        {"0x0", Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0)},
        {"SPD unchanged", mat(3, 3, {4, 1, 0, 1, 3, 0.5, 0, 0.5, 2}), mat(3, 3, {4, 1, 0, 1, 3, 0.5, 0, 0.5, 2})},
    };
    for (const FloorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd r = floor_hessian_eigenvalues(c.input, 1e-8);
        // The sizes must match before the loops, which index the expected matrix by the result's
        // dimensions.
        ASSERT_EQ(r.rows(), c.expected.rows());
        ASSERT_EQ(r.cols(), c.expected.cols());
        for (Eigen::Index i = 0; i < r.rows(); ++i)
            for (Eigen::Index j = 0; j < r.cols(); ++j) {
                EXPECT_NEAR(r(i, j), c.expected(i, j), 1e-12 * std::fmax(1.0, std::fabs(c.expected(i, j))))
                    << i << "," << j;
                // Symmetry must hold to the last bit, not just within the tolerance above.
                EXPECT_EQ(r(i, j), r(j, i));
            }
    }
}

TEST(OuterHessianFloor, RelativeFloorEntryIsExact) {
    // The floored eigenvalue of diag(1e12, 0) is exactly 1e12 · (2^-52)^0.7.
    const Eigen::MatrixXd r = floor_hessian_eigenvalues(Eigen::Vector2d(1e12, 0).asDiagonal().toDenseMatrix(), 1e-8);
    // Allows 4 units in the last place, where the table lets the 1e12 entry be off by as much as
    // 1.
    EXPECT_DOUBLE_EQ(r(1, 1), 11.028289493045307);
    EXPECT_DOUBLE_EQ(r(0, 0), 1e12);
}

TEST(OuterHessianFloor, ResultIsPositiveDefinite) {
    Eigen::MatrixXd a(3, 3);
    a << 1, 5, -2, 0, -4, 1, 3, 2, 0.0;
    const Eigen::MatrixXd r = floor_hessian_eigenvalues(a, 1e-8);
    // Precision 0 demands exact symmetry. The eigen solver below reads just the lower triangle and
    // would not notice a mismatch.
    EXPECT_TRUE(r.isApprox(r.transpose(), 0.0));
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(r);
    EXPECT_GE(es.eigenvalues().minCoeff(), 1e-8 * (1 - 1e-6));
}

}  // namespace
}  // namespace zolvi
