/*
 * Forms the matrix of second derivatives in ρ of ½ Dp/φ + ½ log|H|, with φ and the working weights
 * held fixed. A first pass over the penalties prepares the slopes of β̂, the vectors S_k β̂ and
 * the compact products H⁻¹ S_k; a second pass over pairs (i, j) combines them. The log-determinant
 * of the penalty is not part of the result. The deviance gradient that the pair loop needs comes
 * from the weighted residual product defined first.
 */
#include "score/ift_hessian.hpp"

#include "common/error.hpp"
#include "score/penalty_blocks.hpp"

namespace zolvi {

Eigen::VectorXd xt_weighted_xv(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::VectorXd>& a,
                               const Eigen::Ref<const Eigen::VectorXd>& b, const Eigen::Ref<const Eigen::VectorXd>& v) {
    const Eigen::Index n = x.rows();
    // Longer vectors are accepted and their tail is ignored; a shorter one would be read past its
    // end.
    if (a.size() < n || b.size() < n) throw ProgrammingError("xt_weighted_xv: a or b shorter than the rows of X");
    const Eigen::VectorXd xv = x * v;
    Eigen::VectorXd r(n);
    // With a = 0.5, b = 3 and x_i'v = 1 the entry is −1 · 2 = −2.
    for (Eigen::Index i = 0; i < n; ++i) r[i] = (-2.0 * a[i]) * (b[i] - xv[i]);
    return x.transpose() * r;
}

// M comes from lambdas, so surplus penalties are ignored. The caller must pass h_inv, xtwx and
// lambdas of one and the same fit, because the identities below rely on H = A + S_λ.
Eigen::MatrixXd ift_hessian(const IftHessianInputs& in) {
    const Eigen::Index m = in.lambdas.size();
    const Eigen::Index p = in.beta.size();
    if (static_cast<Eigen::Index>(in.penalties.size()) < m)
        throw ProgrammingError("ift_hessian: fewer penalties than smoothing parameters");
    // Without coefficients every term vanishes; BLAS would refuse the empty products below.
    if (p == 0) return Eigen::MatrixXd::Zero(m, m);
    const Eigen::MatrixXd& hinv = in.h_inv;
    const Eigen::MatrixXd& a_mat = in.xtwx;

    // The blocks are recomputed here: the record carries the penalties alone.
    std::vector<PenaltyBlock> blocks;
    blocks.reserve(static_cast<std::size_t>(m));
    for (Eigen::Index k = 0; k < m; ++k) blocks.push_back(penalty_block(in.penalties[static_cast<std::size_t>(k)], p));

    // d_k = ∂β̂/∂ρ_k = −λ_k H⁻¹ S_k β̂; s = S_λ β̂; P_k = H⁻¹ S_k (non-zero columns); c_k = 2 A d_k.
    Eigen::MatrixXd dmat = Eigen::MatrixXd::Zero(p, m);
    std::vector<Eigen::VectorXd> s(static_cast<std::size_t>(m));
    std::vector<Eigen::MatrixXd> pk(static_cast<std::size_t>(m));
    Eigen::VectorXd traces(m);
    Eigen::VectorXd s_total = Eigen::VectorXd::Zero(p);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const auto& sk = in.penalties[ku];
        const PenaltyBlock b = blocks[ku];
        s[ku] = penalty_times(sk, b, in.beta);
        // S_k β̂ is zero outside the block, so those columns of H⁻¹ suffice. An empty block leaves
        // its slope at zero.
        if (b.size > 0) dmat.col(k).noalias() = -in.lambdas[k] * (hinv.middleCols(b.first, b.size) * s[ku].segment(b.first, b.size));
        s_total += in.lambdas[k] * s[ku];
        pk[ku] = penalty_right_product(hinv, sk, b);
        double t = 0.0;
        // Column r of the compact product is column first + r of H⁻¹ S_k, so its diagonal entry
        // sits in row first + r. A block with first = 3 and size = 2 reads (3, 0) and (4, 1).
        for (Eigen::Index r = 0; r < b.size; ++r) t += pk[ku](b.first + r, r);
        traces[k] = t;
    }
    const Eigen::MatrixXd c = 2.0 * (a_mat * dmat);

    const double two_phi = in.scale + in.scale;
    Eigen::MatrixXd h(m, m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const auto iu = static_cast<std::size_t>(i);
        const double li = in.lambdas[i];
        const PenaltyBlock bi = blocks[iu];
        const auto di = dmat.col(i);
        const Eigen::VectorXd adi = a_mat * di;
        for (Eigen::Index j = i; j < m; ++j) {
            const auto ju = static_cast<std::size_t>(j);
            const double lj = in.lambdas[j];
            const PenaltyBlock bj = blocks[ju];
            const auto dj = dmat.col(j);
            // w = −(λ_j S_j d_i + λ_i S_i d_j), and −λ_i S_i β̂ more on the diagonal.
            Eigen::VectorXd w = -(lj * penalty_times(in.penalties[ju], bj, di) + li * penalty_times(in.penalties[iu], bi, dj));
            if (i == j) w -= li * s[iu];
            // Differentiating H d_i = −λ_i S_i β̂ once more in ρ_j, with A fixed, gives H e = w,
            // so e is ∂²β̂/∂ρ_i∂ρ_j.
            const Eigen::VectorXd e = hinv * w;
            const double t1 = dj.dot(c.col(i));
            const double t2 = in.dev_grad.dot(e);
            const double t3 = i == j ? li * in.beta.dot(s[iu]) : 0.0;
            const double t4 = (li + li) * s[iu].dot(dj);
            const double t5 = (lj + lj) * s[ju].dot(di);
            double t6 = 0.0;
            // S_λ d_i is obtained as (H − A) d_i = −λ_i S_i β̂ − A d_i, so t6 becomes d_j' S_λ d_i
            // without forming S_λ.
            for (Eigen::Index r = 0; r < p; ++r) t6 += dj[r] * (-li * s[iu][r]);
            t6 -= dj.dot(adi);
            const double t7 = s_total.dot(e);
            // t1 and t2 are the deviance's second derivative, by curvature 2A and by the bend of
            // β̂; the others come from β̂'S_λ β̂.
            const double nsum = (((((t1 + t2) + t3) + t4) + t5) + (t6 + t6)) + (t7 + t7);
            const double tau = penalty_pair_trace(pk[iu], bi, pk[ju], bj);
            if (i == j) {
                // The second summand is the curvature of ½ log|H|. With λ = 2, trace 3 and tau 1
                // it is 0.5 · (6 − 4) = 1. Off the diagonal the trace term is absent, since λ_i
                // S_i does not depend on ρ_j.
                h(i, i) = nsum / two_phi + 0.5 * (li * traces[i] - (li * li) * tau);
            } else {
                const double v = nsum / two_phi + (lj * li * tau) * (-0.5);
                h(i, j) = v;
                h(j, i) = v;
            }
        }
    }
    return h;
}

}  // namespace zolvi
