/*
 * Keeps a matrix as stored dense columns plus blocks of indicator columns held as level indices,
 * and computes products, norms, quadratic forms and rotations from those two parts. The layout
 * ties the parts together: stored column j is design column dense_cols[j], so coefficients and
 * results are indexed by design column while the dense data is indexed by j. Both
 * row_quadratic_forms overloads reduce M to the same small pieces and hand them to
 * quadratic_forms. The free functions at the end apply the turn of with_rotated_blocks to vectors
 * and Gram matrices instead of to the rows.
 */
#include "linalg/design_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "linalg/products.hpp"

namespace zolvi {

namespace {

// Rows per pass of the row loops: a panel of the output stays in cache while the columns stream.
constexpr Eigen::Index kPanelRows = 2048;

std::vector<Eigen::Index> identity_columns(Eigen::Index p) {
    std::vector<Eigen::Index> out(static_cast<std::size_t>(p));
    for (Eigen::Index j = 0; j < p; ++j) out[static_cast<std::size_t>(j)] = j;
    return out;
}

}  // namespace

DesignMatrix::DesignMatrix() : DesignMatrix(Eigen::MatrixXd(0, 0)) {}

// The matrix is allocated as a non-const object, and the flag records that. take_matrix() and
// with_rotated_blocks() may cast the const away only under it; the constructor delegated to leaves
// it false, since a caller's shared matrix may really be const.
DesignMatrix::DesignMatrix(Eigen::MatrixXd x) : DesignMatrix(std::make_shared<Eigen::MatrixXd>(std::move(x))) {
    made_here_ = true;
}

DesignMatrix::DesignMatrix(std::shared_ptr<const Eigen::MatrixXd> x) : dense_(std::move(x)) {
    if (!dense_) throw ProgrammingError("DesignMatrix: null matrix");
    cols_ = dense_->cols();
    layout_ = std::make_shared<const Layout>(Layout{identity_columns(cols_), {}});
}

// Design columns are numbered by filling the gaps between blocks with the dense columns in order.
// With 3 dense columns and one block at first = 1 with levels = 2, p is 5 and dense_cols becomes
// {0, 3, 4}. Each level entry must stay below its block's levels, because the products use it
// directly as an index.
DesignMatrix::DesignMatrix(Eigen::MatrixXd dense, std::vector<LevelColumns> blocks) {
    const Eigen::Index n = dense.rows();
    Eigen::Index p = dense.cols();
    for (const LevelColumns& b : blocks) p += b.levels;
    Layout layout;
    layout.dense_cols.reserve(static_cast<std::size_t>(dense.cols()));
    Eigen::Index next = 0;
    for (const LevelColumns& b : blocks) {
        // next is the end of the previous block, so b.first < next catches both a wrong order and
        // an overlap.
        if (b.first < next || b.levels < 0 || b.first + b.levels > p || static_cast<Eigen::Index>(b.level.size()) != n)
            throw ProgrammingError("DesignMatrix: level block out of order, out of range or of the wrong length");
        for (; next < b.first; ++next) layout.dense_cols.push_back(next);
        next = b.first + b.levels;
    }
    for (; next < p; ++next) layout.dense_cols.push_back(next);
    // Blocks that pass the checks above cover Σ levels of the p columns, so the gaps must number
    // dense.cols(). The products index dense_ and dense_cols by the same j and depend on this
    // match.
    if (static_cast<Eigen::Index>(layout.dense_cols.size()) != dense.cols())
        throw ProgrammingError("DesignMatrix: level blocks leave " + std::to_string(layout.dense_cols.size()) +
                               " columns for " + std::to_string(dense.cols()) + " dense ones");
    layout.blocks = std::move(blocks);
    cols_ = p;
    dense_ = std::make_shared<Eigen::MatrixXd>(std::move(dense));
    made_here_ = true;
    layout_ = std::make_shared<const Layout>(std::move(layout));
}

// Handing out dense_ raises its use count, so while the caller keeps the pointer, take_matrix()
// and with_rotated_blocks() leave the stored matrix alone and work on a copy.
std::shared_ptr<const Eigen::MatrixXd> DesignMatrix::shared_matrix() const {
    if (!has_levels()) return dense_;
    return std::make_shared<const Eigen::MatrixXd>(to_matrix());
}

Eigen::MatrixXd DesignMatrix::to_matrix() const { return row_block(0, rows()); }

Eigen::MatrixXd DesignMatrix::take_matrix() && {
    // Moving is allowed only if the stored matrix is the whole design, was created non-const, and
    // has no other holder who would see it emptied. Otherwise a copy is built.
    if (has_levels() || !made_here_ || dense_.use_count() != 1) return to_matrix();
    // The move empties the matrix behind dense_, so the design is then reset to 0 × 0; without
    // that, cols_ and the layout would still describe the old columns.
    Eigen::MatrixXd out = std::move(const_cast<Eigen::MatrixXd&>(*dense_));
    *this = DesignMatrix();
    return out;
}

// Starts from zeros, so a row whose level is −1 needs no work and stays zero across that block.
// The range must lie within rows().
Eigen::MatrixXd DesignMatrix::row_block(Eigen::Index first, Eigen::Index count) const {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(count, cols_);
    const auto& dc = layout_->dense_cols;
    for (std::size_t j = 0; j < dc.size(); ++j)
        out.col(dc[j]) = dense_->col(static_cast<Eigen::Index>(j)).segment(first, count);
    for (const LevelColumns& b : layout_->blocks) {
        for (Eigen::Index i = 0; i < count; ++i) {
            const std::int32_t l = b.level[static_cast<std::size_t>(first + i)];
            if (l >= 0) out(i, b.first + l) = 1.0;
        }
    }
    return out;
}

// Cuts the rows into segments of at most kPanelRows, so the panel loop inside times_rows runs once
// per call: 5000 rows give 2048, 2048 and 904. out must have rows() entries and must not overlap
// beta, since each panel of it is zeroed before beta is read.
void DesignMatrix::times(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Ref<Eigen::VectorXd> out) const {
    const Eigen::Index n = rows();
    for (Eigen::Index r0 = 0; r0 < n; r0 += kPanelRows) times_rows(beta, r0, out.segment(r0, std::min(kPanelRows, n - r0)));
}

// Takes absolute values before adding, so nothing cancels: a row (1, 1) with beta = (2, −3) gives
// 5 here, where times() gives −1.
void DesignMatrix::magnitude_times(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Ref<Eigen::VectorXd> out) const {
    const auto& dc = layout_->dense_cols;
    const Eigen::MatrixXd& d = *dense_;
    out.setZero();
    for (std::size_t j = 0; j < dc.size(); ++j) {
        const double b = std::fabs(beta[dc[j]]);
        out += b * d.col(static_cast<Eigen::Index>(j)).cwiseAbs();
    }
    for (const LevelColumns& b : layout_->blocks) {
        for (Eigen::Index i = 0; i < out.size(); ++i) {
            const std::int32_t lv = b.level[static_cast<std::size_t>(i)];
            if (lv >= 0) out[i] += std::fabs(beta[b.first + lv]);
        }
    }
}

void DesignMatrix::times_rows(const Eigen::Ref<const Eigen::VectorXd>& beta, Eigen::Index first,
                              Eigen::Ref<Eigen::VectorXd> out) const {
    const auto& dc = layout_->dense_cols;
    const Eigen::MatrixXd& d = *dense_;
    // Each row's sum runs over the columns in order whatever the panel, so the split is free.
    for (Eigen::Index s0 = 0; s0 < out.size(); s0 += kPanelRows) {
        const Eigen::Index nb = std::min(kPanelRows, out.size() - s0);
        const Eigen::Index r0 = first + s0;
        auto o = out.segment(s0, nb);
        o.setZero();
        // Four columns per sweep of the panel, added one after another as a column at a time
        // would add them: the output is loaded and stored a quarter as often, the sums unchanged.
        const Eigen::Index pd = static_cast<Eigen::Index>(dc.size());
        Eigen::Index j = 0;
        // Stops while four whole columns remain, so ten dense columns take two sweeps and leave
        // two for the loop below.
        for (; j + 4 <= pd; j += 4) {
            const double b0 = beta[dc[static_cast<std::size_t>(j)]];
            const double b1 = beta[dc[static_cast<std::size_t>(j + 1)]];
            const double b2 = beta[dc[static_cast<std::size_t>(j + 2)]];
            const double b3 = beta[dc[static_cast<std::size_t>(j + 3)]];
            const double* c0 = d.col(j).data() + r0;
            const double* c1 = d.col(j + 1).data() + r0;
            const double* c2 = d.col(j + 2).data() + r0;
            const double* c3 = d.col(j + 3).data() + r0;
            double* op = o.data();
            for (Eigen::Index i = 0; i < nb; ++i) {
                // Four separate additions into t, not one sum of four products. Floating-point
                // addition is not associative, so grouping them would round differently from
                // adding one column at a time.
                double t = op[i];
                t += b0 * c0[i];
                t += b1 * c1[i];
                t += b2 * c2[i];
                t += b3 * c3[i];
                op[i] = t;
            }
        }
        for (; j < pd; ++j) o += beta[dc[static_cast<std::size_t>(j)]] * d.col(j).segment(r0, nb);
        // An indicator entry is 1, so the product reduces to adding the coefficient of the row's
        // level. The blocks come after the dense columns for every row, which fixes the order of
        // summation.
        for (const LevelColumns& b : layout_->blocks) {
            const std::int32_t* lv = b.level.data() + r0;
            for (Eigen::Index i = 0; i < nb; ++i)
                if (lv[i] >= 0) o[i] += beta[b.first + lv[i]];
        }
    }
}

// out starts uninitialised; times_rows zeroes each panel before adding to it.
Eigen::VectorXd DesignMatrix::times(const Eigen::Ref<const Eigen::VectorXd>& beta) const {
    Eigen::VectorXd out(rows());
    times(beta, out);
    return out;
}

// A dense column is a dot product with v, while a level column collects the v of its rows. With v
// = (1, 2, 4) and levels (0, −1, 0), the block's first column gets 1 + 4 = 5 and the 2 goes
// nowhere.
Eigen::VectorXd DesignMatrix::transpose_times(const Eigen::Ref<const Eigen::VectorXd>& v) const {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(cols_);
    const auto& dc = layout_->dense_cols;
    for (std::size_t j = 0; j < dc.size(); ++j) out[dc[j]] = dense_->col(static_cast<Eigen::Index>(j)).dot(v);
    for (const LevelColumns& b : layout_->blocks) {
        for (Eigen::Index i = 0; i < rows(); ++i) {
            const std::int32_t l = b.level[static_cast<std::size_t>(i)];
            if (l >= 0) out[b.first + l] += v[i];
        }
    }
    return out;
}

// ld and diag follow the order of the layout's blocks. pair holds references to the matrices
// passed to row_quadratic_forms, so the pieces must not outlive that call.
struct DesignMatrix::QuadraticPieces {
    Eigen::MatrixXd dd;               // M(dense, dense), p_d × p_d
    std::vector<Eigen::MatrixXd> ld;  // per level block: M(levels, dense), levels × p_d
    std::vector<Eigen::VectorXd> diag;  // per level block: M(c, c) at its levels
    // M(c1, c2) for columns of two different level blocks.
    std::function<double(Eigen::Index, Eigen::Index)> pair;
};

Eigen::VectorXd DesignMatrix::row_quadratic_forms(const Eigen::Ref<const Eigen::MatrixXd>& m) const {
    const auto& dc = layout_->dense_cols;
    const Eigen::Index pd = static_cast<Eigen::Index>(dc.size());
    QuadraticPieces pc;
    pc.dd.resize(pd, pd);
    for (Eigen::Index b = 0; b < pd; ++b)
        for (Eigen::Index a = 0; a < pd; ++a) pc.dd(a, b) = m(dc[a], dc[b]);
    for (const LevelColumns& blk : layout_->blocks) {
        Eigen::MatrixXd c(blk.levels, pd);
        // Both triangles, so that an M that is not exactly symmetric gives x'Mx all the same.
        for (Eigen::Index j = 0; j < pd; ++j)
            for (Eigen::Index l = 0; l < blk.levels; ++l)
                c(l, j) = 0.5 * (m(blk.first + l, dc[j]) + m(dc[j], blk.first + l));
        pc.ld.push_back(std::move(c));
        // A row has at most one level per block, so of M within a block only the diagonal is ever
        // read.
        pc.diag.push_back(m.diagonal().segment(blk.first, blk.levels));
    }
    pc.pair = [&m](Eigen::Index c1, Eigen::Index c2) { return 0.5 * (m(c1, c2) + m(c2, c1)); };
    return quadratic_forms(pc);
}

// Never forms the p × p product. Only M(levels, dense) is taken for the cross terms, without
// averaging it with the other triangle, which is why A B has to be symmetric.
Eigen::VectorXd DesignMatrix::row_quadratic_forms(const Eigen::Ref<const Eigen::MatrixXd>& a,
                                                  const Eigen::Ref<const Eigen::MatrixXd>& b) const {
    const auto& dc = layout_->dense_cols;
    const Eigen::Index pd = static_cast<Eigen::Index>(dc.size());
    const Eigen::Index r = a.cols();
    // A(dense, :) and B(:, dense).
    Eigen::MatrixXd a_d(pd, r), b_d(r, pd);
    for (Eigen::Index j = 0; j < pd; ++j) {
        a_d.row(j) = a.row(dc[j]);
        b_d.col(j) = b.col(dc[j]);
    }
    QuadraticPieces pc;
    pc.dd = multiply(a_d, b_d);
    for (const LevelColumns& blk : layout_->blocks) {
        const auto a_l = a.middleRows(blk.first, blk.levels);
        pc.ld.push_back(multiply(a_l, b_d));
        Eigen::VectorXd dg(blk.levels);
        for (Eigen::Index l = 0; l < blk.levels; ++l) dg[l] = a_l.row(l).dot(b.col(blk.first + l));
        pc.diag.push_back(std::move(dg));
    }
    // Evaluated on demand, one dot product of length r for each row and pair of blocks where both
    // levels are present.
    pc.pair = [&a, &b](Eigen::Index c1, Eigen::Index c2) { return a.row(c1).dot(b.col(c2)); };
    return quadratic_forms(pc);
}

// Expands x'Mx into dense with dense, twice dense with level, level with itself, and twice level
// with level. For a row with dense entry 2 and one level set, and M = [[3, 1], [1, 5]], that is 12
// + 4 + 5 = 21.
Eigen::VectorXd DesignMatrix::quadratic_forms(const QuadraticPieces& pc) const {
    const Eigen::Index n = rows();
    const auto& blocks = layout_->blocks;
    const Eigen::Index pd = static_cast<Eigen::Index>(layout_->dense_cols.size());
    const Eigen::MatrixXd& d = *dense_;
    Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
    // Keeps the work buffers no larger than the design needs, and the lower bound of 1 keeps the
    // loop step positive when there are no rows.
    const Eigen::Index rows_pass = std::min<Eigen::Index>(std::max<Eigen::Index>(n, 1), kPanelRows);
    Eigen::MatrixXd t(rows_pass, pd);
    Eigen::VectorXd cross(rows_pass);
    for (Eigen::Index r0 = 0; r0 < n; r0 += rows_pass) {
        const Eigen::Index nb = std::min(rows_pass, n - r0);
        auto o = out.segment(r0, nb);
        if (pd > 0) {
            const auto dp = d.middleRows(r0, nb);
            auto tp = t.topRows(nb);
            panel_times(dp, pc.dd, tp);
            // Row i of D M D' on the diagonal is the dot product of row i of D M with row i of D;
            // it is summed column by column to follow the storage order.
            for (Eigen::Index j = 0; j < pd; ++j) o += tp.col(j).cwiseProduct(dp.col(j));
        }
        for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
            const LevelColumns& b = blocks[bi];
            const std::int32_t* lv = b.level.data() + r0;
            // 2 Σ_j D_ij M(col_j, level col) + M(level col, level col).
            auto cr = cross.head(nb);
            // The buffer is shared by all blocks and panels, so the previous sums must be cleared.
            cr.setZero();
            for (Eigen::Index j = 0; j < pd; ++j) {
                const double* mc = pc.ld[bi].col(j).data();
                const double* dcol = d.col(j).data() + r0;
                for (Eigen::Index i = 0; i < nb; ++i)
                    if (lv[i] >= 0) cr[i] += dcol[i] * mc[lv[i]];
            }
            for (Eigen::Index i = 0; i < nb; ++i)
                if (lv[i] >= 0) o[i] += 2.0 * cr[i] + pc.diag[bi][lv[i]];
            // Starting at bi + 1 visits each pair of blocks once, and the factor 2 stands for the
            // mirrored entry.
            for (std::size_t bj = bi + 1; bj < blocks.size(); ++bj) {
                const LevelColumns& b2 = blocks[bj];
                const std::int32_t* lv2 = b2.level.data() + r0;
                for (Eigen::Index i = 0; i < nb; ++i)
                    if (lv[i] >= 0 && lv2[i] >= 0) o[i] += 2.0 * pc.pair(b.first + lv[i], b2.first + lv2[i]);
            }
        }
    }
    return out;
}

