// The blocked kernels against plain Eigen references, at orders on both sides of every block and
// tile edge: the factorisation and inverse (blocks of 32), the Gram update (dsyrk below order 100,
// tiles above), general products (tiles of 64) and the symmetric eigenproblems (values by
// tridiagonal QL, vectors by Jacobi up to order 128 and LAPACK beyond), and the AVX2/FMA kernels
// at every edge of their tiles.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "linalg/fma_kernels.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "test_util.hpp"

using namespace zolvi;
using zolvi::testing::normal_matrix;
using zolvi::testing::rel_norm_diff;

namespace {

// A'A has no negative eigenvalues, and adding the identity lifts them to at least 1. The
// factorisation of such a matrix cannot meet a pivot at or below zero, apart from rounding.
MatrixXd random_spd(Eigen::Index n, unsigned seed) {
    const MatrixXd a = normal_matrix(n + 5, n, seed);
    return a.transpose() * a + MatrixXd::Identity(n, n);
}

}  // namespace

TEST(BlockedCholesky, FactorsAcrossBlockEdges) {
    for (Eigen::Index n : {1, 31, 32, 33, 64, 97, 130}) {
        SCOPED_TRACE(n);
        const MatrixXd h = random_spd(n, static_cast<unsigned>(n));
        const MatrixXd l = cholesky(h).value();
        // A zero tolerance asks for exact zeros: unlike the wrapper below, cholesky clears the
        // upper triangle.
        EXPECT_TRUE(l.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0.0));
        EXPECT_LT(rel_norm_diff(l * l.transpose(), h), 1e-14);
        // The factor with a positive diagonal is unique, so the entries can be compared directly.
        // The factor is more sensitive to rounding than the product L L', hence the wider bound.
        const MatrixXd ref = h.llt().matrixL();
        EXPECT_LT(rel_norm_diff(l, ref), 1e-12);
        // The wrapper leaves the upper triangle as it found it.
        MatrixXd a = h;
        // The 7s are markers: a write above the diagonal would replace one of them.
        a.triangularView<Eigen::StrictlyUpper>().setConstant(7.0);
        ASSERT_EQ(lapack::potrf_lower(a), 0);
        EXPECT_TRUE((a.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().array() ==
                     MatrixXd(MatrixXd::Constant(n, n, 7.0).triangularView<Eigen::StrictlyUpper>()).array())
                        .all());
    }
}

TEST(BlockedCholesky, ReportsTheFirstBadPivotInAnyBlock) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The status counts pivots from 1, so a bad entry at index 5 is reported as 6. With blocks of
    // 32, index 40 lies in the second block and index 70 in the third, so the position inside a
    // block has to be turned into one in the whole matrix.
    const struct {
        const char* name;
        Eigen::Index at;
        double value;
        int info;
    } cases[] = {
        {"negative pivot in the first block", 5, -1.0, 6},
        {"negative pivot in the third block", 70, -1.0, 71},
        {"NaN pivot in the second block", 40, nan, 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MatrixXd h = MatrixXd::Identity(100, 100);
        h(c.at, c.at) = c.value;
        // potrf_lower factors in place; the copy keeps h intact for the call to cholesky.
        MatrixXd a = h;
        EXPECT_EQ(lapack::potrf_lower(a), c.info);
        auto r = cholesky(h);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "Cholesky failed: Computational failure in LAPACK subroutine: return_code = " + std::to_string(c.info));
    }
}

TEST(BlockedInverse, InverseAcrossBlockEdges) {
    for (Eigen::Index n : {1, 2, 32, 33, 65, 130}) {
        SCOPED_TRACE(n);
        const MatrixXd h = random_spd(n, 100 + static_cast<unsigned>(n));
        // The argument is the factor L, but the result is the inverse of L L', that is of h.
        const MatrixXd inv = cholesky_inverse(cholesky(h).value());
        // Exact equality: the two triangles must hold the same numbers, not merely close ones.
        EXPECT_EQ(inv, inv.transpose());
        EXPECT_LT(rel_norm_diff(inv, h.inverse()), 1e-11);
    }
    // A zero pivot is not an error here: the inverse carries it on.
    MatrixXd l = MatrixXd::Identity(40, 40);
    // Index 35 lies in the second block of 32, so the division by zero must carry through the
    // blocked steps.
    l(35, 35) = 0.0;
    EXPECT_FALSE(cholesky_inverse(l).allFinite());
}

