/*
 * Solves the symmetric systems and eigenproblems of the library on top of the LAPACK wrapper and
 * the block products. A matrix goes through cholesky first, and its lower factor then feeds the
 * triangular solves, the inverse, the trace and the log-determinant, none of which checks the
 * factor again. Eigenvalues alone come from a sort, a QL iteration or dsyev, depending on the
 * input; with vectors, small finite matrices go to Jacobi and the rest to dsyev. Symmetric results
 * are summed on the lower triangle and mirrored once at the end.
 */
#include "linalg/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "linalg/lapack.hpp"
#include "linalg/products.hpp"

namespace zolvi {

Result<MatrixXd> cholesky(MatrixXd h) {
    if (h.rows() != h.cols()) {
        return ZolviError::singular_system(
            format("Cholesky failed: Not square: rows({}) != cols({})", h.rows(), h.cols()));
    }
    const int info = lapack::potrf_lower(h);
    if (info != 0) return ZolviError::singular_system("Cholesky failed: " + lapack::failure_text(info));
    // potrf_lower leaves the input's upper triangle in place; clearing it makes the result a true
    // L that can be used in full matrix products.
    h.triangularView<Eigen::StrictlyUpper>().setZero();
    return h;
}

// Forward substitution for L x = b: row i needs only x(0) to x(i-1), which are final by then. The
// upper triangle of l is not read.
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

// Takes the lower factor L and solves Lᵀ x = y from the last row up, reading l(j, i) where Lᵀ has
// entry (i, j). Passing an upper-triangular matrix would give a wrong result.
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

// The largest absolute diagonal entry, so a diagonal of (-4, 2) gives 4. fmax passes over NaN
// entries, and a zero, empty or all-NaN diagonal gives 1, so the result is always positive.
double ridge_scale(const MatRef& a) {
    double m = 0.0;
    for (Eigen::Index i = 0; i < a.rows(); ++i) m = std::fmax(m, std::fabs(a(i, i)));
    return m > 0.0 ? m : 1.0;
}

// Factors twice: the returned L belongs to a itself, while x is solved with the slightly ridged
// matrix. The two therefore do not match to the last digits.
Result<std::pair<MatrixXd, VectorXd>> solve_spd_with_ridge(const MatRef& a, const VecRef& b) {
    ZOLVI_TRY(MatrixXd l, cholesky(MatrixXd(a)));
    MatrixXd ridged = a;
    // The ridge is relative to each diagonal entry, so a 5 grows by 5e-12 and the scaling of the
    // variables does not matter.
    for (Eigen::Index i = 0; i < a.rows(); ++i) ridged(i, i) += 1e-12 * std::fabs(a(i, i));
    ZOLVI_TRY(MatrixXd l_delta, cholesky(std::move(ridged)));
    VectorXd x = solve_upper_triangular(l_delta, solve_lower_triangular(l_delta, b));
    return std::make_pair(std::move(l), std::move(x));
}

// The result is transposed: for an n × p input it is p × n, and its column r is row r of a times
// w(r).
MatrixXd scale_rows(const MatRef& a, const VecRef& w) {
    return (w.asDiagonal() * a).transpose();
}

MatrixXd weighted_crossprod(const MatRef& x, const VecRef& w) {
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    MatrixXd out = MatrixXd::Zero(p, p);
    if (n == 0 || p == 0) return out;
    // Row panels of W X (a cache-sized scratch, never an n × p copy) against X, lower triangle.
    const Eigen::Index rows = std::clamp<Eigen::Index>(32768 / p, 256, 8192);
    // 100 columns give panels of 327 rows, 2 columns are capped at 8192 and 200 columns are raised
    // to 256. Up to 128 columns the panel thus stays within 32768 doubles.
    MatrixXd panel(std::min(rows, n), p);
    for (Eigen::Index r0 = 0; r0 < n; r0 += rows) {
        const Eigen::Index nb = std::min(rows, n - r0);
        for (Eigen::Index j = 0; j < p; ++j) panel.col(j).head(nb) = w.segment(r0, nb).cwiseProduct(x.col(j).segment(r0, nb));
        // The last panel may fill only nb rows, so the leading dimension passed is panel.rows()
        // and not nb. Each call adds to out, which is why it starts at zero.
        add_lower_cross(x.data() + r0, x.outerStride(), panel.data(), panel.rows(), nb, p, out);
    }
    mirror_lower(out);
    return out;
}

MatrixXd cholesky_inverse(const MatRef& l) {
    const Eigen::Index n = l.rows();
    // H⁻¹ = WᵀW with W = L⁻¹; W is zero above its diagonal, so tile (i, j ≤ i) sums rows from i on.
    const MatrixXd w = lapack::lower_triangular_inverse(l);
    MatrixXd h = MatrixXd::Zero(n, n);
    constexpr Eigen::Index tile = 64;
    for (Eigen::Index j0 = 0; j0 < n; j0 += tile) {
        const Eigen::Index wj = std::min(tile, n - j0);
        // Order 100 gives the tiles (0, 0), (64, 0) and (64, 64). Tile (64, 0) is 36 × 64 and sums
        // only rows 64 to 99, because the columns of W from 64 on are zero above row 64.
        for (Eigen::Index i0 = j0; i0 < n; i0 += tile) {
            const Eigen::Index wi = std::min(tile, n - i0);
            add_cross(w.data() + i0 + i0 * n, n, w.data() + i0 + j0 * n, n, n - i0, wi, wj, h.data() + i0 + j0 * n, n);
        }
    }
    mirror_lower(h);
    return h;
}

// The trace of H⁻¹ A for H = L Lᵀ, summed entry by entry so that the product is never formed. Both
// triangles of a are read.
double trace_inverse_product(const MatRef& l, const MatRef& a) {
    const Eigen::Index r = l.rows();
    if (r == 0) return 0.0;
    const MatrixXd h_inv = cholesky_inverse(l);
    double s = 0.0;
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < r; ++j) s += h_inv(i, j) * a(j, i);
    return s;
}

