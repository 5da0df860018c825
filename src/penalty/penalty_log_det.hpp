// log|S_λ|₊, the log pseudo-determinant of the total penalty, with its ρ-derivatives. A penalty
// alone on its columns contributes r_k ρ_k + ℓ_k, linear in ρ. Penalties that share columns (the
// margins of one tensor term) form a group whose log|Σ λ_k S_k|₊ is not linear in ρ and is taken
// exactly: re-parameterised so that the dominant penalties are dealt with first, so that
// eigenvalues of order λ_small survive next to those of order λ_large.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolvi {

// One stage of a group's re-parameterisation (see group_log_det), for one choice of the members
// that dominate there. It depends on λ through that choice alone, so a fit computes each stage
// it meets once.
struct GroupStage {
    std::vector<std::size_t> dominant;  // members (positions in `members`) taken at this stage
    std::vector<std::size_t> present;   // members with a part on the space this stage splits
    Eigen::Index end = 0;               // columns of the basis B after this stage
    Eigen::MatrixXd basis;              // B so far, size × end
    bool failed = false;                // an eigendecomposition failed: the value is NaN
    // When the rank is not complete yet: an orthonormal basis of the space left, the members
    // present on it with ln ‖V'A_kV‖_F and V'A_kV/‖V'A_kV‖_F, and the next stages met so far.
    Eigen::MatrixXd left;
    std::vector<std::size_t> next_members;
    std::vector<double> next_log_norm;
    std::vector<Eigen::MatrixXd> next_unit;
    std::vector<std::size_t> next;
    // When it completes the basis: T_k = B'A_kB, zero beyond the last stage member k is present in
    // (its first `support` rows and columns).
    bool complete = false;
    std::vector<Eigen::MatrixXd> t;
    std::vector<Eigen::Index> support;
};

// Penalties whose non-zero rows and columns overlap, two or more of them.
struct PenaltyGroup {
    std::vector<std::size_t> members;  // ascending indices into the penalty list
    Eigen::Index first = 0;            // the union of the members' non-zero ranges
    Eigen::Index size = 0;
    // Rank of the members' sum with unit weights: fixed by the penalties, not by λ.
    std::size_t rank = 0;
    // Each member's block on the group's range scaled to unit Frobenius norm, A_k, and ln of the
    // scale: λ_k S_k = exp(ρ_k + log_norm_k) A_k. A zero member has log_norm −∞.
    std::vector<Eigen::MatrixXd> unit;
    std::vector<double> log_norm;
    // The stages met so far: the first-stage choices are `stages[first_stages[i]]`.
    mutable std::vector<GroupStage> stages;
    mutable std::vector<std::size_t> first_stages;
};

struct PenaltyGroups {
    std::size_t n_penalties = 0;
    std::vector<PenaltyGroup> groups;
    // Per penalty: its group, or -1 for a penalty alone on its columns.
    std::vector<std::ptrdiff_t> group_of;
    bool any() const { return !groups.empty(); }
};

PenaltyGroups penalty_groups(const std::vector<Eigen::MatrixXd>& penalties);

// log|Σ_{k in g} λ_k S_k|₊ over the group's rank, and its derivatives in the members' ρ_k (in the
// order of `members`): gradient_k = λ_k tr(S_λ⁺S_k), hessian = δ_kl gradient_k − λ_kλ_l tr(S_λ⁺S_k S_λ⁺S_l).
// ρ is indexed by penalty. Remembers the stages it meets in the group, which is therefore used by
// one thread at a time, as everything of one fit is.
struct GroupLogDet {
    double value = 0.0;
    Eigen::VectorXd gradient;
    Eigen::MatrixXd hessian;
};
GroupLogDet group_log_det(const PenaltyGroup& group, const Eigen::Ref<const Eigen::VectorXd>& rho);

// How a criterion counts the rank of a penalty alone on its columns.
enum class LoneRank : std::uint8_t {
    AsIs,               // r_k
    AtLeastOne,         // max(r_k, 1)
};

// The whole log|S_λ|₊ as a criterion uses it: Σ over lone penalties of (ℓ_k + r̃_k ρ_k), each
// group's exact value in place of its members' terms, summed in penalty order.
struct PenaltyLogDet {
    double value = 0.0;
    Eigen::VectorXd gradient;  // M: r̃_k for a lone penalty
    Eigen::MatrixXd hessian;   // M × M, zero outside the groups; 0 × 0 when there is no group
};
PenaltyLogDet penalty_log_det(const PenaltyGroups& groups, const std::vector<Eigen::MatrixXd>& penalties,
                              const std::vector<std::uint64_t>& ranks, const std::vector<double>& log_dets,
                              const Eigen::Ref<const Eigen::VectorXd>& rho, LoneRank rule);

}  // namespace zolvi
