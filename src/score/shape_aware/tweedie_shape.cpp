/*
 * Computes the criterion, gradient and Hessian for the Tweedie family, whose dispersion φ and
 * power p are shape parameters. A refit supplies β, and the gradient is then put together from the
 * ρ part, the family's shape part and a correction for working weights that move with β and p. The
 * Hessian differences that full gradient, with a new refit at each shifted point. A separate
 * frozen path reuses stored centre terms, makes no solve and leaves the weight correction out.
 * Refits go through the shared context, so each success also moves its η cache and counters.
 */
#include "score/shape_aware/tweedie_shape.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>
#include <string>

#include "linalg/linalg.hpp"
#include "inner/weighted_gram.hpp"
#include "penalty/penalty.hpp"
#include "score/penalty_blocks.hpp"
#include "score/reml_score.hpp"
#include "score/shape_aware/shape_detail.hpp"

namespace zolvi {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The step of the central differences of the gradient that make the Hessian.
constexpr double kRhoStep = 1e-4;

using shape_detail::penalty_count;
using shape_detail::require_params;
using shape_detail::require_penalty_vectors;
using shape_detail::shape_count;

// q_k = β̂'S_kβ̂ for every penalty.
Eigen::VectorXd quadratic_forms(const ShapeContext<Tweedie>& ctx, const InnerFit& fit) {
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index p = fit.beta.size();
    Eigen::VectorXd q(m);
    for (Eigen::Index k = 0; k < m; ++k)
        q[k] = fit.beta.dot(ctx.penalties[static_cast<std::size_t>(k)].topLeftCorner(p, p) * fit.beta);
    return q;
}

// Σ λ_k q_k with λ_k = e^ρ_k. The length of q drives the loop, so rho needs at least as many
// entries.
double penalty_total(const ShapeVecRef& rho, const Eigen::VectorXd& q) {
    double total = 0.0;
    for (Eigen::Index k = 0; k < q.size(); ++k) total += std::exp(rho[k]) * q[k];
    return total;
}

// The family's shape gradient written into g[M …).
void put_shape_gradient(const ShapeContext<Tweedie>& ctx, const Tweedie& family, const InnerFit& fit, double dp,
                        double residual_df, Eigen::VectorXd& g) {
    // Here dp is the penalised deviance D + β'S_λβ, unlike the dp of add_weight_slopes, which is a
    // derivative of p. The segment is assigned, so anything already added to the shape entries of
    // g would be lost.
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index nt = static_cast<Eigen::Index>(family.n_shape_params());
    const Eigen::VectorXd a = family.analytic_shape_score_gradient(ctx.y, fit.mu, dp, residual_df,
                                                                   ctx.prior_weights ? &*ctx.prior_weights : nullptr);
    if (a.size() < nt) throw ProgrammingError("Tweedie shape gradient shorter than n_shape_params");
    g.segment(m, nt) = a.head(nt);
}

// What the gradient above leaves out: ½ log|H| moves with the working weights W = a μ^(2−p), which
// follow β (in ρ and in p) and depend on p itself. Added for every ρ_k and for p_transform. β moves
// by the inverse of the penalised deviance's own Hessian H_N = X′W_N X + S_λ, W_N = a μ^(1−p)
// ((2−p)μ + (p−1)y) (the Fisher weights of H are not it for the log link): −λ_k H_N⁻¹S_kβ in ρ_k,
// −H_N⁻¹X′[a (y − μ) μ^(1−p) log μ] in p; the weights move by −W log μ in p itself. The p entries
// carry dp/dp_transform = (p − 1)(2 − p). Nothing moves with φ.
void add_weight_slopes(const ShapeContext<Tweedie>& ctx, const Tweedie& family, const Eigen::VectorXd& rho,
                       const InnerFit& fit, Eigen::VectorXd& g) {
    // Without the weight derivative or the design in the fit there is nothing to correct from, and
    // g keeps the values it came with.
    if (!fit.dw_deta || !fit.x) return;
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index p = fit.beta.size();
    const Eigen::Index n = std::min<Eigen::Index>(fit.x->rows(), fit.dw_deta->size());
    const Eigen::MatrixXd h_inv = cholesky_inverse(fit.factor);
    const bool with_p = family.profile_p;
    // At p = 1.5 this factor is 0.25, and it falls to zero as p nears 1 or 2.
    const double dp = (family.p - 1.0) * (2.0 - family.p);
    Eigen::VectorXd w_newton(fit.x->rows());
    Eigen::VectorXd score_p(with_p ? fit.x->rows() : 0);
    std::optional<Eigen::MatrixXd> direct;
    if (with_p) direct = Eigen::MatrixXd::Zero(n, m + 1);
    for (Eigen::Index i = 0; i < w_newton.size(); ++i) {
        // The floor keeps the logarithm and the negative power finite when a fitted mean reaches
        // zero. The residual in score_p below still uses the unfloored mean.
        const double mt = std::fmax(fit.mu[i], kMeanFloor);
        const double a = ctx.prior_weights ? (*ctx.prior_weights)[i] : 1.0;
        const double m1 = std::pow(mt, 1.0 - family.p);
        // With p = 1.5, μ = 4, y = 1 and a = 1 this is 0.5 · (2 + 0.5) = 1.25, while the Fisher
        // weight μ^(2−p) is 2. The two agree where y = μ.
        w_newton[i] = a * m1 * ((2.0 - family.p) * mt + (family.p - 1.0) * ctx.y[i]);
        if (!with_p) continue;
        const double log_mu = std::log(mt);
        score_p[i] = a * (ctx.y[i] - fit.mu[i]) * m1 * log_mu;
        // The change of W at fixed β, in column M alone. The ρ columns stay zero because ρ reaches
        // the weights just through β.
        if (i < n) (*direct)(i, m) = -dp * fit.factor_weights[i] * log_mu;
    }
    WeightedGram gram(*fit.x);
    const Result<Eigen::MatrixXd> l_newton = cholesky(gram.form(w_newton) + penalty_sum(ctx.penalties, rho, p));
    // If H_N cannot be factored, or the inverse of H has non-finite entries, g is returned
    // uncorrected. Nothing has been added to it up to this point, so no partial correction is left
    // behind.
    if (!l_newton.ok() || !h_inv.allFinite()) return;
    const Eigen::MatrixXd hn_inv = cholesky_inverse(l_newton.value());
    std::vector<PenaltyBlock> blocks;
    Eigen::VectorXd lambdas(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        blocks.push_back(penalty_block(ctx.penalties[static_cast<std::size_t>(k)], p));
        lambdas[k] = std::exp(rho[k]);
    }
    // Column k < M holds ∂β/∂ρ_k, and column M, present when p is profiled, holds ∂β/∂p_transform.
    Eigen::MatrixXd db(p, m + (with_p ? 1 : 0));
    db.leftCols(m) = beta_slopes_in_rho(hn_inv, ctx.penalties, blocks, fit.beta, lambdas);
    if (with_p) db.col(m) = -dp * (hn_inv * fit.x->transpose_times(score_p));
    // Two inverses play different parts: hn_inv has already moved β inside db, while h_inv belongs
    // to the log|H| being differentiated.
    const Eigen::VectorXd slopes =
        half_log_det_weight_slopes(*fit.x, fit.dw_deta->head(n), h_inv, db, direct ? &*direct : nullptr);
    g.head(m) += slopes.head(m);
    // The slope for p sits in column M of the result but belongs at M + 1 in the gradient, because
    // entry M there is the one for φ.
    if (with_p) g[m + 1] += slopes[m];
}

// Value and gradient of one refit, and the centre terms the frozen gradient reuses.
struct FitPieces {
    double value = 0.0;
    Eigen::VectorXd gradient;
    FrozenBetaTerms terms;
};

// Turns a finished refit into value, gradient and the centre terms. params must be the point r was
// solved at, as λ comes from params but β, the factor and φ from r.
FitPieces fit_pieces(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& params, const ShapeRefit<Tweedie>& r) {
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index nt = static_cast<Eigen::Index>(r.family.n_shape_params());
    const InnerFit& fit = r.fit;
    const Eigen::VectorXd rho = params.head(m);
    FitPieces out;
    out.value = shape_score_from_fit(ctx, fit, rho, r.family);

    out.terms.bsb = quadratic_forms(ctx, fit);
    out.terms.traces.resize(m);
    for (Eigen::Index k = 0; k < m; ++k)
        out.terms.traces[k] = trace_inverse_product(fit.factor, ctx.penalties[static_cast<std::size_t>(k)]);
    out.terms.penalty_total = penalty_total(rho, out.terms.bsb);
    out.terms.phi = r.family.phi;
    // Each count is converted before the subtraction, so an unsigned difference cannot wrap.
    out.terms.residual_df = static_cast<double>(fit.n) - static_cast<double>(ctx.null_space_dim);
    out.terms.deviance = fit.deviance;

    out.gradient = Eigen::VectorXd::Zero(m + nt);
    out.gradient.head(m) = rho_grad_blocks(ctx, rho, out.terms.bsb, out.terms.traces, r.family.phi);
    put_shape_gradient(ctx, r.family, fit, fit.deviance + out.terms.penalty_total, out.terms.residual_df,
                       out.gradient);
    // Has to come last, since it adds to entries that the two calls above assign.
    add_weight_slopes(ctx, r.family, rho, fit, out.gradient);
    return out;
}

}  // namespace

