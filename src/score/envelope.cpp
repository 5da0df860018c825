#include "score/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "inner/weighted_gram.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"

namespace zolvi {

namespace {

// ws(i, j) = Σ_r w′_r e_i(r) d_j(r) in row order, from the per-panel values of e and d.
void add_weight_sums(const Eigen::VectorXd& dw, Eigen::Index r0, const Eigen::Ref<const Eigen::MatrixXd>& e,
                     const Eigen::Ref<const Eigen::MatrixXd>& d, Eigen::Index nb, Eigen::MatrixXd& ws) {
    const Eigen::Index m = ws.rows();
    for (Eigen::Index j = 0; j < m; ++j) {
        for (Eigen::Index i = 0; i < m; ++i) {
            double s = ws(i, j);
            for (Eigen::Index r = 0; r < nb; ++r) s += dw[r0 + r] * e(r, i) * d(r, j);
            ws(i, j) = s;
        }
    }
}

// What the working-weight terms sum over the rows: ws(i, j) = Σ_r w′_r e_i(r) d_j(r) for the
// Hessian and, when asked, gw_k = ½ Σ_r w′_r e_k(r) h_r, the gradient's term.
struct WeightSums {
    Eigen::MatrixXd hessian;
    Eigen::VectorXd gradient;
};

// Dense design: each cache-sized panel of rows gives [G | E] = X [H⁻¹ | −λ_k b_k] by one product
// (b_k = H⁻¹ a_k), and with it the leverages h_r = G(r, :) · x_r for the gradient; then
// d_k(r) = ‖R_k G(r, block_k)'‖² with S_k's block = R_k'R_k (G(r, block) S_k G(r, block)' where
// the block has no root). Neither G nor any e_k or d_k is held at full length.
WeightSums dense_weight_sums(const Eigen::MatrixXd& x, const Eigen::VectorXd& dw, const Eigen::MatrixXd& hinv,
                             const std::vector<Eigen::MatrixXd>& penalties, const std::vector<PenaltyBlock>& blocks,
                             const std::vector<Eigen::VectorXd>& b, const Eigen::VectorXd& lambdas, Eigen::Index len,
                             bool with_gradient) {
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    const Eigen::Index p = hinv.rows();
    WeightSums out{Eigen::MatrixXd::Zero(m, m), Eigen::VectorXd::Zero(with_gradient ? m : 0)};
    // Roots of the penalty blocks (rank × size); eigenvalues below 1e-13 of the largest are the null
    // space's rounding and carry nothing to d. A block whose eigendecomposition fails keeps its S.
    std::vector<std::optional<Eigen::MatrixXd>> roots(static_cast<std::size_t>(m));
    Eigen::Index widest = 0;  // of the blocks that keep their S
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const PenaltyBlock blk = blocks[ku];
        if (blk.size == 0) continue;
        lapack::SymEigen eig;
        int info = 0;
        const Eigen::MatrixXd sb = penalties[ku].block(blk.first, blk.first, blk.size, blk.size);
        if (!symmetric_eigen(sb, eig, info)) {
            widest = std::max(widest, blk.size);
            continue;
        }
        const double top = eig.values.size() > 0 ? eig.values.maxCoeff() : 0.0;
        Eigen::MatrixXd r(blk.size, blk.size);
        Eigen::Index rank = 0;
        for (Eigen::Index i = 0; i < eig.values.size(); ++i) {
            if (!(eig.values[i] > 1e-13 * top)) continue;
            r.row(rank++) = std::sqrt(eig.values[i]) * eig.vectors.col(i).transpose();
        }
        roots[ku] = r.topRows(rank).transpose();  // size × rank, the right factor of G_b
    }
    Eigen::MatrixXd q(p, p + m);
    q.leftCols(p) = hinv;
    for (Eigen::Index k = 0; k < m; ++k) q.col(p + k) = -lambdas[k] * b[static_cast<std::size_t>(k)];
    const Eigen::Index rows = std::min(len, cache_panel_rows(p));
    Eigen::MatrixXd t(rows, widest);
    Eigen::MatrixXd d(rows, m);
    std::vector<double> pack;
    for_each_panel_product(x, q, len, with_gradient, [&](Eigen::Index r0, Eigen::Index nb, const auto& gp, const auto& lp) {
        const auto ep = gp.rightCols(m);
        for (Eigen::Index k = 0; k < m; ++k) {
            const auto ku = static_cast<std::size_t>(k);
            const PenaltyBlock blk = blocks[ku];
            auto dk = d.col(k).head(nb);
            if (blk.size == 0) {
                dk.setZero();
                continue;
            }
            const auto gb = gp.middleCols(blk.first, blk.size);
            if (roots[ku]) {
                tall_panel_square_norms(gb, *roots[ku], dk, pack);
            } else {
                auto tp = t.topLeftCorner(nb, blk.size);
                panel_times(gb, penalties[ku].block(blk.first, blk.first, blk.size, blk.size), tp);
                row_dots(tp, gb, dk);
            }
        }
        add_weight_sums(dw, r0, ep, d, nb, out.hessian);
        if (with_gradient) add_leverage_sums(dw, r0, ep, lp, nb, nullptr, out.gradient);
    });
    if (with_gradient) out.gradient *= 0.5;
    return out;
}

// Design with level columns: X H⁻¹ would be n × p with p counting every level. Instead
// e_k = −λ_k X b_k is one product with the design, and d_k = diag(X K_k X') with
// K_k = H⁻¹ S_k H⁻¹ = C_k H⁻¹(block, :), whose quadratic forms the design evaluates at p_d² per row
// plus one entry per level column.
WeightSums level_weight_sums(const DesignMatrix& x, const Eigen::VectorXd& dw, const Eigen::MatrixXd& hinv,
                             const std::vector<PenaltyBlock>& blocks, const std::vector<Eigen::VectorXd>& b,
                             const std::vector<Eigen::MatrixXd>& c, const Eigen::VectorXd& lambdas, Eigen::Index len,
                             bool with_gradient) {
    const Eigen::Index m = static_cast<Eigen::Index>(blocks.size());
    const Eigen::Index n = x.rows();
    WeightSums out{Eigen::MatrixXd::Zero(m, m), Eigen::VectorXd::Zero(with_gradient ? m : 0)};
    Eigen::MatrixXd e(n, m);
    for (Eigen::Index k = 0; k < m; ++k) x.times(-lambdas[k] * b[static_cast<std::size_t>(k)], e.col(k));
    Eigen::MatrixXd dj(len, m);
    dj.setZero();
    for (Eigen::Index j = 0; j < m; ++j) {
        const auto ju = static_cast<std::size_t>(j);
        const PenaltyBlock blk = blocks[ju];
        if (blk.size == 0) continue;
        dj.col(j) = x.row_quadratic_forms(c[ju], hinv.middleRows(blk.first, blk.size)).head(len);
    }
    add_weight_sums(dw, 0, e, dj, len, out.hessian);
    if (with_gradient) {
        add_leverage_sums(dw, 0, e, x.row_quadratic_forms(hinv), len, nullptr, out.gradient);
        out.gradient *= 0.5;
    }
    return out;
}

// The working-weight part of the Hessian in full, for weights that turn fast with η (the kink of
// the ELF loss), where the first-order term alone can be off by a factor of two and the outer
// Newton then circles its optimum. With β_k = −λ_k b_k, η_k = X β_k, D_k = diag(w′ ∘ η_k),
// H_k = λ_k S_k + X'D_kX, Q_k = H⁻¹X'D_kX, C_k = λ_k H⁻¹S_k and the leverages h = diag(X H⁻¹ X'):
//   W_jk = ½ Σ_r (w″ η_j η_k + w′ η_jk)_r h_r − ½ tr(Q_j C_k + C_j Q_k + Q_j Q_k),
// with η_jk = X β_jk, β_jk = −H⁻¹(H_k β_j + λ_j S_j β_k + δ_jk λ_j S_j β), the second derivative of β.
Eigen::MatrixXd complete_weight_hessian(const Eigen::MatrixXd& x, const Eigen::VectorXd& dw, const Eigen::VectorXd& d2w,
                                        const Eigen::MatrixXd& hinv, const std::vector<Eigen::MatrixXd>& penalties,
                                        const std::vector<PenaltyBlock>& blocks, const std::vector<Eigen::VectorXd>& a,
                                        const std::vector<Eigen::VectorXd>& b, const Eigen::VectorXd& lambdas) {
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    const Eigen::Index n = x.rows();
    const Eigen::Index p = hinv.rows();
    Eigen::MatrixXd q(p, p + m);
    q.leftCols(p) = hinv;
    std::vector<Eigen::VectorXd> beta_k(static_cast<std::size_t>(m));
    for (Eigen::Index k = 0; k < m; ++k) {
        beta_k[static_cast<std::size_t>(k)] = -lambdas[k] * b[static_cast<std::size_t>(k)];
        q.col(p + k) = beta_k[static_cast<std::size_t>(k)];
    }
    Eigen::VectorXd lev(n);
    Eigen::MatrixXd eta(n, m);
    for_each_panel_product(x, q, n, true, [&](Eigen::Index r0, Eigen::Index nb, const auto& gp, const auto& lp) {
        lev.segment(r0, nb) = lp;
        eta.middleRows(r0, nb) = gp.rightCols(m);
    });

    WeightedGram gram(x);
    std::vector<Eigen::MatrixXd> qk(static_cast<std::size_t>(m));
    std::vector<Eigen::MatrixXd> ck(static_cast<std::size_t>(m));
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        qk[ku] = hinv * gram.form(dw.cwiseProduct(eta.col(k)));
        ck[ku] = Eigen::MatrixXd::Zero(p, p);
        const PenaltyBlock blk = blocks[ku];
        if (blk.size > 0)
            ck[ku].middleCols(blk.first, blk.size) = lambdas[k] * penalty_right_product(hinv, penalties[ku], blk);
    }
    const auto trace_of_product = [](const Eigen::MatrixXd& l, const Eigen::MatrixXd& r) {
        return l.cwiseProduct(r.transpose()).sum();
    };

