// Single-smooth designs: an intercept plus one smooth of covariate column 0, as a fit-ready design.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/error.hpp"
#include "design/records.hpp"

namespace zolvi {

// [1 | m]: a column of ones followed by the columns of m.
Eigen::MatrixXd prepend_intercept(const Eigen::Ref<const Eigen::MatrixXd>& m);

// Only column 0 of x is read; an x without columns is refused.
Result<ModelDesign> setup_cr_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x);
Result<ModelDesign> setup_cr_stable_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x);
Result<ModelDesign> setup_re_design(const Eigen::Ref<const Eigen::MatrixXd>& x);

}  // namespace zolvi