TEST(RowProducts, GramCrossAndGeneralProductsMatchEigen) {
    // Orders 99 and 100 stand on either side of the switch from dsyrk to tiles. With no rows the
    // sum is empty, and g must keep its starting values.
    const struct {
        Eigen::Index rows, q;
    } grams[] = {{1, 1}, {500, 38}, {3000, 99}, {700, 100}, {300, 150}, {0, 5}};
    for (const auto& c : grams) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.q));
        const MatrixXd p = normal_matrix(c.rows, c.q, 7);
        // A start of 0.5 shows that the kernel adds to g and does not overwrite it: the lower
        // triangle must become 0.5 - 2 p'p.
        MatrixXd g = MatrixXd::Constant(c.q, c.q, 0.5);
        add_lower_gram(p.data(), p.rows(), c.rows, c.q, g.data(), g.rows(), -2.0);
        const MatrixXd want = MatrixXd::Constant(c.q, c.q, 0.5) - 2.0 * p.transpose() * p;
        for (Eigen::Index j = 0; j < c.q; ++j) {
            for (Eigen::Index i = 0; i < c.q; ++i) {
                if (i >= j) {
                    EXPECT_NEAR(g(i, j), want(i, j), 1e-12 * (1.0 + std::fabs(want(i, j))));
                } else {
                    EXPECT_EQ(g(i, j), 0.5);  // the strict upper triangle is not touched
                }
            }
        }
        const MatrixXd b = normal_matrix(c.rows, c.q, 8);
        MatrixXd gc = MatrixXd::Zero(c.q, c.q);
        // The product of two different matrices is not symmetric in general, so the lower triangle
        // here holds p'b at (i, j) and not its mirror image. The loop below starts at i = j for
        // that reason.
        add_lower_cross(p.data(), p.rows(), b.data(), b.rows(), c.rows, c.q, gc);
        const MatrixXd want_c = p.transpose() * b;
        for (Eigen::Index j = 0; j < c.q; ++j)
            for (Eigen::Index i = j; i < c.q; ++i) EXPECT_NEAR(gc(i, j), want_c(i, j), 1e-12 * (1.0 + std::fabs(want_c(i, j))));
    }
    // In {130, 65, 129} each dimension leaves a remainder after tiles of 64: 2, 1 and 1. An inner
    // size of 0 must still give a 5 x 3 result, filled with zeros.
    const struct {
        Eigen::Index m, k, n;
    } products[] = {{1, 1, 1}, {5, 0, 3}, {300, 37, 37}, {130, 65, 129}, {1000, 9, 1}};
    for (const auto& c : products) {
        SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.k) + " x " + std::to_string(c.n));
        const MatrixXd a = normal_matrix(c.m, c.k, 9);
        const MatrixXd b = normal_matrix(c.k, c.n, 10);
        const MatrixXd want = a * b;
        EXPECT_LT(rel_norm_diff(multiply(a, b), want), 1e-14);
        // Views with leading dimensions of their own.
        const MatrixXd big = normal_matrix(c.m + 3, c.k + 2, 11);
        // The 3s fill both the target and its border. In the target they must vanish, as the
        // result is compared with the product alone; in column 0 they must stay.
        MatrixXd out = MatrixXd::Constant(c.m + 4, c.n + 1, 3.0);
        // The blocks lie inside larger matrices, so the step from one column to the next is longer
        // than the number of rows used.
        panel_times(big.block(1, 2, c.m, c.k), b, out.block(2, 1, c.m, c.n));
        EXPECT_LT(rel_norm_diff(out.block(2, 1, c.m, c.n), big.block(1, 2, c.m, c.k) * b), 1e-14);
        EXPECT_TRUE((out.col(0).array() == 3.0).all());
        const VectorXd x = normal_matrix(c.k, 1, 12);
        EXPECT_LT(rel_norm_diff(matvec(a, x), a * x), 1e-14);
    }
}

