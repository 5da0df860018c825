// Thin-plate spline term: a knot-based radial basis of d >= 2 columns rotated onto the
// eigenvectors of the knot radial matrix, each direction penalised by its relative |eigenvalue|.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

struct TpsTerm {
    // The `TpsPredictor` fields.
    std::vector<std::uint64_t> cols;
    Eigen::MatrixXd knots;  // k × d
    Eigen::MatrixXd v_rot;  // k × k
    Eigen::MatrixXd basis;    // n × k
    Eigen::MatrixXd penalty;  // k × k, diagonal
};

// The caller has checked every column against x.
Result<TpsTerm> build_tps_term(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& cols,
                               std::uint64_t k);

}  // namespace zolvi
