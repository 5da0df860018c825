// A basis of a penalty group's columns in which every member is exact on its own null space.
// No orthonormal basis makes the margins of a centred tensor product diagonal together, but a
// congruence does: the members are diagonalised jointly relative to their sum on its range, so
// that each becomes diagonal with exact zeros where it does not penalise. Then the rounding of
// λ_k S_k (1e-16 times λ_k) stays on the directions λ_k itself holds, and never reaches those that
// only the other members, or only the data, hold: the criterion stays exact with one member at
// e^{30} times the data's weight and the others anywhere.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

namespace zolvi {

struct PenaltyGroupBasis {
    // β_group = t β̃, columns [shared null space | the members' joint eigenvectors]. The first
    // block is orthonormal and orthogonal to the rest, so that log|H| − log|S_λ|₊ is the same in
    // both bases, also where t is not orthogonal.
    Eigen::MatrixXd t;
    // t' S_k t per member: diagonal, with exact zeros on the member's null space, where the members
    // could be diagonalised together (`diagonal`); else dense on the range of their sum and exactly
    // zero on its null space, the directions that only the data hold.
    std::vector<Eigen::MatrixXd> turned;
    bool diagonal = false;
};

// `blocks` are the members' blocks on the group's columns (each size × size, symmetric, positive
// semi-definite), `ranks` their ranks and `group_rank` that of their sum. Nothing when the sum's
// eigendecomposition fails or its range does not have the rank given.
std::optional<PenaltyGroupBasis> penalty_group_basis(const std::vector<Eigen::MatrixXd>& blocks,
                                                     const std::vector<std::uint64_t>& ranks, std::size_t group_rank);

}  // namespace zolvi
