/*
 * Breaks dense products into tiles small enough for one gemm or syrk call each, with rows_per_call
 * turning two tile sides into the third. The add_ routines accumulate onto what the output already
 * holds, so the caller has to initialise it, while panel_times and the functions built on it
 * overwrite theirs. Gram-type results are built for the lower triangle, and mirror_lower completes
 * them once accumulation is over. The tall_panel_ functions test the CPU on each call and take
 * either the packed kernels or panel_times. No state is kept between calls; scratch comes in
 * through `pack`.
 */
#include "linalg/products.hpp"

#include <algorithm>
#include <cmath>

#include "linalg/fma_kernels.hpp"
#include "linalg/lapack.hpp"

namespace zolvi {

namespace {

// OpenBLAS keeps a dgemm with m·n·k ≤ 2^18 on the calling thread.
constexpr Eigen::Index kSingleThreadVolume = Eigen::Index{1} << 18;

// Output tiles of a general product: 64 × 64 with 64 inner terms per call is exactly the volume,
// and packs 8 K values per 512 K multiply-adds.
constexpr Eigen::Index kTile = 64;

// Square tiles of a lower triangle over many rows: narrow enough that a call still covers a
// thousand rows, wide enough that the kernel runs in full blocks. Few rows allow wider tiles.
Eigen::Index triangle_tile(Eigen::Index rows) {
    // Solves side² · rows = 2^18 for the side: 256 rows give sqrt(1024) = 32. From 1024 rows on
    // the lower clamp of 16 holds, and up to 64 rows the upper clamp of 64.
    const auto side = static_cast<Eigen::Index>(std::sqrt(static_cast<double>(kSingleThreadVolume / std::max<Eigen::Index>(rows, 1))));
    return std::clamp<Eigen::Index>(side, 16, 64);
}

}  // namespace

Eigen::Index cache_panel_rows(Eigen::Index q) {
    // 32768 doubles fill the 256 KB: q = 20 gives 1638 rows. Beyond 128 columns the floor of 256
    // rows wins and the panel outgrows that size.
    return std::clamp<Eigen::Index>(32768 / std::max<Eigen::Index>(q, 1), 256, 8192);
}

void row_dots(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b,
              Eigen::Ref<Eigen::VectorXd> out) {
    // The loop below only adds, so `out` must start at zero and must not share storage with either
    // panel.
    out.setZero();
    for (Eigen::Index j = 0; j < a.cols(); ++j) out += a.col(j).cwiseProduct(b.col(j));
}

Eigen::Index rows_per_call(Eigen::Index a, Eigen::Index b) {
    // An empty dimension counts as 1, which keeps the division below defined.
    const Eigen::Index ab = std::max<Eigen::Index>(a, 1) * std::max<Eigen::Index>(b, 1);
    // Two full 64 × 64 tile sides leave 64 rows per call. When a·b alone exceeds 2^18 the quotient
    // is 0 and the result is lifted to 1, so the callers' loops still advance.
    return std::max<Eigen::Index>(kSingleThreadVolume / ab, 1);
}

void add_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows, Eigen::Index m,
               Eigen::Index n, double* c, Eigen::Index ldc, double alpha) {
    if (rows == 0 || m == 0 || n == 0) return;
    for (Eigen::Index j0 = 0; j0 < n; j0 += kTile) {
        const Eigen::Index wj = std::min(kTile, n - j0);
        for (Eigen::Index i0 = 0; i0 < m; i0 += kTile) {
            const Eigen::Index wi = std::min(kTile, m - i0);
            // Recomputed for each tile because edge tiles are smaller and can take more rows: 64 ×
            // 64 gets 64 rows a call, 10 × 64 gets 409.
            const Eigen::Index chunk = rows_per_call(wi, wj);
            for (Eigen::Index r0 = 0; r0 < rows; r0 += chunk) {
                const Eigen::Index nb = std::min(chunk, rows - r0);
                // The 1.0 before the output pointer keeps earlier row chunks: each call adds its
                // share of the sum over rows to the same tile of C.
                lapack::gemm_tn(wi, wj, nb, alpha, a + r0 + i0 * lda, lda, b + r0 + j0 * ldb, ldb, 1.0,
                                c + i0 + j0 * ldc, ldc);
            }
        }
    }
}

void add_lower_gram(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index q, double* g, Eigen::Index ldg,
                    double alpha) {
    if (rows == 0 || q == 0) return;
    // OpenBLAS runs a dsyrk of order below 100 on the calling thread, whatever its depth.
    constexpr Eigen::Index kSyrkOrder = 96;
    // For q = 200 the diagonal blocks have widths 96, 96 and 8, with rectangles of 104, 8 and 0
    // rows below them. Each block column is finished, syrk on the diagonal and add_cross beneath,
    // before the next starts.
    for (Eigen::Index j0 = 0; j0 < q; j0 += kSyrkOrder) {
        const Eigen::Index wj = std::min(kSyrkOrder, q - j0);
        lapack::syrk_lower_transposed(wj, rows, alpha, p + j0 * ldp, ldp, g + j0 + j0 * ldg, ldg);
        const Eigen::Index below = q - j0 - wj;
        if (below > 0) add_cross(p + (j0 + wj) * ldp, ldp, p + j0 * ldp, ldp, rows, below, wj, g + (j0 + wj) + j0 * ldg, ldg, alpha);
    }
}

void add_lower_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows,
                     Eigen::Index q, Eigen::MatrixXd& g, double alpha) {
    // g.rows() serves as the leading dimension, so `g` may be larger than q × q; the result then
    // lands in its top left corner.
    add_lower_cross(a, lda, b, ldb, rows, q, g.data(), g.rows(), alpha);
}

