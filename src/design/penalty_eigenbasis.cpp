#include "design/penalty_eigenbasis.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "linalg/lapack.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi {

namespace {

Eigen::Index nonzero_rows(const Eigen::MatrixXd& s) {
    Eigen::Index rows = 0;
    for (Eigen::Index j = 0; j < s.rows(); ++j)
        if ((s.row(j).array() != 0.0).any()) ++rows;
    return rows;
}

bool is_diagonal(const Eigen::Ref<const Eigen::MatrixXd>& s) {
    for (Eigen::Index j = 0; j < s.cols(); ++j)
        for (Eigen::Index i = 0; i < s.rows(); ++i)
            if (i != j && s(i, j) != 0.0) return false;
    return true;
}

}  // namespace

PenaltyEigenbasis to_penalty_eigenbasis(ModelDesign& design) {
    PenaltyEigenbasis out;
    const PenaltyGroups groups = penalty_groups(design.penalties);
    const Eigen::Index p = design.x.cols();
    std::vector<bool> stored_dense(static_cast<std::size_t>(p), false);
    for (const Eigen::Index c : design.x.dense_columns()) stored_dense[static_cast<std::size_t>(c)] = true;
    std::vector<DesignMatrix::BlockRotation> rotations;
    for (std::size_t k = 0; k < design.penalties.size(); ++k) {
        if (groups.group_of[k] >= 0) continue;
        Eigen::MatrixXd& s = design.penalties[k];
        const PenaltyRange range = penalty_nonzero_range(s, std::min(p, s.rows()));
        if (range.size < 2) continue;
        const auto block = s.block(range.first, range.first, range.size, range.size);
        if (is_diagonal(block) || !block.allFinite()) continue;
        bool dense = true;
        for (Eigen::Index j = 0; j < range.size; ++j)
            dense = dense && stored_dense[static_cast<std::size_t>(range.first + j)];
        if (!dense) continue;
        lapack::SymEigen eig;
        int info = 0;
        Eigen::MatrixXd sym = 0.5 * (block + block.transpose());
        if (!lapack::syev(std::move(sym), eig, info)) continue;
        // The largest eigenvalues keep the penalty's rank; the rest are its null space, exactly.
        const Eigen::Index m = range.size;
        const Eigen::Index rank = std::min<Eigen::Index>(m, static_cast<Eigen::Index>(design.penalty_ranks[k]));
        const Eigen::Index rows_before = nonzero_rows(s);
        s.block(range.first, range.first, m, m).setZero();
        for (Eigen::Index j = m - rank; j < m; ++j) s(range.first + j, range.first + j) = eig.values(j);
        out.blocks.push_back({range.first, eig.vectors, k, rows_before - nonzero_rows(s)});
        rotations.push_back({range.first, std::move(eig.vectors)});
    }
    if (!rotations.empty()) design.x = std::move(design.x).with_rotated_blocks(rotations);
    return out;
}

void from_penalty_eigenbasis(const PenaltyEigenbasis& basis, FittedGam& g) {
    for (const PenaltyEigenbasis::Block& b : basis.blocks) {
        const Eigen::Index m = b.u.rows();
        if (g.beta.size() >= b.first + m) g.beta.segment(b.first, m) = b.u * g.beta.segment(b.first, m);
        if (g.vcov.rows() >= b.first + m && g.vcov.cols() >= b.first + m) {
            g.vcov.middleRows(b.first, m) = (b.u * g.vcov.middleRows(b.first, m)).eval();
            g.vcov.middleCols(b.first, m) = (g.vcov.middleCols(b.first, m) * b.u.transpose()).eval();
        }
        const auto k = static_cast<Eigen::Index>(b.penalty);
        if (g.edf_per_term.size() > k) g.edf_per_term(k) += static_cast<double>(b.rows_left);
    }
    // Turned on both sides the covariance is symmetric only to rounding.
    if (!basis.blocks.empty() && g.vcov.rows() == g.vcov.cols()) g.vcov = (0.5 * (g.vcov + g.vcov.transpose())).eval();
}

Result<FittedGam> from_penalty_eigenbasis(const PenaltyEigenbasis& basis, Result<FittedGam> fitted) {
    if (fitted.ok()) from_penalty_eigenbasis(basis, fitted.value());
    return fitted;
}

}  // namespace zolvi
