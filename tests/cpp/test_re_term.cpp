/*
 * Checks how one matrix column is turned into a 0/1 indicator basis, where the sorted distinct
 * values become levels and each level owns a basis column. Most tests let build_re_term derive
 * levels and basis together; the last hands ready-made levels to re_indicator_matrix along with
 * new values. Signed zeros are compared by bits, since == cannot tell them apart.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "design/re.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

MatrixXd column(std::vector<double> v) {
    return Eigen::Map<VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

}  // namespace

TEST(ReTerm, LevelsAndIndicators) {
    auto t = build_re_term(column({3, 1, 3, 2}), 0);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->levels, (std::vector<double>{1, 2, 3}));
    MatrixXd expected(4, 3);
    // Filled row by row, in input order: the first value, 3, is level 2, so its row is 0 0 1.
    expected << 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0;
    EXPECT_EQ(t->basis, expected);

    auto c = build_re_term(column({4, 4, 4}), 0);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->levels, std::vector<double>{4});
    EXPECT_EQ(c->basis, MatrixXd::Ones(3, 1));
}

TEST(ReTerm, ReadsTheRequestedColumn) {
    MatrixXd x(3, 2);
    // Column 0 is constant, so reading it by mistake would give the single level 9.
    x << 9, 5, 9, 6, 9, 5;
    auto t = build_re_term(x, 1);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->levels, (std::vector<double>{5, 6}));
}

// Both zeros are levels, and every row must find its own one, whatever the order they come in.
TEST(ReTerm, SignedZerosAreTwoLevelsEachRowFindsItsOwn) {
    const std::vector<std::vector<double>> columns = {
        {0.0, -0.0},
        {-0.0, 0.0},
        {0.0, -0.0, 0.0, -0.0, 1.0},
        {-0.0, 2.0, 0.0, -0.0, -1.0, 0.0},
    };
    for (const auto& col : columns) {
        auto t = build_re_term(column(col), 0);
        ASSERT_TRUE(t.ok());
        // l == 0.0 holds for both signs, so a count of 2 rules out merged zeros.
        std::size_t zeros = 0;
        for (double l : t->levels) zeros += (l == 0.0);
        EXPECT_EQ(zeros, 2u);
        for (std::size_t i = 0; i + 1 < t->levels.size(); ++i) EXPECT_NE(bits(t->levels[i]), bits(t->levels[i + 1]));
        ASSERT_EQ(t->basis.cols(), static_cast<Eigen::Index>(t->levels.size()));
        for (Eigen::Index r = 0; r < t->basis.rows(); ++r) {
            EXPECT_EQ(t->basis.row(r).sum(), 1.0) << r;
            Eigen::Index j;
            // j is the column holding the row's 1, and so the level the row was given.
            t->basis.row(r).maxCoeff(&j);
            EXPECT_EQ(bits(t->levels[j]), bits(col[r])) << r;
        }
    }
}

TEST(ReTerm, NaNRowsAreZeroAndEmptyIsRefused) {
    auto t = build_re_term(column({kNaN, 2, 1, kNaN}), 0);
    ASSERT_TRUE(t.ok());
    // Both NaN inputs share one level, sorted last. Its column stays zero because their rows match
    // nothing.
    ASSERT_EQ(t->levels.size(), 3u);
    EXPECT_EQ(t->levels[0], 1.0);
    EXPECT_EQ(t->levels[1], 2.0);
    EXPECT_TRUE(std::isnan(t->levels[2]));
    EXPECT_EQ(t->basis.row(0).sum(), 0.0);
    EXPECT_EQ(t->basis.row(3).sum(), 0.0);
    EXPECT_EQ(t->basis(1, 1), 1.0);
    EXPECT_EQ(t->basis(2, 0), 1.0);

    auto e = build_re_term(MatrixXd(0, 1), 0);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), ZolviError::Kind::InvalidParameter);
    EXPECT_EQ(e.error().message(), "Re basis: x is empty");
}

TEST(ReIndicatorMatrix, NewDataAgainstStoredLevels) {
    const std::vector<double> levels = {-0.0, 0.0, 1.5, 4.0};
    VectorXd v(7);
    v << 4.0, 2.0, 0.0, -0.0, 1.5, kNaN, 9.0;
    const MatrixXd m = re_indicator_matrix(v, levels);
    // 2.0, NaN and 9.0 match no stored level, so rows 1, 5 and 6 stay zero.
    MatrixXd expected = MatrixXd::Zero(7, 4);
    expected(0, 3) = 1;
    expected(2, 1) = 1;
    expected(3, 0) = 1;
    expected(4, 2) = 1;
    EXPECT_EQ(m, expected);
    // An empty input on one side must not lose the other dimension: no values still gives four
    // columns.
    EXPECT_EQ(re_indicator_matrix(VectorXd(0), levels).cols(), 4);
    EXPECT_EQ(re_indicator_matrix(v, {}).cols(), 0);
}
