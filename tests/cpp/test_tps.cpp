/*
 * Checks thin plate spline terms from the kernel up to the finished term. Knots are rows of the
 * data, the kernel of the distances between rows and knots gives the radial basis, and the
 * eigenvalues at the knots give a rotation and a diagonal penalty. Small tables worked by hand pin
 * the rounding, the ordering and the treatment of NaN in the helpers. The term tests then tie
 * basis, rotation and penalty to one another on random data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "basis/tps.hpp"
#include "design/tps.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(TpsKernel, Table) {
    const double e = std::numbers::e;
    // Odd d gives a power of r: r³/12 = 8/12 for r = 2, d = 1, and −r/8 = −0.25 for d = 3. Even d
    // brings in ln r, so r = 1 gives 0 at d = 2, and r = e² gives 2 at d = 6.
    const struct { double r; std::size_t d; double want; } cases[] = {
        {0.0, 2, 0.0},       {5e-13, 2, 0.0},  {5e-13, 4, 0.0},  // below 1e-12: no ln 0
        {2.0, 1, 8.0 / 12.0}, {e, 2, e * e / (8.0 * std::numbers::pi)},
        {1.0, 2, 0.0},       {2.0, 3, -0.25},  {e, 4, 1.0},      {e * e, 6, 2.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(tps_kernel(c.r, c.d), c.want, 1e-14) << "r=" << c.r << " d=" << c.d;
    // A NaN distance must come out as NaN and not be taken for a near-zero one.
    EXPECT_TRUE(std::isnan(tps_kernel(kNaN, 2)));
}

TEST(TpsKnotRows, EvenlySpreadRowsRoundHalvesUp) {
    // Row i is i·(n − 1)/(k − 1), rounded. For n = 10, k = 7 the step is 1.5, so 1.5, 4.5 and 7.5
    // become 2, 5 and 8; rounding halves to even would turn 4.5 into 4. The first and last rows
    // are included.
    const struct { Eigen::Index n, k; std::vector<Eigen::Index> rows; } cases[] = {
        {10, 7, {0, 2, 3, 5, 6, 8, 9}},
        {11, 4, {0, 3, 7, 10}},
        {5, 5, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(tps_knot_rows(c.n, c.k), c.rows) << "n=" << c.n << " k=" << c.k;
}

TEST(TpsMaxAbs, SkipsNaNAndReadsStridedViews) {
    EXPECT_EQ(max_abs(VectorXd(0)), 0.0);
    EXPECT_EQ(max_abs((VectorXd(4) << 1.0, kNaN, -3.5, 2.0).finished()), 3.5);
    EXPECT_EQ(max_abs(VectorXd::Constant(2, kNaN)), 0.0);
    MatrixXd m(2, 3);
    m << 1, -9, 2, 100, 100, 100;
    // A row of a column-major matrix is not contiguous. Reading three neighbouring values from its
    // start would meet 1, 100, −9 and return 100.
    EXPECT_EQ(max_abs(m.row(0).transpose()), 9.0);
}

TEST(TpsArgsort, StableByDecreasingMagnitudeNaNLast) {
    // Equal magnitudes keep the order of their indices, so −3 at 0 comes before 3 at 2. NaN
    // entries go last, also in index order.
    const struct { VectorXd v; std::vector<std::size_t> order; } cases[] = {
        {(VectorXd(3) << -3, 1, 3).finished(), {0, 2, 1}},
        {(VectorXd(5) << kNaN, 2, -2, kNaN, 1).finished(), {1, 2, 4, 0, 3}},
        {VectorXd::Zero(4), {0, 1, 2, 3}},
        {(VectorXd(4) << 1, kNaN, -1, 0).finished(), {0, 2, 3, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> idx(static_cast<std::size_t>(c.v.size()));
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        EXPECT_EQ(argsort_by_magnitude_desc(idx, c.v), c.order);
    }
    // Only the listed indices are reordered.
    EXPECT_EQ(argsort_by_magnitude_desc({2, 0}, (VectorXd(3) << 1, 5, 4).finished()), (std::vector<std::size_t>{2, 0}));
}

TEST(TpsRotation, OrderAndWeights) {
    const MatrixXd u = MatrixXd::Identity(3, 3);
    // Weights are magnitudes over the largest, here 3/3, 3/3 and 1/3. The columns of the rotation
    // must be reordered along with them, or each weight would penalise the wrong direction.
    TpsRotation r = tps_rotation((VectorXd(3) << -3, 1, 3).finished(), u);
    EXPECT_EQ(r.weights, (VectorXd(3) << 1.0, 1.0, 1.0 / 3.0).finished());
    // Columns follow the eigenvalues −3, 3, 1.
    MatrixXd want(3, 3);
    want << 1, 0, 0, 0, 0, 1, 0, 1, 0;
    EXPECT_EQ(r.v_rot, want);

    // Weights have a floor of 1e-4, which also covers a largest magnitude of zero. In the next
    // case 1e-6/2 falls below the floor and NaN takes the floor value.
    EXPECT_EQ(tps_rotation(VectorXd::Zero(3), u).weights, VectorXd::Constant(3, 1e-4));
    r = tps_rotation((VectorXd(3) << 1e-6, kNaN, -2).finished(), u);
    EXPECT_EQ(r.weights, (VectorXd(3) << 1.0, 1e-4, 1e-4).finished());
}

TEST(TpsRadialBasis, DistancesOverTheNamedColumnsInOrder) {
    MatrixXd x(2, 3);
    x << 3, 99, 0,  //
        0, -7, 4;
    // In the order (2, 0) the rows of x are the points (0, 3) and (4, 0), at distances 3 and 4
    // from the first knot and 4 and 3 from the second. Column 1 holds 99 and −7, which would upset
    // every distance if read.
    MatrixXd knots(2, 2);  // columns follow cols = (2, 0)
    knots << 0, 0,  //
        4, 3;
    const MatrixXd e = tps_radial_basis({2, 0}, knots, x);
    ASSERT_EQ(e.rows(), 2);
    ASSERT_EQ(e.cols(), 2);
    const double eta5 = 25.0 * std::log(5.0) / 25.132741228718345;
    EXPECT_NEAR(e(0, 0), std::log(3.0) * 9.0 / 25.132741228718345, 1e-15);
    EXPECT_NEAR(e(0, 1), tps_kernel(4.0, 2), 1e-15);
    EXPECT_NEAR(e(1, 0), tps_kernel(4.0, 2), 1e-15);
    EXPECT_NEAR(e(1, 1), tps_kernel(3.0, 2), 1e-15);
    // The point (3, 4) is at distance 5 from the origin, which gives eta5.
    EXPECT_NEAR(tps_radial_basis({0, 2}, (MatrixXd(1, 2) << 0, 0).finished(), (MatrixXd(1, 3) << 3, 0, 4).finished())(0, 0),
                eta5, 1e-14);
    // Knots with extra columns: only the first d are read.
    EXPECT_EQ(tps_radial_basis({2, 0}, (MatrixXd(2, 3) << 0, 0, 50, 4, 3, 60).finished(), x), e);
}

TEST(TpsTerm, RefusalsInOrder) {
    const MatrixXd x = uniform_matrix(5, 4, -2.0, 3.0, 1);
    // Some cases break two rules to show which is reported first. One column with k = 1 is refused
    // for its dimension, a repeated column with k = 1 for the repeat, and k = 3 with d = 2 and n =
    // 2 for k > d + 1 before k ≤ n.
    const struct { std::vector<std::uint64_t> cols; std::uint64_t k; Eigen::Index n; std::string msg; } cases[] = {
        {{1}, 1, 5, "tps term needs at least 2 input dims (got 1)"},
        {{}, 10, 5, "tps term needs at least 2 input dims (got 0)"},
        {{0, 2, 3, 2}, 1, 5, "tps term must have distinct cols (cols[1] == cols[3] == 2)"},
        {{0, 1}, 3, 2, "tps term needs k > d+1 (got k=3, d=2)"},
        {{0, 1, 3}, 4, 5, "tps term needs k > d+1 (got k=4, d=3)"},
        {{0, 1}, 6, 5, "tps term k=6 cannot exceed n=5"},
        {{0, 1}, 4, 3, "tps term k=4 cannot exceed n=3"},
    };
    for (const auto& c : cases) {
        auto r = build_tps_term(x.topRows(c.n), c.cols, c.k);
        ASSERT_FALSE(r.ok()) << c.msg;
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.msg);
    }
    // Both limits are met exactly: 4 is the smallest k for d = 2 and the largest for 4 rows.
    EXPECT_TRUE(build_tps_term(x.topRows(4), {0, 1}, 4).ok());
}

// The knots are data rows, so the block at a knot row is a row of E_kk·V = V·Λ: V′·block(knot rows)
// is the diagonal of the eigenvalues, whose magnitudes relative to the largest are the penalty.
TEST(TpsTerm, BlockAtTheKnotsIsTheEigenDecomposition) {
    for (std::size_t d : {2u, 3u, 4u}) {
        const Eigen::Index n = 40;
        const std::uint64_t k = 12;
        const MatrixXd x = uniform_matrix(n, 5, -2.0, 3.0, 7 + static_cast<unsigned>(d));
        std::vector<std::uint64_t> cols;
        // Columns run downwards from 4, so the knots have to keep the order of cols and not that
        // of x.
        for (std::size_t l = 0; l < d; ++l) cols.push_back(4 - l);
        auto r = build_tps_term(x, cols, k);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        const TpsTerm& t = *r;
        ASSERT_EQ(t.cols, cols);
        ASSERT_EQ(t.knots.rows(), 12);
        ASSERT_EQ(t.knots.cols(), static_cast<Eigen::Index>(d));
        ASSERT_EQ(t.basis.rows(), n);
        ASSERT_EQ(t.basis.cols(), 12);
        const std::vector<Eigen::Index> rows = tps_knot_rows(n, 12);
        MatrixXd at_knots(12, 12);
        for (Eigen::Index i = 0; i < 12; ++i) {
            for (std::size_t l = 0; l < d; ++l)
                EXPECT_EQ(t.knots(i, static_cast<Eigen::Index>(l)), x(rows[static_cast<std::size_t>(i)], 4 - static_cast<Eigen::Index>(l)));
            at_knots.row(i) = t.basis.row(rows[static_cast<std::size_t>(i)]);
        }
        EXPECT_TRUE((t.v_rot.transpose() * t.v_rot).isIdentity(1e-12));
        // An orthonormal V is what lets its transpose cancel V and leave Λ, hence the check just
        // before.
        const MatrixXd lambda = t.v_rot.transpose() * at_knots;
        const double scale = lambda.diagonal().cwiseAbs().maxCoeff();
        EXPECT_TRUE((lambda - MatrixXd(lambda.diagonal().asDiagonal())).isZero(1e-10 * scale)) << "d=" << d;
        for (Eigen::Index j = 0; j < 12; ++j) {
            // Eigenvalues can be negative, so magnitudes are compared, with the same 1e-4 floor as
            // the rotation weights.
            EXPECT_NEAR(t.penalty(j, j), std::fmax(std::fabs(lambda(j, j)) / scale, 1e-4), 1e-10) << "d=" << d;
            if (j > 0) {
                EXPECT_GE(t.penalty(j - 1, j - 1), t.penalty(j, j));
            }
        }
        EXPECT_EQ(t.penalty(0, 0), 1.0);
        EXPECT_TRUE((t.penalty - MatrixXd(t.penalty.diagonal().asDiagonal())).isZero(0.0));
    }
}

TEST(TpsTerm, EveryRowAKnotWhenKEqualsN) {
    const MatrixXd x = uniform_matrix(6, 2, -2.0, 3.0, 3);
    auto r = build_tps_term(x, {1, 0}, 6);
    ASSERT_TRUE(r.ok());
    // With k = n the knot rows are 0 to 5, so the knots are x itself with its columns in the order
    // (1, 0).
    EXPECT_EQ(r->knots.col(0), x.col(1));
    EXPECT_EQ(r->knots.col(1), x.col(0));
}
