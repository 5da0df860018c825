// A fit in each lone penalty's eigenbasis. The columns of a term whose penalty is alone on them
// are turned by the penalty's eigenvectors, so that the penalty becomes diagonal with exact zeros
// on its null space. X'WX + λS then keeps the data's scale in the directions λ does not reach, and
// the criterion and the coefficients stay accurate for λ up to e^30 times the data's weight, where
// in the design's own basis the rounding of S's null space (1e-16 times λ) swamps them. The turn
// is orthogonal: the criterion, λ, the edf and the scale are the same in both bases; the record's
// coefficients and covariance are turned back.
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
        Eigen::MatrixXd u;           // the block's eigenvectors, β = u β̃
        std::size_t penalty = 0;     // whose eigenbasis
        Eigen::Index rows_left = 0;  // rows of the penalty that are zero in its eigenbasis
    };
    std::vector<Block> blocks;
};

// Turns design.x and design.penalties in place. A penalty is turned when no other penalty shares
// its columns, those columns are stored dense, and it is not diagonal already (random effects,
// stable cubic splines). Eigenvalues the penalty's rank leaves out become exact zeros.
PenaltyEigenbasis to_penalty_eigenbasis(ModelDesign& design);

// The record of a fit in that basis, turned back: β = U β̃, V = U Ṽ U', and every penalty's edf
// counts the rows its eigenbasis left out (the edf of a term counts its penalty's rows).
void from_penalty_eigenbasis(const PenaltyEigenbasis& basis, FittedGam& g);
// The same for a fit's outcome; an error passes unchanged.
Result<FittedGam> from_penalty_eigenbasis(const PenaltyEigenbasis& basis, Result<FittedGam> fitted);

}  // namespace zolvi