void add_lower_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows,
                     Eigen::Index q, double* g, Eigen::Index ldg, double alpha) {
    if (rows == 0 || q == 0) return;
    const Eigen::Index tile = triangle_tile(rows);
    for (Eigen::Index j0 = 0; j0 < q; j0 += tile) {
        const Eigen::Index wj = std::min(tile, q - j0);
        // Starting at j0 skips the tiles wholly above the diagonal. A diagonal tile goes through
        // gemm as a full square, since A'B need not be symmetric for general A and B.
        for (Eigen::Index i0 = j0; i0 < q; i0 += tile) {
            const Eigen::Index wi = std::min(tile, q - i0);
            const Eigen::Index chunk = rows_per_call(wi, wj);
            for (Eigen::Index r0 = 0; r0 < rows; r0 += chunk) {
                const Eigen::Index nb = std::min(chunk, rows - r0);
                lapack::gemm_tn(wi, wj, nb, alpha, a + r0 + i0 * lda, lda, b + r0 + j0 * ldb, ldb, 1.0,
                                g + i0 + j0 * ldg, ldg);
            }
        }
    }
}

void panel_times(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                 Eigen::Ref<Eigen::MatrixXd> out) {
    const Eigen::Index rows = p.rows();
    const Eigen::Index k = p.cols();
    const Eigen::Index c = m.cols();
    if (rows == 0 || c == 0) return;
    // With no inner terms the loop over k0 would never run and `out` would keep its old contents;
    // the empty sum is zero.
    if (k == 0) {
        out.setZero();
        return;
    }
    const Eigen::Index nt = std::min(c, kTile);
    const Eigen::Index kt = std::min(k, kTile);
    // Fixed from the largest tile sides, so smaller edge tiles stay under the volume too. With k =
    // 20 and c = 30 this is 262144 / 600 = 436, and 1000 rows go as 436, 436 and 128.
    const Eigen::Index mt = rows_per_call(nt, kt);
    for (Eigen::Index j0 = 0; j0 < c; j0 += nt) {
        const Eigen::Index nc = std::min(nt, c - j0);
        for (Eigen::Index k0 = 0; k0 < k; k0 += kt) {
            const Eigen::Index kc = std::min(kt, k - k0);
            // The first block of inner terms overwrites `out` and later ones add to it. BLAS does
            // not read the output when beta is 0, so callers may pass uninitialised storage.
            const double beta = k0 == 0 ? 0.0 : 1.0;
            for (Eigen::Index i0 = 0; i0 < rows; i0 += mt) {
                const Eigen::Index mc = std::min(mt, rows - i0);
                lapack::gemm_nn(mc, nc, kc, p.data() + i0 + k0 * p.outerStride(), p.outerStride(),
                                m.data() + k0 + j0 * m.outerStride(), m.outerStride(), beta,
                                out.data() + i0 + j0 * out.outerStride(), out.outerStride());
            }
        }
    }
}

void tall_panel_times(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                      Eigen::Ref<Eigen::MatrixXd> out, std::vector<double>& pack) {
    if (!fma_kernels_available()) {
        panel_times(p, m, out);
        return;
    }
    row_panel_product(p.data(), p.outerStride(), p.rows(), p.cols(), m.data(), m.outerStride(), m.cols(), out.data(),
                      out.outerStride(), pack);
}

void tall_panel_times_dots(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                           Eigen::Ref<Eigen::MatrixXd> out, Eigen::Ref<Eigen::VectorXd> dots,
                           std::vector<double>& pack) {
    if (!fma_kernels_available()) {
        panel_times(p, m, out);
        // M may have more columns than P; only the first p.cols() columns of the product pair up
        // with P's, so `out` needs at least that many.
        row_dots(out.leftCols(p.cols()), p, dots);
        return;
    }
    row_panel_product(p.data(), p.outerStride(), p.rows(), p.cols(), m.data(), m.outerStride(), m.cols(), out.data(),
                      out.outerStride(), pack, dots.data());
}

void tall_panel_square_norms(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                             Eigen::Ref<Eigen::VectorXd> norms, std::vector<double>& pack) {
    if (!fma_kernels_available()) {
        // The fallback needs the whole product in a temporary before its rows can be squared and
        // summed; `pack` stays unused on this path.
        Eigen::MatrixXd t(p.rows(), m.cols());
        panel_times(p, m, t);
        row_dots(t, t, norms);
        return;
    }
    row_panel_square_norms(p.data(), p.outerStride(), p.rows(), p.cols(), m.data(), m.outerStride(), m.cols(),
                           norms.data(), pack);
}

Eigen::MatrixXd multiply(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
    // Left uninitialised on purpose: panel_times writes every entry, zeros included when the inner
    // dimension is 0.
    Eigen::MatrixXd out(a.rows(), b.cols());
    panel_times(a, b, out);
    return out;
}

Eigen::VectorXd matvec(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::VectorXd>& x) {
    // Starting from zero makes a matrix without columns return a zero vector.
    Eigen::VectorXd y = Eigen::VectorXd::Zero(a.rows());
    for (Eigen::Index j = 0; j < a.cols(); ++j) y += x[j] * a.col(j);
    return y;
}

void mirror_lower(Eigen::MatrixXd& g) {
    const Eigen::Index q = g.rows();
    // The diagonal stays as it is. Whatever stood above it is overwritten, so this belongs after
    // the last accumulation into `g`.
    for (Eigen::Index j = 1; j < q; ++j)
        for (Eigen::Index i = 0; i < j; ++i) g(i, j) = g(j, i);
}

}  // namespace zolvi
