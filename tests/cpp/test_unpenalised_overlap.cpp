#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/unpenalised_overlap.hpp"

using namespace zolvi;
using Eigen::MatrixXd;

namespace {

// Columns 0 and 1 uniform on (0, 1), column 2 a factor of 50 levels.
MatrixXd overlap_covariates(Eigen::Index n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixXd x(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        x(i, 0) = u(gen);
        x(i, 1) = u(gen);
        x(i, 2) = static_cast<double>(i % 50);
    }
    return x;
}

// Second differences: the null space of D'D is the constants and the lines, whatever the width.
MatrixXd second_difference_penalty(Eigen::Index w) {
    MatrixXd d = MatrixXd::Zero(w - 2, w);
    for (Eigen::Index i = 0; i + 2 < w; ++i) {
        d(i, i) = 1.0;
        d(i, i + 1) = -2.0;
        d(i, i + 2) = 1.0;
    }
    return d.transpose() * d;
}

std::string refusal(const Result<ModelDesign>& r) { return r.ok() ? std::string("accepted") : r.error().message(); }

}  // namespace

TEST(UnpenalisedBasis, IsTheNullSpaceOfThePenaltiesTogether) {
    const MatrixXd diff = second_difference_penalty(8);
    MatrixXd first = MatrixXd::Zero(4, 4);
    first.diagonal() << 1.0, 1.0, 0.0, 0.0;
    MatrixXd second = MatrixXd::Zero(4, 4);
    second.diagonal() << 0.0, 2.0, 3.0, 0.0;
    const struct {
        const char* name;
        std::vector<MatrixXd> penalties;
        Eigen::Index width;
        std::uint64_t rank;
        Eigen::Index dim;
    } cases[] = {
        {"no penalty: the term whole", {}, 1, 0, 1},
        {"full rank: nothing", {MatrixXd::Identity(5, 5)}, 5, 5, 0},
        {"second differences: constants and lines", {diff}, 8, 6, 2},
        // Each penalty leaves two directions alone, the sum only the fourth.
        {"two penalties on shared columns", {first, second}, 4, 3, 1},
    };
    for (const auto& c : cases) {
        const Result<MatrixXd> found = unpenalised_basis(c.penalties, c.width, c.rank);
        ASSERT_TRUE(found.ok()) << c.name;
        const MatrixXd& basis = found.value();
        ASSERT_EQ(basis.rows(), c.width) << c.name;
        ASSERT_EQ(basis.cols(), c.dim) << c.name;
        EXPECT_TRUE((basis.transpose() * basis).isIdentity(1e-12)) << c.name;
        for (const MatrixXd& s : c.penalties) EXPECT_LT((s * basis).norm(), 1e-12 * s.norm()) << c.name;
    }
}

// Columns are compared after the intercept is taken out and at unit norm: a linear term in any
// units and with any offset repeats the line of a cr smooth on its covariate, and repeats nothing
// on another covariate. Squares of 1e±200 would overflow or vanish without the rescaling.
TEST(UnpenalisedOverlap, UnitsAndOffsetsOfACovariateChangeNothing) {
    const MatrixXd x = overlap_covariates(400, 1);
    for (const double scale : {1e-200, 1e-8, 1.0, 1e8, 1e200}) {
        for (const double offset : {0.0, 1e6}) {
            // Columns 3 and 4: columns 0 and 1 in other units, shifted.
            MatrixXd xs(x.rows(), 5);
            xs << x, (scale * (x.leftCols(2).array() + offset)).matrix();
            const auto same = build_additive_design({TermSpec::Cr{0, 8, std::nullopt}, TermSpec::Parametric{3}}, xs);
            EXPECT_EQ(refusal(same),
                      "Additive terms 0 (cr on column 0) and 1 (linear on column 3) overlap: their unpenalised parts "
                      "(what no penalty of a term reaches) are linearly dependent on the data, so the model cannot "
                      "tell the terms apart")
                << scale << " " << offset;
            const auto other = build_additive_design({TermSpec::Cr{0, 8, std::nullopt}, TermSpec::Parametric{4}}, xs);
            EXPECT_EQ(refusal(other), "accepted") << scale << " " << offset;
        }
    }
}

