/*
 * Moves a design into coordinates where its penalties are diagonal or otherwise simpler, and
 * carries a fit made there back to the original coefficients. For a block with matrix U, the
 * columns become X·U and the coefficients U⁻¹β, so the fitted values do not change. The record
 * returned by the forward step keeps U, the penalties it touched and the rows it emptied, and the
 * way back needs that same record. Blocks that cannot be turned are skipped and stay as they were.
 */
#include "design/penalty_eigenbasis.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "linalg/lapack.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_group_basis.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi {

namespace {

// The test is exact, with no tolerance, so a row emptied by the turn must hold true zeros to drop
// out of the count.
Eigen::Index nonzero_rows(const Eigen::MatrixXd& s) {
    Eigen::Index rows = 0;
    for (Eigen::Index j = 0; j < s.rows(); ++j)
        if ((s.row(j).array() != 0.0).any()) ++rows;
    return rows;
}

// A NaN off the diagonal compares unequal to zero, so such a block does not count as diagonal.
bool is_diagonal(const Eigen::Ref<const Eigen::MatrixXd>& s) {
    for (Eigen::Index j = 0; j < s.cols(); ++j)
        for (Eigen::Index i = 0; i < s.rows(); ++i)
            if (i != j && s(i, j) != 0.0) return false;
    return true;
}

// Σ ln d over the positive entries of a diagonal block, else the block's log pseudo-determinant.
double turned_log_det(const Eigen::MatrixXd& block, double given) {
    // Zeros on the diagonal are skipped: diag(2, 0, 3) gives ln 2 + ln 3 = ln 6, about 1.79.
    if (is_diagonal(block)) {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < block.rows(); ++j)
            if (block(j, j) > 0.0) sum += std::log(block(j, j));
        return sum;
    }
    const Result<PenaltyRankLogDet> rl = penalty_rank_log_det(block);
    // If the rank computation fails, the value from before the turn is kept.
    return rl.ok() ? rl.value().log_det : given;
}

}  // namespace

std::vector<DesignMatrix::BlockRotation> PenaltyEigenbasis::rotations() const {
    std::vector<DesignMatrix::BlockRotation> out;
    out.reserve(blocks.size());
    for (const Block& b : blocks) out.push_back({b.first, b.u});
    return out;
}

// Inverse of the step that restores beta. It solves with U instead of multiplying by U′, so U need
// not be orthogonal. A block reaching past the end of beta is left unturned.
Eigen::VectorXd PenaltyEigenbasis::turned(const Eigen::Ref<const Eigen::VectorXd>& beta) const {
    Eigen::VectorXd out = beta;
    for (const Block& b : blocks) {
        const Eigen::Index m = b.u.rows();
        if (out.size() >= b.first + m) out.segment(b.first, m) = b.u.partialPivLu().solve(beta.segment(b.first, m));
    }
    return out;
}

Eigen::VectorXd PenaltyEigenbasis::own_diagonal(const Eigen::MatrixXd& turned_gram) const {
    Eigen::VectorXd d = turned_gram.diagonal();
    for (const Block& b : blocks) {
        const Eigen::Index m = b.u.rows();
        if (turned_gram.rows() < b.first + m) continue;
        const Eigen::MatrixXd inv = b.u.partialPivLu().inverse();
        // The turned Gram matrix is U′GU, so G is recovered as U⁻′(U′GU)U⁻¹. A turn mixes columns
        // within its own block, so the diagonal block is enough to get that part of the diagonal.
        const Eigen::MatrixXd g = inv.transpose() * turned_gram.block(b.first, b.first, m, m) * inv;
        d.segment(b.first, m) = g.diagonal();
    }
    return d;
}