TEST(SymmetricEigen, AgreesWithLapack) {
    // Orders 128 and 129 stand on either side of the change from Jacobi to LAPACK for the vectors.
    for (Eigen::Index n : {1, 2, 9, 64, 128, 129, 300}) {
        SCOPED_TRACE(n);
        MatrixXd a = normal_matrix(n, n, 20 + static_cast<unsigned>(n));
        // eval() builds the sum in a temporary; without it a would be overwritten while its
        // transpose is still being read.
        a = (a + a.transpose()).eval();
        lapack::SymEigen ref;
        int info = 0;
        ASSERT_TRUE(lapack::syev(a, ref, info));
        // Errors are measured against the largest eigenvalue in magnitude, since one near zero
        // cannot be expected to hold the same relative accuracy.
        const double scale = ref.values.cwiseAbs().maxCoeff();
        VectorXd values;
        ASSERT_TRUE(symmetric_eigenvalues(a, values, info));
        EXPECT_LT((values - ref.values).cwiseAbs().maxCoeff(), 1e-13 * scale);
        lapack::SymEigen eig;
        ASSERT_TRUE(symmetric_eigen(a, eig, info));
        EXPECT_LT((eig.values - ref.values).cwiseAbs().maxCoeff(), 1e-13 * scale);
        // Eigenvectors are fixed only up to sign, so they are not compared with the reference.
        // Rebuilding a and testing orthonormality settles them instead.
        EXPECT_LT(rel_norm_diff(eig.vectors * eig.values.asDiagonal() * eig.vectors.transpose(), a), 1e-13);
        EXPECT_LT(rel_norm_diff(eig.vectors.transpose() * eig.vectors, MatrixXd::Identity(n, n)), 1e-13);
    }
    // A penalty: positive semi-definite with a null space of two.
    MatrixXd dmat = MatrixXd::Zero(48, 50);
    // Each row takes a second difference, 1, -2, 1. Constants and straight lines give zero in
    // every row, so the 50 x 50 product has rank 48.
    for (Eigen::Index r = 0; r < 48; ++r) {
        dmat(r, r) = 1.0;
        dmat(r, r + 1) = -2.0;
        dmat(r, r + 2) = 1.0;
    }
    const MatrixXd pen = dmat.transpose() * dmat;
    VectorXd pv;
    int pinfo = 0;
    ASSERT_TRUE(symmetric_eigenvalues(pen, pv, pinfo));
    // Values come in ascending order, so the two null directions are at 0 and 1 and the largest
    // value is at 49.
    EXPECT_LT(std::fabs(pv(0)), 1e-12 * pv(49));
    EXPECT_LT(std::fabs(pv(1)), 1e-12 * pv(49));
    EXPECT_GT(pv(2), 1e-6);
    // Only the lower triangle is read; a diagonal matrix gives its diagonal as it stands.
    MatrixXd d = MatrixXd::Zero(300, 300);
    for (Eigen::Index i = 0; i < 300; ++i) d(i, i) = std::sin(static_cast<double>(i));
    // An entry above the diagonal that must be ignored; if it were read, the matrix would no
    // longer be diagonal.
    d(0, 299) = 5.0;
    VectorXd values;
    int info = 0;
    ASSERT_TRUE(symmetric_eigenvalues(d, values, info));
    VectorXd sorted = d.diagonal();
    std::sort(sorted.begin(), sorted.end());
    // Sorting is the only change allowed: the sines come back in ascending order, bit for bit,
    // with no rounding from rotations.
    EXPECT_EQ(values, sorted);
}