namespace {

// Cyclic Jacobi on a full symmetric copy: sweeps of plane rotations until the off-diagonal part
// is below rounding of the whole. Eigenvalues ascending; with `vectors`, the rotations'
// product, column j belonging to value j.
void jacobi_eigen(MatrixXd a, VectorXd& values, MatrixXd* vectors) {
    const Eigen::Index n = a.rows();
    MatrixXd v;
    if (vectors) v = MatrixXd::Identity(n, n);
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, total = 0.0;
        for (Eigen::Index j = 0; j < n; ++j) {
            total += a(j, j) * a(j, j);
            for (Eigen::Index i = 0; i < j; ++i) off += a(i, j) * a(i, j);
        }
        // off holds the squares of one triangle, so the bracket is the squared norm of the whole
        // matrix, and 1e-32 on squares means 1e-16 on entries. The test is <= so that a zero
        // matrix stops at once.
        if (off <= 1e-32 * (total + 2.0 * off)) break;
        for (Eigen::Index p = 0; p < n; ++p) {
            for (Eigen::Index q = p + 1; q < n; ++q) {
                const double apq = a(p, q);
                if (apq == 0.0) continue;
                const double theta = (a(q, q) - a(p, p)) / (2.0 * apq);
                // The smaller root of t² + 2θt - 1 = 0, which keeps the rotation within 45
                // degrees. θ = 0 must count as positive: for rows (2, 1) and (1, 2) it gives t =
                // 1, and the diagonal becomes 1 and 3.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (Eigen::Index k = 0; k < n; ++k) {
                    const double akp = a(k, p), akq = a(k, q);
                    a(k, p) = c * akp - s * akq;
                    a(k, q) = s * akp + c * akq;
                }
                // The second half of the two-sided rotation works on the columns already rotated
                // above; together they bring a(p, q) to zero up to rounding and keep the matrix
                // symmetric.
                for (Eigen::Index k = 0; k < n; ++k) {
                    const double apk = a(p, k), aqk = a(q, k);
                    a(p, k) = c * apk - s * aqk;
                    a(q, k) = s * apk + c * aqk;
                }
                if (vectors) {
                    for (Eigen::Index k = 0; k < n; ++k) {
                        const double vkp = v(k, p), vkq = v(k, q);
                        v(k, p) = c * vkp - s * vkq;
                        v(k, q) = s * vkp + c * vkq;
                    }
                }
            }
        }
    }
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) order[static_cast<std::size_t>(k)] = k;
    // Sorts positions instead of values so that each eigenvector can follow its eigenvalue; equal
    // values keep their order.
    std::stable_sort(order.begin(), order.end(), [&a](Eigen::Index x, Eigen::Index y) { return a(x, x) < a(y, y); });
    values.resize(n);
    if (vectors) vectors->resize(n, n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const Eigen::Index from = order[static_cast<std::size_t>(k)];
        values(k) = a(from, from);
        if (vectors) vectors->col(k) = v.col(from);
    }
}

