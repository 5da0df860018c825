// Penalty assembly: S_λ from the log smoothing parameters, and the rank and log
// pseudo-determinant of one penalty.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

// S_λ = Σ_k exp(ρ_k) S_k over the leading p × p blocks; ρ may be longer than the list.
Eigen::MatrixXd penalty_sum(const std::vector<Eigen::MatrixXd>& penalties, const Eigen::Ref<const Eigen::VectorXd>& rho,
                            Eigen::Index p);

// The log smoothing parameter at which each penalty weighs as much as the data on its columns:
// ln(Σ_J diag(X'WX) / Σ_J diag(S_k)) over the columns J where S_k has a positive diagonal. λ carries
// the units of the working weights (and grows with n); measured from here, a search means the same
// for data in any units. 0 where the ratio is not a positive finite number (no data on the columns).
Eigen::VectorXd penalty_reference_rho(const Eigen::Ref<const Eigen::VectorXd>& gram_diagonal,
                                      const std::vector<Eigen::MatrixXd>& penalties);
// The same from the penalties' diagonals alone.
Eigen::VectorXd penalty_reference_rho_of_diagonals(const Eigen::Ref<const Eigen::VectorXd>& gram_diagonal,
                                                   const std::vector<Eigen::VectorXd>& penalty_diagonals);

struct PenaltyRankLogDet {
    std::size_t rank;
    double log_det;
};
// Rank and Σ ln λ over eigenvalues above 1e-10·max(1, λ_max).
Result<PenaltyRankLogDet> penalty_rank_log_det(const Eigen::MatrixXd& s);

// Rows and columns [first, first + size) hold every non-zero entry of the leading limit × limit
// block of a penalty (a NaN counts as non-zero, so that it is never cut away); {0, 0} for none.
struct PenaltyRange {
    Eigen::Index first = 0;
    Eigen::Index size = 0;
};
PenaltyRange penalty_nonzero_range(const Eigen::MatrixXd& s, Eigen::Index limit);

}  // namespace zolvi