// Every tile shape at the triangle's edges and every remainder of a four-row step, against sums
// in long double; the strict upper triangle is left as it was.
TEST(FmaKernels, GramTilesMatchPlainSumsForEveryEdge) {
    if (!fma_kernels_available()) GTEST_SKIP() << "no AVX2 and FMA here";
    for (const Eigen::Index q : {1, 2, 3, 4, 5, 6, 7, 8, 13, 38, 40}) {
        for (const Eigen::Index rows : {1, 3, 4, 5, 127, 128, 129, 1000}) {
            SCOPED_TRACE(::testing::Message() << "q = " << q << ", rows = " << rows);
            const MatrixXd p = normal_matrix(rows, q, static_cast<unsigned>(7 * q + rows));
            // Constructed with q + 2 but started with q, so the object must work with the size
            // given to start when that is smaller.
            LowerGramTiles tiles(q + 2);
            tiles.start(q);
            for (Eigen::Index r0 = 0; r0 < rows; r0 += LowerGramTiles::kRows) {
                // The last block is usually short, and add is told how many rows were filled so
                // that leftovers from the previous block do not count.
                const Eigen::Index nb = std::min(LowerGramTiles::kRows, rows - r0);
                for (Eigen::Index j = 0; j < q; ++j)
                    for (Eigen::Index i = 0; i < nb; ++i) tiles.column(j)[i] = p(r0 + i, j);
                // The columns are a shared buffer: each block has to be added before the next one
                // overwrites it.
                tiles.add(nb);
            }
            MatrixXd g = MatrixXd::Constant(q, q, 7.0);
            // finish stores the sums and does not add to g, since the 7s in the lower triangle
            // must be gone.
            tiles.finish(g.data(), g.rows());
            for (Eigen::Index j = 0; j < q; ++j) {
                for (Eigen::Index i = 0; i < q; ++i) {
                    if (i < j) {
                        EXPECT_EQ(g(i, j), 7.0);
                        continue;
                    }
                    long double want = 0.0L;
                    for (Eigen::Index r = 0; r < rows; ++r) want += static_cast<long double>(p(r, i)) * p(r, j);
                    // Rounding builds up with the number of terms, so the bound grows with the
                    // rows.
                    EXPECT_NEAR(g(i, j), static_cast<double>(want), 1e-13 * static_cast<double>(rows));
                }
            }
        }
    }
}

