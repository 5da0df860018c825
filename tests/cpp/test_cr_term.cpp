/*
 * Tests the step from a data column to a finished spline term: design block, penalty, knots and
 * centring matrix, plus a rotation in the stable variant. A fixture supplies the data, and a
 * helper rebuilds the block from the stored knots and centring, the way new points would have to
 * be evaluated. The stable term is then compared with the plain one, which it must match up to an
 * orthogonal change of coefficients. The remaining tests cover few distinct values, knot errors
 * and the creation of the rotation itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "basis/cr.hpp"
#include "design/cr.hpp"
#include "penalty/penalty.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Two columns; the term reads column 1 so that a wrong column shows.
class CrTermData : public ::testing::Test {
protected:
    // Runs anew before each fixture test with a fixed seed, so they see the same data. Column 0
    // holds 100 to 249, well away from the range -2 to 3 of column 1.
    void SetUp() override {
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(-2.0, 3.0);
        x.resize(150, 2);
        for (Eigen::Index r = 0; r < x.rows(); ++r) {
            x(r, 0) = 100.0 + r;
            x(r, 1) = u(gen);
        }
    }
    MatrixXd x;
};

// The knots must be valid, as the result is unwrapped unchecked. The centring goes on the right
// because it combines basis columns.
MatrixXd rebuild_block(const VectorXd& knots, const MatrixXd& z, const VectorXd& at) {
    return cr_basis_matrix(CrBasis::create(knots).value(), at) * z;
}

}  // namespace

TEST_F(CrTermData, CentredBlockAndPenalty) {
    // k = 3 is the smallest count accepted. Centring uses up one degree of freedom, so block and
    // penalty have k - 1 columns.
    for (std::uint64_t k : {3u, 6u, 10u}) {
        auto t = build_cr_term(x, 1, k, std::nullopt);
        ASSERT_TRUE(t.ok()) << t.error().fmt_display();
        const auto km1 = static_cast<Eigen::Index>(k - 1);
        ASSERT_EQ(t->knots.size(), static_cast<Eigen::Index>(k));
        ASSERT_EQ(t->centring.rows(), static_cast<Eigen::Index>(k));
        ASSERT_EQ(t->centring.cols(), km1);
        ASSERT_EQ(t->basis.rows(), x.rows());
        ASSERT_EQ(t->basis.cols(), km1);
        ASSERT_EQ(t->penalty.rows(), km1);
        ASSERT_EQ(t->penalty.cols(), km1);
        EXPECT_EQ(t->knots(0), x.col(1).minCoeff());
        EXPECT_EQ(t->knots(k - 1), x.col(1).maxCoeff());
        EXPECT_LT(t->basis.colwise().sum().cwiseAbs().maxCoeff(), 1e-11);
        EXPECT_LT(max_abs_entry(t->penalty - t->penalty.transpose()), 1e-10 * max_abs_entry(t->penalty));
        const auto rl = penalty_rank_log_det(t->penalty).value();
        // Of the two unpenalised directions, centring removes the constant. The straight line
        // remains, so the rank is one below the width k - 1.
        EXPECT_EQ(rl.rank, k - 2);
        // The block is the stored record applied to the data.
        EXPECT_LT(max_abs_entry(rebuild_block(t->knots, t->centring, x.col(1)) - t->basis), 1e-13);
    }
}

TEST_F(CrTermData, ConstraintPointPinsSmoothToZero) {
    // The points -5 and 10 lie outside the data, where the constraint row comes from the linear
    // extension.
    for (double x0 : {0.0, 2.9, -5.0, 10.0}) {
        auto t = build_cr_term(x, 1, 7, x0);
        ASSERT_TRUE(t.ok());
        EXPECT_LT(max_abs_entry(rebuild_block(t->knots, t->centring, VectorXd::Constant(1, x0))), 1e-12) << x0;
        EXPECT_EQ(penalty_rank_log_det(t->penalty).value().rank, 5u);
        auto s = build_cr_stable_term(x, 1, 7, x0);
        ASSERT_TRUE(s.ok());
        // The stable coefficients are rotated, so reparam_v must follow the centring to get this
        // term's row.
        EXPECT_LT(max_abs_entry(rebuild_block(s->knots, s->centring, VectorXd::Constant(1, x0)) * s->reparam_v), 1e-12);
    }
}

TEST_F(CrTermData, ScaleOfDataDoesNotMatter) {
    const auto a = build_cr_term(x, 1, 8, std::nullopt).value();
    const MatrixXd x10 = 10.0 * x;
    const auto b = build_cr_term(x10, 1, 8, std::nullopt).value();
    EXPECT_LT(max_abs_entry(a.basis - b.basis), 1e-10);
    // Stretching x by 10 divides a raw integral of f″² by 1000: f″² falls by 10⁴ and the range
    // grows by 10. Equal penalties therefore mean that the term's penalty is rescaled.
    EXPECT_LT(max_abs_entry(a.penalty - b.penalty), 1e-8 * max_abs_entry(a.penalty));
    EXPECT_LT(max_abs_entry(10.0 * a.knots - b.knots), 1e-12);
}

TEST_F(CrTermData, StableTermIsARotationOfTheCrTerm) {
    const auto cr = build_cr_term(x, 1, 10, std::nullopt).value();
    auto st = build_cr_stable_term(x, 1, 10, std::nullopt);
    ASSERT_TRUE(st.ok()) << st.error().fmt_display();
    EXPECT_EQ(st->knots, cr.knots);
    EXPECT_EQ(st->centring, cr.centring);
    const MatrixXd& v = st->reparam_v;
    ASSERT_EQ(v.rows(), 9);
    ASSERT_EQ(v.cols(), 9);
    EXPECT_LT(max_abs_entry(v.transpose() * v - MatrixXd::Identity(9, 9)), 1e-13);
    // Same column space and the same penalty up to the rotation of the coefficients.
    EXPECT_LT(max_abs_entry(cr.basis * v - st->basis), 1e-12);
    EXPECT_LT(max_abs_entry(v.transpose() * cr.penalty * v - st->penalty), 1e-10 * max_abs_entry(cr.penalty));
    // Diagonal penalty, decreasing, the last (linear) direction unpenalised.
    const VectorXd d = st->penalty.diagonal();
    // The order matters to the next check, which takes the last entry as the unpenalised
    // direction.
    for (Eigen::Index i = 0; i + 1 < d.size(); ++i) EXPECT_GE(d(i), d(i + 1)) << i;
    EXPECT_LT(std::fabs(d(d.size() - 1)), 1e-10 * d(0));
    MatrixXd off = st->penalty;
    off.diagonal().setZero();
    EXPECT_LT(max_abs_entry(off), 1e-10 * d(0));
}

TEST_F(CrTermData, FewDistinctValuesStillGiveFullWidth) {
    MatrixXd few(6, 1);
    few << 1, 2, 3, 1, 2, 3;
    auto t = build_cr_term(few, 0, 6, std::nullopt);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->basis.cols(), 5);
    // Three distinct values for six knots: these are spread evenly as 1, 1.4, 1.8, 2.2, 2.6 and 3,
    // and the width stays at k - 1 = 5.
    EXPECT_LT(max_abs_entry(t->knots - VectorXd::LinSpaced(6, 1.0, 3.0)), 1e-15);
}

TEST(CrTermErrors, KnotErrorsPassThrough) {
    const MatrixXd constant = MatrixXd::Constant(5, 1, 2.0);
    const MatrixXd ok = VectorXd::LinSpaced(5, 0.0, 1.0);
    const struct {
        const MatrixXd* x;
        std::uint64_t k;
        const char* message;
    } cases[] = {
        {&ok, 2, "CR spline needs k ≥ 3 (got 2)"},
        {&ok, 0, "CR spline needs k ≥ 3 (got 0)"},
        {&constant, 4, "CR spline knots must be strictly increasing"},
    };
    for (const auto& c : cases) {
        auto a = build_cr_term(*c.x, 0, c.k, std::nullopt);
        // One builder gets no constraint point and the other gets 0.5, so the message must not
        // depend on the form of constraint.
        auto b = build_cr_stable_term(*c.x, 0, c.k, 0.5);
        for (const ZolviError& e : {a.error(), b.error()}) {
            EXPECT_EQ(e.kind(), ZolviError::Kind::InvalidParameter);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(StableReparamCreate, ShapeCheckAndOrder) {
    auto bad = StableReparam::create(MatrixXd::Zero(3, 2), 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ZolviError::Kind::InvalidParameter);
    EXPECT_EQ(bad.error().message(), "StableReparam: inner_penalty must be (3, 3); got (3, 2)");

    // The eigenvalues 1, 5, 0 are out of order on purpose: the rotation has to bring them to 5, 1,
    // 0. Testing the diagonal of V'PV leaves the signs of the eigenvectors free.
    MatrixXd p = VectorXd((VectorXd(3) << 1.0, 5.0, 0.0).finished()).asDiagonal();
    const auto r = StableReparam::create(p, 3).value();
    const VectorXd d = (r.v.transpose() * p * r.v).diagonal();
    EXPECT_NEAR(d(0), 5.0, 1e-14);
    EXPECT_NEAR(d(1), 1.0, 1e-14);
    EXPECT_NEAR(d(2), 0.0, 1e-14);
}