// Each row with a level contributes a single entry of 1 per block, and its square is 1.
double DesignMatrix::squared_norm() const {
    double s = dense_->squaredNorm();
    for (const LevelColumns& b : layout_->blocks)
        for (std::int32_t l : b.level)
            if (l >= 0) s += 1.0;
    return s;
}

// Size and range checks come before the stored matrix is touched, so a throw from them leaves this
// design as it was. The rotations are then applied one after another, in the order given.
DesignMatrix DesignMatrix::with_rotated_blocks(const std::vector<BlockRotation>& rotations) && {
    const std::vector<Eigen::Index>& dc = layout_->dense_cols;
    // Design column → stored column, −1 for a level column.
    std::vector<Eigen::Index> stored(static_cast<std::size_t>(cols_), -1);
    for (std::size_t c = 0; c < dc.size(); ++c) stored[static_cast<std::size_t>(dc[c])] = static_cast<Eigen::Index>(c);
    std::vector<Eigen::Index> firsts;
    for (const BlockRotation& r : rotations) {
        const Eigen::Index m = r.u.rows();
        if (r.u.cols() != m || r.first < 0 || r.first + m > cols_)
            throw ProgrammingError("DesignMatrix::with_rotated_blocks: block out of range");
        const Eigen::Index s0 = m > 0 ? stored[static_cast<std::size_t>(r.first)] : 0;
        for (Eigen::Index j = 0; j < m; ++j)
            if (stored[static_cast<std::size_t>(r.first + j)] != s0 + j)
                throw ProgrammingError("DesignMatrix::with_rotated_blocks: a block must be stored dense columns");
        firsts.push_back(s0);
    }
    // Read before *this is reset, because the reset drops this design's hold on the matrix. As in
    // take_matrix(), non-const access needs both a matrix made here and no other holder.
    const bool own = made_here_ && dense_.use_count() == 1;
    Eigen::MatrixXd dense = own ? std::move(const_cast<Eigen::MatrixXd&>(*dense_)) : *dense_;
    // Copied because copies of this design may share the layout, and taken before the reset lets
    // go of it.
    std::vector<LevelColumns> blocks = layout_->blocks;
    *this = DesignMatrix();
    // A panel of rows at a time: the product needs no n-row copy of the block.
    for (std::size_t b = 0; b < rotations.size(); ++b) {
        const Eigen::MatrixXd& u = rotations[b].u;
        const Eigen::Index m = u.rows();
        Eigen::MatrixXd panel(std::min<Eigen::Index>(kPanelRows, dense.rows()), m);
        for (Eigen::Index r0 = 0; r0 < dense.rows(); r0 += kPanelRows) {
            const Eigen::Index nb = std::min(kPanelRows, dense.rows() - r0);
            // The product goes through a separate panel because each new column mixes all the old
            // columns of the block; writing straight into dense would overwrite values still to be
            // read.
            panel.topRows(nb).noalias() = dense.block(r0, firsts[b], nb, m) * u;
            dense.block(r0, firsts[b], nb, m) = panel.topRows(nb);
        }
    }
    if (blocks.empty()) return DesignMatrix(std::move(dense));
    return DesignMatrix(std::move(dense), std::move(blocks));
}

