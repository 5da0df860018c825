// The negative-binomial profile-shape criterion. The generic refit is compiled here for NegBin;
// value, frozen-β value and the ρ derivatives are this family's own.
#include "score/shape_aware/negbin_shape.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "common/numeric.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/ift_hessian.hpp"
#include "score/shape_aware/shape_aware_impl.hpp"

namespace zolvi {

template Result<ShapeRefit<NegBin>> shape_refit<NegBin>(ShapeContext<NegBin>&, const ShapeVecRef&);

namespace {

// Lower bound for means and variances before they divide, and the size below which a pivot or an
// eigenvalue counts as zero.
constexpr double kFloor = 1e-300;

using shape_detail::penalty_count;

// Throws, since a short vector is a caller's error and not a failed fit. A longer ρ passes, and
// the loops read its first M entries.
void require_rho(const ShapeContext<NegBin>& ctx, Eigen::Index rho, const char* what) {
    const Eigen::Index m = penalty_count(ctx);
    if (rho < m || static_cast<Eigen::Index>(ctx.penalty_ranks.size()) < m ||
        static_cast<Eigen::Index>(ctx.penalty_log_dets.size()) < m)
        throw ProgrammingError(std::string(what) + ": a per-penalty vector is shorter than M");
}

// α with the true variance derivative 1 + 2μ/θ and the log link's g″/g′ = −1/μ: the observed
// information of the negative binomial (not the family's Fisher-leaning working pair).
struct NewtonFactor {
    double base;   // μ̃²/Ṽ
    // Factor from the expected to the observed information; it is 1 where y = μ.
    double alpha;
};

// For y = 4, μ = 2, θ = 2: v = 4 and vd = 3, so α = 1 + 2 · (3/4 − 1/2) = 1.5 and base = 1. The
// weight 1.5 agrees with the closed form θμ(θ + y)/(θ + μ)² = 24/16.
NewtonFactor newton_factor(double y, double mu, double theta) {
    const double mt = std::fmax(mu, kFloor);
    const double v = std::fmax(mu + mu * mu / theta, kFloor);
    const double vd = 1.0 + 2.0 * mu / theta;
    // mt² underflows to zero for very small means, so the divisor is floored a second time; at mt
    // = 1e-300 the quotient becomes 1 and not infinity.
    const double alpha = 1.0 + (y - mu) * (vd / v - mt / std::fmax(mt * mt, kFloor));
    return {mt * mt / v, alpha};
}

// n matters just without prior weights, where each row counts once.
Eigen::VectorXd observation_weights(const ShapeContext<NegBin>& ctx, Eigen::Index n) {
    if (ctx.prior_weights) return *ctx.prior_weights;
    return Eigen::VectorXd::Ones(n);
}

// α is used as it comes, without clamping, so entries may be non-finite; callers test allFinite
// before they build H from them.
Eigen::VectorXd newton_weights(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::Ref<const Eigen::VectorXd>& mu,
                               const Eigen::Ref<const Eigen::VectorXd>& a, double theta) {
    Eigen::VectorXd w(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const NewtonFactor f = newton_factor(y(i), mu(i), theta);
        w(i) = a(i) * f.base * f.alpha;
    }
    return w;
}

// Rounding can leave the two triangles of a computed X'WX slightly different. Averaging them makes
// the result independent of which triangle a LAPACK routine reads.
void symmetrise(Eigen::MatrixXd& a) {
    for (Eigen::Index c = 0; c < a.cols(); ++c)
        for (Eigen::Index r = 0; r < c; ++r) {
            const double v = (a(r, c) + a(c, r)) * 0.5;
            a(r, c) = v;
            a(c, r) = v;
        }
}

// With H = LL', log|H| is twice the sum of the logs of L's diagonal.
double factor_log_det(const InnerFit& fit) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) s += std::log(fit.factor(i, i));
    return 2.0 * s;
}

