#include "score/penalty_blocks.hpp"

#include <algorithm>

namespace zolvi {

PenaltyBlock penalty_block(const Eigen::MatrixXd& s, Eigen::Index p) {
    const Eigen::Index r = std::min({p, s.rows(), s.cols()});
    Eigen::Index lo = r;
    Eigen::Index hi = -1;
    for (Eigen::Index j = 0; j < r; ++j) {
        for (Eigen::Index i = 0; i < r; ++i) {
            if (s(i, j) != 0.0 || s(i, j) != s(i, j)) {
                lo = std::min({lo, i, j});
                hi = std::max({hi, i, j});
            }
        }
    }
    if (hi < 0) return {0, 0};
    return {lo, hi - lo + 1};
}

std::vector<PenaltyBlock> penalty_blocks(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index p) {
    std::vector<PenaltyBlock> out;
    out.reserve(penalties.size());
    for (const auto& s : penalties) out.push_back(penalty_block(s, p));
    return out;
}

Eigen::VectorXd penalty_times(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(v.size());
    if (b.size > 0) out.segment(b.first, b.size).noalias() = s.block(b.first, b.first, b.size, b.size) * v.segment(b.first, b.size);
    return out;
}

double penalty_quadratic(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    if (b.size == 0) return 0.0;
    const Eigen::VectorXd sv = s.block(b.first, b.first, b.size, b.size) * v.segment(b.first, b.size);
    return v.segment(b.first, b.size).dot(sv);
}

double penalty_trace(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s, PenaltyBlock b) {
    double t = 0.0;
    const Eigen::Index e = b.first + b.size;
    for (Eigen::Index i = b.first; i < e; ++i) {
        for (Eigen::Index j = b.first; j < e; ++j) t += a(i, j) * s(j, i);
    }
    return t;
}

Eigen::MatrixXd penalty_right_product(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s,
                                      PenaltyBlock b) {
    Eigen::MatrixXd c(a.rows(), b.size);
    if (b.size > 0) c.noalias() = a.middleCols(b.first, b.size) * s.block(b.first, b.first, b.size, b.size);
    return c;
}

double penalty_pair_trace(const Eigen::MatrixXd& ci, PenaltyBlock bi, const Eigen::MatrixXd& cj, PenaltyBlock bj) {
    // C_i[r, c] is non-zero only for c in block i, C_j[c, r] only for r in block j.
    double t = 0.0;
    for (Eigen::Index r = 0; r < bj.size; ++r) {
        for (Eigen::Index c = 0; c < bi.size; ++c) t += ci(bj.first + r, c) * cj(bi.first + c, r);
    }
    return t;
}

}  // namespace zolvi
