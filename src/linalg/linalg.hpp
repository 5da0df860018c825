// Dense helpers every solver and criterion evaluation is built on. Matrices are Eigen column-major;
// a Cholesky factor is lower triangular with exact zeros above the diagonal.
#pragma once

#include <Eigen/Dense>
#include <utility>

#include "common/error.hpp"
#include "linalg/lapack.hpp"

namespace zolvi {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using MatRef = Eigen::Ref<const MatrixXd>;
using VecRef = Eigen::Ref<const VectorXd>;

// Lower Cholesky factor L with L L' = H; only the lower triangle of H is read. No jitter, no retry.
// SingularSystem "Cholesky failed: {}" when H is not square or not numerically positive definite.
Result<MatrixXd> cholesky(MatrixXd h);

// x with L x = b (forward substitution; the diagonal is not checked).
VectorXd solve_lower_triangular(const MatRef& l, const VecRef& b);
// x with L' x = y, reading the lower factor by columns (no transposed copy).
VectorXd solve_upper_triangular(const MatRef& l, const VecRef& y);

// max |A_ii|, the size a ridge of A is measured by; 1 when no diagonal entry is non-zero. It has no
// least value: A carries the units of the working weights, which for some families are y's, and a
// ridge of fixed size would swamp the A of a y in small units.
double ridge_scale(const MatRef& a);

// (L, x): L the factor of A itself, x the solution of (A + D) x = b with D = 1e-12·diag(|A_ii|). Each
// row's ridge is in its own units: a ridge measured by the largest entry would, where λ is large,
// swamp the rows the penalty leaves to the data and move the solution far from A⁻¹b. The first
// factorisation alone decides failure.
Result<std::pair<MatrixXd, VectorXd>> solve_spd_with_ridge(const MatRef& a, const VecRef& b);

// A' diag(w): c × n for an n × c matrix A.
MatrixXd scale_rows(const MatRef& a, const VecRef& w);
// X' diag(w) X, exactly symmetric, from row panels of W X (no n × p copy).
MatrixXd weighted_crossprod(const MatRef& x, const VecRef& w);

// (L L')^{-1} = W'W with W = L^{-1}, both by blocks over the BLAS kernels (the work of dpotri,
// without its hand-off to the BLAS pool), exactly symmetric. A zero on the diagonal of L gives
// infinities and NaNs instead of a failure.
MatrixXd cholesky_inverse(const MatRef& l);
// tr(H^{-1} A) over the leading r × r block of A, r the order of L.
double trace_inverse_product(const MatRef& l, const MatRef& a);
// Eigenvalues of a symmetric matrix (its lower triangle is read), ascending, on this thread
// (LAPACK's dsyev hands even small orders to the BLAS pool). A diagonal matrix gives its diagonal
// as it stands; a finite one goes through Householder tridiagonalisation and implicit QL; one
// with NaN or infinite entries, or one where QL does not settle, to dsyev. False, with LAPACK's
// info, when dsyev fails.
bool symmetric_eigenvalues(const MatRef& a, VectorXd& values, int& info);
// Eigenvalues and eigenvectors of a symmetric matrix: cyclic Jacobi rotations on this thread for a
// finite one of order up to 128, dsyev otherwise. For the callers that use the vectors only
// through V f(Λ) V' or |v'g|, where the sign of a vector does not matter.
bool symmetric_eigen(const MatRef& a, lapack::SymEigen& out, int& info);

// log det(L L') = 2 Σ ln L_ii.
double cholesky_log_det(const MatRef& l);

}  // namespace zolvi