// Eigenvalues of a finite symmetric matrix (lower triangle read): Householder reduction to
// tridiagonal form, then the implicit QL iteration with Wilkinson shifts, O(4/3 n³). False when
// the iteration does not settle.
bool tridiagonal_ql_eigenvalues(MatrixXd a, VectorXd& values) {
    const Eigen::Index n = a.rows();
    VectorXd d(n), e = VectorXd::Zero(n);
    // Row i is reduced from the bottom up, leaving its one off-diagonal entry in e(i). Until their
    // own row is reached, the lower entries of e serve as scratch.
    for (Eigen::Index i = n - 1; i > 0; --i) {
        const Eigen::Index l = i - 1;
        double h = 0.0;
        if (l > 0) {
            double scale = 0.0;
            for (Eigen::Index k = 0; k < i; ++k) scale += std::fabs(a(i, k));
            if (scale == 0.0) {
                e(i) = a(i, l);
            } else {
                for (Eigen::Index k = 0; k < i; ++k) {
                    a(i, k) /= scale;
                    h += a(i, k) * a(i, k);
                }
                double f = a(i, l);
                // Taking the sign opposite to f avoids cancellation in f - g. A row (3, 4) has
                // scale 7, so f = 4/7, g = -5/7 and e(i) = -5, the row's length with its sign
                // turned.
                double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
                e(i) = scale * g;
                h -= f * g;
                a(i, l) = f - g;
                f = 0.0;
                for (Eigen::Index j = 0; j < i; ++j) {
                    g = 0.0;
                    // Only the lower triangle is stored and kept current, so the entries right of
                    // the diagonal are read from their mirror positions in the next loop.
                    for (Eigen::Index k = 0; k <= j; ++k) g += a(j, k) * a(i, k);
                    for (Eigen::Index k = j + 1; k < i; ++k) g += a(k, j) * a(i, k);
                    e(j) = g / h;
                    f += e(j) * a(i, j);
                }
                const double hh = f / (h + h);
                for (Eigen::Index j = 0; j < i; ++j) {
                    f = a(i, j);
                    g = e(j) - hh * f;
                    // e(j) must be final before row j is updated, since the loop below reads e(k)
                    // up to k = j.
                    e(j) = g;
                    for (Eigen::Index k = 0; k <= j; ++k) a(j, k) -= f * e(k) + g * a(i, k);
                }
            }
        } else {
            e(i) = a(i, l);
        }
    }
    for (Eigen::Index i = 0; i < n; ++i) d(i) = a(i, i);
    // Moves the couplings down one place: from here e(i) links rows i and i + 1, as the iteration
    // expects.
    for (Eigen::Index i = 1; i < n; ++i) e(i - 1) = e(i);
    if (n > 0) e(n - 1) = 0.0;

    for (Eigen::Index l = 0; l < n; ++l) {
        int iterations = 0;
        Eigen::Index m = l;
        do {
            // Looks for the first negligible coupling from l on. m == l means d(l) has settled;
            // otherwise rows l to m form the block for the next sweep.
            for (m = l; m < n - 1; ++m) {
                const double dd = std::fabs(d(m)) + std::fabs(d(m + 1));
                if (std::fabs(e(m)) <= std::numeric_limits<double>::epsilon() * dd) break;
            }
            if (m == l) break;
            if (++iterations > 60) return false;
            double g = (d(l + 1) - d(l)) / (2.0 * e(l));
            double r = std::hypot(g, 1.0);
            // Giving r the sign of g keeps the divisor at least 1 in size, so the shift cannot
            // divide by zero.
            g = d(m) - d(l) + e(l) / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            Eigen::Index i = m - 1;
            bool underflow = false;
            for (; i >= l; --i) {
                const double f = s * e(i);
                const double b = c * e(i);
                r = std::hypot(f, g);
                e(i + 1) = r;
                if (r == 0.0) {
                    d(i + 1) -= p;
                    e(m) = 0.0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d(i + 1) - p;
                r = (d(i) - g) * s + 2.0 * c * b;
                p = s * r;
                d(i + 1) = g + p;
                g = c * r - b;
            }
            // The matrix has split early. continue goes to the loop's test, where m still differs
            // from l, so the search for a split starts afresh.
            if (underflow) continue;
            d(l) -= p;
            e(l) = g;
            e(m) = 0.0;
        } while (m != l);
    }
    // The iteration settles values in no fixed order, and callers expect them ascending.
    std::sort(d.begin(), d.end());
    values = std::move(d);
    return true;
}

// The small finite case by Jacobi (true), or false for LAPACK to take it.
bool small_symmetric(const MatRef& a, VectorXd& values, MatrixXd* vectors) {
    const Eigen::Index n = a.rows();
    if (n > 128) return false;
    // Jacobi's stopping test cannot be met with a NaN in the sums, so such input is left to
    // LAPACK.
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i)
            if (!std::isfinite(a(i, j))) return false;
    // The rotations and the stopping test use both triangles, while callers only promise the lower
    // one.
    MatrixXd full = a;
    mirror_lower(full);
    jacobi_eigen(std::move(full), values, vectors);
    return true;
}

}  // namespace

