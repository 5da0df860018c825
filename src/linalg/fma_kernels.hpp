// Kernels of our own for the two products that dominate a fit over many rows, for CPUs with AVX2
// and FMA; elsewhere the callers keep their BLAS calls. Both products run over a tall matrix
// with a few dozen columns, a shape on which OpenBLAS spends much of its time packing panels.
//
// Results depend on the CPU only as BLAS results already do: in the last bits.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

namespace zolvi {

// The CPU runs AVX2 and FMA, and the kernels have not been turned off.
bool fma_kernels_available();
// Turns the kernels off (or back on) for the whole process, so that a test can compare them
// with the BLAS calls they replace. Not for use while another thread computes.
void set_fma_kernels_allowed(bool allowed);

// The lower triangle of P'P over the rows of a narrow P. The rows are handed over in sub-panels
// small enough for the first-level cache, and each 4 × 3 tile of the triangle keeps four lanes of
// sums in registers while it runs down a sub-panel and in this object between sub-panels. The
// lanes are added at the end, so a sum's order depends only on the row count.
class LowerGramTiles {
public:
    // Rows of one sub-panel.
    static constexpr Eigen::Index kRows = 128;
    // Widest sum worth tiling: every slice walks the lanes of all q²/12 tiles, which beyond about
    // 500 columns no longer stay in cache, and blocked dsyrk is faster (measured: 0.89 of its time
    // at 400 columns, 1.24 at 700).
    static constexpr Eigen::Index kMaxColumns = 512;

    // Room for up to `capacity` columns; start() chooses how many the next sum has.
    explicit LowerGramTiles(Eigen::Index capacity);

    // A new sum over q ≤ capacity columns, all zero.
    void start(Eigen::Index q);
    // Column j of the sub-panel buffer (kRows rows, 32-byte aligned): fill rows [0, rows) of every
    // column j < q, then add(rows).
    double* column(Eigen::Index j) { return buffer_.get() + j * kRows; }
    // Fills rows [0, rows) of column j with scale[i] · x[i] (the same products as a scalar loop).
    void set_column(Eigen::Index j, const double* scale, const double* x, Eigen::Index rows);
    // Adds the rows [0, rows) of the buffer (rows ≤ kRows) to the sum. Only where
    // fma_kernels_available().
    void add(Eigen::Index rows);
    // Writes the lower triangle of the sum into g (leading dimension ldg); the strict upper
    // triangle of g is not touched.
    void finish(double* g, Eigen::Index ldg) const;

    // Where a tile lies: rows i0.. (a ≤ 4 of them) and columns j0.. (b ≤ 3).
    struct Tile {
        Eigen::Index i0, j0;
        int a, b;
    };

private:
    struct FreeAligned {
        void operator()(double* p) const;
    };
    Eigen::Index capacity_;
    Eigen::Index q_ = 0;
    std::vector<Tile> tiles_;
    std::unique_ptr<double[], FreeAligned> buffer_;  // capacity × kRows
    std::unique_ptr<double[], FreeAligned> sums_;    // 12 lanes of 4 per tile
    std::size_t sums_size_ = 0;
};

// out (rows × c, leading dimension ldo) = P M for rows of a column-major P (leading dimension
// ldp, k columns) and a small M (k × c, leading dimension ldm). Each strip of eight rows is first
// copied into one contiguous block of `pack` (a read of k short runs instead of k streams at
// once), then 8 × 6 register tiles run over it. Every entry is one chain of fused multiply-adds in
// the order of k, as OpenBLAS's kernels for these CPUs form it. With `dots` (c ≥ k), also
// dots[r] = Σ_{j<k} out(r, j) P(r, j), taken while the tile is in registers. Only where
// fma_kernels_available().
void row_panel_product(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index k, const double* m,
                       Eigen::Index ldm, Eigen::Index c, double* out, Eigen::Index ldo, std::vector<double>& pack,
                       double* dots = nullptr);

// norms[r] = Σ_j (P M)(r, j)² by the same strips, without storing P M. Only where
// fma_kernels_available().
void row_panel_square_norms(const double* p, Eigen::Index ldp, Eigen::Index rows, Eigen::Index k, const double* m,
                            Eigen::Index ldm, Eigen::Index c, double* norms, std::vector<double>& pack);

// x[i] ← ln x[i] for i < n: four at a time by glibc's vector logarithm (at most one unit in the
// last place from std::log, measured) where the library has it and fma_kernels_available(), else
// std::log one by one. Either way a value's logarithm does not depend on its place in x.
void log_in_place(double* x, Eigen::Index n);

}  // namespace zolvi
