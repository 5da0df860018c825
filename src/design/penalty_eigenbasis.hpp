// A fit in a basis where every penalty is exact on its own null space. The columns of a term whose
// penalty is alone on them are turned by the penalty's eigenvectors, so that the penalty becomes
// diagonal with exact zeros on its null space; the columns of a term whose penalties share them
// (the margins of a tensor product) by a basis that makes all of them diagonal together, with exact
// zeros where each does not penalise (penalty_group_basis). X'WX + Σ λ_k S_k then keeps the data's
// scale in the directions a λ_k does not reach, and the criterion and the coefficients stay
// accurate for any λ_k up to e^30 times the data's weight, the others anywhere, where in the
// design's own basis the rounding of S_k's null space (1e-16 times λ_k) swamps them. The criterion,
// λ, the edf and the scale are the same in both bases; the record's coefficients and covariance
// are turned back.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "design/fitted_gam.hpp"
#include "common/error.hpp"
#include "design/records.hpp"

namespace zolvi {

struct PenaltyEigenbasis {
    struct Block {
        Eigen::Index first = 0;
        Eigen::MatrixXd u;                  // the block's basis, β = u β̃
        std::vector<std::size_t> penalties;  // whose basis: one lone penalty, or a group's members
        // Per penalty, the rows that are zero in the basis and were not before (the edf of a term
        // counts its penalty's rows).
        std::vector<Eigen::Index> rows_left;
    };
    std::vector<Block> blocks;
    // The turn as design.x would take it.
    std::vector<DesignMatrix::BlockRotation> rotations() const;
    // β̃ = U⁻¹ β: coefficients of the design's own basis in the turned one.
    Eigen::VectorXd turned(const Eigen::Ref<const Eigen::VectorXd>& beta) const;
    // The diagonal of U⁻ᵀ G U⁻¹: that of a cross product (X U)'W(X U) turned back to X'WX.
    Eigen::VectorXd own_diagonal(const Eigen::MatrixXd& turned_gram) const;
};

// Turns design.penalties, the turned penalties' log-determinants and, with `turn_x`, design.x in
// place (a path that turns its cross products instead leaves X as built). A lone
// penalty is turned when its columns are stored dense and it is not diagonal already (random
// effects, stable cubic splines); a group when its columns are stored dense. Eigenvalues the
// penalty's rank leaves out become exact zeros.
PenaltyEigenbasis to_penalty_eigenbasis(ModelDesign& design, bool turn_x = true);

// The record of a fit in that basis, turned back: β = U β̃, V = U Ṽ U', and every penalty's edf
// counts the rows its basis left out.
void from_penalty_eigenbasis(const PenaltyEigenbasis& basis, FittedGam& g);
// The same for a fit's outcome; an error passes unchanged.
Result<FittedGam> from_penalty_eigenbasis(const PenaltyEigenbasis& basis, Result<FittedGam> fitted);

}  // namespace zolvi