// The rows are folded in panels; n here spans several, and a random effect of many levels (a
// full-rank penalty) has no unpenalised part to add.
TEST(UnpenalisedOverlap, RowsBeyondOnePanel) {
    const MatrixXd x = overlap_covariates(20000, 2);
    const TermSpec te = TermSpec::Tensor{0, 1, 4, 4};
    const TermSpec ti = TermSpec::Ti{{0, 1}, {4, 4}, {BasisKind::cr, BasisKind::cr}};
    EXPECT_EQ(refusal(build_additive_design({TermSpec::Re{2}, TermSpec::Cr{1, 6, std::nullopt}, te}, x)),
              "Additive terms 1 (cr on column 1) and 2 (te on columns 0, 1) overlap: their unpenalised parts (what "
              "no penalty of a term reaches) are linearly dependent on the data, so the model cannot tell the terms "
              "apart; for an interaction beside main effects, use ti, which leaves the main effects out");
    EXPECT_EQ(refusal(build_additive_design(
                  {TermSpec::Re{2}, TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Cr{1, 6, std::nullopt}, ti}, x)),
              "accepted");
}

// A linear term on a constant column is the intercept again; one whose spread is below 1e-12 of its
// size is too, though its values are not all equal, and says so.
TEST(UnpenalisedOverlap, ConstantColumnsDuplicateTheIntercept) {
    MatrixXd x = overlap_covariates(1000, 3);
    const struct {
        double base;
        double spread;
        const char* says;
    } cases[] = {
        {0.0, 0.0, "is constant"},
        {0.1, 0.0, "is constant"},
        {-1e300, 0.0, "is constant"},
        {1e12, 0.1, "varies only in its last digits"},
    };
    for (const auto& c : cases) {
        x.col(1) = (c.base + c.spread * x.col(0).array()).matrix();
        EXPECT_EQ(refusal(build_additive_design({TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Parametric{1}}, x)),
                  std::string("Additive term 1 (linear on column 1): column 1 ") + c.says +
                      " on the data, so the term duplicates the intercept")
            << c.base;
    }
}

// At 10⁵ rows a sample of the rows settles independent columns; a dependence of all rows holds on
// the sample too and goes to the whole factor, which refuses it; and columns that only the rows
// outside the sample tell apart (x₃ = x₀ but on 40 rows) are the whole factor's to accept.
TEST(UnpenalisedOverlap, LargeDataSampledAndWhole) {
    const Eigen::Index n = 100000;
    MatrixXd x = overlap_covariates(n, 4);
    MatrixXd xs(n, 5);
    xs << x, x.col(0), x.col(0);
    for (Eigen::Index i = 1; i <= 40; ++i) xs(i * 997, 4) += 0.5;
    const TermSpec te = TermSpec::Tensor{0, 1, 4, 4};
    EXPECT_EQ(refusal(build_additive_design({TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Cr{1, 6, std::nullopt}}, xs)),
              "accepted");
    EXPECT_EQ(refusal(build_additive_design({TermSpec::Cr{1, 6, std::nullopt}, te}, xs)),
              "Additive terms 0 (cr on column 1) and 1 (te on columns 0, 1) overlap: their unpenalised parts (what "
              "no penalty of a term reaches) are linearly dependent on the data, so the model cannot tell the terms "
              "apart; for an interaction beside main effects, use ti, which leaves the main effects out");
    EXPECT_EQ(refusal(build_additive_design({TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Parametric{3}}, xs)),
              "Additive terms 0 (cr on column 0) and 1 (linear on column 3) overlap: their unpenalised parts (what "
              "no penalty of a term reaches) are linearly dependent on the data, so the model cannot tell the terms "
              "apart");
    EXPECT_EQ(refusal(build_additive_design({TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Parametric{4}}, xs)),
              "accepted");
}
