/*
 * Forms weighted cross products of a design. The three form calls all pass through accumulate(),
 * which clears the member sums, walks the rows in panels and then places the parts into gram_ and
 * cross_. Dense columns go through register tiles, a √w-scaled panel or a w-scaled panel,
 * depending on the weights and on what the constructor set up; level columns are summed by level.
 * The buffers are shared between calls, so one object serves one call at a time. weighted_cross()
 * relies on an earlier call, whose weights it reads through a stored pointer.
 */
#include "inner/weighted_gram.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "linalg/products.hpp"

namespace zolvi {

namespace {

// About 256 KiB of scaled panel: in L2 while BLAS packs it.
Eigen::Index panel_rows_for(Eigen::Index n, Eigen::Index q) {
    const Eigen::Index rows = cache_panel_rows(q);
    // The floor of 1 keeps the panel loops advancing. With 10 rows and a panel size of 4, the
    // panels hold 4, 4 and 2 rows.
    return std::max<Eigen::Index>(std::min(rows, n), 1);
}

bool all_nonnegative(const Eigen::Ref<const Eigen::VectorXd>& w) {
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (!(w[i] >= 0.0)) return false;  // NaN takes the general path too
    }
    return true;
}

// A borrowed dense matrix as a design; the caller keeps it alive.
DesignMatrix borrowed(const Eigen::MatrixXd& x) {
    // The deleter does nothing, so dropping the last shared pointer leaves the caller's matrix
    // alone.
    return DesignMatrix(std::shared_ptr<const Eigen::MatrixXd>(&x, [](const Eigen::MatrixXd*) {}));
}

}  // namespace

WeightedGram::WeightedGram(const Eigen::MatrixXd& x) : WeightedGram(borrowed(x)) {}

// The panel size is worked out for one column more than the dense ones, which leaves room for
// √w·z. root_ is sized from panel_rows_, so that member has to stay declared before it.
WeightedGram::WeightedGram(const DesignMatrix& x)
    : x_(x),
      panel_rows_(panel_rows_for(x.rows(), static_cast<Eigen::Index>(x.dense_columns().size()) + 1)),
      root_(panel_rows_),
      cross_(x.cols()),
      gram_(x.cols(), x.cols()) {
    const Eigen::Index pd = static_cast<Eigen::Index>(x.dense_columns().size());
    dense_gram_.resize(pd + 1, pd + 1);
    for (const LevelColumns& b : x.level_blocks()) {
        level_weight_.emplace_back(b.levels);
        level_z_.emplace_back(b.levels);
        level_cross_.emplace_back(b.levels, pd);
    }
    // Level blocks rule tiles out: the tile path in accumulate() moves to the next panel before
    // the level sums and does not fill panel_, which those sums read.
    if (fma_kernels_available() && x.level_blocks().empty() && pd > 0 && pd + 1 <= LowerGramTiles::kMaxColumns)
        tiles_ = std::make_unique<LowerGramTiles>(pd + 1);
}

