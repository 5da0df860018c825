/*
 * Tests the cubic regression spline from knots to penalty. Knots are either given and validated by
 * CrBasis::create or chosen from a data column by place_cr_knots; the resulting basis is then
 * evaluated at points as a matrix and integrated into a penalty. Small cases are compared with
 * values that can be worked out by hand, larger ones with properties of natural cubic splines,
 * such as reproducing straight lines. The penalty is also checked against an integral computed
 * from the basis matrix, which ties the two functions together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "basis/cr.hpp"
#include "penalty/penalty.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Only for knots known to be valid, since the result is unwrapped without a check.
CrBasis basis_of(const std::vector<double>& knots) { return CrBasis::create(vec(knots)).value(); }

}  // namespace

// The order of the checks is part of the contract: {2, 1} is both too short and decreasing, and
// must report the count. A NaN knot fails the ordering test, as no comparison with it holds.
TEST(CrBasisCreate, ValidatesCountThenOrder) {
    const struct {
        std::vector<double> knots;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {{}, "CR spline needs k ≥ 3 (got 0)"},
        {{0, 1}, "CR spline needs k ≥ 3 (got 2)"},
        {{2, 1}, "CR spline needs k ≥ 3 (got 2)"},
        {{0, 1, 1}, "CR spline knots must be strictly increasing"},
        {{0, kNaN, 2}, "CR spline knots must be strictly increasing"},
        {{3, 2, 1}, "CR spline knots must be strictly increasing"},
        {{0, 1, 2}, nullptr},
        {{-5, 0.5, 0.5000001, 9}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = CrBasis::create(vec(c.knots));
        if (c.message == nullptr) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->knots(), vec(c.knots));
            // k() is unsigned like size(), so the two compare without a cast.
            EXPECT_EQ(r->k(), c.knots.size());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(PlaceCrKnots, Table) {
    std::vector<double> seq(100);
    for (int i = 0; i < 100; ++i) seq[i] = 99 - i;  // any order
    // Inner knots are quantiles of the distinct values, interpolated at position i(n - 1)/(k - 1).
    // For 0..99 and k = 5 the second knot is at 99/4 = 24.75. With {0 six times, 1, 2} the
    // distinct values are 0, 1, 2, so the middle knot is 1; counting repeats would give 0 and
    // collapse two knots.
    const struct {
        const char* name;
        std::vector<double> column;
        std::uint64_t k;
        std::vector<double> knots;
    } cases[] = {
        {"quantiles of 0..99", seq, 5, {0, 24.75, 49.5, 74.25, 99}},
        {"ties within 1e-12 are one value", {1.0, 1.0 + 5e-13, 2.0, 3.0}, 3, {1.0, 2.0, 3.0}},
        {"ties beyond 1e-12 are two values", {1.0, 1.0 + 2e-12, 2.0}, 3, {1.0, 1.0 + 2e-12, 2.0}},
        // Compared with the last kept value: 0, 0.6e-12, 1.2e-12 keeps 0 and 1.2e-12.
        {"tolerance against last kept", {1.2e-12, 0.0, 0.6e-12, 5.0}, 3, {0.0, 1.2e-12, 5.0}},
        {"fewer distinct values than k", {2, 4, 2, 6, 4}, 5, {2, 3, 4, 5, 6}},
        {"empty column spans [0, 1]", {}, 5, {0, 0.25, 0.5, 0.75, 1}},
        {"duplicates do not pull knots", {0, 0, 0, 0, 0, 0, 1, 2}, 3, {0, 1, 2}},
        {"NaN values are not knots", {kNaN, 0, 1, kNaN, 2}, 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = place_cr_knots(vec(c.column), c.k);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        ASSERT_EQ(r->k(), c.knots.size());
        for (std::size_t i = 0; i < c.knots.size(); ++i) EXPECT_NEAR(r->knots()(i), c.knots[i], 1e-14) << i;
        // The end knots must equal the extreme kept values exactly, not just nearly, or the
        // largest or smallest data point would fall outside the knot range.
        EXPECT_EQ(r->knots()(0), c.knots.front());
        EXPECT_EQ(r->knots()(r->knots().size() - 1), c.knots.back());
    }
}

// Columns long enough for the radix sort: negative values, every value twice, NaNs, any order.
TEST(PlaceCrKnots, LongColumnsSortLikeShortOnes) {
    // The 5000 distinct values run from -2499.5 in steps of 1. The second knot sits at position
    // 4999/4 = 1249.75, which gives -2499.5 + 1249.75 = -1249.75. These numbers are exact in
    // binary, so the knots are compared without a tolerance.
    std::vector<double> column;
    for (int j = 0; j < 5000; ++j) {
        column.push_back(j - 2499.5);
        column.push_back(j - 2499.5);
    }
    for (int j = 0; j < 10; ++j) column.push_back(kNaN);
    std::shuffle(column.begin(), column.end(), std::mt19937(4));
    auto r = place_cr_knots(vec(column), 5);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    EXPECT_EQ(r->knots(), vec({-2499.5, -1249.75, 0.0, 1249.75, 2499.5}));

    // Magnitudes from 1e-300 to 1e300 of both signs: the knots of the sorted values.
    std::vector<double> wide;
    for (int e = -300; e <= 300; e += 3) {
        wide.push_back(std::pow(10.0, e));
        wide.push_back(-std::pow(10.0, e) * 1.5);
    }
    // Sorted before the column is padded with copies: the source of the padding must not be the
    // vector that grows. Repeats do not change the distinct values, so the ends of this list stay
    // the expected ones.
    std::vector<double> ordered = wide;
    std::sort(ordered.begin(), ordered.end());
    while (wide.size() < 2000) wide.insert(wide.end(), ordered.begin(), ordered.end());
    std::shuffle(wide.begin(), wide.end(), std::mt19937(5));
    auto w = place_cr_knots(vec(wide), 3);
    ASSERT_TRUE(w.ok()) << w.error().fmt_display();
    // Just the ends are compared, -1.5e300 and 1e300. Values closer than 1e-12 merge, so the many
    // tiny magnitudes count as one and the middle knot is not that of the full list.
    EXPECT_EQ(w->knots()(0), ordered.front());
    EXPECT_EQ(w->knots()(2), ordered.back());
}

TEST(PlaceCrKnots, Refusals) {
    // The count is checked before the column is looked at, so an empty column with k = 2 reports
    // the count. A column holding nothing but NaN is refused, unlike a truly empty one, which
    // falls back to [0, 1]. The two values 5e-13 apart merge into one and leave no range to spread
    // knots over.
    const struct {
        std::vector<double> column;
        std::uint64_t k;
        const char* message;
    } cases[] = {
        {{1, 2, 3, 4}, 2, "CR spline needs k ≥ 3 (got 2)"},
        {{1, 2, 3, 4}, 1, "CR spline needs k ≥ 3 (got 1)"},
        {{1, 2, 3, 4}, 0, "CR spline needs k ≥ 3 (got 0)"},
        {{}, 2, "CR spline needs k ≥ 3 (got 2)"},
        {{7, 7, 7}, 4, "CR spline knots must be strictly increasing"},
        {{kNaN, kNaN}, 3, "CR spline knots must be strictly increasing"},
        {{1.0, 1.0 + 5e-13}, 3, "CR spline knots must be strictly increasing"},
        // A count beyond the index range would turn negative on the way to an allocation.
        {{1, 2, 3, 4}, std::uint64_t{1} << 63, "CR spline k=9223372036854775808 is too large to allocate"},
    };
    for (const auto& c : cases) {
        auto r = place_cr_knots(vec(c.column), c.k);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(CrBasisMatrix, KnownRows) {
    const CrBasis b = basis_of({0, 1, 2});
    // Take x = 0.5 and the function that is 1 at knot 0 and 0 at the others. Its second derivative
    // is 1.5 at knot 1 and 0 at the ends, so the value is 0.5 + 1.5(0.125 - 0.5)/6 = 0.40625. Its
    // slope at 0 is -1.25, and the straight extension gives 1 + 1.25 = 2.25 at x = -1. Rows
    // mirrored about x = 1 have their entries reversed.
    const struct {
        double x;
        std::vector<double> row;
    } cases[] = {
        {0.5, {0.40625, 0.6875, -0.09375}},
        {-1.0, {2.25, -1.5, 0.25}},
        {3.0, {0.25, -1.5, 2.25}},
        {0.0, {1, 0, 0}},
        {1.0, {0, 1, 0}},
        {2.0, {0, 0, 1}},
        {1.5, {-0.09375, 0.6875, 0.40625}},
    };
    // One call evaluates the points together and out of order, so inner points, knots and outside
    // points must not disturb each other's rows.
    VectorXd xs(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) xs(i) = cases[i].x;
    const MatrixXd m = cr_basis_matrix(b, xs);
    ASSERT_EQ(m.rows(), xs.size());
    ASSERT_EQ(m.cols(), 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(m(i, j), cases[i].row[j], 1e-14) << "x=" << cases[i].x << " j=" << j;
    }
}

TEST(CrBasisMatrix, PartitionOfUnityIdentityAtKnotsAndNaN) {
    const CrBasis b = basis_of({-3.0, -1.0, 0.2, 0.5, 2.0, 7.5, 8.0});
    const Eigen::Index k = 7;
    // Rows at the knots are unit vectors.
    const MatrixXd at_knots = cr_basis_matrix(b, b.knots());
    // Coefficients are therefore the values of the spline at its knots, which the straight-line
    // check below relies on.
    EXPECT_LT((at_knots - MatrixXd::Identity(k, k)).cwiseAbs().maxCoeff(), 1e-13);
    // Rows sum to one everywhere, inside and outside the knots.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-10.0, 20.0);
    VectorXd xs(200);
    for (auto& v : xs) v = u(gen);
    const MatrixXd m = cr_basis_matrix(b, xs);
    for (Eigen::Index r = 0; r < m.rows(); ++r) EXPECT_NEAR(m.row(r).sum(), 1.0, 1e-12) << xs(r);
    // Straight lines are reproduced too (natural splines are linear at and beyond the ends).
    const VectorXd line = (2.0 * b.knots().array() - 1.0).matrix();
    // The line reaches 39 at x = 20 and the outside rows have large entries that cancel, hence a
    // wider bound than for the row sums.
    EXPECT_LT(((m * line).array() - (2.0 * xs.array() - 1.0)).abs().maxCoeff(), 1e-10);
    // A NaN point gives a NaN row; no points give an empty matrix.
    const MatrixXd nan_row = cr_basis_matrix(b, VectorXd::Constant(1, kNaN));
    EXPECT_TRUE(nan_row.array().isNaN().all());
    EXPECT_EQ(cr_basis_matrix(b, VectorXd(0)).rows(), 0);
    // The width survives with no rows, so products with a centring matrix still fit.
    EXPECT_EQ(cr_basis_matrix(b, VectorXd(0)).cols(), k);
}

TEST(CrPenaltyMatrix, ThreeEquallySpacedKnots) {
    const auto s = cr_penalty_matrix(basis_of({0, 1, 2}));
    ASSERT_EQ(s.size(), 1u);
    MatrixXd expected(3, 3);
    // The second derivative rises from 0 to m and falls back to 0, with m = 1.5(f0 - 2f1 + f2).
    // Its squared integral is 2m²/3, which is 1.5(f0 - 2f1 + f2)²; expanding the square gives
    // these entries.
    expected << 1.5, -3, 1.5, -3, 6, -3, 1.5, -3, 1.5;
    EXPECT_LT((s[0] - expected).cwiseAbs().maxCoeff(), 1e-14);
}

// β′Sβ must equal ∫ f″² over the knot range for f = Σ β_j b_j. f″ is linear on each piece, so
// two exact second differences inside a piece determine the integral there.
TEST(CrPenaltyMatrix, IsIntegratedSquaredSecondDerivative) {
    // Uneven gaps, from 0.1 to 1.5, so that a formula right for equal spacing alone would fail.
    const CrBasis b = basis_of({0.0, 0.3, 1.0, 1.1, 2.5, 4.0});
    const MatrixXd s = cr_penalty_matrix(b).front();
    const VectorXd& kn = b.knots();
    std::mt19937 gen(11);
    std::normal_distribution<double> nd;
    for (int trial = 0; trial < 5; ++trial) {
        VectorXd beta(kn.size());
        for (auto& v : beta) v = nd(gen);
        double integral = 0.0;
        for (Eigen::Index i = 0; i + 1 < kn.size(); ++i) {
            const double h = kn(i + 1) - kn(i);
            // Small against the piece, so the three points around 0.25h and 0.75h stay between its
            // two knots, where f is a single cubic.
            const double d = 1e-3 * h;
            auto second = [&](double x) {
                VectorXd pts(3);
                pts << x - d, x, x + d;
                const VectorXd f = cr_basis_matrix(b, pts) * beta;
                return (f(0) - 2.0 * f(1) + f(2)) / (d * d);
            };
            const double g1 = second(kn(i) + 0.25 * h), g2 = second(kn(i) + 0.75 * h);
            // The two samples lie h/2 apart. Their mean is f″ at the middle of the piece, and
            // their difference over h/2 is its slope.
            const double mid = 0.5 * (g1 + g2), slope = (g2 - g1) / (0.5 * h);
            // The integral of (mid + slope·t)² over t from -h/2 to h/2: the cross term cancels by
            // symmetry and t² integrates to h³/12.
            integral += h * mid * mid + slope * slope * h * h * h / 12.0;
        }
        // Dividing by d² magnifies rounding in the basis values, so this bound is far looser than
        // for the matrix itself.
        EXPECT_NEAR(beta.dot(s * beta), integral, 1e-5 * std::fmax(1.0, integral));
    }
    // Null space: constants and straight lines; rank k − 2.
    EXPECT_LT((s * VectorXd::Ones(kn.size())).norm(), 1e-12);
    // The knots used as coefficients stand for f(x) = x, whose second derivative is zero.
    EXPECT_LT((s * kn).norm(), 1e-12);
    EXPECT_EQ(penalty_rank_log_det(s).value().rank, static_cast<std::size_t>(kn.size() - 2));
    EXPECT_LT((s - s.transpose()).cwiseAbs().maxCoeff(), 1e-12);
}