// The strip product against the BLAS product it stands in for, over every remainder of an 8-row
// strip and of a 6-column tile, inside a larger matrix (leading dimensions above the sizes).
TEST(FmaKernels, RowPanelProductMatchesTheBlasProduct) {
    if (!fma_kernels_available()) GTEST_SKIP() << "no AVX2 and FMA here";
    // One buffer serves the whole run of shapes, so contents left by a larger product must not
    // leak into a smaller one.
    std::vector<double> pack;
    for (const Eigen::Index k : {1, 5, 37}) {
        for (const Eigen::Index c : {1, 2, 3, 4, 5, 6, 7, 13, 36}) {
            for (const Eigen::Index rows : {1, 7, 8, 9, 23, 885}) {
                SCOPED_TRACE(::testing::Message() << "k = " << k << ", c = " << c << ", rows = " << rows);
                const MatrixXd x = normal_matrix(rows + 3, k, static_cast<unsigned>(k * 100 + c * 10 + rows));
                const MatrixXd m = normal_matrix(k + 2, c, static_cast<unsigned>(rows));
                MatrixXd want(rows, c);
                panel_times(x.topRows(rows), m.topRows(k), want);
                // One spare row of 9s below the result catches a strip written past the last row,
                // as when 7 rows are handled in a strip of 8.
                MatrixXd got = MatrixXd::Constant(rows + 1, c, 9.0);
                row_panel_product(x.data(), x.rows(), rows, k, m.data(), m.rows(), c, got.data(), got.rows(), pack);
                EXPECT_LT((got.topRows(rows) - want).cwiseAbs().maxCoeff(), 1e-13 * (1.0 + want.cwiseAbs().maxCoeff()));
                EXPECT_TRUE((got.bottomRows(1).array() == 9.0).all());

                // The row dots against P's own columns, and the squared row norms without a stored product.
                const Eigen::VectorXd norms_want = want.rowwise().squaredNorm();
                Eigen::VectorXd norms = Eigen::VectorXd::Constant(rows + 1, 9.0);
                // Gives the sum of squares along each row of the product directly; the spare last
                // entry guards the end of the vector.
                row_panel_square_norms(x.data(), x.rows(), rows, k, m.data(), m.rows(), c, norms.data(), pack);
                EXPECT_LT((norms.head(rows) - norms_want).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + norms_want.maxCoeff()));
                EXPECT_EQ(norms[rows], 9.0);
                // The dots pair column j of the product with column j of x for j below k, so the
                // product needs at least k columns.
                if (c >= k) {
                    const Eigen::VectorXd dots_want = want.leftCols(k).cwiseProduct(x.topRows(rows)).rowwise().sum();
                    Eigen::VectorXd dots = Eigen::VectorXd::Constant(rows + 1, 9.0);
                    // Wiped so that the second call has to write the product itself and not leave
                    // the first call's result standing.
                    got.setConstant(9.0);
                    row_panel_product(x.data(), x.rows(), rows, k, m.data(), m.rows(), c, got.data(), got.rows(), pack,
                                      dots.data());
                    EXPECT_LT((got.topRows(rows) - want).cwiseAbs().maxCoeff(), 1e-13 * (1.0 + want.cwiseAbs().maxCoeff()));
                    EXPECT_LT((dots.head(rows) - dots_want).cwiseAbs().maxCoeff(),
                              1e-12 * (1.0 + dots_want.cwiseAbs().maxCoeff()));
                    EXPECT_EQ(dots[rows], 9.0);
                }
            }
        }
    }
}

// The block logarithm against std::log over many magnitudes, and the same value wherever it
// stands in the array (the deviance of a fit and of a later pass over the same rows must agree).
TEST(FmaKernels, LogInPlaceMatchesStdLogWhereverAValueStands) {
    // The factors put values at several places between powers of two, and the exponents reach
    // close to both ends of the range of a double.
    std::vector<double> x;
    for (int e = -300; e <= 300; e += 7)
        for (const double f : {1.0, 1.37, 2.0 - 1e-15, 0.5 + 1e-12}) x.push_back(f * std::pow(10.0, e));
    // log(1) is 0, so the relative bound below becomes 0 and the result must be exact.
    x.push_back(1.0);
    x.push_back(std::numeric_limits<double>::infinity());
    x.push_back(0.0);
    // A subnormal still has a finite logarithm, about -744.4, and must not be treated as zero.
    x.push_back(std::numeric_limits<double>::denorm_min());
    std::vector<double> got = x;
    log_in_place(got.data(), static_cast<Eigen::Index>(got.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "x = " << x[i]);
        const double want = std::log(x[i]);
        // Infinite results are compared for equality, because the difference of two equal
        // infinities is NaN and would fail the bound.
        if (!std::isfinite(want)) {
            EXPECT_EQ(got[i], want);
        } else {
            // Just above 2^-52, about 2.2e-16, so the result may be off by roughly one unit in the
            // last place.
            EXPECT_LE(std::fabs(got[i] - want), 2.3e-16 * std::fabs(want));
        }
    }
    // AVX2 handles four doubles at a time. Dropping 1, 2 or 3 leading values moves each one to
    // another lane and changes the remainder at the end, yet the results must agree bit for bit.
    for (std::size_t shift = 1; shift < 4; ++shift) {
        std::vector<double> moved(x.begin() + static_cast<std::ptrdiff_t>(shift), x.end());
        log_in_place(moved.data(), static_cast<Eigen::Index>(moved.size()));
        for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i], got[i + shift]);
    }
}
