/*
 * Evaluates the penalised sinh-arcsinh log-likelihood and its gradient and Hessian in the joint
 * coefficients. Each row's four linear predictors become a Point, from which the density and its
 * derivatives with respect to η follow in closed form. The derivatives are then carried to β
 * through the designs, and the smoothing penalty is subtracted last. Value and derivatives share
 * the same Point, ridge and penalty, and must stay consistent, because the Newton solver tests
 * steps on the value that it derived from the gradient and Hessian.
 */
#include "gamlss/shash/likelihood.hpp"

#include <cmath>
#include <limits>

namespace zolvi {

namespace {

constexpr double kHalfLog2Pi = 0.9189385332046727;
// Charged once per observation, so its total weight grows with n: η_phi = 2 costs 0.004 on every
// row.
constexpr double kRidge = 0.001;

struct Point {
    double e, ln_sigma, sigma, delta, z, a, r, w, sw, cw;
};

// The link values of the previous row. Intercept-only blocks give the same η on every row, and
// the same η gives the same values: they are computed once instead of n times.
class LinkCache {
public:
    // Remembers one row only and does not compare b, so a cache must serve a single b. σ comes out
    // as exp(η_tau) + b, which keeps it above b.
    void scale(double eta_tau, double b, double& e, double& ln_sigma, double& sigma) {
        // Written as a negated equality so that NaN counts as a change: the initial NaN forces the
        // first computation, and a NaN η is recomputed and propagates instead of returning old
        // values.
        if (!(eta_tau == tau_)) {
            tau_ = eta_tau;
            e_ = std::exp(eta_tau);
            ln_sigma_ = std::log(e_ + b);
            sigma_ = std::exp(ln_sigma_);
        }
        e = e_;
        ln_sigma = ln_sigma_;
        sigma = sigma_;
    }
    double delta(double eta_phi) {
        if (!(eta_phi == phi_)) {
            phi_ = eta_phi;
            delta_ = std::exp(eta_phi);
        }
        return delta_;
    }

private:
    double tau_ = std::numeric_limits<double>::quiet_NaN();
    double e_ = 0.0, ln_sigma_ = 0.0, sigma_ = 0.0;
    double phi_ = std::numeric_limits<double>::quiet_NaN();
    double delta_ = 0.0;
};

// Standardises y in two steps: z is the residual over σδ, and w = δ·asinh(z) − η_eps is the value
// that is standard normal after a sinh. With y = η_mu and η_eps = 0, z, w and sinh w are all 0.
Point point(double y, const std::array<double, 4>& eta, double b, LinkCache& cache) {
    Point p;
    cache.scale(eta[1], b, p.e, p.ln_sigma, p.sigma);
    p.delta = cache.delta(eta[3]);
    p.z = (y - eta[0]) / (p.sigma * p.delta);
    p.a = std::asinh(p.z);
    p.r = std::sqrt(1.0 + p.z * p.z);
    p.w = p.delta * p.a - eta[2];
    p.sw = std::sinh(p.w);
    p.cw = std::cosh(p.w);
    return p;
}

double density_part(const Point& p) {
    // Once cosh w overflows, sinh² w has too: the density is 0, not inf − inf.
    if (std::isinf(p.cw)) return -std::numeric_limits<double>::infinity();
    // log cosh w − ln σ − ½ log(1 + z²) is the log of the Jacobian of sinh w in y, as dw/dy =
    // 1/(σr); the rest is the standard normal log density at sinh w.
    return -kHalfLog2Pi - p.ln_sigma + std::log(p.cw) - 0.5 * std::log1p(p.z * p.z) - 0.5 * p.sw * p.sw;
}

double obs_loglik(double y, const std::array<double, 4>& eta, double b, LinkCache& cache) {
    return density_part(point(y, eta, b, cache)) - kRidge * eta[3] * eta[3];
}

ShashObsTerms obs_terms(double y, const std::array<double, 4>& eta, double b, LinkCache& cache) {
    const Point p = point(y, eta, b, cache);
    const double sigma = p.sigma, delta = p.delta, z = p.z, a = p.a, r = p.r, w = p.w, e = p.e;

    // First and second derivative in w of log cosh w − ½ sinh² w, using sinh w · cosh w = ½ sinh
    // 2w.
    const double g_w = std::tanh(w) - 0.5 * std::sinh(2.0 * w);
    const double h_ww = 1.0 / (p.cw * p.cw) - std::cosh(2.0 * w);
    // kappa is the derivative of ln σ in η_tau and kappa1 the derivative of kappa; with b = 0 they
    // would be 1 and 0. For e = 0.09 and b = 0.01, σ is 0.1, kappa 0.9 and kappa1 0.09.
    const double kappa = e / sigma;
    const double kappa1 = b * e / (sigma * sigma);
    // This equals y − η_mu. z falls by z per unit of ln σ or of η_phi, which is big_a times its
    // change per unit of η_mu, so the tau and phi derivatives can reuse g_mu and w_mm.
    const double big_a = sigma * delta * z;
    const double z2 = z * z;

    ShashObsTerms t;
    t.loglik = density_part(p) - kRidge * eta[3] * eta[3];

    const double g_mu = (z / r - delta * g_w) / (delta * sigma * r);
    t.grad[0] = g_mu;
    t.grad[1] = kappa * (big_a * g_mu - 1.0);
    t.grad[2] = -g_w;
    // phi acts twice, through the scale of z (first part) and as the factor of asinh(z) in w
    // (second part); the last part is the ridge.
    t.grad[3] = big_a * g_mu + delta * a * g_w - 2.0 * kRidge * eta[3];

    const double w_mm = (z2 - 1.0) / ((1.0 + z2) * (1.0 + z2) * delta * delta * sigma * sigma) +
                        h_ww / (sigma * sigma * r * r) - z * g_w / (sigma * sigma * delta * r * r * r);
    const double w_me = h_ww / (sigma * r);
    const double w_mp = -g_w / (sigma * r) + (big_a * w_mm - g_mu) - delta * a * h_ww / (sigma * r);
    const double w_ep = big_a * h_ww / (sigma * r) - delta * a * h_ww;
    // Only the ten pairs with first index ≤ second are stored; the block assembly mirrors them.
    auto& h = t.hess;
    h[shash_pair_index(0, 0)] = w_mm;
    h[shash_pair_index(0, 1)] = kappa * (big_a * w_mm - g_mu);
    h[shash_pair_index(0, 2)] = w_me;
    h[shash_pair_index(0, 3)] = w_mp;
    h[shash_pair_index(1, 1)] = kappa1 * (big_a * g_mu - 1.0) + kappa * kappa * big_a * (big_a * w_mm - g_mu);
    h[shash_pair_index(1, 2)] = kappa * big_a * h_ww / (sigma * r);
    h[shash_pair_index(1, 3)] = kappa * big_a * w_mp;
    h[shash_pair_index(2, 2)] = h_ww;
    h[shash_pair_index(2, 3)] = w_ep;
    h[shash_pair_index(3, 3)] = delta * (z / r - a) * (-g_w) + big_a * w_mp - delta * a * w_ep - 2.0 * kRidge;
    return t;
}

// Returns the full βᵀSβ summed over blocks; the caller applies the ½.
double penalty_quadratic(const ShashEvalContext& ctx, const Eigen::Ref<const Eigen::VectorXd>& beta) {
    double s = 0.0;
    Eigen::Index offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::Index p = ctx.designs[k]->cols();
        const auto bk = beta.segment(offset, p);
        s += bk.dot(ctx.penalty_blocks[k] * bk);
        offset += p;
    }
    return s;
}

std::array<double, 4> row(const Eigen::MatrixXd& eta, Eigen::Index i) {
    return {eta(i, 0), eta(i, 1), eta(i, 2), eta(i, 3)};
}

}  // namespace

