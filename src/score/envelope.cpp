#include "score/envelope.hpp"

#include <algorithm>

namespace zolvi {

Eigen::MatrixXd analytic_envelope_hessian(const EnvelopeHessianInputs& in) {
    const RemlScore& sc = in.score;
    const Eigen::Index m = static_cast<Eigen::Index>(in.penalties.size());
    const Eigen::Index p = in.beta.size();
    const Eigen::MatrixXd& hinv = in.h_inv;
    const bool weight_term = in.dw_deta != nullptr && in.x != nullptr;

    // a_k = S_k β and b_k = H⁻¹ a_k as full vectors; C_k = H⁻¹ S_k by its non-zero columns.
    std::vector<Eigen::VectorXd> a(static_cast<std::size_t>(m));
    std::vector<Eigen::VectorXd> b(static_cast<std::size_t>(m));
    std::vector<Eigen::MatrixXd> c(static_cast<std::size_t>(m));
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const PenaltyBlock blk = in.blocks[ku];
        a[ku] = penalty_times(in.penalties[ku], blk, in.beta);
        b[ku] = Eigen::VectorXd::Zero(p);
        if (blk.size > 0) b[ku].noalias() = hinv.middleCols(blk.first, blk.size) * a[ku].segment(blk.first, blk.size);
        c[ku] = penalty_right_product(hinv, in.penalties[ku], blk);
    }

    // Working-weight pieces: e_k = −λ_k X b_k and d_k = diag(X H⁻¹ S_k H⁻¹ X'), both through
    // G = X H⁻¹ so that no n × n matrix and no per-penalty n × p × p product is needed.
    std::vector<Eigen::VectorXd> e;
    std::vector<Eigen::VectorXd> d;
    if (weight_term) {
        const Eigen::MatrixXd& x = *in.x;
        const Eigen::Index n = x.rows();
        const Eigen::MatrixXd g = x * hinv;
        e.resize(static_cast<std::size_t>(m));
        d.resize(static_cast<std::size_t>(m));
        for (Eigen::Index k = 0; k < m; ++k) {
            const auto ku = static_cast<std::size_t>(k);
            const PenaltyBlock blk = in.blocks[ku];
            e[ku] = Eigen::VectorXd::Zero(n);
            d[ku] = Eigen::VectorXd::Zero(n);
            if (blk.size == 0) continue;
            const auto gb = g.middleCols(blk.first, blk.size);
            e[ku].noalias() = -sc.lambdas[k] * (gb * a[ku].segment(blk.first, blk.size));
            const Eigen::MatrixXd gs = gb * in.penalties[ku].block(blk.first, blk.first, blk.size, blk.size);
            d[ku] = gs.cwiseProduct(gb).rowwise().sum();
        }
    }
    const Eigen::VectorXd* wp = in.dw_deta;
    auto weighted_sum = [&](const Eigen::VectorXd& u, const Eigen::VectorXd& v) {
        double s = 0.0;
        const Eigen::Index len = std::min({wp->size(), u.size(), v.size()});
        for (Eigen::Index r = 0; r < len; ++r) s += (*wp)[r] * u[r] * v[r];
        return s;
    };

    const double phi = sc.scale;
    const Eigen::VectorXd& dphi = *sc.dscale_drho;
    Eigen::MatrixXd h(m, m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto iu = static_cast<std::size_t>(i);
        const double li = sc.lambdas[i];
        for (Eigen::Index j = i; j < m; ++j) {
            const auto ju = static_cast<std::size_t>(j);
            const double lj = sc.lambdas[j];
            const double t_ij = penalty_pair_trace(c[iu], in.blocks[iu], c[ju], in.blocks[ju]);
            double a_ij = -li * lj * t_ij;
            if (i == j) a_ij += li * sc.traces[i];
            double w_ij = 0.0;
            if (weight_term) {
                w_ij = 0.5 * (-0.5 * lj * weighted_sum(e[iu], d[ju]) - 0.5 * li * weighted_sum(e[ju], d[iu]));
            }
            const PenaltyBlock bi = in.blocks[iu];
            const double ab = bi.size > 0 ? a[iu].segment(bi.first, bi.size).dot(b[ju].segment(bi.first, bi.size)) : 0.0;
            double b_ij = -2.0 * li * lj * ab;
            if (i == j) b_ij += li * sc.bsb[i];
            const double v = 0.5 * a_ij + w_ij + b_ij / (2.0 * phi) - dphi[i] * lj * sc.bsb[j] / (2.0 * phi * phi);
            h(i, j) = v;
            h(j, i) = v;
        }
    }
    return h;
}

}  // namespace zolvi