PenaltyEigenbasis to_penalty_eigenbasis(ModelDesign& design, bool turn_x) {
    PenaltyEigenbasis out;
    const PenaltyGroups groups = penalty_groups(design.penalties);
    const Eigen::Index p = design.x.cols();
    std::vector<bool> stored_dense(static_cast<std::size_t>(p), false);
    for (const Eigen::Index c : design.x.dense_columns()) stored_dense[static_cast<std::size_t>(c)] = true;
    // A turn replaces columns by mixtures of them, which level indices cannot represent, so the
    // whole range must be stored dense.
    const auto all_dense = [&](Eigen::Index first, Eigen::Index size) {
        for (Eigen::Index j = 0; j < size; ++j)
            if (first + j >= p || !stored_dense[static_cast<std::size_t>(first + j)]) return false;
        return true;
    };
    for (std::size_t k = 0; k < design.penalties.size(); ++k) {
        // Grouped penalties wait for the second loop, where the members of a group get one common
        // basis.
        if (groups.group_of[k] >= 0) continue;
        Eigen::MatrixXd& s = design.penalties[k];
        const PenaltyRange range = penalty_nonzero_range(s, std::min(p, s.rows()));
        if (range.size < 2) continue;
        const auto block = s.block(range.first, range.first, range.size, range.size);
        if (is_diagonal(block) || !block.allFinite() || !all_dense(range.first, range.size)) continue;
        lapack::SymEigen eig;
        int info = 0;
        // Symmetrised into a separate matrix, so the penalty is still intact if the decomposition
        // fails and the loop moves on.
        Eigen::MatrixXd sym = 0.5 * (block + block.transpose());
        if (!lapack::syev(std::move(sym), eig, info)) continue;
        // The largest eigenvalues keep the penalty's rank; the rest are its null space, exactly.
        const Eigen::Index m = range.size;
        const Eigen::Index rank = std::min<Eigen::Index>(m, static_cast<Eigen::Index>(design.penalty_ranks[k]));
        const Eigen::Index rows_before = nonzero_rows(s);
        s.block(range.first, range.first, m, m).setZero();
        // Eigenvalues ascend, so the last `rank` of them are kept. With m = 5 and rank 3,
        // positions 2 to 4 are filled and rows 0 and 1 stay zero; had all five rows been nonzero
        // before, rows_left is 2.
        for (Eigen::Index j = m - rank; j < m; ++j) s(range.first + j, range.first + j) = eig.values(j);
        out.blocks.push_back({range.first, std::move(eig.vectors), {k}, {rows_before - nonzero_rows(s)}});
    }
    for (const PenaltyGroup& g : groups.groups) {
        if (g.first + g.size > p || !all_dense(g.first, g.size)) continue;
        std::vector<Eigen::MatrixXd> blocks;
        std::vector<std::uint64_t> ranks;
        for (const std::size_t k : g.members) {
            const Eigen::MatrixXd& s = design.penalties[k];
            if (s.rows() < g.first + g.size || s.cols() < g.first + g.size) break;
            blocks.push_back(s.block(g.first, g.first, g.size, g.size));
            ranks.push_back(design.penalty_ranks[k]);
        }
        // A member too small for the range ends the loop above early, so the counts differ and the
        // group is skipped before any of its penalties is changed.
        if (blocks.size() != g.members.size()) continue;
        std::optional<PenaltyGroupBasis> turn = penalty_group_basis(blocks, ranks, g.rank);
        if (!turn) continue;
        PenaltyEigenbasis::Block b{g.first, std::move(turn->t), g.members, {}};
        for (std::size_t i = 0; i < g.members.size(); ++i) {
            const std::size_t k = g.members[i];
            Eigen::MatrixXd& s = design.penalties[k];
            const Eigen::Index rows_before = nonzero_rows(s);
            s.block(g.first, g.first, g.size, g.size) = turn->turned[i];
            b.rows_left.push_back(rows_before - nonzero_rows(s));
            // An orthogonal turn keeps the log pseudo-determinant, which is why the first loop
            // leaves it alone. The group basis is not assumed orthogonal, so the value is taken
            // again from the turned block.
            if (k < design.penalty_log_dets.size())
                design.penalty_log_dets[k] = turned_log_det(turn->turned[i], design.penalty_log_dets[k]);
        }
        out.blocks.push_back(std::move(b));
    }
    // With turn_x false the penalties are turned but x is not; the caller can still get the
    // matching column turns from rotations().
    if (turn_x && !out.blocks.empty()) design.x = std::move(design.x).with_rotated_blocks(out.rotations());
    return out;
}

void from_penalty_eigenbasis(const PenaltyEigenbasis& basis, FittedGam& g) {
    for (const PenaltyEigenbasis::Block& b : basis.blocks) {
        const Eigen::Index m = b.u.rows();
        if (g.beta.size() >= b.first + m) g.beta.segment(b.first, m) = b.u * g.beta.segment(b.first, m);
        if (g.vcov.rows() >= b.first + m && g.vcov.cols() >= b.first + m) {
            // The covariance returns as U·V·U′. Whole rows and then whole columns are turned, so
            // the covariances with coefficients outside the block follow too.
            g.vcov.middleRows(b.first, m) = (b.u * g.vcov.middleRows(b.first, m)).eval();
            g.vcov.middleCols(b.first, m) = (g.vcov.middleCols(b.first, m) * b.u.transpose()).eval();
        }
        for (std::size_t i = 0; i < b.penalties.size(); ++i) {
            const auto k = static_cast<Eigen::Index>(b.penalties[i]);
            // Each row the turn emptied adds one full degree of freedom to its penalty's term: the
            // block of size 5 and rank 3 gets 2 back.
            if (g.edf_per_term.size() > k) g.edf_per_term(k) += static_cast<double>(b.rows_left[i]);
        }
    }
    // Turned on both sides the covariance is symmetric only to rounding.
    if (!basis.blocks.empty() && g.vcov.rows() == g.vcov.cols()) g.vcov = (0.5 * (g.vcov + g.vcov.transpose())).eval();
}

// A failed fit passes through with its error unchanged.
Result<FittedGam> from_penalty_eigenbasis(const PenaltyEigenbasis& basis, Result<FittedGam> fitted) {
    if (fitted.ok()) from_penalty_eigenbasis(basis, fitted.value());
    return fitted;
}

}  // namespace zolvi