// Differs from the general form in that φ scales the penalised deviance and enters the null-space
// term, and that the saturated log-likelihood takes the place of the normaliser.
template <>
LamlParts shape_score_parts<Tweedie>(const ShapeContext<Tweedie>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                                     const Tweedie& family) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), m, m, "shape_score_from_fit");
    const Eigen::VectorXd q = quadratic_forms(ctx, fit);
    double pen = 0.0;
    for (Eigen::Index k = 0; k < m; ++k) pen += std::exp(rho[k]) * q[k];
    const double g = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).value;
    double half_log_det = 0.0;
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) half_log_det += std::log(fit.factor(i, i));
    const double ls = family.saturated_loglik(ctx.y, ctx.prior_weights ? &*ctx.prior_weights : nullptr);
    const double phi = family.phi;
    const double mp = static_cast<double>(ctx.null_space_dim);
    LamlParts parts;
    parts.bsb = q;
    parts.penalty = pen;
    parts.log_det_h = 2.0 * half_log_det;
    parts.log_det_penalty = g;
    parts.ls = ls;
    // With D + β'S_λβ = 10 and φ = 2 the second term is 2.5. The null-space term uses log(2πφ), so
    // φ also acts through the dimension Mp.
    parts.value = half_log_det + (fit.deviance + pen) / (2.0 * phi) - (mp / 2.0) * std::log(kTwoPi * phi) - 0.5 * g - ls;
    return parts;
}

