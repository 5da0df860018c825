/*
 * Finds the block of columns on which a penalty acts and computes products, quadratic forms and
 * traces on that block alone. A block must be computed from the matrix it is later used with,
 * because its range and diagonal flag decide which entries are read. Compact products drop the
 * zero columns, and the pair trace puts the offsets back, so it needs the same blocks as those
 * products.
 */
#include "score/penalty_blocks.hpp"

#include <algorithm>

#include "linalg/products.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

PenaltyBlock penalty_block(const Eigen::MatrixXd& s, Eigen::Index p) {
    const PenaltyRange range = penalty_nonzero_range(s, p);
    if (range.size == 0) return {0, 0};
    PenaltyBlock b{range.first, range.size};
    const Eigen::Index lo = range.first;
    // Inclusive last index; the empty range has returned already, so hi is at least lo.
    const Eigen::Index hi = range.first + range.size - 1;
    b.diagonal = true;
    for (Eigen::Index j = lo; j <= hi && b.diagonal; ++j)
        for (Eigen::Index i = lo; i <= hi; ++i)
            if (i != j && s(i, j) != 0.0) {  // a NaN compares unequal too
                // The break leaves the inner loop, and the cleared flag stops the outer one.
                b.diagonal = false;
                break;
            }
    return b;
}

std::vector<PenaltyBlock> penalty_blocks(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index p) {
    std::vector<PenaltyBlock> out;
    out.reserve(penalties.size());
    for (const auto& s : penalties) out.push_back(penalty_block(s, p));
    return out;
}

namespace {

// S v over the block: a scaling for a diagonal block.
Eigen::VectorXd block_times(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    // Entries of s outside the block are not read, so v must reach at least first + size.
    const auto sb = s.block(b.first, b.first, b.size, b.size);
    const auto vb = v.segment(b.first, b.size);
    if (b.diagonal) return sb.diagonal().cwiseProduct(vb);
    return matvec(sb, vb);
}

}  // namespace

Eigen::VectorXd penalty_times(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(v.size());
    if (b.size > 0) out.segment(b.first, b.size) = block_times(s, b, v);
    return out;
}

double penalty_quadratic(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    // An empty block is answered here, before any block view is taken.
    if (b.size == 0) return 0.0;
    const Eigen::VectorXd sv = block_times(s, b, v);
    return v.segment(b.first, b.size).dot(sv);
}

double penalty_trace(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s, PenaltyBlock b) {
    double t = 0.0;
    const Eigen::Index e = b.first + b.size;
    if (b.diagonal) {
        // For a diagonal block S_ji is zero unless i = j, which cuts size² products to size.
        for (Eigen::Index i = b.first; i < e; ++i) t += a(i, i) * s(i, i);
        return t;
    }
    for (Eigen::Index i = b.first; i < e; ++i) {
        for (Eigen::Index j = b.first; j < e; ++j) t += a(i, j) * s(j, i);
    }
    return t;
}

Eigen::MatrixXd penalty_right_product(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s,
                                      PenaltyBlock b) {
    Eigen::MatrixXd c(a.rows(), b.size);
    if (b.size == 0) return c;
    if (b.diagonal) {
        // A diagonal S scales column first + j of A by its own entry.
        for (Eigen::Index j = 0; j < b.size; ++j) c.col(j) = a.col(b.first + j) * s(b.first + j, b.first + j);
        return c;
    }
    panel_times(a.middleCols(b.first, b.size), s.block(b.first, b.first, b.size, b.size), c);
    return c;
}

double penalty_pair_trace(const Eigen::MatrixXd& ci, PenaltyBlock bi, const Eigen::MatrixXd& cj, PenaltyBlock bj) {
    // C_i[r, c] is non-zero only for c in block i, C_j[c, r] only for r in block j.
    double t = 0.0;
    // With block i at 0 of size 2 and block j at 2 of size 3, this reads rows 2 to 4 of ci and
    // rows 0 to 1 of cj: six products.
    for (Eigen::Index r = 0; r < bj.size; ++r) {
        for (Eigen::Index c = 0; c < bi.size; ++c) t += ci(bj.first + r, c) * cj(bi.first + c, r);
    }
    return t;
}

}  // namespace zolvi