// The terms of V besides D and log|H|: P, L_S and −ls.
LamlParts assemble_value(const ShapeContext<NegBin>& ctx, const Eigen::VectorXd& beta, const ShapeVecRef& rho,
                         double theta, double deviance, double log_det_h) {
    // Shared by the fitted and the frozen-β value, which differ in where the deviance comes from;
    // both therefore carry the same constants and can be compared.
    const Eigen::Index m = penalty_count(ctx);
    LamlParts parts;
    parts.bsb.resize(m);
    double pen = 0.0;
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        // q is the quadratic form without λ; bsb keeps it in that form, while pen adds it
        // multiplied by λ_k. The whole S_k is used, so it must match the length of β̂.
        const double q = beta.dot(ctx.penalties[ku] * beta);
        parts.bsb(k) = q;
        pen += std::exp(rho(k)) * q;
    }
    const double ls_pen = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).value;
    // Weighted like D, so that prior weights of 2 score as duplicated rows.
    const double ls = ctx.prior_weights ? NegBin::saturated_loglik(ctx.y, theta, *ctx.prior_weights)
                                        : NegBin::saturated_loglik(ctx.y, theta);
    parts.penalty = pen;
    parts.log_det_h = log_det_h;
    parts.log_det_penalty = ls_pen;
    parts.ls = ls;
    // With D = 10, P = 2, no null space, log|H| = 3, log|S_λ|₊ = 1 and ls = −20, V = 6 + 1.5 − 0.5
    // + 20 = 27.
    parts.value = 0.5 * (deviance + pen) - 0.5 * static_cast<double>(ctx.null_space_dim) * kLn2Pi +
                  0.5 * log_det_h - 0.5 * ls_pen - ls;
    return parts;
}

double log_det_h(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& rho, double theta) {
    const Eigen::Index p = fit.beta.size();
    const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho.head(penalty_count(ctx)), p);
    const Eigen::VectorXd a = observation_weights(ctx, static_cast<Eigen::Index>(fit.n));
    // The Newton weights are evaluated at the θ passed in. If that gives no determinant, the
    // factor left by the inner fit stands in, and that one does not follow θ.
    const std::optional<double> ld = penalized_logdet(ctx.y, fit.mu, a, *ctx.x, s_lambda, theta);
    return ld ? *ld : factor_log_det(fit);
}

// H⁻¹ of the Newton-weighted penalised Hessian, or nothing when it cannot be formed reliably.
std::optional<Eigen::MatrixXd> newton_h_inverse(const Eigen::MatrixXd& x, const Eigen::VectorXd& w,
                                                const Eigen::MatrixXd& s_lambda) {
    Eigen::MatrixXd h = x.transpose() * (w.asDiagonal() * x) + s_lambda;
    symmetrise(h);
    const Eigen::Index p = h.rows();
    // The factorisation overwrites its argument, so h is kept intact for the eigenvalue route.
    Eigen::MatrixXd l = h;
    if (lapack::potrf_lower(l) == 0) {
        // The Cholesky routine leaves the strict upper triangle as it was; it is cleared so that l
        // is the factor alone.
        l = l.triangularView<Eigen::Lower>();
        Eigen::MatrixXd inv(p, p);
        // Column c of the inverse solves LL'z = e_c, one triangular solve after the other.
        for (Eigen::Index c = 0; c < p; ++c) {
            const Eigen::VectorXd e = Eigen::VectorXd::Unit(p, c);
            inv.col(c) = solve_upper_triangular(l, solve_lower_triangular(l, e));
        }
        return inv;
    }
    // Reached when H is not numerically positive definite. An indefinite H still has an inverse,
    // so negative eigenvalues are accepted and just those near zero or non-finite are refused.
    lapack::SymEigen eig;
    int info = 0;
    if (!lapack::syev(h, eig, info)) return std::nullopt;
    for (Eigen::Index i = 0; i < eig.values.size(); ++i) {
        const double e = eig.values(i);
        if (!std::isfinite(e) || std::fabs(e) < kFloor) return std::nullopt;
    }
    return Eigen::MatrixXd(eig.vectors * eig.values.cwiseInverse().asDiagonal() * eig.vectors.transpose());
}

}  // namespace

// Gives log of the absolute determinant of X'WX + S, by Cholesky where possible and by eigenvalues
// otherwise. Nothing is returned for non-finite weights, a vanishing pivot or eigenvalue, or a
// failed decomposition, and log_det_h then falls back to the fit's factor.
std::optional<double> penalized_logdet(const Eigen::Ref<const Eigen::VectorXd>& y,
                                       const Eigen::Ref<const Eigen::VectorXd>& mu,
                                       const Eigen::Ref<const Eigen::VectorXd>& a,
                                       const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::MatrixXd& s, double theta) {
    const Eigen::VectorXd w = newton_weights(y, mu, a, theta);
    if (!w.allFinite()) return std::nullopt;
    Eigen::MatrixXd h = x.transpose() * (w.asDiagonal() * x);
    h += s;
    symmetrise(h);
    Eigen::MatrixXd l = h;
    if (lapack::potrf_lower(l) == 0) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < l.rows(); ++i) {
            const double d = l(i, i);
            if (!std::isfinite(d) || std::fabs(d) < kFloor) return std::nullopt;
            sum += std::log(d);
        }
        return 2.0 * sum;
    }
    lapack::SymEigen eig;
    int info = 0;
    if (!lapack::syev(h, eig, info)) return std::nullopt;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < eig.values.size(); ++i) {
        const double e = eig.values(i);
        if (!std::isfinite(e) || std::fabs(e) < kFloor) return std::nullopt;
        // Absolute values keep the logarithm defined for an indefinite H: eigenvalues 4 and −0.5
        // give ln 4 + ln 0.5 = ln 2.
        sum += std::log(std::fabs(e));
    }
    return sum;
}

