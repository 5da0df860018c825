// Identifiability of a smooth by reparameterisation: Z spans the coefficient vectors β with
// c′β = 0, so B·Z is the constrained basis and Z′SZ its penalty.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <utility>

#include "basis/cr.hpp"

namespace zolvi {

// p × (p−1) with orthonormal columns orthogonal to c: columns 2..p of the Householder reflector
// that maps c onto the first axis. A numerically zero c gives the leading p−1 identity columns.
Eigen::MatrixXd householder_null_space(const Eigen::Ref<const Eigen::VectorXd>& c);

// T·householder_null_space(c) up to rounding, in O(rows·p) rather than O(rows·p²). T has p columns.
Eigen::MatrixXd times_householder_null_space(const Eigen::Ref<const Eigen::MatrixXd>& t,
                                             const Eigen::Ref<const Eigen::VectorXd>& c);
// The same, written into `out` (rows × (p−1), e.g. columns of a design) column by column.
void times_householder_null_space_into(const Eigen::Ref<const Eigen::MatrixXd>& t,
                                       const Eigen::Ref<const Eigen::VectorXd>& c, Eigen::Ref<Eigen::MatrixXd> out);

// Z from the column sums of B (the basis at the data): the columns of B·Z sum to zero.
std::pair<CrBasis, Eigen::MatrixXd> sum_to_zero_centring(CrBasis basis, const Eigen::Ref<const Eigen::MatrixXd>& b);

// Sum-to-zero over the rows of B, or, with a constraint point x0, the smooth pinned to 0 at x0
// (B is then not read).
std::pair<CrBasis, Eigen::MatrixXd> centring_transform(CrBasis basis, const Eigen::Ref<const Eigen::MatrixXd>& b,
                                                       std::optional<double> constraint_point);

}  // namespace zolvi
