// Random-effect terms: one indicator column per distinct value (level) of a covariate column,
// penalised by the identity. Levels are distinct as bit patterns, so 0.0 and −0.0 are two levels.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

struct ReTerm {
    std::vector<double> levels;  // ascending, NaN last
    Eigen::MatrixXd basis;       // n × L of 0.0 and 1.0
};

// The distinct values of a column, ascending with NaN last, each bit pattern once.
std::vector<double> re_levels(const Eigen::Ref<const Eigen::VectorXd>& column);

// col must be a column of x (callers check it). "Re basis: x is empty" when x has no rows.
Result<ReTerm> build_re_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col);

// The level of each value, the column of its 1 in re_indicator_matrix: −1 for a value that is not
// bitwise one of the levels (unseen, or NaN).
std::vector<std::int32_t> re_level_index(const Eigen::Ref<const Eigen::VectorXd>& values, const std::vector<double>& levels);

// n × L indicators of `values` against ascending `levels`; a value that is not bitwise one of the
// levels (unseen, or NaN) gives a row of zeros.
Eigen::MatrixXd re_indicator_matrix(const Eigen::Ref<const Eigen::VectorXd>& values, const std::vector<double>& levels);

}  // namespace zolvi