Eigen::VectorXd negbin_information_weights(const Eigen::Ref<const Eigen::VectorXd>& y,
                                           const Eigen::Ref<const Eigen::VectorXd>& mu,
                                           const Eigen::Ref<const Eigen::VectorXd>& a, double theta) {
    Eigen::VectorXd v(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const NewtonFactor f = newton_factor(y(i), mu(i), theta);
        // Unlike newton_weights, a row whose α is not positive and finite goes back to α = 1, its
        // expected information. Thus α = −0.2 yields a · base, and with a ≥ 0 no such row gets a
        // negative weight.
        const double alpha = std::isfinite(f.alpha) && f.alpha > 0.0 ? f.alpha : 1.0;
        v(i) = a(i) * f.base * alpha;
    }
    return v;
}

LamlParts shape_score_parts(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                            double theta) {
    require_rho(ctx, rho.size(), "shape_score_from_fit");
    // The deviance is taken as the fit stored it, so theta must be the value the fit was made at;
    // shape_score_frozen_beta covers a different θ.
    return assemble_value(ctx, fit.beta, rho, theta, fit.deviance, log_det_h(ctx, fit, rho, theta));
}

double shape_score_from_fit(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                            double theta) {
    return shape_score_parts(ctx, fit, rho, theta).value;
}

double shape_score_frozen_beta(const ShapeContext<NegBin>& ctx, const InnerFit& fit, const ShapeVecRef& params) {
    const Eigen::Index m = penalty_count(ctx);
    if (params.size() < m + 1) throw ProgrammingError("shape_score_frozen_beta: params shorter than M + 1");
    require_rho(ctx, m, "shape_score_frozen_beta");
    // Entry M holds ln θ: with one penalty, params = (0.7, 0) means ρ = 0.7 and θ = 1.
    const double theta = std::exp(params(m));
    const NegBin family = negbin_log(theta);
    // Weighted as the solver weighs the deviance of the value this is compared with.
    const Eigen::VectorXd a = observation_weights(ctx, ctx.y.size());
    // The means stay those of the fit, but the unit deviance depends on θ and is summed again at
    // the new one.
    double dev = 0.0;
    for (Eigen::Index i = 0; i < ctx.y.size(); ++i) dev += a(i) * family.unit_deviance(ctx.y(i), fit.mu(i));
    const ShapeVecRef rho = params.head(m);
    return assemble_value(ctx, fit.beta, rho, theta, dev, log_det_h(ctx, fit, rho, theta)).value;
}

