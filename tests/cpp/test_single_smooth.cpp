/*
 * Builds designs from one covariate column, as a CR spline, a reparameterised CR spline and one
 * indicator column per level, and checks the matrix, the penalty and the predictor record against
 * each other. Successful designs go through one shared shape check before the assertions specific
 * to their basis. For the splines, the knots and transforms kept in the record are applied to the
 * covariate again and must give the training matrix back. The remaining tests pin the refusal
 * messages, the intercept helper at empty sizes, and the tags and copies of the predictor records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "basis/cr.hpp"
#include "design/records.hpp"
#include "design/single_smooth.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The fixed seed repeats the same draws on each run. Column 0 stays within [-3, 3] while column 1
// runs up to 4e6, so a build that picked the wrong column would be far off.
MatrixXd covariates(Eigen::Index n) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(0.0, 4.0);
    MatrixXd x(n, 2);
    for (Eigen::Index r = 0; r < n; ++r) {
        x(r, 0) = std::sin(u(gen)) * 3.0;
        x(r, 1) = 1e6 * u(gen);  // never read
    }
    return x;
}

// Checks what the three bases share: a leading column of ones and a single p × p penalty whose
// first row and column are zero, so that the intercept is unpenalised. The null space is p minus
// the penalty rank, as in 10 − 8 = 2 for ten knots. The ASSERT macros need a void function, and a
// failed one leaves only this helper.
void expect_common_shape(const ModelDesign& d, Eigen::Index n, Eigen::Index p) {
    ASSERT_EQ(d.x.rows(), n);
    ASSERT_EQ(d.x.cols(), p);
    EXPECT_EQ(d.x.to_matrix().col(0), VectorXd::Ones(n));
    ASSERT_EQ(d.penalties.size(), 1u);
    ASSERT_EQ(d.penalty_ranks.size(), 1u);
    ASSERT_EQ(d.penalty_log_dets.size(), 1u);
    const MatrixXd& s = d.penalties[0];
    ASSERT_EQ(s.rows(), p);
    ASSERT_EQ(s.cols(), p);
    EXPECT_EQ(s.row(0), Eigen::RowVectorXd::Zero(p));
    EXPECT_EQ(s.col(0), VectorXd::Zero(p));
    EXPECT_EQ(d.null_space_dim, static_cast<std::uint64_t>(p) - d.penalty_ranks[0]);
}

}  // namespace

TEST(SetupCrDesign, TenKnots) {
    const MatrixXd x = covariates(120);
    auto d = setup_cr_design(10, x);
    ASSERT_TRUE(d.ok()) << d.error().fmt_display();
    expect_common_shape(*d, 120, 10);
    // Centring makes each of the nine spline columns sum to zero over the 120 rows, which keeps
    // them apart from the intercept; the bound leaves room for rounding.
    EXPECT_LT(d->x.dense().rightCols(9).colwise().sum().cwiseAbs().maxCoeff(), 1e-11);
    // Constants and straight lines have no curvature, so ten knots give rank 8. Centring removes
    // the constant from the spline, which leaves the intercept and the line as the null space of
    // 2.
    EXPECT_EQ(d->penalty_ranks[0], 8u);
    EXPECT_EQ(d->null_space_dim, 2u);
    ASSERT_EQ(d->predictor.tag(), PredictorTag::Cr);
    // The record rebuilds the training design.
    const auto& rec = d->predictor.get<CrPredictor>();
    // The centring acts on the raw ten-column basis, so it has to come before the intercept is put
    // in front.
    const MatrixXd rebuilt = prepend_intercept(cr_basis_matrix(CrBasis::create(rec.knots).value(), x.col(0)) * rec.centring);
    EXPECT_LT(max_abs_entry(rebuilt - d->x.dense()), 1e-13);
    // Only column 0 is read.
    const auto only0 = setup_cr_design(10, x.leftCols(1)).value();
    EXPECT_EQ(only0.x.dense(), d->x.dense());
    EXPECT_EQ(only0.penalties[0], d->penalties[0]);
}

TEST(SetupCrStableDesign, TenKnots) {
    const MatrixXd x = covariates(80);
    auto d = setup_cr_stable_design(10, x);
    ASSERT_TRUE(d.ok()) << d.error().fmt_display();
    expect_common_shape(*d, 80, 10);
    EXPECT_EQ(d->penalty_ranks[0], 8u);
    EXPECT_EQ(d->null_space_dim, 2u);
    // tail(9) skips the zero entry of the intercept. The others must not increase, and the ninth
    // belongs to the unpenalised straight line, zero up to rounding, in keeping with rank 8.
    const VectorXd diag = d->penalties[0].diagonal().tail(9);
    for (Eigen::Index i = 0; i + 1 < diag.size(); ++i) EXPECT_GE(diag(i), diag(i + 1));
    EXPECT_LT(std::fabs(diag(8)), 1e-10 * diag(0));
    ASSERT_EQ(d->predictor.tag(), PredictorTag::CrStable);
    const auto& rec = d->predictor.get<CrStablePredictor>();
    const MatrixXd rebuilt = prepend_intercept(
        (cr_basis_matrix(CrBasis::create(rec.knots).value(), x.col(0)) * rec.centring) * rec.reparam_v);
    EXPECT_LT(max_abs_entry(rebuilt - d->x.dense()), 1e-12);
}

TEST(SetupReDesign, FourRows) {
    // Levels are the sorted distinct values 1, 2, 3, not the order of appearance. Row 0 holds 3,
    // so its indicator is in the last column: 1, 0, 0, 1. Row 2 repeats it.
    MatrixXd x(4, 1);
    x << 3, 1, 3, 2;
    auto d = setup_re_design(x);
    ASSERT_TRUE(d.ok());
    expect_common_shape(*d, 4, 4);
    MatrixXd expected(4, 4);
    expected << 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0;
    EXPECT_EQ(d->x.to_matrix(), expected);
    // The levels stay indices: the stored dense part is the intercept alone.
    EXPECT_EQ(d->x.dense().cols(), 1);
    EXPECT_EQ(d->penalties[0], VectorXd((VectorXd(4) << 0, 1, 1, 1).finished()).asDiagonal().toDenseMatrix());
    EXPECT_EQ(d->penalty_ranks[0], 3u);
    // The penalised block is the 3 × 3 identity with determinant 1, hence a log determinant of 0.
    EXPECT_NEAR(d->penalty_log_dets[0], 0.0, 1e-14);
    EXPECT_EQ(d->null_space_dim, 1u);
    ASSERT_EQ(d->predictor.tag(), PredictorTag::Re);
    EXPECT_EQ(d->predictor.get<RePredictor>().levels, (std::vector<double>{1, 2, 3}));
}

TEST(SingleSmoothDesigns, Refusals) {
    const MatrixXd x = covariates(20);
    const MatrixXd no_columns(20, 0);
    const MatrixXd constant = MatrixXd::Constant(5, 1, 1.0);
    MatrixXd nan_row3 = x;
    nan_row3(3, 0) = std::nan("");
    // The constant column has 5 rows for k = 4, so it passes the size check and fails on its
    // knots. The 20 distinct values of x plus the intercept make 21 columns. A k of 2^63 does not
    // fit a signed 64-bit index, so it must be refused while still unsigned. The last case breaks
    // two rules and shows that k ≥ 3 is checked before finiteness.
    const struct {
        const char* name;
        Result<ModelDesign> result;
        ZolviError::Kind kind;
        const char* message;
    } cases[] = {
        {"cr k=2", setup_cr_design(2, x), ZolviError::Kind::InvalidParameter, "CR spline needs k ≥ 3 (got 2)"},
        {"cr_stable k=1", setup_cr_stable_design(1, x), ZolviError::Kind::InvalidParameter,
         "CR spline needs k ≥ 3 (got 1)"},
        {"cr constant", setup_cr_design(4, constant), ZolviError::Kind::InvalidParameter,
         "CR spline knots must be strictly increasing"},
        {"re empty", setup_re_design(MatrixXd(0, 1)), ZolviError::Kind::InvalidParameter, "Re basis: x is empty"},
        {"cr no columns", setup_cr_design(10, no_columns), ZolviError::Kind::InvalidParameter,
         "setup_cr_design: x has no columns"},
        {"cr_stable no columns", setup_cr_stable_design(10, no_columns), ZolviError::Kind::InvalidParameter,
         "setup_cr_stable_design: x has no columns"},
        {"re no columns", setup_re_design(no_columns), ZolviError::Kind::InvalidParameter,
         "setup_re_design: x has no columns"},
        // A basis larger than the data, and non-finite covariates, are refused before anything is built.
        {"cr k > n", setup_cr_design(21, x), ZolviError::Kind::InvalidParameter,
         "setup_cr_design: basis dimension k=21 but x has only 20 rows"},
        {"cr_stable huge k", setup_cr_stable_design(std::uint64_t{1} << 63, x), ZolviError::Kind::InvalidParameter,
         "setup_cr_stable_design: basis dimension k=9223372036854775808 but x has only 20 rows"},
        {"re a level per row", setup_re_design(x), ZolviError::Kind::InvalidParameter,
         "setup_re_design: the design has 21 columns (the intercept and one per level) but x has only 20 rows"},
        {"cr NaN", setup_cr_design(5, nan_row3), ZolviError::Kind::InvalidParameter,
         "x must be finite in the columns the terms read; got NaN at row 3, column 0"},
        {"re NaN", setup_re_design(nan_row3), ZolviError::Kind::InvalidParameter,
         "x must be finite in the columns the terms read; got NaN at row 3, column 0"},
        {"cr k=2 NaN", setup_cr_design(2, nan_row3), ZolviError::Kind::InvalidParameter,
         "CR spline needs k ≥ 3 (got 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error().kind(), c.kind);
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    // Column 1 is never read; k = n is as wide as the data allows.
    MatrixXd unread = x;
    unread(4, 1) = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(setup_cr_design(20, unread).ok());
}

TEST(PrependIntercept, Shapes) {
    MatrixXd m(2, 2);
    m << 1, 2, 3, 4;
    MatrixXd expected(2, 3);
    expected << 1, 1, 2, 1, 3, 4;
    EXPECT_EQ(prepend_intercept(m), expected);
    // With no rows the width must still grow from 3 to 4, and with no columns the result is the
    // intercept alone.
    const MatrixXd empty = prepend_intercept(MatrixXd(0, 3));
    EXPECT_EQ(empty.rows(), 0);
    EXPECT_EQ(empty.cols(), 4);
    EXPECT_EQ(prepend_intercept(MatrixXd(3, 0)), MatrixXd::Ones(3, 1));
}

// Copies are deep, and the tag follows the record.
TEST(DesignRecords, PredictorTagsAndDeepCopy) {
    // Entries follow the numeric order of PredictorTag, because the loop also compares each tag's
    // value with its index. Moving an enumerator breaks that.
    const struct {
        Predictor p;
        PredictorTag tag;
    } cases[] = {
        {CrPredictor{}, PredictorTag::Cr},
        {RePredictor{}, PredictorTag::Re},
        {CrStablePredictor{}, PredictorTag::CrStable},
        {AdditivePredictor{}, PredictorTag::Additive},
        {TensorPredictor{}, PredictorTag::Tensor},
        {TensorMultiPredictor{}, PredictorTag::TensorMulti},
        {TpsPredictor{}, PredictorTag::Tps},
        {ParametricPredictor{3}, PredictorTag::Parametric},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].p.tag(), cases[i].tag);
        EXPECT_EQ(static_cast<std::size_t>(cases[i].tag), i);
    }
    // Predictors nest: this one holds a Re predictor in a vector. Writing 7.0 through b must leave
    // 1.0 in a, so a copy has to reach the inner records as well as the outer one.
    AdditivePredictor add;
    add.term_predictors.push_back(RePredictor{{1.0, 2.0}});
    add.cols_used = {{0}};
    add.term_col_ranges = {{1, 3}};
    Predictor a = add;
    Predictor b = a;
    b.get<AdditivePredictor>().term_predictors[0].get<RePredictor>().levels[0] = 7.0;
    EXPECT_EQ(a.get<AdditivePredictor>().term_predictors[0].get<RePredictor>().levels[0], 1.0);
}