double shash_obs_loglik(double y, const std::array<double, 4>& eta, double b) {
    LinkCache cache;
    return obs_loglik(y, eta, b, cache);
}

ShashObsTerms shash_obs_terms(double y, const std::array<double, 4>& eta, double b) {
    LinkCache cache;
    return obs_terms(y, eta, b, cache);
}

double shash_loglik(const ShashEvalContext& ctx, const Eigen::Ref<const Eigen::VectorXd>& beta,
                    const Eigen::Ref<const Eigen::VectorXd>& y) {
    const Eigen::MatrixXd eta = shash_linear_predictors(ctx.designs, beta);
    LinkCache cache;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < eta.rows(); ++i) sum += obs_loglik(y(i), row(eta, i), ctx.b, cache);
    return sum - 0.5 * penalty_quadratic(ctx, beta);
}

// Rounding noise expected in a sum of n terms, growing like √n. For n = 10000 and a value of
// −14999 it is about 3.3e-10; the + 1 keeps it positive when the value is 0.
double shash_value_resolution(double value, Eigen::Index n) {
    return std::numeric_limits<double>::epsilon() * std::sqrt(static_cast<double>(n)) * (std::fabs(value) + 1.0);
}

// Adds X_aᵀ diag(w_ac) X_c for each pair of predictors. Upper blocks accumulate into out, while
// the lower ones are overwritten with their transpose, so out must be symmetric on entry, for
// instance zero.
void add_shash_block_crossprods(const ShashDesignRefs& designs, const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                Eigen::MatrixXd& out) {
    const ShashSizes offsets = shash_offsets({static_cast<std::uint64_t>(designs[0]->cols()),
                                              static_cast<std::uint64_t>(designs[1]->cols()),
                                              static_cast<std::uint64_t>(designs[2]->cols()),
                                              static_cast<std::uint64_t>(designs[3]->cols())});
    Eigen::MatrixXd scaled;
    for (int a = 0; a < 4; ++a) {
        const Eigen::MatrixXd& xa = *designs[a];
        const auto oa = static_cast<Eigen::Index>(offsets[a]);
        for (int c = a; c < 4; ++c) {
            const auto wcol = weights.col(shash_pair_index(a, c));
            // A pair whose weights are all exactly zero adds nothing; skip its n·p_a·p_c product.
            if ((wcol.array() == 0.0).all()) continue;
            const Eigen::MatrixXd& xc = *designs[c];
            const auto oc = static_cast<Eigen::Index>(offsets[c]);
            scaled.noalias() = wcol.asDiagonal() * xc;
            auto blk = out.block(oa, oc, xa.cols(), xc.cols());
            blk.noalias() += xa.transpose() * scaled;
            if (c != a) out.block(oc, oa, xc.cols(), xa.cols()) = blk.transpose();
        }
    }
}

