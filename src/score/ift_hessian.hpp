// The ρρ block of the Laplace criterion by implicit differentiation of β̂(ρ), with the working
// weights held at the current fit: the second total derivative of ½ Dp(β̂(ρ), ρ)/φ + ½ log|H|.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace zolvi {

// Borrowed inputs of one call.
struct IftHessianInputs {
    const std::vector<Eigen::MatrixXd>& penalties;  // at least M entries
    const Eigen::VectorXd& lambdas;                 // M
    const Eigen::VectorXd& beta;                    // p
    const Eigen::MatrixXd& h_inv;                   // p × p
    const Eigen::MatrixXd& xtwx;                    // A = X' diag(w) X
    const Eigen::VectorXd& dev_grad;                // g, from xt_weighted_xv
    double scale = 1.0;
};

// −2 X' diag(a)(b − X v): the gradient in v of Σ_i a_i (b_i − x_i'v)².
Eigen::VectorXd xt_weighted_xv(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::VectorXd>& a,
                               const Eigen::Ref<const Eigen::VectorXd>& b, const Eigen::Ref<const Eigen::VectorXd>& v);

// M × M, exactly symmetric. No error result; non-finite inputs propagate.
Eigen::MatrixXd ift_hessian(const IftHessianInputs& in);

}  // namespace zolvi
