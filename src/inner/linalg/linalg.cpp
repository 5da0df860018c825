/*
 * Dense linear algebra built around a lower Cholesky factor L with H = LL'. A failed factorisation
 * comes back as a singular-system error, and the solves, inverse, trace and log determinant take L
 * as given, dividing by its diagonal or taking its logarithm without checking it.
 */
#include "inner/linalg/linalg.hpp"

#include <cmath>

#include "common/format.hpp"
#include "inner/linalg/lapack.hpp"

namespace zolvi {

Result<MatrixXd> cholesky(MatrixXd h) {
    if (h.rows() != h.cols()) {
        return ZolviError::singular_system(
            format("Cholesky failed: Not square: rows({}) != cols({})", h.rows(), h.cols()));
    }
    const int info = lapack::potrf_lower(h);
    if (info != 0) return ZolviError::singular_system("Cholesky failed: " + lapack::failure_text(info));
    // The factorisation leaves the input's upper entries in place; clearing them makes the result
    // a true triangular L that can be used in full matrix products.
    h.triangularView<Eigen::StrictlyUpper>().setZero();
    return h;
}

VectorXd solve_lower_triangular(const MatRef& l, const VecRef& b) {
    const Eigen::Index n = b.size();
    VectorXd x(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        double s = b(i);
        for (Eigen::Index j = 0; j < i; ++j) s -= l(i, j) * x(j);
        x(i) = s / l(i, i);
    }
    return x;
}

// Takes the lower factor, not an upper one: reading l(j, i) walks L', so this is back substitution
// for L'x = y, the second half of a solve with LL'.
VectorXd solve_upper_triangular(const MatRef& l, const VecRef& y) {
    const Eigen::Index n = y.size();
    VectorXd x(n);
    for (Eigen::Index i = n - 1; i >= 0; --i) {
        double s = y(i);
        for (Eigen::Index j = i + 1; j < n; ++j) s -= l(j, i) * x(j);
        x(i) = s / l(i, i);
    }
    return x;
}

// Returns the factor of `a` itself together with the solution of the slightly ridged system. The
// plain factorisation comes first, so a matrix without a factor is an error even if the ridge
// would have given it one.
Result<std::pair<MatrixXd, VectorXd>> solve_spd_with_ridge(const MatRef& a, const VecRef& b) {
    ZOLVI_TRY(MatrixXd l, cholesky(MatrixXd(a)));
    // Starting at 1 keeps the ridge at 1e-12 or more; a largest diagonal entry of 500 raises it to
    // 5e-10.
    double m = 1.0;
    for (Eigen::Index i = 0; i < a.rows(); ++i) m = std::fmax(m, std::fabs(a(i, i)));
    const double delta = 1e-12 * m;
    MatrixXd ridged = a;
    ridged.diagonal().array() += delta;
    ZOLVI_TRY(MatrixXd l_delta, cholesky(std::move(ridged)));
    VectorXd x = solve_upper_triangular(l_delta, solve_lower_triangular(l_delta, b));
    return std::make_pair(std::move(l), std::move(x));
}

// The result is transposed: an n × p input gives the p × n matrix A' diag(w).
MatrixXd scale_rows(const MatRef& a, const VecRef& w) {
    return (w.asDiagonal() * a).transpose();
}

// No square root of the weights is taken, so negative ones work too.
MatrixXd weighted_crossprod(const MatRef& x, const VecRef& w) {
    const MatrixXd wx = w.asDiagonal() * x;
    MatrixXd out(x.cols(), x.cols());
    out.noalias() = x.transpose() * wx;
    return out;
}

MatrixXd cholesky_inverse(const MatRef& l) {
    const Eigen::Index n = l.rows();
    // li = L^{-1} (lower), built column by column: column i of li is row i of (L^{-1})'.
    // Stored this way the inner sums run down contiguous columns.
    MatrixXd li = MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        li(i, i) = 1.0 / l(i, i);
        for (Eigen::Index k = i + 1; k < n; ++k) {
            double s = 0.0;
            for (Eigen::Index q = i; q < k; ++q) s += l(k, q) * li(q, i);
            li(k, i) = -s / l(k, k);
        }
    }
    MatrixXd out(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index k = j; k < n; ++k) {
            double s = 0.0;
            // H⁻¹ = (L⁻¹)'L⁻¹; the sum starts at k because column k of L⁻¹ is zero above its
            // diagonal.
            for (Eigen::Index q = k; q < n; ++q) s += li(q, j) * li(q, k);
            out(j, k) = s;
            out(k, j) = s;
        }
    }
    return out;
}

double trace_inverse_product(const MatRef& l, const MatRef& a) {
    const Eigen::Index r = l.rows();
    if (r == 0) return 0.0;
    const MatrixXd h_inv = cholesky_inverse(l);
    double s = 0.0;
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < r; ++j) s += h_inv(i, j) * a(j, i);
    return s;
}

double cholesky_log_det(const MatRef& l) {
    const Eigen::Index n = l.rows();
    if (n == 0) return 0.0;
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s += std::log(l(i, i));
    // det H is the squared product of L's diagonal, hence the 2: a diagonal of 2 and 3 gives ln
    // 36. Adding logarithms avoids overflow of the product.
    return 2.0 * s;
}

}  // namespace zolvi
