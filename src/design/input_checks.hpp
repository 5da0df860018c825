// The covariate check that every design builder makes before it places a knot: a NaN or an
// infinity has no position among the knots and would surface far away, as a failed
// eigendecomposition of a penalty.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/error.hpp"

namespace zolvi {

// "x column {c} must be finite; got x={value} at row {row}" for the first NaN or infinity.
Status require_finite_column(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col);

}  // namespace zolvi
