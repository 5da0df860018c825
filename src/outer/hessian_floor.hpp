// Repair of the outer Newton system: a symmetric positive-definite stand-in for the criterion's
// Hessian, so that every Newton step is a descent direction of bounded length.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

// (2^-52)^0.7: the part of the eigenvalue floor that is relative to the largest eigenvalue.
inline constexpr double kRelativeEigenFloor = 1.1028289493045307e-11;

// Symmetrises A, mirrors negative eigenvalues, lifts small ones to
// max(floor, kRelativeEigenFloor · max|λ|) and rebuilds the matrix. A 1 × 1 input becomes
// max(|a|, floor); when the eigendecomposition fails, only the diagonal of the symmetrised copy
// is floored.
Eigen::MatrixXd floor_hessian_eigenvalues(const Eigen::Ref<const Eigen::MatrixXd>& a, double floor);

}  // namespace zolvi