bool WeightedGram::accumulate(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>* z,
                              const std::function<void(Eigen::Index, Eigen::Index)>* fill) {
    const Eigen::Index n = x_.rows();
    const Eigen::MatrixXd& d = x_.dense();
    const std::vector<Eigen::Index>& dc = x_.dense_columns();
    const std::vector<LevelColumns>& blocks = x_.level_blocks();
    const Eigen::Index pd = static_cast<Eigen::Index>(dc.size());
    // Only the address is kept. Eigen::Ref would evaluate an expression passed as w into a
    // temporary that dies with the call, so a later weighted_cross() needs w to be a stored vector
    // that still exists.
    last_w_ = w.data();
    gram_.setZero();
    dense_gram_.setZero();
    cross_.setZero();
    Eigen::VectorXd dense_cross = Eigen::VectorXd::Zero(pd);
    zwz_ = 0.0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        level_weight_[b].setZero();
        level_z_[b].setZero();
        level_cross_[b].setZero();
    }
    if (x_.cols() == 0) {
        if (fill && n > 0) (*fill)(0, n);
        return true;
    }
    // √w·X feeds the symmetric product; a negative (or NaN) weight has no root, and then the
    // panel is W X against X itself. Filled weights are checked a panel at a time.
    const bool root = fill != nullptr || all_nonnegative(w);
    // Without a root, z cannot ride along as a scaled column, and its products are summed
    // separately below.
    const bool z_column = root && z != nullptr;
    const Eigen::Index q = pd + (z_column ? 1 : 0);
    const bool use_tiles = root && tiles_ && fma_kernels_available();
    if (use_tiles) {
        tiles_->start(q);
    } else if (panel_.size() == 0) {
        // Sized for the extra column even when this call has no z, since later calls reuse the
        // panel and may bring one.
        panel_.resize(panel_rows_, pd + 1);  // only the BLAS path scales into a whole panel
    }
    const Eigen::Index ld = panel_.rows();
    for (Eigen::Index r0 = 0; r0 < n; r0 += panel_rows_) {
        const Eigen::Index nb = std::min(panel_rows_, n - r0);
        if (fill) {
            (*fill)(r0, nb);
            // Earlier panels are already in the sums here, which does no harm because the next
            // call zeroes them first.
            if (!all_nonnegative(w.segment(r0, nb))) {
                for (Eigen::Index r1 = r0 + nb; r1 < n; r1 += panel_rows_) (*fill)(r1, std::min(panel_rows_, n - r1));
                return false;
            }
        }
        auto scale = root_.head(nb);
        scale = w.segment(r0, nb);
        if (root) scale = scale.cwiseSqrt();
        if (use_tiles) {
            // The same scaled rows as the panel below, a cache-sized slice at a time.
            for (Eigen::Index s0 = 0; s0 < nb; s0 += LowerGramTiles::kRows) {
                const Eigen::Index sb = std::min(LowerGramTiles::kRows, nb - s0);
                const double* sc = scale.data() + s0;
                for (Eigen::Index j = 0; j < pd; ++j) tiles_->set_column(j, sc, d.col(j).data() + r0 + s0, sb);
                if (z_column) tiles_->set_column(pd, sc, z->data() + r0 + s0, sb);
                tiles_->add(sb);
            }
            continue;
        }
        for (Eigen::Index j = 0; j < pd; ++j) panel_.col(j).head(nb) = scale.cwiseProduct(d.col(j).segment(r0, nb));
        if (z_column) panel_.col(pd).head(nb) = scale.cwiseProduct(z->segment(r0, nb));
        // Multiplying the √w-scaled rows by themselves restores w: for w = 4 and x = 3 the panel
        // holds 6, and 6 · 6 = 36 = 4 · 3².
        if (root) {
            add_lower_gram(panel_.data(), ld, nb, q, dense_gram_.data(), dense_gram_.rows());
        } else {
            // The weight sits on one side only, so its sign survives: w = -4 and x = 3 give 3 ·
            // (-12) = -36.
            add_lower_cross(d.data() + r0, d.rows(), panel_.data(), ld, nb, pd, dense_gram_);
            if (z) {
                for (Eigen::Index j = 0; j < pd; ++j) dense_cross[j] += panel_.col(j).head(nb).dot(z->segment(r0, nb));
                for (Eigen::Index i = 0; i < nb; ++i) zwz_ += w[r0 + i] * ((*z)[r0 + i] * (*z)[r0 + i]);
            }
        }

        for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
            const LevelColumns& b = blocks[bi];
            const std::int32_t* lv = b.level.data() + r0;
            Eigen::VectorXd& lw = level_weight_[bi];
            // A negative level code keeps the row out of this block's sums.
            for (Eigen::Index i = 0; i < nb; ++i)
                if (lv[i] >= 0) lw[lv[i]] += w[r0 + i];
            if (z) {
                Eigen::VectorXd& lz = level_z_[bi];
                for (Eigen::Index i = 0; i < nb; ++i)
                    if (lv[i] >= 0) lz[lv[i]] += w[r0 + i] * (*z)[r0 + i];
            }
            // Σ w X_dense per level: the panel holds √w·X (or w·X) already.
            for (Eigen::Index j = 0; j < pd; ++j) {
                double* out = level_cross_[bi].col(j).data();
                const double* pc = panel_.col(j).data();
                // A √w·x entry still lacks one factor √w: for w = 4 and x = 3, 2 · 6 = 12. The w·x
                // entry is 12 already.
                if (root) {
                    for (Eigen::Index i = 0; i < nb; ++i)
                        if (lv[i] >= 0) out[lv[i]] += scale[i] * pc[i];
                } else {
                    for (Eigen::Index i = 0; i < nb; ++i)
                        if (lv[i] >= 0) out[lv[i]] += pc[i];
                }
            }
            // Another level block meets this one in one entry per row.
            for (std::size_t bj = 0; bj < bi; ++bj) {
                // These sums go straight into gram_, whose lower triangle is the one mirrored, so
                // the earlier block must have the smaller first column.
                const LevelColumns& b2 = blocks[bj];
                const std::int32_t* lv2 = b2.level.data() + r0;
                for (Eigen::Index i = 0; i < nb; ++i)
                    if (lv[i] >= 0 && lv2[i] >= 0) gram_(b.first + lv[i], b2.first + lv2[i]) += w[r0 + i];
            }
        }
    }

    if (use_tiles) tiles_->finish(dense_gram_.data(), dense_gram_.rows());
    // Lower triangle of the whole matrix, then the mirror.
    for (Eigen::Index a = 0; a < pd; ++a)
        for (Eigen::Index c = 0; c <= a; ++c) gram_(dc[a], dc[c]) = dense_gram_(a, c);
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const LevelColumns& b = blocks[bi];
        for (Eigen::Index l = 0; l < b.levels; ++l) {
            const Eigen::Index col = b.first + l;
            // A row has at most one level in a block, so products of two different levels are zero
            // and stay as setZero() left them.
            gram_(col, col) = level_weight_[bi][l];
            for (Eigen::Index j = 0; j < pd; ++j) {
                const Eigen::Index other = dc[j];
                // A level column may lie on either side of a dense one, and the larger index must
                // be the row. Level column 3 goes to (3, 1) against dense column 1, but to (5, 3)
                // against dense column 5.
                if (col > other) {
                    gram_(col, other) = level_cross_[bi](l, j);
                } else {
                    gram_(other, col) = level_cross_[bi](l, j);
                }
            }
        }
    }
    mirror_lower(gram_);

    if (z) {
        // With z as the last scaled column, the last row of the dense product is (√w·z)'(√w·X),
        // which is X'Wz.
        for (Eigen::Index j = 0; j < pd; ++j) cross_[dc[j]] = z_column ? dense_gram_(pd, j) : dense_cross[j];
        for (std::size_t bi = 0; bi < blocks.size(); ++bi)
            cross_.segment(blocks[bi].first, blocks[bi].levels) = level_z_[bi];
        // The corner entry is the sum of (√w·z)²; the general path has already summed w·z² row by
        // row.
        if (z_column) zwz_ = dense_gram_(pd, pd);
    }
    return true;
}