template <>
double shape_score_from_fit<Tweedie>(const ShapeContext<Tweedie>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                                     const Tweedie& family) {
    return shape_score_parts<Tweedie>(ctx, fit, rho, family).value;
}

Eigen::VectorXd rho_grad_blocks(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& rho, const ShapeVecRef& q,
                                const ShapeVecRef& t, double phi) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), q.size(), t.size(), "rho_grad_blocks");
    const Eigen::VectorXd log_det_grad = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).gradient;
    Eigen::VectorXd g(m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const double lambda = std::exp(rho[j]);
        g[j] = lambda * q[j] / (2.0 * phi) + 0.5 * lambda * t[j] - 0.5 * log_det_grad[j];
    }
    return g;
}

// The fit is unused because q and t carry what is needed from it. The slope of the working weights
// is not part of this result; fit_pieces adds it separately.
template <>
Eigen::VectorXd rho_grad_frozen_beta<Tweedie>(const ShapeContext<Tweedie>& ctx, const InnerFit&, const ShapeVecRef& rho,
                                              const ShapeVecRef& q, const ShapeVecRef& t, const Tweedie& family) {
    return rho_grad_blocks(ctx, rho, q, t, family.phi);
}

// Makes one refit and returns its analytic gradient, weight correction included. The differencing
// is done by shape_aware_evaluate, which calls this at its plus and minus points.
Result<TweedieValueGrad> tweedie_value_grad_fd(ShapeContext<Tweedie>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<Tweedie> r, shape_refit(ctx, params));
    FitPieces pieces = fit_pieces(ctx, params, r);
    return TweedieValueGrad{pieces.value, std::move(pieces.gradient)};
}

