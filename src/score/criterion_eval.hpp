// What a criterion evaluation hands the outer Newton: value, gradient and an exactly symmetric
// Hessian in the optimisation parameters.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

// The value a criterion gives a fit it cannot score (a degenerate fit of an estimated-scale
// family): high enough that a line search always leaves it, and never a point to converge at.
inline constexpr double kUnscorableValue = 1e12;

struct CriterionEval {
    Eigen::VectorXd gradient;
    double value = 0.0;
    Eigen::MatrixXd hessian;
};

}  // namespace zolvi