const Eigen::MatrixXd& WeightedGram::form(const Eigen::Ref<const Eigen::VectorXd>& w) {
    // The result can be ignored, because accumulate() returns false only when it is given a fill.
    accumulate(w, nullptr);
    return gram_;
}

const Eigen::MatrixXd& WeightedGram::form(const Eigen::Ref<const Eigen::VectorXd>& w,
                                          const Eigen::Ref<const Eigen::VectorXd>& z,
                                          Eigen::Ref<Eigen::VectorXd> cross) {
    accumulate(w, &z);
    cross = cross_;
    return gram_;
}

const Eigen::MatrixXd* WeightedGram::form_filled(const Eigen::Ref<const Eigen::VectorXd>& w,
                                                 const Eigen::Ref<const Eigen::VectorXd>& z,
                                                 Eigen::Ref<Eigen::VectorXd> cross,
                                                 const std::function<void(Eigen::Index, Eigen::Index)>& fill) {
    // On null, cross keeps its former contents and gram_ holds no finished product.
    if (!accumulate(w, &z, &fill)) return nullptr;
    cross = cross_;
    return &gram_;
}

void WeightedGram::weighted_cross(const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::VectorXd> out) const {
    // One of the form calls must come first: last_w_ starts as null, and the map reads x_.rows()
    // values through it.
    const Eigen::Map<const Eigen::VectorXd> w(last_w_, x_.rows());
    out = x_.transpose_times(w.cwiseProduct(v));
}

}  // namespace zolvi
