#include "inner/weighted_gram.hpp"

#include <algorithm>
#include <cmath>

#include "inner/linalg/lapack.hpp"

namespace zolvi {

namespace {

// About 256 KiB of scaled panel: in L2 while BLAS packs it, and long enough that each BLAS call
// does real work.
Eigen::Index panel_rows_for(Eigen::Index n, Eigen::Index p) {
    const Eigen::Index rows = std::clamp<Eigen::Index>(32768 / std::max<Eigen::Index>(p, 1), 256, 8192);
    return std::max<Eigen::Index>(std::min(rows, n), 1);
}

bool all_nonnegative(const Eigen::Ref<const Eigen::VectorXd>& w) {
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (!(w[i] >= 0.0)) return false;  // NaN takes the general path too
    }
    return true;
}

}  // namespace

WeightedGram::WeightedGram(const Eigen::MatrixXd& x)
    : x_(x),
      panel_rows_(panel_rows_for(x.rows(), x.cols())),
      w_(x.rows()),
      panel_(panel_rows_, x.cols()),
      panel_z_(panel_rows_),
      cross_(x.cols()),
      gram_(x.cols(), x.cols()) {}

void WeightedGram::accumulate(const Eigen::Ref<const Eigen::VectorXd>& w, const Eigen::Ref<const Eigen::VectorXd>* z,
                              Eigen::VectorXd* cross) {
    const Eigen::Index n = x_.rows();
    const Eigen::Index p = x_.cols();
    w_ = w;
    gram_.setZero();
    if (cross) cross->setZero();
    if (p == 0) return;
    const bool root = all_nonnegative(w);
    for (Eigen::Index r0 = 0; r0 < n; r0 += panel_rows_) {
        const Eigen::Index nb = std::min(panel_rows_, n - r0);
        auto panel = panel_.topRows(nb);
        const auto xb = x_.middleRows(r0, nb);
        if (root) {
            for (Eigen::Index i = 0; i < nb; ++i) panel_z_[i] = std::sqrt(w[r0 + i]);
            panel.noalias() = panel_z_.head(nb).asDiagonal() * xb;
            lapack::syrk_lower_transposed(panel_.data(), nb, p, panel_.rows(), 1.0, gram_);
            if (z) {
                for (Eigen::Index i = 0; i < nb; ++i) panel_z_[i] *= (*z)[r0 + i];
                cross->noalias() += panel.transpose() * panel_z_.head(nb);
            }
        } else {
            panel.noalias() = w.segment(r0, nb).asDiagonal() * xb;
            gram_.noalias() += xb.transpose() * panel;
            if (z) cross->noalias() += panel.transpose() * z->segment(r0, nb);
        }
    }
    // The rank-k update fills the lower triangle only; the general product is left as computed.
    if (root) {
        for (Eigen::Index j = 1; j < p; ++j)
            for (Eigen::Index i = 0; i < j; ++i) gram_(i, j) = gram_(j, i);
    }
}

const Eigen::MatrixXd& WeightedGram::form(const Eigen::Ref<const Eigen::VectorXd>& w) {
    accumulate(w, nullptr, nullptr);
    return gram_;
}

const Eigen::MatrixXd& WeightedGram::form(const Eigen::Ref<const Eigen::VectorXd>& w,
                                          const Eigen::Ref<const Eigen::VectorXd>& z,
                                          Eigen::Ref<Eigen::VectorXd> cross) {
    accumulate(w, &z, &cross_);
    cross = cross_;
    return gram_;
}

void WeightedGram::weighted_cross(const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::VectorXd> out) const {
    const Eigen::VectorXd wv = w_.cwiseProduct(v);
    out.noalias() = x_.transpose() * wv;
}

}  // namespace zolvi
