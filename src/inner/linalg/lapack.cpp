/*
 * Calls Fortran LAPACK and BLAS on Eigen's column-major storage for factorisation,
 * eigendecomposition, linear solves and rank-k updates. Sizes go in as int pointers, and status
 * comes back as an info code: zero for success, positive for a numerical failure, negative for a
 * rejected argument. Empty problems return before any library call.
 */
#include "inner/linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/format.hpp"

// Fortran LAPACK entry points (hidden string lengths last, as gfortran passes them).
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace zolvi::lapack {

// The sign picks the message, so call it only for a nonzero info: −4 names argument 4, while 0
// would be worded as a bad argument 0.
std::string failure_text(int info) {
    if (info > 0) return format("Computational failure in LAPACK subroutine: return_code = {}", info);
    return format("Invalid value for LAPACK subroutine {}-th argument", -info);
}

int potrf_lower(Eigen::MatrixXd& a) {
    const int n = static_cast<int>(a.rows());
    if (n == 0) return 0;
    const int lda = n;
    int info = 0;
    dpotrf_("L", &n, a.data(), &lda, &info, 1);
    // OpenBLAS's dpotrf runs through a NaN pivot (its test is ajj <= 0) and reports success with a
    // NaN factor; the reference routine stops there. Report the first NaN pivot as the reference does.
    if (info == 0) {
        for (int j = 0; j < n; ++j) {
            // LAPACK counts columns from 1, so a NaN at j = 2 is reported as 3.
            if (std::isnan(a(j, j))) return j + 1;
        }
    }
    return info;
}

// `a` is taken by value because dsyev overwrites it, on success with the eigenvectors that are
// then moved into `out.vectors`.
bool syev(Eigen::MatrixXd a, SymEigen& out, int& info) {
    const int n = static_cast<int>(a.rows());
    info = 0;
    out.values.resize(n);
    if (n == 0) {
        out.vectors.resize(0, 0);
        return true;
    }
    const int lda = n;
    // With lwork = −1 dsyev only writes its preferred workspace size into `query`; the matrix is
    // still intact for the second call.
    int lwork = -1;
    double query = 0.0;
    dsyev_("V", "L", &n, a.data(), &lda, out.values.data(), &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dsyev_("V", "L", &n, a.data(), &lda, out.values.data(), work.data(), &lwork, &info, 1, 1);
    if (info != 0) return false;
    out.vectors = std::move(a);
    return true;
}

// The copy of `a` is consumed by its LU factors, while `b` is overwritten with the solution.
int lu_solve(Eigen::MatrixXd a, Eigen::MatrixXd& b) {
    const int n = static_cast<int>(a.rows());
    if (n == 0) return 0;
    const int nrhs = static_cast<int>(b.cols());
    std::vector<int> ipiv(static_cast<std::size_t>(n));
    int info = 0;
    dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
    // A positive info means an exactly zero pivot, so the solve would divide by zero; `b` is still
    // the right-hand side here.
    if (info != 0) return info;
    const int ldb = static_cast<int>(b.rows());
    dgetrs_("N", &n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &ldb, &info, 1);
    return info;
}

void syrk_lower_transposed(const double* a, Eigen::Index rows, Eigen::Index cols, Eigen::Index lda, double beta,
                           Eigen::MatrixXd& c) {
    const int n = static_cast<int>(cols);
    if (n == 0) return;
    const int k = static_cast<int>(rows);
    // BLAS rejects a leading dimension below 1, even for a block without rows.
    const int la = static_cast<int>(std::max<Eigen::Index>(lda, 1));
    const int ldc = static_cast<int>(c.rows());
    const double alpha = 1.0;
    // Declared by Eigen's BLAS interface (EIGEN_USE_BLAS), without the hidden string lengths.
    dsyrk_("L", "T", &n, &k, &alpha, a, &la, &beta, c.data(), &ldc);
}

}  // namespace zolvi::lapack
