/*
 * Checks the pieces from which tensor product terms are made, then the finished terms for two
 * margins and for several. Row-wise products of the margin bases give the product basis, a
 * centring matrix takes out the constant, and each margin's penalty is rescaled, expanded with
 * identities to the product size and carried through the same centring. Expected penalties are put
 * together here with Eigen's Kronecker product instead of the library's expansion. All of this
 * depends on one column order, with the first margin varying slowest.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unsupported/Eigen/KroneckerProduct>
#include <vector>

#include "basis/cr.hpp"
#include "design/tensor.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Column j spread over [0, j + 1).
MatrixXd random_covariates(Eigen::Index n, Eigen::Index c, unsigned seed) {
    MatrixXd x = uniform_matrix(n, c, 0.0, 1.0, seed);
    // Unequal scales keep the columns from being interchangeable, so knots taken from the wrong
    // one would not match.
    for (Eigen::Index j = 0; j < c; ++j) x.col(j) *= static_cast<double>(j + 1);
    return x;
}

// Reference penalty of one margin: knots placed from the column, the CR penalty at those knots,
// then division by its largest eigenvalue. The tests expand it themselves to get the expected
// penalties. The value() calls take success for granted, so k must be at least 3 and the column
// must give increasing knots.
MatrixXd rescaled_cr_penalty(const Eigen::Ref<const VectorXd>& column, std::uint64_t k) {
    return rescale_tensor_penalty(cr_penalty_matrix(place_cr_knots(column, k).value()).front()).value();
}

MatrixXd identity(Eigen::Index m) { return MatrixXd::Identity(m, m); }

}  // namespace

TEST(RowKronecker, FirstFactorVariesSlowest) {
    MatrixXd a(3, 2), b(4, 3);
    a << 1, 2, 3, 4, 5, 6;
    b << 1, 10, 100, 2, 20, 200, 3, 30, 300, 99, 99, 99;  // the extra row of B is not read
    const MatrixXd out = row_kronecker(a, b);
    ASSERT_EQ(out.rows(), 3);
    ASSERT_EQ(out.cols(), 6);
    // Column i·3 + j is column i of A times column j of B. For row 0, (1, 2) and (1, 10, 100) give
    // 1, 10, 100, 2, 20, 200.
    for (Eigen::Index i = 0; i < 2; ++i)
        for (Eigen::Index j = 0; j < 3; ++j)
            EXPECT_EQ(out.col(i * 3 + j), a.col(i).cwiseProduct(b.col(j).head(3)));
    EXPECT_EQ(row_kronecker(MatrixXd(0, 2), MatrixXd(0, 3)).cols(), 6);
}

TEST(RescaleTensorPenalty, DividesByLargestPositiveEigenvalue) {
    // The largest eigenvalue is 4, so the diagonal 0, 2, 4 becomes 0, 0.5, 1.
    const MatrixXd d = VectorXd((VectorXd(3) << 0, 2, 4).finished()).asDiagonal();
    EXPECT_TRUE(rescale_tensor_penalty(d)->isApprox(MatrixXd(VectorXd((VectorXd(3) << 0, 0.5, 1).finished()).asDiagonal())));
    // Without a positive eigenvalue the matrix comes back unchanged. Dividing would mean 0/0 for
    // the zero matrix and a flipped sign for −I, whose largest eigenvalue is −1.
    EXPECT_EQ(*rescale_tensor_penalty(MatrixXd::Zero(3, 3)), MatrixXd::Zero(3, 3));
    const MatrixXd neg = -identity(2);
    EXPECT_EQ(*rescale_tensor_penalty(neg), neg);
}

TEST(ExpandMarginPenalty, MatchesKroneckerWithIdentities) {
    MatrixXd s(3, 3);
    s << 1, -2, 0, -2, 5, 3, 0, 3, 7;
    // left and right are the sizes of the identities on either side of S: {1, 4} is a first
    // margin, {4, 1} a last one, and {2, 3} a middle one giving 2·3·3 = 18 rows.
    const struct { Eigen::Index left, right; } cases[] = {{1, 1}, {1, 4}, {4, 1}, {2, 3}};
    for (const auto& c : cases) {
        const MatrixXd want = Eigen::kroneckerProduct(identity(c.left), Eigen::kroneckerProduct(s, identity(c.right))).eval();
        // Multiplying by the 0 and 1 entries of an identity rounds nothing, so the comparison can
        // be exact.
        EXPECT_EQ(expand_margin_penalty(s, c.left, c.right), want) << c.left << " " << c.right;
    }
}

TEST(TensorTerm, TwoMarginsOfFive) {
    const MatrixXd x = random_covariates(60, 3, 1);
    // Margin a is column 2 and margin b is column 0, so a build that sorted its columns would fail
    // the checks below.
    auto r = build_tensor_term(x, 2, 0, 5, 5);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const TensorTerm& t = *r;
    EXPECT_EQ(t.col_a, 2u);
    EXPECT_EQ(t.col_b, 0u);
    EXPECT_EQ(t.knots_a, place_cr_knots(x.col(2), 5)->knots());
    EXPECT_EQ(t.xp_a, identity(5));
    EXPECT_EQ(t.xp_b, identity(5));
    // Five knots per margin give 25 products, and the sum-to-zero constraint takes one away.
    EXPECT_EQ(t.centring.rows(), 25);
    EXPECT_EQ(t.centring.cols(), 24);
    EXPECT_EQ(t.basis.rows(), 60);
    EXPECT_EQ(t.basis.cols(), 24);
    ASSERT_EQ(t.penalties.size(), 2u);
    // Sum to zero over the rows, and the penalties are the margin penalties carried into the centred space.
    EXPECT_TRUE(t.basis.colwise().sum().isZero(1e-12));
    EXPECT_TRUE((t.centring.transpose() * t.centring).isIdentity(1e-12));
    const MatrixXd s_a = rescaled_cr_penalty(x.col(2), 5);
    const MatrixXd s_b = rescaled_cr_penalty(x.col(0), 5);
    // The slowest margin has its penalty on the left of the product. Swapping the sides would
    // penalise the other margin's direction.
    const MatrixXd p1 = Eigen::kroneckerProduct(s_a, identity(5)).eval();
    const MatrixXd p2 = Eigen::kroneckerProduct(identity(5), s_b).eval();
    EXPECT_TRUE(t.penalties[0].isApprox(t.centring.transpose() * p1 * t.centring, 1e-12));
    EXPECT_TRUE(t.penalties[1].isApprox(t.centring.transpose() * p2 * t.centring, 1e-12));
    // The product columns are in the order first margin slowest: each cr margin reproduces straight
    // lines and rows of T sum to 1, so β = knot_a(i)·knot_b(j) − mean(x_a·x_b) gives T·β = x_a·x_b minus
    // its mean; that β sums to zero over the data, so it lies in the span of the centring.
    const VectorXd truth = x.col(2).cwiseProduct(x.col(0));
    VectorXd beta(25);
    for (Eigen::Index i = 0; i < 5; ++i)
        for (Eigen::Index j = 0; j < 5; ++j) beta(i * 5 + j) = t.knots_a(i) * t.knots_b(j) - truth.mean();
    // The centring has orthonormal columns and β lies in their span, so multiplying by the
    // transpose gives its centred coordinates without loss.
    const VectorXd fitted = t.basis * (t.centring.transpose() * beta);
    EXPECT_TRUE(fitted.isApprox((truth.array() - truth.mean()).matrix(), 1e-10));
}

TEST(TensorTerm, Refusals) {
    const MatrixXd x = random_covariates(30, 3, 2);
    auto r = build_tensor_term(x, 1, 1, 5, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Tensor term must have distinct margin columns (got col_a == col_b == 1)");
    // The columns differ now, so the build gets as far as the second margin, whose spline error
    // comes through unchanged.
    r = build_tensor_term(x, 0, 1, 5, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CR spline needs k ≥ 3 (got 2)");
}

TEST(TensorMultiTerm, ThreeMarginsOfFour) {
    const MatrixXd x = random_covariates(80, 4, 3);
    // Margin sizes multiply to 4·4·4 = 64 and the overall constraint leaves 63. With the last
    // argument false the margins are not centred on their own, so their centrings stay empty.
    auto r = build_tensor_multi_term(x, {3, 0, 1}, {4, 4, 4}, 3, false);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const TensorMultiTerm& t = *r;
    EXPECT_EQ(t.cols, (std::vector<std::uint64_t>{3, 0, 1}));
    ASSERT_EQ(t.knots.size(), 3u);
    ASSERT_EQ(t.margin_centrings.size(), 3u);
    for (const auto& z : t.margin_centrings) EXPECT_FALSE(z.has_value());
    EXPECT_EQ(t.centring.rows(), 64);
    EXPECT_EQ(t.centring.cols(), 63);
    EXPECT_EQ(t.basis.cols(), 63);
    EXPECT_TRUE(t.basis.colwise().sum().isZero(1e-12));
    ASSERT_EQ(t.penalties.size(), 3u);
    const MatrixXd s1 = rescaled_cr_penalty(x.col(3), 4), s2 = rescaled_cr_penalty(x.col(0), 4),
                   s3 = rescaled_cr_penalty(x.col(1), 4);
    // Each penalty stands between identities of the sizes before and after its margin: 1 and 16, 4
    // and 4, 16 and 1.
    const MatrixXd want[3] = {
        Eigen::kroneckerProduct(s1, identity(16)).eval(),
        Eigen::kroneckerProduct(identity(4), Eigen::kroneckerProduct(s2, identity(4)).eval()).eval(),
        Eigen::kroneckerProduct(identity(16), s3).eval(),
    };
    for (int j = 0; j < 3; ++j)
        EXPECT_TRUE(t.penalties[j].isApprox(t.centring.transpose() * want[j] * t.centring, 1e-12)) << j;
}

TEST(TensorMultiTerm, InteractionOnlyCentresEachMargin) {
    const MatrixXd x = random_covariates(50, 2, 4);
    // With the last argument true each margin is centred first, going from 5 columns to 4. That
    // makes 4·4 = 16 products, and the final centring leaves 15.
    auto r = build_tensor_multi_term(x, {0, 1}, {5, 5}, 2, true);
    ASSERT_TRUE(r.ok()) << r.error().fmt_display();
    const TensorMultiTerm& t = *r;
    ASSERT_EQ(t.margin_centrings.size(), 2u);
    for (int j = 0; j < 2; ++j) {
        ASSERT_TRUE(t.margin_centrings[j].has_value());
        const MatrixXd& z = *t.margin_centrings[j];
        EXPECT_EQ(z.rows(), 5);
        EXPECT_EQ(z.cols(), 4);
        const auto basis = CrBasis::create(t.knots[j]).value();
        EXPECT_TRUE((cr_basis_matrix(basis, x.col(j)) * z).colwise().sum().isZero(1e-12));
    }
    EXPECT_EQ(t.centring.rows(), 16);
    EXPECT_EQ(t.basis.cols(), 15);
    ASSERT_EQ(t.penalties.size(), 2u);
    const MatrixXd& z1 = *t.margin_centrings[0];
    // Rescaling comes before the margin centring; in the other order the largest eigenvalue could
    // differ, and with it the scale.
    const MatrixXd s1 = z1.transpose() * rescaled_cr_penalty(x.col(0), 5) * z1;
    EXPECT_TRUE(t.penalties[0].isApprox(t.centring.transpose() * Eigen::kroneckerProduct(s1, identity(4)).eval() * t.centring,
                                        1e-12));
}

TEST(TensorMultiTerm, RefusalsInOrder) {
    const MatrixXd x = random_covariates(30, 3, 5);
    // n_bs is only a length, compared with those of cols and k. Repeated columns need not be
    // neighbours: in 0, 1, 2, 1 the match is between positions 1 and 3.
    const struct { std::vector<std::uint64_t> cols, k; std::uint64_t n_bs; std::string msg; } cases[] = {
        {{0}, {5}, 1, "n-margin tensor term must have >= 2 margins (got 1)"},
        {{}, {}, 0, "n-margin tensor term must have >= 2 margins (got 0)"},
        {{0, 1}, {5}, 2, "n-margin tensor term: cols (2), k (1), bs (2) lengths must match"},
        {{0, 1}, {5, 5}, 3, "n-margin tensor term: cols (2), k (2), bs (3) lengths must match"},
        {{2, 2}, {5, 5}, 2, "n-margin tensor term must have distinct margin columns (cols[0] == cols[1] == 2)"},
        {{0, 1, 2, 1}, {5, 5, 5, 5}, 4,
         "n-margin tensor term must have distinct margin columns (cols[1] == cols[3] == 1)"},
        {{0, 1}, {5, 2}, 2, "CR spline needs k ≥ 3 (got 2)"},
    };
    // Centring the margins must not change the refusal, so both modes run the same table.
    for (bool ti : {false, true}) {
        for (const auto& c : cases) {
            auto r = build_tensor_multi_term(x, c.cols, c.k, c.n_bs, ti);
            ASSERT_FALSE(r.ok()) << c.msg;
            EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
            EXPECT_EQ(r.error().message(), c.msg);
        }
    }
}
