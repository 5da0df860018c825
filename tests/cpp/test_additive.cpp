/*
 * Checks build_additive_design from both sides: what a valid term list produces and which error an
 * invalid one gets. The valid cases rebuild single terms with their own builders and compare them
 * with the blocks found in the joint design, then check column ranges, penalties and the
 * unpenalised dimension. The refusal cases compare whole messages, and many lists break more than
 * one rule, so they also fix the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/cr.hpp"
#include "design/tensor.hpp"
#include "test_design_support.hpp"

using namespace zolvi;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using zolvi::testing::covariates;

namespace {

// Every penalty zero outside the square block of its range and symmetric up to rounding.
void expect_embedded(const MatrixXd& p, std::pair<std::uint64_t, std::uint64_t> range) {
    // The range is half-open: {10, 14} gives s = 10 and w = 4.
    const auto s = static_cast<Eigen::Index>(range.first), w = static_cast<Eigen::Index>(range.second - range.first);
    MatrixXd outside = p;
    outside.block(s, s, w, w).setZero();
    // A tolerance of 0.0 demands exact zeros, so even a rounding-sized entry leaking into another
    // term's columns fails.
    EXPECT_TRUE(outside.isZero(0.0));
    // The tolerance scales with the largest entry, because the size of a penalty depends on its
    // basis; an all-zero penalty still passes.
    EXPECT_TRUE((p - p.transpose()).isZero(1e-12 * p.cwiseAbs().maxCoeff()));
}

}  // namespace

TEST(AdditiveDesign, CrAndRe) {
    const MatrixXd x = covariates(40, 1);
    auto r = build_additive_design({TermSpec::Cr{0, 10, std::nullopt}, TermSpec::Re{3}}, x);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const ModelDesign& d = *r;
    ASSERT_EQ(d.x.rows(), 40);
    // One intercept, 10 − 1 = 9 columns for the cr term, which loses one to its constraint, and 4
    // levels make 14.
    ASSERT_EQ(d.x.cols(), 14);
    // The re term stays as level indices: the dense part is the intercept and the cr block.
    ASSERT_EQ(d.x.level_blocks().size(), 1u);
    // The position counts columns of the full design, not of the dense part, which ends just
    // before it.
    EXPECT_EQ(d.x.level_blocks()[0].first, 10);
    EXPECT_EQ(d.x.level_blocks()[0].levels, 4);
    EXPECT_EQ(d.x.dense().cols(), 10);
    const MatrixXd xd = d.x.to_matrix();
    EXPECT_TRUE(xd.col(0).isOnes(0.0));
    const auto& add = d.predictor.get<AdditivePredictor>();
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(add.term_col_ranges, (Ranges{{1, 10}, {10, 14}}));
    EXPECT_EQ(add.cols_used, (std::vector<std::vector<std::uint64_t>>{{0}, {3}}));
    ASSERT_EQ(add.term_predictors.size(), 2u);
    EXPECT_TRUE(add.term_predictors[0].holds<CrPredictor>());
    EXPECT_TRUE(add.term_predictors[1].holds<RePredictor>());

    // Blocks are the terms' own blocks, copied in order.
    const CrTerm cr = build_cr_term(x, 0, 10, std::nullopt).value();
    // Both sides come from the same x and arguments, so exact equality is expected rather than
    // closeness.
    EXPECT_EQ(xd.middleCols(1, 9), cr.basis);
    // Level j owns column 10 + j: a row whose covariate is 2 has its single 1 in column 12 and
    // zeros in 10, 11 and 13.
    for (Eigen::Index i = 0; i < 40; ++i)
        for (Eigen::Index j = 0; j < 4; ++j) EXPECT_EQ(xd(i, 10 + j), x(i, 3) == static_cast<double>(j) ? 1.0 : 0.0);

    ASSERT_EQ(d.penalties.size(), 2u);
    ASSERT_EQ(d.penalty_ranks.size(), 2u);
    ASSERT_EQ(d.penalty_log_dets.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) expect_embedded(d.penalties[k], add.term_col_ranges[k]);
    EXPECT_EQ(d.penalties[0].block(1, 1, 9, 9), cr.penalty);
    // The centred cr block has 9 columns and its penalty leaves one direction free, the straight
    // line, hence rank 8.
    EXPECT_EQ(d.penalty_ranks[0], 8u);
    EXPECT_EQ(d.penalties[1].block(10, 10, 4, 4), MatrixXd::Identity(4, 4));
    EXPECT_EQ(d.penalty_ranks[1], 4u);
    // The re penalty is the identity, whose log-determinant is exactly 0.
    EXPECT_EQ(d.penalty_log_dets[1], 0.0);
    // 14 columns less the ranks 8 and 4 leave 2: the intercept and the line of the cr term.
    EXPECT_EQ(d.null_space_dim, 2u);
}

TEST(AdditiveDesign, TensorContributesTwoPenaltiesInOneRange) {
    const MatrixXd x = covariates(60, 2);
    auto r = build_additive_design({TermSpec::Parametric{4}, TermSpec::Tensor{0, 1, 5, 4}, TermSpec::Cr{2, 6, 0.5}}, x);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const ModelDesign& d = *r;
    const auto& add = d.predictor.get<AdditivePredictor>();
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // The tensor term has 5·4 − 1 = 19 columns, so it runs from 2 to 21. The pinned cr term also
    // gives up one column, 6 − 1 = 5, ending at 26.
    EXPECT_EQ(add.term_col_ranges, (Ranges{{1, 2}, {2, 21}, {21, 26}}));
    EXPECT_EQ(add.cols_used, (std::vector<std::vector<std::uint64_t>>{{4}, {0, 1}, {2}}));
    ASSERT_EQ(d.penalties.size(), 3u);
    // Penalty and term indices part ways here: the parametric term adds none and the tensor term
    // adds two, so penalties 0 and 1 share range 1 and penalty 2 belongs to range 2.
    expect_embedded(d.penalties[0], add.term_col_ranges[1]);
    expect_embedded(d.penalties[1], add.term_col_ranges[1]);
    expect_embedded(d.penalties[2], add.term_col_ranges[2]);
    const TensorTerm te = build_tensor_term(x, 0, 1, 5, 4).value();
    EXPECT_EQ(d.penalties[0].block(2, 2, 19, 19), te.penalties[0]);
    EXPECT_EQ(d.penalties[1].block(2, 2, 19, 19), te.penalties[1]);
    // Without level blocks the dense part is the whole design, so the comparisons below can index
    // it by design column.
    EXPECT_FALSE(d.x.has_levels());
    EXPECT_EQ(d.x.dense().col(1), x.col(4));
    EXPECT_EQ(d.x.dense().middleCols(2, 19), te.basis);
    // Unpenalised: the intercept, the linear term, the cr term's line and the three functions the
    // te margins' penalties both leave alone (four products of lines, less the constant).
    EXPECT_EQ(d.null_space_dim, 6u);
}

TEST(AdditiveDesign, ParametricOnly) {
    const MatrixXd x = covariates(7, 3);
    auto r = build_additive_design({TermSpec::Parametric{2}}, x);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->x.cols(), 2);
    EXPECT_TRUE(r->x.dense().col(0).isOnes(0.0));
    EXPECT_EQ(r->x.dense().col(1), x.col(2));
    EXPECT_TRUE(r->penalties.empty());
    EXPECT_TRUE(r->penalty_ranks.empty());
    EXPECT_TRUE(r->penalty_log_dets.empty());
    // With no penalty at all, the unpenalised dimension equals the column count.
    EXPECT_EQ(r->null_space_dim, 2u);
}

TEST(AdditiveDesign, Refusals) {
    // The matrix has 30 rows and columns 0 to 4, so column 5 is the first out of range and k = 31
    // is one more than the rows allow.
    const MatrixXd x = covariates(30, 4);
    using Terms = std::vector<TermSpec>;
    // A list often holds a second fault that must stay unreported. Tensor{0, 0, 2, 2} repeats a
    // margin and has too small a k, yet the expected message is about column 5 of the term after
    // it.
    const struct { Terms terms; std::string msg; } cases[] = {
        {{}, "Additive: terms list must be non-empty"},
        // The column check covers every term before any is built.
        {{TermSpec::Cr{0, 2, std::nullopt}, TermSpec::Parametric{9}},
         "Additive term 1 reads column 9 but x has only 5 columns"},
        {{TermSpec::Tensor{0, 0, 2, 2}, TermSpec::Tps{{1, 5, 7}, 3}},
         "Additive term 1 reads column 5 but x has only 5 columns"},
        {{TermSpec::Ti{{0, 1, 6}, {5, 5, 5}, {}}}, "Additive term 0 reads column 6 but x has only 5 columns"},
        // Then the term builders' own errors, in term order.
        {{TermSpec::Re{3}, TermSpec::Cr{0, 2, std::nullopt}, TermSpec::Tensor{1, 1, 5, 5}},
         "CR spline needs k ≥ 3 (got 2)"},
        {{TermSpec::Tensor{1, 1, 5, 5}}, "Tensor term must have distinct margin columns (got col_a == col_b == 1)"},
        {{TermSpec::TensorMulti{{0, 1}, {5, 5}, {BasisKind::cr}}},
         "n-margin tensor term: cols (2), k (2), bs (1) lengths must match"},
        {{TermSpec::Ti{{0}, {5}, {BasisKind::cr}}}, "n-margin tensor term must have >= 2 margins (got 1)"},
        {{TermSpec::Tps{{0, 1}, 31}}, "tps term k=31 cannot exceed n=30"},
    };
    for (const auto& c : cases) {
        auto r = build_additive_design(c.terms, x);
        // The message names the failing case. A failed ASSERT leaves the whole test, which keeps
        // error() from being read on a success but also skips the remaining cases.
        ASSERT_FALSE(r.ok()) << c.msg;
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.msg);
    }
    // Column 0 exists in a 0 × 2 matrix, so the column check passes and the expected message is
    // the Re builder's own.
    auto r = build_additive_design({TermSpec::Re{0}}, MatrixXd(0, 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Re basis: x is empty");
}

// Sizes and covariate values are refused before any term is built; a term whose arguments its
// builder refuses keeps the builder's message.
TEST(AdditiveDesign, SizesAndValuesBeforeBuilding) {
    MatrixXd x = covariates(30, 4);
    // The two bad cells are placed crosswise: the NaN has the lower column but the later row, the
    // infinity the higher column but the earlier row. Reading both columns must report row 2,
    // which tells a search by row from one by column or by term. Columns 0, 2 and 3 stay as
    // generated for the cases about sizes.
    x(7, 1) = std::numeric_limits<double>::quiet_NaN();
    x(2, 4) = -std::numeric_limits<double>::infinity();
    // Times 4 this is 2^65, which wraps to 0 in 64-bit arithmetic and would then pass as a small
    // basis. The expected message holds the true product, so the size check must survive the
    // overflow.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    const std::vector<BasisKind> cr3(3, BasisKind::cr), cr2(2, BasisKind::cr);
    using Terms = std::vector<TermSpec>;
    // Tensor dimensions multiply the k as given, 6·6 = 36, while Ti takes one off each margin
    // first, (7 − 1)·(7 − 1) = 36. In the width cases the reported total covers the whole list,
    // but the named term is where the running count first passes the rows: 1 + 4 + 26 = 31 at term
    // 1, although the last term brings the total to 32.
    const struct { Terms terms; std::string msg; } cases[] = {
        {{TermSpec::Cr{0, 31, std::nullopt}}, "Additive term 0 has basis dimension 31 but x has only 30 rows"},
        {{TermSpec::Cr{0, 5, std::nullopt}, TermSpec::Tensor{0, 2, 6, 6}},
         "Additive term 1 has basis dimension 36 but x has only 30 rows"},
        {{TermSpec::TensorMulti{{0, 2, 3}, {4, 4, 4}, cr3}}, "Additive term 0 has basis dimension 64 but x has only 30 rows"},
        {{TermSpec::Ti{{0, 2}, {7, 7}, cr2}}, "Additive term 0 has basis dimension 36 but x has only 30 rows"},
        {{TermSpec::CrStable{0, huge, std::nullopt}},
         "Additive term 0 has basis dimension 9223372036854775808 but x has only 30 rows"},
        {{TermSpec::Tensor{0, 2, huge, 4}}, "Additive term 0 has basis dimension 36893488147419103232 but x has only 30 rows"},
        // Widths: k − 1 per cr term, one per level, and the intercept.
        {{TermSpec::Cr{0, 20, std::nullopt}, TermSpec::Cr{2, 15, std::nullopt}},
         "Additive design has 34 columns but x has only 30 rows (more columns than rows from term 1 on)"},
        {{TermSpec::Re{3}, TermSpec::Cr{0, 27, std::nullopt}, TermSpec::Parametric{0}},
         "Additive design has 32 columns but x has only 30 rows (more columns than rows from term 1 on)"},
        // Only the columns the terms read are checked.
        {{TermSpec::Cr{0, 5, std::nullopt}, TermSpec::Cr{1, 5, std::nullopt}},
         "x must be finite in the columns the terms read; got NaN at row 7, column 1"},
        {{TermSpec::Tensor{0, 4, 4, 4}}, "x must be finite in the columns the terms read; got -inf at row 2, column 4"},
        {{TermSpec::Parametric{1}}, "x must be finite in the columns the terms read; got NaN at row 7, column 1"},
        // The first row holding a bad cell, whichever term reads it.
        {{TermSpec::Cr{1, 5, std::nullopt}, TermSpec::Cr{4, 5, std::nullopt}},
         "x must be finite in the columns the terms read; got -inf at row 2, column 4"},
        // Terms are visited in order; a builder's refusal is its own.
        {{TermSpec::Cr{1, 2, std::nullopt}}, "CR spline needs k ≥ 3 (got 2)"},
        {{TermSpec::Tensor{0, 2, 2, 1000}}, "CR spline needs k ≥ 3 (got 2)"},
        {{TermSpec::Tps{{0, 2}, 31}}, "tps term k=31 cannot exceed n=30"},
        {{TermSpec::Cr{0, 40, std::nullopt}, TermSpec::Cr{0, 2, std::nullopt}},
         "Additive term 0 has basis dimension 40 but x has only 30 rows"},
        {{TermSpec::Cr{0, 2, std::nullopt}, TermSpec::Cr{0, 40, std::nullopt}}, "CR spline needs k ≥ 3 (got 2)"},
        {{TermSpec::Cr{0, 5, std::nullopt}, TermSpec::Parametric{9}},
         "Additive term 1 reads column 9 but x has only 5 columns"},
    };
    for (const auto& c : cases) {
        auto r = build_additive_design(c.terms, x);
        ASSERT_FALSE(r.ok()) << c.msg;
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        // Comparing the full text pins the term index and the numbers too, which the error kind
        // alone would not tell apart.
        EXPECT_EQ(r.error().message(), c.msg);
    }
    // As many columns as rows, next to a column that holds a NaN but is not read.
    auto r = build_additive_design({TermSpec::Re{3}, TermSpec::Cr{0, 26, std::nullopt}}, x);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // 1 + 4 + 25 = 30 columns for 30 rows: the limit itself is allowed, and one more column would
    // be refused.
    EXPECT_EQ(r->x.cols(), 30);
}
