// The covariate check that every design builder makes before it places a knot: a NaN or an
// infinity has no position among the knots and would surface far away, as a failed
// eigendecomposition of a penalty.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

// "x must be finite in the columns the terms read; got {value} at row {i}, column {j}" for the
// first row holding a NaN or an infinity in one of `columns` (ascending, all below x.cols()).
Status require_finite_columns(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& columns);

}  // namespace zolvi