// Takes β's quadratic forms, the traces, the deviance and the residual degrees of freedom from
// terms, but recomputes λ, φ and the penalty total at params. The stored phi and penalty_total are
// therefore not read here.
Result<Eigen::VectorXd> eval_grad_frozen_beta(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& params,
                                              const InnerFit& fit, const FrozenBetaTerms& terms) {
    require_params(ctx, params, "eval_grad_frozen_beta");
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index nt = shape_count(ctx);
    const Tweedie family = ctx.family.set_shape_params(params.tail(params.size() - m));
    const ShapeVecRef rho = params.head(m);
    const double pen = penalty_total(rho, terms.bsb);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(m + nt);
    g.head(m) = rho_grad_blocks(ctx, rho, terms.bsb, terms.traces, family.phi);
    put_shape_gradient(ctx, family, fit, terms.deviance + pen, terms.residual_df, g);
    return g;
}

// Packs the general signature's q and t into centre terms and hands over to the overload above,
// which is chosen by its argument count. Vectors longer than M are accepted and cut to M.
template <>
Result<Eigen::VectorXd> eval_grad_frozen_beta<Tweedie>(const ShapeContext<Tweedie>& ctx, const ShapeVecRef& params,
                                                       const InnerFit& fit, const ShapeVecRef& q, const ShapeVecRef& t) {
    require_params(ctx, params, "eval_grad_frozen_beta");
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, m, q.size(), t.size(), "eval_grad_frozen_beta");
    const Tweedie centre = ctx.family.set_shape_params(params.tail(params.size() - m));
    FrozenBetaTerms terms;
    terms.bsb = q.head(m);
    terms.traces = t.head(m);
    terms.penalty_total = penalty_total(params.head(m), terms.bsb);
    terms.phi = centre.phi;
    terms.residual_df = static_cast<double>(fit.n) - static_cast<double>(ctx.null_space_dim);
    terms.deviance = fit.deviance;
    return eval_grad_frozen_beta(ctx, params, fit, terms);
}

// Solves at the centre first, then twice for each of the M + T coordinates, so dimension 3 takes 7
// refits. A failure at a shifted point fails the whole evaluation, even though the centre's value
// and gradient are already known.
template <>
Result<CriterionEval> shape_aware_evaluate<Tweedie>(ShapeContext<Tweedie>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<Tweedie> r, shape_refit(ctx, params));
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::Index dim = m + shape_count(ctx);
    FitPieces centre = fit_pieces(ctx, params, r);
    const Eigen::VectorXd at = params.head(dim);

    Eigen::MatrixXd hess = Eigen::MatrixXd::Zero(dim, dim);
    // Every column a total derivative, each point refitted (plus point first). With the fit held,
    // the shape columns left out how β and the working weights follow φ and p, overstating the
    // curvature in p several-fold, and Newton crept along p a little per step.
    for (Eigen::Index j = 0; j < dim; ++j) {
        // Fresh copies of the centre, so one coordinate moves at a time. Unless a fixed start is
        // set, each solve begins from the η of the one before it, which makes the order of these
        // calls part of the numerical result.
        Eigen::VectorXd plus = at;
        Eigen::VectorXd minus = at;
        plus[j] += kRhoStep;
        minus[j] -= kRhoStep;
        ZOLVI_TRY(TweedieValueGrad gp, tweedie_value_grad_fd(ctx, plus));
        ZOLVI_TRY(TweedieValueGrad gm, tweedie_value_grad_fd(ctx, minus));
        hess.col(j) = (gp.gradient - gm.gradient) / (2.0 * kRhoStep);
    }
    // Columns are differenced separately, so mirrored entries agree just up to difference and
    // solver error. The mean restores exact symmetry: 2.0 and 2.2 both become 2.1.
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = i + 1; j < dim; ++j) {
            const double avg = (hess(i, j) + hess(j, i)) / 2.0;
            hess(i, j) = avg;
            hess(j, i) = avg;
        }

    CriterionEval ev;
    ev.gradient = std::move(centre.gradient);
    ev.value = centre.value;
    ev.hessian = std::move(hess);
    return ev;
}

}  // namespace zolvi