    Eigen::MatrixXd w(m, m);
    Eigen::VectorXd v(p);
    Eigen::VectorXd eta_jk(n);
    for (Eigen::Index j = 0; j < m; ++j) {
        const auto ju = static_cast<std::size_t>(j);
        for (Eigen::Index k = j; k < m; ++k) {
            const auto ku = static_cast<std::size_t>(k);
            const Eigen::VectorXd eta_j_eta_k = eta.col(j).cwiseProduct(eta.col(k));
            v.noalias() = x.transpose() * dw.cwiseProduct(eta_j_eta_k);
            v += lambdas[k] * penalty_times(penalties[ku], blocks[ku], beta_k[ju]);
            v += lambdas[j] * penalty_times(penalties[ju], blocks[ju], beta_k[ku]);
            if (j == k) v += lambdas[j] * a[ju];
            eta_jk.noalias() = x * (-(hinv * v));
            const double leverage_sum = (d2w.cwiseProduct(eta_j_eta_k) + dw.cwiseProduct(eta_jk)).dot(lev);
            const double traces = trace_of_product(qk[ju], ck[ku]) + trace_of_product(ck[ju], qk[ku]) +
                                  trace_of_product(qk[ju], qk[ku]);
            w(j, k) = 0.5 * leverage_sum - 0.5 * traces;
            w(k, j) = w(j, k);
        }
    }
    return w;
}

}  // namespace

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
        if (blk.size > 0) b[ku] = matvec(hinv.middleCols(blk.first, blk.size), a[ku].segment(blk.first, blk.size));
        c[ku] = penalty_right_product(hinv, in.penalties[ku], blk);
    }

    // Working-weight term: ws(i, j) = Σ_r w′_r e_i(r) d_j(r), with e_k = −λ_k X b_k and
    // d_k = diag(X H⁻¹ S_k H⁻¹ X'), in one pass over the rows that also gives the gradient's term
    // when asked; no n × n matrix or per-penalty n × p × p product is needed.
    Eigen::MatrixXd ws;
    if (weight_term) {
        const Eigen::Index len = std::min(in.x->rows(), in.dw_deta->size());
        const bool with_gradient = in.weight_gradient != nullptr;
        WeightSums sums;
        if (len == 0 || m == 0) {
            sums = {Eigen::MatrixXd::Zero(m, m), Eigen::VectorXd::Zero(with_gradient ? m : 0)};
        } else if (in.x->has_levels()) {
            sums = level_weight_sums(*in.x, *in.dw_deta, hinv, in.blocks, b, c, sc.lambdas, len, with_gradient);
        } else {
            sums = dense_weight_sums(in.x->dense(), *in.dw_deta, hinv, in.penalties, in.blocks, b, sc.lambdas, len,
                                     with_gradient);
        }
        ws = std::move(sums.hessian);
        if (with_gradient) *in.weight_gradient = std::move(sums.gradient);
    }

    const bool complete = weight_term && in.d2w_deta2 != nullptr && !in.x->has_levels() && m > 0;
    Eigen::MatrixXd complete_ws;
    if (complete) {
        complete_ws = complete_weight_hessian(in.x->dense(), *in.dw_deta, *in.d2w_deta2, hinv, in.penalties, in.blocks,
                                              a, b, sc.lambdas);
    }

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
            if (complete) {
                w_ij = complete_ws(i, j);
            } else if (weight_term) {
                w_ij = 0.5 * (-0.5 * lj * ws(i, j) - 0.5 * li * ws(j, i));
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