std::pair<Eigen::VectorXd, Eigen::MatrixXd> shash_obs_derivatives(const ShashEvalContext& ctx,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& beta,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& y) {
    const Eigen::MatrixXd eta = shash_linear_predictors(ctx.designs, beta);
    const Eigen::Index n = eta.rows();
    Eigen::MatrixXd grad_eta(n, 4);
    Eigen::MatrixXd hess_eta(n, 10);
    LinkCache cache;
    for (Eigen::Index i = 0; i < n; ++i) {
        const ShashObsTerms t = obs_terms(y(i), row(eta, i), ctx.b, cache);
        for (int k = 0; k < 4; ++k) grad_eta(i, k) = t.grad[k];
        for (int q = 0; q < 10; ++q) hess_eta(i, q) = t.hess[q];
    }

    const Eigen::Index total = beta.size();
    Eigen::VectorXd g(total);
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(total, total);
    Eigen::Index offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::MatrixXd& xk = *ctx.designs[k];
        g.segment(offset, xk.cols()).noalias() = xk.transpose() * grad_eta.col(static_cast<Eigen::Index>(k));
        offset += xk.cols();
    }
    // h has to be zeroed beforehand because this call accumulates. It receives the Hessian of the
    // log-likelihood itself, so a solver wanting a positive definite matrix negates it.
    add_shash_block_crossprods(ctx.designs, hess_eta, h);
    offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::Index p = ctx.designs[k]->cols();
        // The derivatives of −½βᵀSβ are −Sβ and −S, given a symmetric S. The penalty touches
        // diagonal blocks only, since no penalty couples two predictors.
        g.segment(offset, p).noalias() -= ctx.penalty_blocks[k] * beta.segment(offset, p);
        h.block(offset, offset, p, p) -= ctx.penalty_blocks[k];
        offset += p;
    }
    return {std::move(g), std::move(h)};
}

}  // namespace zolvi
