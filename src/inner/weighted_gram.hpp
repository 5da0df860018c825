// X' diag(w) X on buffers that live for a whole solve. This product is n·p² per inner iteration,
// the dominant cost of every solver, so it is one BLAS call on a preallocated n × p scratch.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

class WeightedGram {
public:
    explicit WeightedGram(const Eigen::MatrixXd& x) : x_(x), wx_(x.rows(), x.cols()), gram_(x.cols(), x.cols()) {}

    // X' diag(w) X, left in a buffer that the next call overwrites.
    const Eigen::MatrixXd& form(const Eigen::Ref<const Eigen::VectorXd>& w) {
        wx_.noalias() = w.asDiagonal() * x_;
        gram_.noalias() = x_.transpose() * wx_;
        return gram_;
    }

    // X' diag(w) v with the w of the last form(), as the product of (X' diag(w)) with v.
    void weighted_cross(const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::VectorXd> out) const {
        out.noalias() = wx_.transpose() * v;
    }

private:
    const Eigen::MatrixXd& x_;
    Eigen::MatrixXd wx_;
    Eigen::MatrixXd gram_;
};

}  // namespace zolvi
