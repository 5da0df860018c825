/*
 * Builds the second derivative of the shape criterion over smoothing and shape parameters from a
 * single fit. First-order changes of β̂, η, the weights and H are prepared once per parameter. The
 * pair loop then solves for the second-order change of β̂ and combines deviance, penalty, trace
 * and normaliser parts. The curvature of the penalty's log-determinant is subtracted last. The
 * scaled-t overload fills in the family terms from ν and σ² and hands over to the template.
 */
#include "score/shape_aware/analytic_hessian.hpp"

#include <cstddef>
#include <vector>

#include "common/error.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/shape_detail.hpp"
#include "score/shape_aware/tdist_shape.hpp"

namespace zolvi {

// Differentiating the stationarity condition ½ X'D′ + S_λβ̂ = 0 twice gives ∂²β̂; V'' is then
//   ½ (tr(H⁻¹ ∂²H) − tr(H⁻¹∂_aH H⁻¹∂_bH)) + ½ (∂²D + ∂²(β̂'S_λβ̂)) − ∂²Ω,
// with ∂H = X' diag(∂W) X (+ λ_k S_k for ρ_k). tr(H⁻¹ X' diag(v) X) is taken as Σ v_i h_i.
template <typename F>
Eigen::MatrixXd analytic_shape_hessian(const ShapeContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& params,
                                       const InnerFit& fit, const Level1ShapeDerivatives& level1,
                                       const Level2ShapeDerivatives& level2, const ShapeHessianTerms& terms) {
    using Eigen::Index;
    using Eigen::MatrixXd;
    using Eigen::VectorXd;
    // Columns 0 to m − 1 of all per-parameter arrays belong to ρ and columns m to np − 1 to θ.
    // Pairs of shape parameters are stored once: with m = 2 and nt = 2 there are np = 4 parameters
    // and npairs = 3 pair columns.
    const Index m = static_cast<Index>(ctx.penalties.size());
    const Index nt = static_cast<Index>(ctx.family.n_shape_params());
    const Index np = m + nt;
    const Index npairs = nt * (nt + 1) / 2;
    const MatrixXd& x = *ctx.x;
    const Index n = x.rows();
    const Index p = x.cols();
    // The loops below index by n, nt and npairs, so a bundle from another fit or family has to be
    // caught here. Larger bundles pass; just their leading part is read.
    if (params.size() < np || fit.beta.size() != p || fit.eta.size() < n || fit.factor.rows() != p ||
        level1.d3.size() < n || level1.d1_theta.cols() < nt || level1.d2_theta.cols() < nt ||
        level1.d1_theta.rows() < n || level1.d2_theta.rows() < n || level2.d4_mu.size() < n ||
        level2.d4_mu3_theta.cols() < nt || level2.d2_theta2.cols() < npairs || level2.d3_mu_theta2.cols() < npairs ||
        level2.d4_mu2_theta2.cols() < npairs || level2.d4_mu3_theta.rows() < n || level2.d2_theta2.rows() < n ||
        level2.d3_mu_theta2.rows() < n || level2.d4_mu2_theta2.rows() < n || terms.d1.size() < n ||
        terms.d2.size() < n || terms.log_norm_curvature.rows() < nt || terms.log_norm_curvature.cols() < nt)
        throw ProgrammingError("analytic_shape_hessian: inconsistent fit, bundles or context");

    const VectorXd& d1 = terms.d1;
    const VectorXd& d2 = terms.d2;
    const VectorXd& beta = fit.beta;
    const auto is_shape = [m](Index c) { return c >= m; };

    // Working quantities, once per call.
    VectorXd lambda(m);
    for (Index k = 0; k < m; ++k) lambda[k] = std::exp(params[k]);
    // The explicit inverse is formed because it serves every sensitivity, the leverages and the
    // traces.
    const MatrixXd h_inv = cholesky_inverse(fit.factor);

    std::vector<VectorXd> sb(static_cast<std::size_t>(m));  // S_k β̂
    for (Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        sb[ku] = ctx.penalties[ku].topLeftCorner(p, p) * beta;
    }
    const auto pen = [&](Index k) { return ctx.penalties[static_cast<std::size_t>(k)].topLeftCorner(p, p); };

    // One differentiation of the stationarity condition gives H ∂β̂ = −λ_k S_k β̂ for ρ_k and H
    // ∂β̂ = −½ X' ∂D′/∂θ_j for θ_j. The factor ½ appears for θ alone because the deviance enters
    // that condition halved while the penalty does not.
    MatrixXd dbeta(p, np);
    for (Index k = 0; k < m; ++k) dbeta.col(k) = -lambda[k] * (h_inv * sb[static_cast<std::size_t>(k)]);
    for (Index j = 0; j < nt; ++j) {
        const VectorXd xt = x.transpose() * level1.d1_theta.col(j).head(n);
        dbeta.col(m + j) = -0.5 * (h_inv * xt);
    }
    const MatrixXd deta = x * dbeta;

    // s is S_λβ̂, assembled from the products already in sb.
    VectorXd s = VectorXd::Zero(p);
    for (Index k = 0; k < m; ++k) s += lambda[k] * sb[static_cast<std::size_t>(k)];
    const MatrixXd s_lambda = penalty_sum(ctx.penalties, params.head(m), p);

    // Total derivative of W = ½D″: a part through the moving η, and for a shape parameter a direct
    // part at fixed η.
    MatrixXd dw(n, np);
    for (Index cidx = 0; cidx < np; ++cidx) {
        for (Index i = 0; i < n; ++i) {
            double f = 0.5 * level1.d3[i] * deta(i, cidx);
            if (is_shape(cidx)) f += 0.5 * level1.d2_theta(i, cidx - m);
            dw(i, cidx) = f;
        }
    }
    // kmat holds H⁻¹∂_cH, ready for the product traces of the pair loop.
    std::vector<MatrixXd> kmat(static_cast<std::size_t>(np));
    for (Index cidx = 0; cidx < np; ++cidx) {
        MatrixXd dh = weighted_crossprod(x, dw.col(cidx));
        if (!is_shape(cidx)) dh += lambda[cidx] * pen(cidx);
        kmat[static_cast<std::size_t>(cidx)] = h_inv * dh;
    }

    // Leverages h_i = x_i'H⁻¹x_i turn each weighted trace into a sum over rows, so no p × p matrix
    // is built for the second derivative of H in the pair loop.
    const MatrixXd xh = x * h_inv;
    const VectorXd lev = x.cwiseProduct(xh).rowwise().sum();
    VectorXd trace_pen(m);
    for (Index k = 0; k < m; ++k) trace_pen[k] = (h_inv * pen(k)).trace();

    MatrixXd hess(np, np);
    VectorXd r(n), v(n);
    for (Index a = 0; a < np; ++a) {
        const Index ja = a - m;
        const auto eta_a = deta.col(a);
        const auto beta_a = dbeta.col(a);
        // Starting b at a covers each pair once. Shape columns come last, so a shape a implies a
        // shape b, and a mixed pair has ρ in a and θ in b. For a mixed pair ja is negative, which
        // is why the uses of ja are guarded by is_shape(a).
        for (Index b = a; b < np; ++b) {
            const Index jb = b - m;
            const auto eta_b = deta.col(b);
            const auto beta_b = dbeta.col(b);
            const bool both = is_shape(a) && is_shape(b);
            const Index pair = both ? shape_pair_index(ja, jb) : 0;

            // r gathers minus the second derivative of D′ apart from its β_ab part. The right-hand
            // side is kept at twice its size, hence the factor 2 on the penalty terms below and
            // the ½ in the solve.
            for (Index i = 0; i < n; ++i) {
                double ri = -level1.d3[i] * eta_a[i] * eta_b[i];
                if (is_shape(b)) ri -= level1.d2_theta(i, jb) * eta_a[i];
                if (is_shape(a)) ri -= level1.d2_theta(i, ja) * eta_b[i];
                r[i] = ri;
            }
            VectorXd rc = x.transpose() * r;
            if (!is_shape(b)) rc -= 2.0 * lambda[b] * (pen(b) * beta_a);
            if (!is_shape(a)) rc -= 2.0 * lambda[a] * (pen(a) * beta_b);
            // On the diagonal λ_a is itself differentiated twice, and since λ = exp(ρ) its second
            // derivative is λ_a again.
            if (a == b && !is_shape(a)) rc -= 2.0 * lambda[a] * sb[static_cast<std::size_t>(a)];
            if (both) rc -= x.transpose() * level2.d3_mu_theta2.col(pair).head(n);
            const VectorXd beta_ab = 0.5 * (h_inv * rc);
            const VectorXd eta_ab = x * beta_ab;

            // Second total derivative of D: curvature along both directions, slope along η_ab, the
            // mixed μ–θ terms and the direct θ–θ term. For a == b in θ both mixed branches run,
            // which gives the required factor 2.
            double d2dev = 0.0;
            for (Index i = 0; i < n; ++i) d2dev += d2[i] * eta_a[i] * eta_b[i] + d1[i] * eta_ab[i];
            if (is_shape(a))
                for (Index i = 0; i < n; ++i) d2dev += level1.d1_theta(i, ja) * eta_b[i];
            if (is_shape(b))
                for (Index i = 0; i < n; ++i) d2dev += level1.d1_theta(i, jb) * eta_a[i];
            if (both)
                for (Index i = 0; i < n; ++i) d2dev += level2.d2_theta2(i, pair);

            // Product rule on β̂'S_λβ̂. At an exact optimum the β_ab part here cancels the D′η_ab
            // part of d2dev, since X'D′ + 2S_λβ̂ = 0; both are summed, so neither may be dropped
            // alone.
            double d2pen = 2.0 * beta_ab.dot(s) + 2.0 * beta_a.dot(s_lambda * beta_b);
            if (!is_shape(b)) d2pen += 2.0 * lambda[b] * beta_a.dot(sb[static_cast<std::size_t>(b)]);
            if (!is_shape(a)) d2pen += 2.0 * lambda[a] * beta_b.dot(sb[static_cast<std::size_t>(a)]);
            if (a == b && !is_shape(a)) d2pen += lambda[a] * beta.dot(sb[static_cast<std::size_t>(a)]);

            for (Index i = 0; i < n; ++i) {
                // v is the second total derivative of D″, not of W; the missing ½ is applied in
                // the trace below.
                double vi = level2.d4_mu[i] * eta_a[i] * eta_b[i] + level1.d3[i] * eta_ab[i];
                if (is_shape(a)) vi += level2.d4_mu3_theta(i, ja) * eta_b[i];
                if (is_shape(b)) vi += level2.d4_mu3_theta(i, jb) * eta_a[i];
                if (both) vi += level2.d4_mu2_theta2(i, pair);
                v[i] = vi;
            }
            double t1 = 0.0;
            for (Index i = 0; i < n; ++i) t1 += 0.5 * v[i] * lev[i];
            if (a == b && !is_shape(a)) t1 += lambda[a] * trace_pen[a];
            const MatrixXd& ka = kmat[static_cast<std::size_t>(a)];
            const MatrixXd& kb = kmat[static_cast<std::size_t>(b)];
            double t2 = 0.0;
            // The trace of a product needs just its diagonal, so this costs p² operations in place
            // of a full matrix product.
            for (Index i = 0; i < p; ++i)
                for (Index j = 0; j < p; ++j) t2 += ka(i, j) * kb(j, i);

            const double norm = both ? terms.log_norm_curvature(ja, jb) : 0.0;
            // t1 − t2 is the second derivative of log|H|, halved like the deviance and penalty;
            // the normaliser enters at full size.
            const double value = 0.5 * (t1 - t2) + (0.5 * (d2dev + d2pen) - norm);
            hess(a, b) = value;
            hess(b, a) = value;
        }
    }
    // −½ log|S_λ|₊ is not linear in ρ where penalties share columns.
    const PenaltyLogDet log_det = shape_detail::penalty_log_det_of(ctx, params.head(m), LoneRank::AtLeastOne);
    // An empty matrix means there is no curvature to subtract. The shape rows and columns stay
    // untouched because S_λ does not depend on θ.
    if (log_det.hessian.size() > 0) hess.topLeftCorner(m, m) -= 0.5 * log_det.hessian;
    return hess;
}

// The header declares these instances extern, so a further family needs an entry in both places.
template Eigen::MatrixXd analytic_shape_hessian<TDist>(const ShapeContext<TDist>&,
                                                       const Eigen::Ref<const Eigen::VectorXd>&, const InnerFit&,
                                                       const Level1ShapeDerivatives&, const Level2ShapeDerivatives&,
                                                       const ShapeHessianTerms&);
template Eigen::MatrixXd analytic_shape_hessian<Ocat>(const ShapeContext<Ocat>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                                      const InnerFit&, const Level1ShapeDerivatives&,
                                                      const Level2ShapeDerivatives&, const ShapeHessianTerms&);

Eigen::MatrixXd analytic_shape_hessian(const ShapeContext<TDist>& ctx, const Eigen::Ref<const Eigen::VectorXd>& params,
                                       const InnerFit& fit, const Level1ShapeDerivatives& level1,
                                       const Level2ShapeDerivatives& level2, double nu, double sigma2) {
    using Eigen::Index;
    const Index n = ctx.x->rows();
    if (fit.eta.size() < n || ctx.y.size() < n || (ctx.prior_weights && ctx.prior_weights->size() < n))
        throw ProgrammingError("analytic_shape_hessian: inconsistent fit, bundles or context");
    ShapeHessianTerms terms{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::MatrixXd::Zero(2, 2)};
    // The derivatives below are those of w(ν + 1) ln(1 + u²/c) in μ, with u = y − μ and c = νσ².
    const double c = nu * sigma2;
    for (Index i = 0; i < n; ++i) {
        const double w = ctx.prior_weights ? (*ctx.prior_weights)[i] : 1.0;
        const double u = ctx.y[i] - fit.eta[i];
        const double v = u * u + c;
        terms.d1[i] = -2.0 * w * (nu + 1.0) * u / v;
        // Negative once u² exceeds c. For w = 1, ν = 4, σ² = 1: a residual of 1 gives v = 5, d1 =
        // −2 and d2 = 30/25 = 1.2, while a residual of 3 gives v = 13 and d2 = −50/169, about
        // −0.3.
        terms.d2[i] = 2.0 * w * (nu + 1.0) * (c - u * u) / (v * v);
    }
    // Of the normaliser only ν's own second derivative is non-zero; it counts every row by its weight.
    double w_plus = static_cast<double>(n);
    if (ctx.prior_weights) {
        w_plus = 0.0;
        for (Index i = 0; i < ctx.prior_weights->size(); ++i) w_plus += (*ctx.prior_weights)[i];
    }
    // The sum of weights replaces the row count here, so a weight of 2 acts as a duplicated row.
    terms.log_norm_curvature(1, 1) = w_plus * tdist_log_normaliser_theta2_curvature(nu);
    return analytic_shape_hessian(ctx, params, fit, level1, level2, terms);
}

}  // namespace zolvi
