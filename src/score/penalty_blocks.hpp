// Each penalty is zero outside its term's columns, so the criterion works on that block alone:
// S_k β, traces against H⁻¹ and the products of the Hessian touch len_k columns instead of p.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace zolvi {

// Rows and columns [first, first + size) hold every non-zero entry of one penalty.
struct PenaltyBlock {
    Eigen::Index first = 0;
    Eigen::Index size = 0;
    // Nothing off the diagonal inside the block (a random-effect identity): products with the
    // penalty are then scalings.
    bool diagonal = false;
    bool operator==(const PenaltyBlock&) const = default;
};

// The smallest range covering the non-zero rows and columns of the leading p × p block of s
// (a NaN counts as non-zero); empty for a zero penalty.
PenaltyBlock penalty_block(const Eigen::MatrixXd& s, Eigen::Index p);
std::vector<PenaltyBlock> penalty_blocks(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index p);

// The block clipped to the leading p × p part, for a fit whose order differs from the one the
// block was computed for.
inline PenaltyBlock clip_block(PenaltyBlock b, Eigen::Index p) {
    if (b.first >= p) return {p, 0};
    if (b.first + b.size > p) b.size = p - b.first;
    return b;
}

// S v as a full p-vector, zero outside the block.
Eigen::VectorXd penalty_times(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v);

// v'S v.
double penalty_quadratic(const Eigen::MatrixXd& s, PenaltyBlock b, const Eigen::Ref<const Eigen::VectorXd>& v);

// tr(A S) = Σ_i Σ_j A_ij S_ji over the block (rows outer), A symmetric or not; A S is not formed.
double penalty_trace(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s, PenaltyBlock b);

// The non-zero columns of A S: the p × size matrix A(:, block) S(block, block).
Eigen::MatrixXd penalty_right_product(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::MatrixXd& s,
                                      PenaltyBlock b);

// tr(A S_i A S_j) from the compact products C_i = A S_i and C_j = A S_j of penalty_right_product:
// Σ_r Σ_c C_i[r, c] C_j[c, r] over the two blocks.
double penalty_pair_trace(const Eigen::MatrixXd& ci, PenaltyBlock bi, const Eigen::MatrixXd& cj, PenaltyBlock bj);

}  // namespace zolvi
