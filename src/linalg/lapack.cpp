/*
 * Factors, inverts and solves dense column-major matrices, some through LAPACK calls and some
 * through block loops around them. The Cholesky factorisation and the triangular inverse walk down
 * the diagonal in blocks of up to 32 and leave the larger products to multiply and add_lower_gram.
 * The eigenvalue and LU routines take their matrix by value, because LAPACK overwrites it.
 * Failures travel as LAPACK's info number, which failure_text turns into a message. The product
 * wrappers at the end only narrow sizes to int and settle the empty cases before calling BLAS.
 */
#include "linalg/lapack.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/format.hpp"
#include "linalg/products.hpp"

// Fortran LAPACK entry points (hidden string lengths last, as gfortran passes them).
extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w,
             double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace zolvi::lapack {

// Meant for a nonzero info: 3 is reported as return_code 3, while -4 names the 4-th argument, the
// sign being LAPACK's way to tell the two kinds apart.
std::string failure_text(int info) {
    if (info > 0) return format("Computational failure in LAPACK subroutine: return_code = {}", info);
    return format("Invalid value for LAPACK subroutine {}-th argument", -info);
}

namespace {

// Diagonal blocks of the factorisation: OpenBLAS factors an order up to 32 unblocked, on the
// calling thread.
constexpr Eigen::Index kFactorBlock = 32;

// Factors in place inside the larger matrix, so lda is the order of the whole matrix and not of
// the block. The returned info counts columns from 1 within the block.
int potrf_block(double* a, Eigen::Index n, Eigen::Index lda) {
    const int ni = static_cast<int>(n);
    const int la = static_cast<int>(lda);
    int info = 0;
    dpotrf_("L", &ni, a, &la, &info, 1);
    return info;
}

// L⁻¹ of a small lower-triangular block, column by column.
Eigen::MatrixXd small_lower_inverse(const Eigen::Ref<const Eigen::MatrixXd>& l) {
    const Eigen::Index n = l.rows();
    Eigen::MatrixXd li = Eigen::MatrixXd::Zero(n, n);
    // Column i solves L x = e_i by forward substitution. The inverse is zero above its diagonal,
    // so the sum can start at q = i. For L with rows (2, 0) and (1, 4), column 0 is 0.5 and then
    // -(1 · 0.5) / 4 = -0.125.
    for (Eigen::Index i = 0; i < n; ++i) {
        li(i, i) = 1.0 / l(i, i);
        for (Eigen::Index k = i + 1; k < n; ++k) {
            double s = 0.0;
            for (Eigen::Index q = i; q < k; ++q) s += l(k, q) * li(q, i);
            li(k, i) = -s / l(k, k);
        }
    }
    return li;
}

}  // namespace

int potrf_lower(Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    if (n == 0) return 0;
    // Right-looking blocked factorisation: each diagonal block by dpotrf, the panel below it by
    // the block's inverse, the trailing lower triangle by single-thread-sized products. LAPACK's
    // own blocked dpotrf would hand its updates to the BLAS pool.
    int info = 0;
    // Order 70 gives blocks of 32, 32 and 6. Each block must already carry the updates of all
    // blocks before it, so the steps cannot be reordered.
    for (Eigen::Index k0 = 0; k0 < n && info == 0; k0 += kFactorBlock) {
        const Eigen::Index kb = std::min(kFactorBlock, n - k0);
        const int block_info = potrf_block(a.data() + k0 + k0 * n, kb, n);
        if (block_info != 0) {
            // Shifts the block's column number to the whole matrix: a failure at column 3 of the
            // block starting at 32 is reported as 35.
            info = static_cast<int>(k0) + block_info;
            break;
        }
        const Eigen::Index rest = n - k0 - kb;
        if (rest == 0) break;
        // L21 = A21 L11⁻ᵀ, held transposed (kb × rest) for the trailing update.
        const Eigen::MatrixXd l11_inv = small_lower_inverse(a.block(k0, k0, kb, kb));
        // A copy, since the panel it comes from is overwritten below. Transposing turns L21 = A21
        // L11⁻ᵀ into L21ᵀ = L11⁻¹ A21ᵀ, a plain product with the inverse on the left.
        const Eigen::MatrixXd a21_t = a.block(k0 + kb, k0, rest, kb).transpose();
        const Eigen::MatrixXd l21_t = multiply(l11_inv, a21_t);
        a.block(k0 + kb, k0, rest, kb) = l21_t.transpose();
        // A22 ← A22 − L21 L21ᵀ on the lower triangle.
        add_lower_gram(l21_t.data(), kb, kb, rest, a.data() + (k0 + kb) + (k0 + kb) * n, n, -1.0);
    }
    // OpenBLAS's dpotrf runs through a NaN pivot (its test is ajj <= 0) and reports success with a
    // NaN factor; the reference routine stops there. Report the first NaN pivot as the reference does.
    if (info == 0) {
        // A NaN pivot spreads into later columns, so the search runs upwards and stops at the
        // first.
        for (Eigen::Index j = 0; j < n; ++j) {
            if (std::isnan(a(j, j))) return static_cast<int>(j) + 1;
        }
    }
    return info;
}

Eigen::MatrixXd lower_triangular_inverse(const Eigen::Ref<const Eigen::MatrixXd>& l) {
    const Eigen::Index n = l.rows();
    // By block rows: W_ii = L_ii⁻¹, W(i, 0:i) = −W_ii L(i, 0:i) W(0:i, 0:i).
    Eigen::MatrixXd w = Eigen::MatrixXd::Zero(n, n);
    // Going down the block rows, everything of W above row i0 is final when block row i0 needs it.
    for (Eigen::Index i0 = 0; i0 < n; i0 += kFactorBlock) {
        const Eigen::Index ib = std::min(kFactorBlock, n - i0);
        const Eigen::MatrixXd wii = small_lower_inverse(l.block(i0, i0, ib, ib));
        w.block(i0, i0, ib, ib) = wii;
        if (i0 == 0) continue;
        // Only blocks left of the diagonal enter, so the strict upper triangle of L stays unread
        // here, as it does in small_lower_inverse.
        const Eigen::MatrixXd t = multiply(l.block(i0, 0, ib, i0), w.topLeftCorner(i0, i0));
        w.block(i0, 0, ib, i0) = -multiply(wii, t);
    }
    return w;
}

// dsyev writes the eigenvectors over its input, so the by-value copy is both workspace and result
// and is finally moved into out. On failure out.values may already be resized or overwritten, and
// must not be used.
bool syev(Eigen::MatrixXd a, SymEigen& out, int& info) {
    const int n = static_cast<int>(a.rows());
    info = 0;
    out.values.resize(n);
    if (n == 0) {
        out.vectors.resize(0, 0);
        return true;
    }
    const int lda = n;
    // A length of -1 makes the first call a pure query: it leaves the best workspace size in query
    // and computes nothing.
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

bool syevr_lowest(Eigen::MatrixXd a, Eigen::Index count, SymEigen& out, int& info) {
    const int n = static_cast<int>(a.rows());
    // A count outside [0, n] is clamped, so asking for 10 pairs of a 6 × 6 matrix yields 6. The
    // early return for zero also covers an empty matrix.
    const int want = static_cast<int>(std::clamp<Eigen::Index>(count, 0, a.rows()));
    info = 0;
    out.values.resize(want);
    out.vectors.resize(n, want);
    if (want == 0) return true;
    const int lda = n;
    // Range "I" selects eigenvalues by 1-based position, here 1 to want. The value bounds are not
    // referenced in this mode, but still need an address to pass.
    const int il = 1;
    const double unused = 0.0;
    const double abstol = 0.0;
    int found = 0;
    std::vector<int> isuppz(2 * static_cast<std::size_t>(want));
    // LAPACK requires room for n values even when fewer are selected; the first want are copied
    // out at the end.
    Eigen::VectorXd values(n);
    int lwork = -1;
    int liwork = -1;
    double work_query = 0.0;
    int iwork_query = 0;
    dsyevr_("V", "I", "L", &n, a.data(), &lda, &unused, &unused, &il, &want, &abstol, &found, values.data(),
            out.vectors.data(), &n, isuppz.data(), &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1, 1);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(work_query));
    liwork = std::max(1, iwork_query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    dsyevr_("V", "I", "L", &n, a.data(), &lda, &unused, &unused, &il, &want, &abstol, &found, values.data(),
            out.vectors.data(), &n, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
    // Turns a short result into a failure: 5 wanted and 3 found gives info = 2, so success
    // guarantees a full set.
    if (info == 0 && found < want) info = want - found;
    if (info != 0) return false;
    out.values = values.head(want);
    return true;
}

// On success b holds X. A positive info from dgetrf marks an exactly zero pivot, and b is then
// still the right-hand side.
int lu_solve(Eigen::MatrixXd a, Eigen::MatrixXd& b) {
    const int n = static_cast<int>(a.rows());
    if (n == 0) return 0;
    const int nrhs = static_cast<int>(b.cols());
    std::vector<int> ipiv(static_cast<std::size_t>(n));
    int info = 0;
    dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
    if (info != 0) return info;
    const int ldb = static_cast<int>(b.rows());
    dgetrs_("N", &n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &ldb, &info, 1);
    return info;
}


namespace {

// BLAS rejects a leading dimension below 1, which an empty matrix would otherwise hand over.
int as_int(Eigen::Index v) { return static_cast<int>(std::max<Eigen::Index>(v, 1)); }

}  // namespace

// dgemm_ is declared by Eigen's BLAS interface (EIGEN_USE_BLAS), without the hidden string lengths.
void gemm_tn(Eigen::Index m, Eigen::Index n, Eigen::Index k, double alpha, const double* a, Eigen::Index lda,
             const double* b, Eigen::Index ldb, double beta, double* c, Eigen::Index ldc) {
    // k = 0 is not short-cut here: the product is then empty, but C must still be scaled by beta,
    // which dgemm does.
    if (m == 0 || n == 0) return;
    const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
    const int la = as_int(lda), lb = as_int(ldb), lc = as_int(ldc);
    dgemm_("T", "N", &mi, &ni, &ki, &alpha, a, &la, b, &lb, &beta, c, &lc);
}

void syrk_lower_transposed(Eigen::Index n, Eigen::Index k, double alpha, const double* a, Eigen::Index lda, double* c,
                           Eigen::Index ldc) {
    // With beta fixed at 1 an empty A adds nothing, so here k = 0 can return at once.
    if (n == 0 || k == 0) return;
    const int ni = static_cast<int>(n), ki = static_cast<int>(k);
    const int la = as_int(lda), lc = as_int(ldc);
    const double beta = 1.0;
    dsyrk_("L", "T", &ni, &ki, &alpha, a, &la, &beta, c, &lc);
}

void gemm_nn(Eigen::Index m, Eigen::Index n, Eigen::Index k, const double* a, Eigen::Index lda, const double* b,
             Eigen::Index ldb, double beta, double* c, Eigen::Index ldc) {
    // As in gemm_tn, k = 0 goes through to dgemm so that beta is applied. With beta = 0, C is
    // overwritten and its old contents do not matter.
    if (m == 0 || n == 0) return;
    const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
    const int la = as_int(lda), lb = as_int(ldb), lc = as_int(ldc);
    const double alpha = 1.0;
    dgemm_("N", "N", &mi, &ni, &ki, &alpha, a, &la, b, &lb, &beta, c, &lc);
}

}  // namespace zolvi::lapack
