/*
 * Checks the dense linear algebra helpers on small matrices whose answers are known by hand, and
 * on seeded random ones against the defining equations. The positive definite inputs are factored
 * first, and the factor then feeds the solves, inverse, trace and log determinant, so those tests
 * depend on the factorisation succeeding. Failures come back as a result carrying an error kind
 * and text, and empty matrices are legitimate input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"

using namespace zolvi;

namespace {
// The width comes from the first inner list, so there must be at least one row and no later row
// may be longer than the first.
MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
    MatrixXd m(rows.size(), rows.begin()->size());
    Eigen::Index i = 0;
    for (auto r : rows) {
        Eigen::Index j = 0;
        for (double v : r) m(i, j++) = v;
        ++i;
    }
    return m;
}
// AᵀA is positive semidefinite and the added identity lifts its eigenvalues to at least 1 up to
// rounding, so the result can be factored. Eigen's Random draws from std::rand, which is why the
// seed is set just before it.
MatrixXd random_spd(int n, unsigned seed) {
    std::srand(seed);
    MatrixXd a = MatrixXd::Random(n + 3, n);
    return a.transpose() * a + MatrixXd::Identity(n, n);
}
}  // namespace

TEST(Cholesky, FactorWithExactZerosAbove) {
    // By hand: l₀₀ = √4 = 2, l₁₀ = 2/2 = 1 and l₁₁ = √(3 − 1²) = √2.
    auto l = cholesky(mat({{4, 2}, {2, 3}}));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)(0, 0), 2.0);
    EXPECT_EQ((*l)(0, 1), 0.0);
    EXPECT_EQ((*l)(1, 0), 1.0);
    EXPECT_NEAR((*l)(1, 1), std::sqrt(2.0), 1e-15);
    // The upper triangle is not read.
    auto g = cholesky(mat({{4, 99}, {2, 3}}));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, *l);
}

TEST(Cholesky, Failures) {
    // The return code is the order of the first leading block that is not positive definite. For
    // {{1, 2}, {2, 1}} the first pivot is 1 and the second is 1 − 2² = −3, giving 2; for {{-1}}
    // the first pivot already fails, giving 1.
    const struct { MatrixXd m; const char* text; } cases[] = {
        {mat({{1, 2}, {2, 1}}), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 2"},
        {MatrixXd::Zero(2, 3), "Cholesky failed: Not square: rows(2) != cols(3)"},
        {mat({{-1}}), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1"},
    };
    for (const auto& c : cases) {
        auto r = cholesky(c.m);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
        EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_TRUE(cholesky(MatrixXd(0, 0)).ok());
}

TEST(Triangular, SolvesAgainstFactor) {
    const MatrixXd h = random_spd(6, 1);
    const MatrixXd l = cholesky(h).value();
    const VectorXd b = VectorXd::LinSpaced(6, -1.0, 2.0);
    const VectorXd y = solve_lower_triangular(l, b);
    EXPECT_LT((l * y - b).norm(), 1e-12);
    // The same lower factor is passed to both solves: this one solves Lᵀx = y, so the pair gives
    // LLᵀx = b, which the next check confirms against h.
    const VectorXd x = solve_upper_triangular(l, y);
    EXPECT_LT((h * x - b).norm(), 1e-10);
}

TEST(SolveSpdWithRidge, AlwaysRidges) {
    // Each row's ridge in its own units: a large λ on one row leaves the others' solution alone
    // (a ridge of 1e-12 of the largest entry added 1 here, and halved x₁).
    auto wide = solve_spd_with_ridge(mat({{1e12, 0}, {0, 1}}), VectorXd::Ones(2));
    ASSERT_TRUE(wide.ok());
    // The ridge is 1e-12 times the row's own diagonal entry, so a diagonal system gives xᵢ = bᵢ /
    // (dᵢ(1 + 1e-12)).
    EXPECT_DOUBLE_EQ(wide->second(1), 1.0 / (1.0 + 1e-12));
    EXPECT_DOUBLE_EQ(wide->second(0), 1.0 / (1e12 * (1.0 + 1e-12)));
    auto r = solve_spd_with_ridge(MatrixXd::Identity(2, 2), VectorXd::Ones(2));
    ASSERT_TRUE(r.ok());
    // The returned matrix is exactly the identity and so carries no ridge; a factor of the ridged
    // matrix would have √(1 + 1e-12) on its diagonal.
    EXPECT_EQ(r->first, MatrixXd::Identity(2, 2));
    for (int i = 0; i < 2; ++i) EXPECT_DOUBLE_EQ(r->second(i), 1.0 / (1.0 + 1e-12));
    auto r4 = solve_spd_with_ridge(4.0 * MatrixXd::Identity(2, 2), VectorXd::Ones(2));
    EXPECT_DOUBLE_EQ(r4->second(0), 1.0 / (4.0 + 4e-12));
    // Not positive definite: the first factorisation decides, although A + δI would not help anyway.
    auto bad = solve_spd_with_ridge(mat({{1, 0}, {0, -1e-13}}), VectorXd::Ones(2));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ZolviError::Kind::SingularSystem);
}

TEST(Products, ScaleRowsAndCrossprod) {
    const MatrixXd a = mat({{1, 2}, {3, 4}, {5, 6}});
    const VectorXd w = (VectorXd(3) << 1, 0.5, 2).finished();
    // The result is transposed, Aᵀdiag(w): the third row (5, 6) with weight 2 becomes the third
    // column (10, 12).
    const MatrixXd sr = scale_rows(a, w);
    ASSERT_EQ(sr.rows(), 2);
    ASSERT_EQ(sr.cols(), 3);
    EXPECT_EQ(sr, mat({{1, 1.5, 10}, {2, 2, 12}}));
    EXPECT_EQ(weighted_crossprod(a, w), sr * a);
    // Large enough to go through BLAS.
    std::srand(3);
    const MatrixXd x = MatrixXd::Random(50, 12);
    const VectorXd w2 = VectorXd::Random(50).cwiseAbs();
    EXPECT_LT((weighted_crossprod(x, w2) - x.transpose() * w2.asDiagonal() * x).norm(), 1e-12);
}

TEST(CholeskyInverse, SymmetricInverseTraceLogDet) {
    const MatrixXd h = random_spd(7, 5);
    const MatrixXd l = cholesky(h).value();
    const MatrixXd inv = cholesky_inverse(l);
    // Compared exactly, so the two triangles must hold identical values and not merely close ones.
    EXPECT_EQ(inv, inv.transpose());
    EXPECT_LT((inv * h - MatrixXd::Identity(7, 7)).norm(), 1e-10);
    MatrixXd big = MatrixXd::Constant(9, 9, 1e300);  // outside the leading block: not read
    big.topLeftCorner(7, 7) = h;
    // The trace of H⁻¹H is the dimension, 7; a single 1e300 entry read from outside the block
    // would swamp it.
    EXPECT_NEAR(trace_inverse_product(l, big), 7.0, 1e-10);
    EXPECT_EQ(trace_inverse_product(MatrixXd(0, 0), big), 0.0);
    EXPECT_NEAR(cholesky_log_det(l), std::log(h.determinant()), 1e-10);
    EXPECT_EQ(cholesky_log_det(MatrixXd(0, 0)), 0.0);
    EXPECT_DOUBLE_EQ(cholesky_log_det(mat({{2, 0}, {0, 3}})), 2.0 * (std::log(2.0) + std::log(3.0)));
    EXPECT_EQ(cholesky_inverse(MatrixXd(0, 0)).size(), 0);
}

// The few lowest eigenpairs agree with the whole decomposition's, for none, some and all of them.
TEST(SymmetricEigen, LowestPairsAgreeWithTheWholeDecomposition) {
    const MatrixXd a = random_spd(9, 7);
    lapack::SymEigen whole;
    int info = 0;
    ASSERT_TRUE(lapack::syev(a, whole, info));
    for (const Eigen::Index count : {0, 1, 3, 9}) {
        lapack::SymEigen low;
        ASSERT_TRUE(lapack::syevr_lowest(a, count, low, info)) << count;
        ASSERT_EQ(low.values.size(), count);
        ASSERT_EQ(low.vectors.rows(), 9);
        ASSERT_EQ(low.vectors.cols(), count);
        // maxCoeff needs at least one coefficient, so an empty set of pairs stops after the shape
        // checks.
        if (count == 0) continue;
        EXPECT_LT((low.values - whole.values.head(count)).cwiseAbs().maxCoeff() / whole.values(8), 1e-13) << count;
        // The residual is tested instead of the vectors themselves, because an eigenvector is
        // fixed only up to its sign.
        EXPECT_LT((a * low.vectors - low.vectors * low.values.asDiagonal()).norm(), 1e-12 * whole.values(8)) << count;
        EXPECT_TRUE((low.vectors.transpose() * low.vectors).isIdentity(1e-12)) << count;
    }
}
