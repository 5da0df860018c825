// V = ½(D + β'S_λβ) + ½ log|H| − ½ Σ r̃_k ρ_k + const, H = X'WX + S_λ the Hessian of the penalised
// objective in β with the observed-information weights w(η). Writing β_k = ∂β̂/∂ρ_k = −λ_k H⁻¹S_kβ̂,
// u_k = Xβ_k and H_k = X' diag(w'u_k) X + λ_k S_k:
//   ∂²/∂ρ_j∂ρ_k ½(D + β'S_λβ) = δ_jk ½λ_k β'S_kβ + λ_k β_j'S_kβ
//   ∂²/∂ρ_j∂ρ_k ½ log|H|      = ½ tr(H⁻¹H_jk) − ½ tr(H⁻¹H_j H⁻¹H_k)
// with H_jk = X' diag(w''u_j u_k + w'u_jk) X + δ_jk λ_k S_k, u_jk = Xβ_jk and
//   β_jk = −H⁻¹(H_j β_k + λ_k S_k β_j + δ_jk λ_k S_k β),
// from differentiating Hβ_k = −λ_k S_kβ once more.
#include "score/shape_aware/negbin_rho_hessian.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_detail.hpp"

namespace zolvi {

std::optional<Eigen::MatrixXd> negbin_rho_hessian(const ShapeContext<NegBin>& ctx, const InnerFit& fit,
                                                  const ShapeVecRef& rho, double theta) {
    using Eigen::MatrixXd;
    using Eigen::VectorXd;
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    if (rho.size() < m) throw ProgrammingError("negbin_rho_hessian: rho shorter than M");
    const MatrixXd& x = *ctx.x;
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    const VectorXd& beta = fit.beta;

    // w and its first two η-derivatives: w = aθμ(θ + y)/(θ + μ)² on the log link.
    VectorXd w(n), w1(n), w2(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = ctx.prior_weights ? (*ctx.prior_weights)(i) : 1.0;
        const double mu = std::fmax(fit.mu(i), 1e-300);
        const double t = theta + mu;
        const double base = a * theta * mu * (theta + ctx.y(i)) / (t * t);
        w(i) = base;
        w1(i) = base * (theta - mu) / t;
        w2(i) = base * (theta * theta - 4.0 * theta * mu + mu * mu) / (t * t);
    }
    if (!w.allFinite() || !w1.allFinite() || !w2.allFinite()) return std::nullopt;

    const MatrixXd s_lambda = penalty_sum(ctx.penalties, rho.head(m), p);
    Result<MatrixXd> l = cholesky(MatrixXd(weighted_crossprod(x, w) + s_lambda));
    if (!l.ok()) return std::nullopt;
    const MatrixXd h_inv = cholesky_inverse(l.value());
    const VectorXd lev = shape_detail::leverages(x, h_inv);

    std::vector<VectorXd> s_beta(static_cast<std::size_t>(m)), b(static_cast<std::size_t>(m)),
        u(static_cast<std::size_t>(m));
    std::vector<MatrixXd> h_k(static_cast<std::size_t>(m)), a_k(static_cast<std::size_t>(m));
    VectorXd lambda(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        lambda(k) = std::exp(rho(k));
        s_beta[ku] = ctx.penalties[ku].topLeftCorner(p, p) * beta;
        b[ku] = -lambda(k) * (h_inv * s_beta[ku]);
        u[ku] = x * b[ku];
        h_k[ku] = weighted_crossprod(x, w1.cwiseProduct(u[ku])) + lambda(k) * ctx.penalties[ku].topLeftCorner(p, p);
        a_k[ku] = h_inv * h_k[ku];
    }

    MatrixXd hess(m, m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const MatrixXd sk = ctx.penalties[ku].topLeftCorner(p, p);
        for (Eigen::Index j = 0; j <= k; ++j) {
            const auto ju = static_cast<std::size_t>(j);
            const bool diag = j == k;
            VectorXd rhs = h_k[ju] * b[ku] + lambda(k) * (sk * b[ju]);
            if (diag) rhs += lambda(k) * s_beta[ku];
            const VectorXd u_jk = x * (-(h_inv * rhs));
            double v = lambda(k) * b[ju].dot(s_beta[ku]);
            double tr_jk = (w2.array() * u[ju].array() * u[ku].array() + w1.array() * u_jk.array()).matrix().dot(lev);
            if (diag) {
                v += 0.5 * lambda(k) * beta.dot(s_beta[ku]);
                tr_jk += lambda(k) * (h_inv.array() * sk.array()).sum();
            }
            v += 0.5 * tr_jk - 0.5 * (a_k[ju].array() * a_k[ku].transpose().array()).sum();
            hess(j, k) = v;
            hess(k, j) = v;
        }
    }
    return hess;
}

}  // namespace zolvi
