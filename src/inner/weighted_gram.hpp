// X' diag(w) X on buffers that live for a whole solve. This product is n·p² per inner iteration,
// the dominant cost of every solver. X is walked in row panels small enough to stay in cache: each
// panel is scaled into one reused scratch and added into the Gram matrix, so no n × p scaled copy
// is written and read back. With weights that are all ≥ 0 the panel is √w·X, with √w·z as one more
// column when a working response is given, so that X'Wz (and z'Wz) come out of the same product;
// otherwise W X and the general product. Where the CPU has AVX2 and FMA, the symmetric product of
// a design without level columns comes from register tiles over the same scaled rows, in slices
// of the panel, instead of dsyrk, which spends much of its time packing such narrow panels.
// Level columns of the design are summed per level: their block of X'WX is diagonal, and their
// cross block with the dense columns one sum per level.
#pragma once

#include <Eigen/Dense>
#include <functional>
#include <memory>
#include <vector>

#include "linalg/design_matrix.hpp"
#include "linalg/fma_kernels.hpp"

namespace zolvi {

class WeightedGram {
public:
    explicit WeightedGram(const DesignMatrix& x);
    // A dense matrix, borrowed: it must outlive this object.
    explicit WeightedGram(const Eigen::MatrixXd& x);

    // X' diag(w) X, exactly symmetric, left in a buffer that the next call overwrites.
    const Eigen::MatrixXd& form(const Eigen::Ref<const Eigen::VectorXd>& w);

    // The same, and X' diag(w) z into `cross`, in one pass over X.
    const Eigen::MatrixXd& form(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>& z,
                                Eigen::Ref<Eigen::VectorXd> cross);

    // form(w, z, cross) for weights and responses that are made in the same pass: fill(r0, nb)
    // writes rows [r0, r0 + nb) of w and z (which the Refs view, not copy) just before the panel
    // reads them, so that what the caller computes per row shares the one read of X. Every row is
    // filled, in order, whatever happens. A weight that is negative or NaN needs the other form of
    // the product, which only a complete w can choose: then nothing is formed and the result is
    // null, and form(w, z, cross) does it once fill is done.
    const Eigen::MatrixXd* form_filled(const Eigen::Ref<const Eigen::VectorXd>& w,
                                       const Eigen::Ref<const Eigen::VectorXd>& z, Eigen::Ref<Eigen::VectorXd> cross,
                                       const std::function<void(Eigen::Index, Eigen::Index)>& fill);

    // z' diag(w) z of the last form() with a z.
    double weighted_square() const { return zwz_; }

    // X' diag(w) v with the w of the last form(), which the caller still holds unchanged (it is
    // not copied: at a million rows a copy per solver is eight megabytes).
    void weighted_cross(const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::VectorXd> out) const;

private:
    // False when a fill brought a weight without a root (the rest is then only filled).
    bool accumulate(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>* z,
                    const std::function<void(Eigen::Index, Eigen::Index)>* fill = nullptr);

    DesignMatrix x_;
    Eigen::Index panel_rows_;
    const double* last_w_ = nullptr;
    Eigen::MatrixXd panel_;     // panel_rows_ × (p_d + 1): the scaled dense columns, then √w·z (made on first use)
    Eigen::VectorXd root_;      // √w (or w) of the panel's rows
    Eigen::MatrixXd dense_gram_;  // (p_d + 1)², lower triangle
    std::vector<Eigen::VectorXd> level_weight_;    // per level block: Σ w
    std::vector<Eigen::VectorXd> level_z_;         // per level block: Σ w z
    std::vector<Eigen::MatrixXd> level_cross_;     // per level block: levels × p_d, Σ w X_dense
    Eigen::VectorXd cross_;
    double zwz_ = 0.0;
    Eigen::MatrixXd gram_;
    // Register tiles for the symmetric product where the CPU has them (designs without level
    // blocks, whose cross sums read the scaled panel).
    std::unique_ptr<LowerGramTiles> tiles_;
};

}  // namespace zolvi
