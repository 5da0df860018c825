// A design matrix whose random-effect columns are kept as what they are: one level index per row.
// The other columns are stored dense, column-major. An indicator block of L levels would cost n × L
// doubles and n·L² work in every cross product; as indices it costs one integer per row, and the
// products that read it touch one coefficient per row.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolvi {

// The indicator columns [first, first + levels) of one random-effect term: row i has a 1 in column
// first + level[i], or no 1 at all when level[i] is −1 (a value unseen when the levels were made).
struct LevelColumns {
    Eigen::Index first = 0;
    Eigen::Index levels = 0;
    std::vector<std::int32_t> level;
};

class DesignMatrix {
public:
    // 0 × 0.
    DesignMatrix();
    // Every column dense and stored.
    explicit DesignMatrix(Eigen::MatrixXd x);
    // A shared dense matrix is a design as it stands (no copy); null is a programming error.
    DesignMatrix(std::shared_ptr<const Eigen::MatrixXd> x);  // NOLINT: implicit on purpose
    // `dense` holds the columns outside the level blocks, in design order. Blocks are in ascending
    // column order, do not overlap, have `level` of length dense.rows() and lie inside
    // dense.cols() + Σ levels columns; anything else is a programming error.
    DesignMatrix(Eigen::MatrixXd dense, std::vector<LevelColumns> blocks);

    Eigen::Index rows() const { return dense_->rows(); }
    Eigen::Index cols() const { return cols_; }
    bool has_levels() const { return !layout_->blocks.empty(); }

    // The stored dense columns and the design column of each (ascending).
    const Eigen::MatrixXd& dense() const { return *dense_; }
    const std::vector<Eigen::Index>& dense_columns() const { return layout_->dense_cols; }
    const std::vector<LevelColumns>& level_blocks() const { return layout_->blocks; }

    // The whole n × p matrix: the stored one itself when every column is dense, else a new one.
    std::shared_ptr<const Eigen::MatrixXd> shared_matrix() const;
    Eigen::MatrixXd to_matrix() const;
    // The same as a value: moved out, not copied, when this design alone holds a matrix it made.
    Eigen::MatrixXd take_matrix() &&;
    // Rows [first, first + count) as a dense count × p matrix.
    Eigen::MatrixXd row_block(Eigen::Index first, Eigen::Index count) const;

    // X β. A product over n rows: one pass of this thread, never a BLAS call that would wake the
    // pool for a memory-bound loop.
    void times(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Ref<Eigen::VectorXd> out) const;
    Eigen::VectorXd times(const Eigen::Ref<const Eigen::VectorXd>& beta) const;
    // Rows [first, first + out.size()) of X β, each bit for bit what times() gives it, so that a
    // caller may fold the product into a pass of its own.
    void times_rows(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Index first, Eigen::Ref<Eigen::VectorXd> out) const;

    // Σ_j |X_ij β_j| for every row: what the rounding of any way of summing X β is measured by.
    void magnitude_times(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Ref<Eigen::VectorXd> out) const;

    // X' v, p entries.
    Eigen::VectorXd transpose_times(const Eigen::Ref<const Eigen::VectorXd>& v) const;

    // diag(X M X'): x_i' M x_i for every row, M symmetric p × p. The dense part costs p_d² per row,
    // a level column one lookup.
    Eigen::VectorXd row_quadratic_forms(const Eigen::Ref<const Eigen::MatrixXd>& m) const;
    // The same for M = A B given as its factors (A p × r, B r × p, the product symmetric): only the
    // entries of M that the rows reach are formed, so a wide level block never costs p² · r.
    Eigen::VectorXd row_quadratic_forms(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                        const Eigen::Ref<const Eigen::MatrixXd>& b) const;

    // Σ_ij X_ij², the squared Frobenius norm.
    double squared_norm() const;
    // diag(X' W X): Σ_i w_i X_ij² for every column j, w of length rows().
    Eigen::VectorXd weighted_column_squares(const Eigen::Ref<const Eigen::VectorXd>& w) const;

    // The same design with each column block [first, first + u.rows()) replaced by X_block u (u
    // square). Every column of a block is a stored dense one (anything else is a programming
    // error). The stored matrix is changed in place where this design alone holds it.
    struct BlockRotation {
        Eigen::Index first = 0;
        Eigen::MatrixXd u;
    };
    DesignMatrix with_rotated_blocks(const std::vector<BlockRotation>& rotations) &&;

private:
    // The entries of a symmetric M that diag(X M X') reads.
    struct QuadraticPieces;
    Eigen::VectorXd quadratic_forms(const QuadraticPieces& pc) const;

    struct Layout {
        std::vector<Eigen::Index> dense_cols;
        std::vector<LevelColumns> blocks;
    };
    std::shared_ptr<const Eigen::MatrixXd> dense_;
    std::shared_ptr<const Layout> layout_;
    Eigen::Index cols_ = 0;
    // The dense matrix was made by this class from a value (so it is not a const object).
    bool made_here_ = false;
};

// The turn of with_rotated_blocks kept apart from X, for a path that turns its p-sized cross
// products instead of the n rows: T is the identity outside the blocks and u on each.
// T β̃, the coefficients of X for those of X T.
Eigen::VectorXd turned_back(const std::vector<DesignMatrix::BlockRotation>& turn,
                            const Eigen::Ref<const Eigen::VectorXd>& beta);
// T' v in place (X'v becomes (X T)'v).
void turn_transposed(const std::vector<DesignMatrix::BlockRotation>& turn, Eigen::Ref<Eigen::VectorXd> v);
// T' G T in place, exactly symmetric where G is (X'WX becomes (X T)'W(X T)).
void turn_gram(const std::vector<DesignMatrix::BlockRotation>& turn, Eigen::MatrixXd& g);

}  // namespace zolvi