bool symmetric_eigenvalues(const MatRef& a, VectorXd& values, int& info) {
    info = 0;
    const Eigen::Index n = a.rows();
    bool diagonal = true;
    bool finite = true;
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j; i < n; ++i) {
            const double v = a(i, j);
            if (!std::isfinite(v)) finite = false;
            if (i != j && v != 0.0) diagonal = false;
        }
    }
    if (diagonal && finite) {
        values = a.diagonal();
        std::sort(values.begin(), values.end());
        return true;
    }
    if (finite) {
        MatrixXd copy = a;
        // values is assigned only on success and the iteration ruins just its own copy, so a is
        // still intact for dsyev below.
        if (tridiagonal_ql_eigenvalues(std::move(copy), values)) return true;
    }
    lapack::SymEigen eig;
    if (!lapack::syev(MatrixXd(a), eig, info)) return false;
    values = std::move(eig.values);
    return true;
}

bool symmetric_eigen(const MatRef& a, lapack::SymEigen& out, int& info) {
    info = 0;
    // info stays 0 on this path; it can become nonzero only through dsyev.
    if (small_symmetric(a, out.values, &out.vectors)) return true;
    return lapack::syev(MatrixXd(a), out, info);
}

// Adding logarithms avoids the overflow or underflow of a long product. A diagonal of (2, 3) gives
// 2(ln 2 + ln 3) = ln 36, and an empty factor gives 0, the logarithm of an empty product.
double cholesky_log_det(const MatRef& l) {
    const Eigen::Index n = l.rows();
    if (n == 0) return 0.0;
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s += std::log(l(i, i));
    return 2.0 * s;
}

}  // namespace zolvi
