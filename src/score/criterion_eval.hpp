// What a criterion evaluation hands the outer Newton: value, gradient and an exactly symmetric
// Hessian in the optimisation parameters.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

struct CriterionEval {
    Eigen::VectorXd gradient;
    double value = 0.0;
    Eigen::MatrixXd hessian;
};

}  // namespace zolvi
