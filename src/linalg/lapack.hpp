// Thin wrapper over the LAPACK routines the core calls. Matrices are Eigen column-major, which is
// LAPACK's own layout, so nothing is copied beyond what each routine consumes.
#pragma once

#include <Eigen/Dense>
#include <string>

#include "common/error.hpp"

namespace zolvi::lapack {

// "Computational failure in LAPACK subroutine: return_code = {}" for info > 0,
// "Invalid value for LAPACK subroutine {}-th argument" for info < 0.
std::string failure_text(int info);

// Lower Cholesky factor in place; returns LAPACK's info (dpotrf's), a NaN pivot counting as a
// failure at its column as in the reference routine. Only the lower triangle is read;
// the upper triangle is left as it was. Blocked over dpotrf on diagonal blocks of order ≤ 32 and
// products of single-thread size (products.hpp): no call wakes the BLAS pool.
int potrf_lower(Eigen::MatrixXd& a);

// L⁻¹ of a lower-triangular L (its upper triangle is not read), by blocks; a zero on the diagonal
// gives infinities and NaNs rather than a failure.
Eigen::MatrixXd lower_triangular_inverse(const Eigen::Ref<const Eigen::MatrixXd>& l);

struct SymEigen {
    Eigen::VectorXd values;   // ascending
    Eigen::MatrixXd vectors;  // column j belongs to values(j)
};
// Symmetric eigendecomposition with eigenvectors (dsyev, after a workspace query); the lower
// triangle of `a` is read. On failure returns the LAPACK info through `info`.
bool syev(Eigen::MatrixXd a, SymEigen& out, int& info);

// The `count` smallest eigenvalues (ascending) and their eigenvectors only (dsyevr): a
// tridiagonal reduction and a few vectors, several times cheaper than syev for a few of many.
bool syevr_lowest(Eigen::MatrixXd a, Eigen::Index count, SymEigen& out, int& info);

// Solve A X = B by LU with partial pivoting (dgetrf, dgetrs); returns LAPACK's info.
int lu_solve(Eigen::MatrixXd a, Eigen::MatrixXd& b);

// C ← alpha·A'B + beta·C (dgemm "T", "N"): A is k × m, B is k × n, C is m × n; column-major with the
// given leading dimensions. Callers keep m·n·k small enough for one thread (products.hpp).
void gemm_tn(Eigen::Index m, Eigen::Index n, Eigen::Index k, double alpha, const double* a, Eigen::Index lda,
             const double* b, Eigen::Index ldb, double beta, double* c, Eigen::Index ldc);
// The BLAS rank-k update C ← alpha·A'A + C on the lower triangle of the n × n matrix at c
// (dsyrk "L", "T"), A the leading k × n block of a column-major array with leading dimension lda.
// Half the flops of the general product; the strict upper triangle of C is not touched.
void syrk_lower_transposed(Eigen::Index n, Eigen::Index k, double alpha, const double* a, Eigen::Index lda, double* c,
                           Eigen::Index ldc);

// C ← A B + beta·C (dgemm "N", "N"): A is m × k, B is k × n.
void gemm_nn(Eigen::Index m, Eigen::Index n, Eigen::Index k, const double* a, Eigen::Index lda, const double* b,
             Eigen::Index ldb, double beta, double* c, Eigen::Index ldc);

}  // namespace zolvi::lapack
