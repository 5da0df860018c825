#include "design/input_checks.hpp"

#include "common/checks.hpp"
#include "common/format.hpp"

namespace zolvi {

Status require_finite_column(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col) {
    return require_finite_each(x.col(static_cast<Eigen::Index>(col)), format("x column {} must be finite", col), "x");
}

}  // namespace zolvi
