// X' diag(w) X on buffers that live for a whole solve. This product is n·p² per inner iteration,
// the dominant cost of every solver. X is walked in row panels small enough to stay in cache: each
// panel is scaled into one reused scratch and added into the Gram matrix, so no n × p scaled copy
// is written and read back. With weights that are all ≥ 0 the panel is √w·X and the update is a
// symmetric rank-k one (half the flops of the general product); otherwise W X and the general one.
#pragma once

#include <Eigen/Dense>

namespace zolvi {

class WeightedGram {
public:
    explicit WeightedGram(const Eigen::MatrixXd& x);

    // X' diag(w) X, exactly symmetric, left in a buffer that the next call overwrites.
    const Eigen::MatrixXd& form(const Eigen::Ref<const Eigen::VectorXd>& w);

    // The same, and X' diag(w) z into `cross`, in one pass over X.
    const Eigen::MatrixXd& form(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>& z,
                                Eigen::Ref<Eigen::VectorXd> cross);

    // X' diag(w) v with the w of the last form().
    void weighted_cross(const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::VectorXd> out) const;

private:
    void accumulate(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>* z,
                    Eigen::VectorXd* cross);

    const Eigen::MatrixXd& x_;
    Eigen::Index panel_rows_;
    Eigen::VectorXd w_;
    Eigen::MatrixXd panel_;
    Eigen::VectorXd panel_z_;
    Eigen::VectorXd cross_;
    Eigen::MatrixXd gram_;
};

}  // namespace zolvi
