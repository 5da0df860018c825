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

// Lower Cholesky factor in place (dpotrf); returns LAPACK's info, a NaN pivot counting as a
// failure at its column as in the reference routine. Only the lower triangle is read;
// the upper triangle is left as it was.
int potrf_lower(Eigen::MatrixXd& a);

struct SymEigen {
    Eigen::VectorXd values;   // ascending
    Eigen::MatrixXd vectors;  // column j belongs to values(j)
};
// Symmetric eigendecomposition with eigenvectors (dsyev, after a workspace query); the lower
// triangle of `a` is read. On failure returns the LAPACK info through `info`.
bool syev(Eigen::MatrixXd a, SymEigen& out, int& info);

// Solve A X = B by LU with partial pivoting (dgetrf, dgetrs); returns LAPACK's info.
int lu_solve(Eigen::MatrixXd a, Eigen::MatrixXd& b);

// The BLAS rank-k update C ← A'A + beta·C on the lower triangle of the cols × cols matrix C
// (dsyrk), A the leading rows × cols block of a column-major array with leading dimension lda.
// Half the flops of the general product; the strict upper triangle of C is not touched.
void syrk_lower_transposed(const double* a, Eigen::Index rows, Eigen::Index cols, Eigen::Index lda, double beta,
                           Eigen::MatrixXd& c);

}  // namespace zolvi::lapack
