/*
 * Delegates to the shared cell check, supplying the finiteness test and the start of the message.
 */
#include "design/input_checks.hpp"

#include "common/checks.hpp"

namespace zolvi {

Status require_finite_columns(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& columns) {
    return require_each_cell(x, columns, is_finite, "x must be finite in the columns the terms read");
}

}  // namespace zolvi
