// Dense products cut into BLAS calls that the BLAS library runs on the calling thread.
//
// OpenBLAS hands a dgemm to its thread pool once m·n·k exceeds 2^18, a dgemv once m·n reaches
// 9216, a dsyrk of order 100 or more, every dpotri of order 24 or more and dpotrf from order 64
// or so. The fits' products either run
// over the rows of a tall matrix with a few dozen columns or are p-space products of modest order:
// bound by reading their operands, they cannot gain from the pool, and each wake-up of the pool
// costs more than the call itself (milliseconds on a loaded machine). Woken per call, the pool made
// fits slower than on one thread and serialised fits running on several Python threads. Calls of
// at most 2^18 multiply-adds keep it idle and lose little to packing; matrix-vector products are
// plain loops.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <vector>

namespace zolvi {

// Rows per call of a product whose other two dimensions are a and b: the most that keeps
// rows·a·b at or below 2^18 (at least one).
Eigen::Index rows_per_call(Eigen::Index a, Eigen::Index b);

// Rows of one panel of a pass over a tall matrix with q columns: a panel of 256 KB (the L2 cache
// of the machines we measured on), between 256 and 8192 rows.
Eigen::Index cache_panel_rows(Eigen::Index q);

// out(r) = Σ_j A(r, j) B(r, j) for two panels of the same shape, column by column.
void row_dots(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b,
              Eigen::Ref<Eigen::VectorXd> out);

// C (m × n) += alpha · A' B for column-major panels A (rows × m) and B (rows × n).
void add_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows, Eigen::Index m,
               Eigen::Index n, double* c, Eigen::Index ldc, double alpha = 1.0);

// Lower triangle of G (q × q) += alpha · P'P for a column-major panel P (rows × q): dsyrk where
// OpenBLAS keeps it on this thread (q < 100), else dsyrk on diagonal blocks and dgemm tiles below.
void add_lower_gram(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index q, double* g, Eigen::Index ldg,
                    double alpha = 1.0);

// Lower triangle of G (q × q) += alpha · A' B for two column-major panels of `rows` rows and q
// columns (leading dimensions lda, ldb). With A = B this is the Gram matrix of the panel. The
// strict upper triangle of G is not touched.
void add_lower_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows,
                     Eigen::Index q, Eigen::MatrixXd& g, double alpha = 1.0);
// The same into a q × q block of a larger column-major matrix (leading dimension ldg).
void add_lower_cross(const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, Eigen::Index rows,
                     Eigen::Index q, double* g, Eigen::Index ldg, double alpha);

// out = P M for P (rows × k) and M (k × c).
void panel_times(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                 Eigen::Ref<Eigen::MatrixXd> out);

// The same for a tall panel of rows (P column-major with unit inner stride): the packed FMA strips
// where the CPU has them (`pack` is their scratch, reused between calls), else panel_times.
void tall_panel_times(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                      Eigen::Ref<Eigen::MatrixXd> out, std::vector<double>& pack);

// The same product, and dots(r) = Σ_{j<k} out(r, j) P(r, j) for P's k columns (M has at least k
// columns): with M = [A⁻¹ | B], the quadratic forms x_r'A⁻¹x_r of P's rows come with the product.
void tall_panel_times_dots(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                           Eigen::Ref<Eigen::MatrixXd> out, Eigen::Ref<Eigen::VectorXd> dots,
                           std::vector<double>& pack);

// norms(r) = ‖(P M)(r, :)‖², without keeping P M where the CPU has the FMA strips.
void tall_panel_square_norms(const Eigen::Ref<const Eigen::MatrixXd>& p, const Eigen::Ref<const Eigen::MatrixXd>& m,
                             Eigen::Ref<Eigen::VectorXd> norms, std::vector<double>& pack);

// Walks the first `len` rows of a tall X (column-major, k columns) in cache-sized panels: for each
// panel of nb rows from r0, G = X_panel Q (nb × Q.cols()) and, with `dots`, lev(r) = Σ_{j<k} G(r, j)
// X(r, j), then visit(r0, nb, G, lev). G and lev are views of scratch that the next panel reuses.
template <typename Visit>
void for_each_panel_product(const Eigen::MatrixXd& x, const Eigen::MatrixXd& q, Eigen::Index len, bool dots,
                            Visit&& visit) {
    const Eigen::Index rows = std::min(len, cache_panel_rows(x.cols()));
    Eigen::MatrixXd g(rows, q.cols());
    Eigen::VectorXd lev(rows);
    std::vector<double> pack;
    for (Eigen::Index r0 = 0; r0 < len; r0 += rows) {
        const Eigen::Index nb = std::min(rows, len - r0);
        const auto xp = x.middleRows(r0, nb);
        auto gp = g.topRows(nb);
        auto lp = lev.head(nb);
        if (dots) {
            tall_panel_times_dots(xp, q, gp, lp, pack);
        } else {
            tall_panel_times(xp, q, gp, pack);
        }
        visit(r0, nb, gp, lp);
    }
}

// A B as a new matrix, in the same calls.
Eigen::MatrixXd multiply(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b);

// A x, a sum of scaled columns.
Eigen::VectorXd matvec(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::VectorXd>& x);

// Copies the strict lower triangle of a square matrix onto its upper triangle.
void mirror_lower(Eigen::MatrixXd& g);

}  // namespace zolvi