// Refits at params, then takes value, gradient and Hessian at that fit, and leaves a warm start in
// ctx. The derivatives have M entries per dimension, for ρ alone; θ gets none.
Result<NegBinProfileEval> negbin_profile_grad_hess(ShapeContext<NegBin>& ctx, const ShapeVecRef& params) {
    const Eigen::Index m = penalty_count(ctx);
    if (params.size() < m + 1) throw ProgrammingError("negbin_profile_grad_hess: params shorter than M + 1");
    require_rho(ctx, m, "negbin_profile_grad_hess");
    ZOLVI_TRY(ShapeRefit<NegBin> refit, shape_refit(ctx, params));
    InnerFit& fit = refit.fit;
    // θ is read from the refit's family and used for the value and all the weights below, which
    // keeps them consistent.
    const double theta = refit.family.theta;
    const Eigen::VectorXd rho = params.head(m);
    const Eigen::VectorXd lambdas = rho.array().exp();
    const double value = shape_score_from_fit(ctx, fit, rho, theta);

    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;
    const Eigen::VectorXd& beta = fit.beta;
    const Eigen::Index n = ctx.y.size();
    const Eigen::Index p = beta.size();
    const Eigen::VectorXd a = observation_weights(ctx, n);

    // Hessian of the penalised deviance at the fit: Newton weights at the fitted means when usable
    // (the same H whose log-determinant is in the value), else the fit's own factor and weights.
    Eigen::MatrixXd h_inv;
    Eigen::MatrixXd xtwx;
    Eigen::VectorXd dev_grad;
    bool newton_route = false;
    const Eigen::VectorXd w = newton_weights(ctx.y, fit.mu, a, theta);
    const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho, p);
    if (w.allFinite()) {
        if (std::optional<Eigen::MatrixXd> inv = newton_h_inverse(x, w, s_lambda)) {
            // v equals w in rows where α is positive and finite, so X'WX and the inverse then
            // describe the same weights; clamping changes the remaining rows.
            const Eigen::VectorXd v = negbin_information_weights(ctx.y, fit.mu, a, theta);
            h_inv = std::move(*inv);
            xtwx = weighted_crossprod(x, v);
            dev_grad = xt_weighted_xv(x, v, fit.working_response, beta);
            newton_route = true;
        }
    }
    // The three quantities are replaced together, so the inverse, X'WX and the deviance gradient
    // never mix the two routes.
    if (!newton_route) {
        h_inv = cholesky_inverse(l);
        xtwx = weighted_crossprod(x, fit.working_weights);
        dev_grad = xt_weighted_xv(x, fit.working_weights, fit.working_response, beta);
    }

    // Gradient with β̂ following ρ through the fitted optimum: ½ λ_k q_k from the envelope, and
    // ½ tr(H⁻¹ dH/dρ_k) with the weights moving through η = Xβ̂(ρ). On the log link the weight
    // w = aθμ(θ + y)/(θ + μ)² has dw/dη = aθμ(θ + y)(θ − μ)/(θ + μ)³.
    Eigen::VectorXd c(n);
    // On the Newton route c is dw/dη: for a = 1, θ = 3, μ = 1, y = 1 the weight is 12/16 = 0.75
    // and c = 24/64 = 0.375. It changes sign at μ = θ, where the weight peaks.
    for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = std::fmax(fit.mu(i), kFloor);
        const double y = ctx.y(i);
        c(i) = newton_route ? a(i) * theta * mu * (theta + y) * (theta - mu) / std::pow(theta + mu, 3)
                            : a(i) * (2.0 * (theta + y) / std::pow(theta + mu, 3) - 2.0 * y / std::pow(mu, 3));
    }
    const Eigen::VectorXd h = shape_detail::leverages(x, h_inv);
    const PenaltyLogDet log_det = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne);
    Eigen::VectorXd gradient(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const Eigen::VectorXd sb = ctx.penalties[ku] * beta;
        const double q = beta.dot(sb);
        // The elementwise sum equals tr(H⁻¹S_k) because both matrices are symmetric.
        const double t = (h_inv.array() * ctx.penalties[ku].array()).sum();
        const Eigen::VectorXd db = -lambdas(k) * (h_inv * sb);
        const Eigen::VectorXd u = x * db;
        // The leverages turn tr(H⁻¹X' diag(c u) X) into a row sum; u is the change of η that ρ_k
        // causes through β̂.
        const double tk = (c.array() * u.array() * h.array()).sum();
        // No term for the change of β̂ in D + P is needed, since their derivative in β vanishes at
        // the optimum.
        gradient(k) = 0.5 * tk + 0.5 * lambdas(k) * q + 0.5 * lambdas(k) * t - 0.5 * log_det.gradient(k);
    }

    const IftHessianInputs in{ctx.penalties, lambdas, beta, h_inv, xtwx, dev_grad, 1.0};
    Eigen::MatrixXd hessian = ift_hessian(in);
    // The curvature of −½ log|S_λ|₊ is added separately, and an empty matrix means it has none.
    if (log_det.hessian.size() > 0) hessian -= 0.5 * log_det.hessian;

    Eigen::MatrixXd dbeta(p, m);
    for (Eigen::Index k = 0; k < m; ++k)
        dbeta.col(k) = -lambdas(k) * (h_inv * (ctx.penalties[static_cast<std::size_t>(k)] * beta));
    ctx.shape_warm_start.reset();
    // Stored before fit is moved into the result, because beta is a reference into fit. The cache
    // ties β̂ and its ρ derivatives to the λ and shape values they were computed at.
    ctx.shape_warm_start = ShapeWarmStartCache{lambdas, params.tail(params.size() - m), beta, std::move(dbeta)};

    return NegBinProfileEval{std::move(gradient), std::move(hessian), value, std::move(fit)};
}

}  // namespace zolvi