// Reads from beta and writes into a copy, so entries outside the blocks pass through unchanged.
// The result satisfies X (T β̃) = (X T) β̃.
Eigen::VectorXd turned_back(const std::vector<DesignMatrix::BlockRotation>& turn,
                            const Eigen::Ref<const Eigen::VectorXd>& beta) {
    Eigen::VectorXd out = beta;
    for (const DesignMatrix::BlockRotation& r : turn)
        out.segment(r.first, r.u.rows()) = r.u * beta.segment(r.first, r.u.rows());
    return out;
}

// The product is finished in part before it is written back, since v is both source and target.
void turn_transposed(const std::vector<DesignMatrix::BlockRotation>& turn, Eigen::Ref<Eigen::VectorXd> v) {
    for (const DesignMatrix::BlockRotation& r : turn) {
        const Eigen::VectorXd part = r.u.transpose() * v.segment(r.first, r.u.rows());
        v.segment(r.first, r.u.rows()) = part;
    }
}

// Turns the columns of each block, then its rows, so an entry between blocks a and b ends as u_a'
// G_ab u_b once both have been handled. Each eval() is needed because g stands on both sides of
// the assignment.
void turn_gram(const std::vector<DesignMatrix::BlockRotation>& turn, Eigen::MatrixXd& g) {
    for (const DesignMatrix::BlockRotation& r : turn) {
        const Eigen::Index m = r.u.rows();
        g.middleCols(r.first, m) = (g.middleCols(r.first, m) * r.u).eval();
        g.middleRows(r.first, m) = (r.u.transpose() * g.middleRows(r.first, m)).eval();
    }
    // Rounding in the two products can leave mirrored entries slightly apart, and the mean makes
    // them equal. With no turn, g is left exactly as it came.
    if (!turn.empty()) g = (0.5 * (g + g.transpose())).eval();
}

// An indicator equals its own square, so a level column simply sums the weights of its rows: w =
// (0.5, 2, 1) with levels (1, −1, 1) gives the block's second column 1.5.
Eigen::VectorXd DesignMatrix::weighted_column_squares(const Eigen::Ref<const Eigen::VectorXd>& w) const {
    if (w.size() != rows())
        throw ProgrammingError("DesignMatrix::weighted_column_squares: w must have one entry per row");
    Eigen::VectorXd out = Eigen::VectorXd::Zero(cols_);
    const Eigen::MatrixXd& d = *dense_;
    const std::vector<Eigen::Index>& dc = layout_->dense_cols;
    for (std::size_t c = 0; c < dc.size(); ++c) {
        const auto col = d.col(static_cast<Eigen::Index>(c));
        out(dc[c]) = (col.array().square() * w.array()).sum();
    }
    for (const LevelColumns& b : layout_->blocks)
        for (std::size_t i = 0; i < b.level.size(); ++i)
            if (b.level[i] >= 0) out(b.first + b.level[i]) += w(static_cast<Eigen::Index>(i));
    return out;
}

}  // namespace zolvi
