// Definition of the shape-aware templates. Included only by the per-family instantiation files.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "inner/problem.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/ift_hessian.hpp"
#include "score/shape_aware/analytic_hessian.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/shape_aware/shape_detail.hpp"
#include "score/shape_aware/tdist_shape.hpp"

namespace zolvi::shape_detail {

// Holds when the family returns its working-weight derivatives as a TDistWeightDerivatives record,
// the exact type being part of the test. Such a family supplies ∂W/∂η and ∂W/∂θ itself, and the
// code below prefers these to the halved level-1 derivatives of the deviance.
template <typename F>
concept HasWeightShapeDerivatives =
    requires(const F& f, const FamVec& v, const std::optional<Eigen::VectorXd>& w) {
        { f.weight_shape_derivatives(v, v, w) } -> std::same_as<TDistWeightDerivatives>;
    };

// Asks just that the call compiles and leaves the return type open. The one caller indexes the
// result by std::size_t, so the result has to offer one entry per shape parameter in θ order.
template <typename F>
concept HasLogNormShapeGradient = requires(const F& f, std::size_t n, const std::optional<Eigen::VectorXd>& w) {
    // The weights go in as the optional itself, so the family decides how absent weights count.
    f.log_norm_shape_gradient(n, w);
};


// ∂W/∂η at the fit (W = ½ ∂²D/∂μ²; identity link, so μ̂ = η̂), when the family can give it.
template <typename F>
std::optional<Eigen::VectorXd> weight_eta_derivative(const ShapeContext<F>& ctx, const InnerFit& fit, const F& family) {
    // Tested first, so a family that meets both concepts takes its weight derivatives from here
    // and not from level 1.
    if constexpr (HasWeightShapeDerivatives<F>) {
        return family.weight_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights).dw_deta;
    } else if constexpr (IftShapeGradFamily<F>) {
        // With W = ½ ∂²D/∂μ² and μ = η, one more derivative gives ∂W/∂η = ½ ∂³D/∂μ³. The explicit
        // VectorXd evaluates the product before the temporary level-1 record is destroyed.
        return Eigen::VectorXd(0.5 * family.level1_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights).d3);
    } else {
        // An empty result tells rho_grad_frozen_beta to leave out the term for weights that move
        // with β.
        return std::nullopt;
    }
}

}  // namespace zolvi::shape_detail

namespace zolvi {

// Splits params into ρ (the first M entries) and θ (the rest), rebuilds the family from θ and
// solves for β at those values. The family is returned with the fit because later terms must use
// the same θ as the solve, and ctx.family still holds the starting values.
template <PirlsShapeFamily F>
Result<ShapeRefit<F>> shape_refit(ShapeContext<F>& ctx, const ShapeVecRef& params) {
    shape_detail::require_params(ctx, params, "shape_refit");
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    const F family = ctx.family.set_shape_params(params.tail(params.size() - m));

    // Built before the solve, so its start η is the fixed one if set, else the η cached by the
    // preceding successful refit. Successive calls at nearby parameters therefore start close to
    // their solution.
    InnerProblem<F> problem = shape_detail::refit_problem(ctx, family);

    Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, params.head(m), ctx.x->cols());
    // A failed solve leaves here, before the counters and the η cache are touched, so the next
    // refit still starts from the last good η.
    ZOLVI_TRY(InnerFit fit, pirls_fit(problem, std::move(s_lambda)));
    ctx.stats.inner_pirls_iterations_total += fit.iterations;
    ctx.stats.inner_pirls_calls += 1;
    ctx.eta_cache.reset();
    // The copy has to be taken before the return statement moves fit away.
    ctx.eta_cache = fit.eta;
    return ShapeRefit<F>{std::move(fit), family};
}

// Assembles the criterion ½ log|H| + ½(D + Σ λ_k β'S_kβ) − ½ Mp log 2π − ½ log|S_λ|₊ − Ω from a
// finished fit, without solving anything. The deviance stands undivided by a dispersion, since the
// scale is already inside D and Ω. Both rho and fit must belong to the same point for the value to
// be the criterion there.
template <PirlsShapeFamily F>
LamlParts shape_score_parts(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho, const F& family) {
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    shape_detail::require_penalty_vectors(ctx, rho.size(), m, m, "shape_score_from_fit");
    const Eigen::Index p = fit.beta.size();
    LamlParts parts;
    parts.bsb.resize(m);
    double pen = 0.0;
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        // The leading p × p block matches the length of β, so each penalty must have at least p
        // rows and columns.
        const Eigen::VectorXd sb = ctx.penalties[ku].topLeftCorner(p, p) * fit.beta;
        const double q = fit.beta.dot(sb);
        parts.bsb[k] = q;
        pen += std::exp(rho[k]) * q;
    }
    const double g = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).value;
    double half_log_det = 0.0;
    // The factor is triangular with H as its product with its transpose, so the sum of the logs of
    // its diagonal is ½ log|H|. A diagonal of 2 and 3 gives log 6, half of log 36.
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) half_log_det += std::log(fit.factor(i, i));
    const double omega =
        shape_log_normaliser_value(family, static_cast<std::uint64_t>(ctx.y.size()), ctx.prior_weights);
    const double mp = static_cast<double>(ctx.null_space_dim);
    parts.penalty = pen;
    parts.log_det_h = 2.0 * half_log_det;
    parts.log_det_penalty = g;
    parts.ls = omega;
    // The constant is −log 2π, so a null space of dimension 2 contributes about −1.838. The signs
    // here fix those of the gradient functions, which must change together with this line.
    parts.value = half_log_det + 0.5 * (pen + fit.deviance) + mp * 0.5 * (-1.8378770664093453) - 0.5 * g - omega;
    return parts;
}

template <PirlsShapeFamily F>
double shape_score_from_fit(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho, const F& family) {
    return shape_score_parts(ctx, fit, rho, family).value;
}

// Value at params with a fresh solve. Each call that succeeds advances the counters and replaces
// the cached η, which matters to the difference loops that call it repeatedly.
template <PirlsShapeFamily F>
Result<double> shape_score(ShapeContext<F>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<F> r, shape_refit(ctx, params));
    return shape_score_from_fit(ctx, r.fit, params.head(shape_detail::penalty_count(ctx)), r.family);
}

// Gradient in ρ from q_k = β'S_kβ and t_k = tr(H⁻¹S_k), both supplied by the caller, with β and
// the factor taken from fit. At a converged fit the penalised deviance is stationary in β, so the
// movement of β enters just through the weights inside log|H|. λ is recomputed from rho, which
// lets the caller evaluate at a shifted ρ while the fit stays put.
template <PirlsShapeFamily F>
Eigen::VectorXd rho_grad_frozen_beta(const ShapeContext<F>& ctx, const InnerFit& fit, const ShapeVecRef& rho,
                                     const ShapeVecRef& q, const ShapeVecRef& t, const F& family) {
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    shape_detail::require_penalty_vectors(ctx, rho.size(), q.size(), t.size(), "rho_grad_frozen_beta");
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;
    const Eigen::Index p = fit.beta.size();

    const std::optional<Eigen::VectorXd> dw_deta = shape_detail::weight_eta_derivative(ctx, fit, family);
    Eigen::VectorXd h;
    // The inverse costs the most here, and leverages are used by the weight term alone, so both
    // are skipped when ∂W/∂η is absent.
    if (dw_deta) h = shape_detail::leverages(x, cholesky_inverse(l));
    const Eigen::VectorXd log_det_grad = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).gradient;

    Eigen::VectorXd g(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const double lambda = std::exp(rho[k]);
        double wk = 0.0;
        if (dw_deta) {
            // Differentiating the stationarity condition of the penalised fit gives ∂β/∂ρ_k = −λ_k
            // H⁻¹ S_k β. The λ_k comes from ∂λ_k/∂ρ_k = λ_k.
            const Eigen::VectorXd rhs = -lambda * (ctx.penalties[ku].topLeftCorner(p, p) * fit.beta);
            const Eigen::VectorXd beta_k = shape_detail::solve_factor(l, rhs);
            const Eigen::VectorXd eta_k = x * beta_k;
            // Sums ∂W_i/∂η · ∂η_i/∂ρ_k · h_i, which equals tr(H⁻¹ X' (∂W/∂ρ_k) X) without forming
            // that p × p matrix.
            for (Eigen::Index i = 0; i < eta_k.size(); ++i) wk += (*dw_deta)[i] * eta_k[i] * h[i];
        }
        // In order: the weight part of ½ log|H|, the explicit part of the penalty, the S_λ part of
        // ½ log|H|, and the penalty's own log determinant. With λ = 2, q = 3, t = 0.25, a
        // log-determinant slope of 1 and no weight term this is 3 + 0.25 − 0.5 = 2.75.
        g[k] = 0.5 * wk + 0.5 * lambda * q[k] + 0.5 * lambda * t[k] - 0.5 * log_det_grad[k];
    }
    return g;
}

// Gradient in θ at a given fit: half the direct change of the deviance, half the leverage-weighted
// change of W, less the change of the log-normaliser. The level-1 bundle must have been made at
// fit.eta with the same family and weights, since it is combined here with the leverages of that
// fit.
template <PirlsShapeFamily F>
Eigen::VectorXd shape_grad_frozen_beta(const ShapeContext<F>& ctx, const InnerFit& fit,
                                       const Level1ShapeDerivatives& level1, const F& family) {
    const Eigen::Index nt = static_cast<Eigen::Index>(family.n_shape_params());
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;
    const Eigen::Index n = x.rows();
    // A bundle with extra columns or rows is accepted, and the loops read its first nt columns and
    // n rows.
    if (level1.d_theta.cols() < nt || level1.d1_theta.cols() < nt || level1.d2_theta.cols() < nt ||
        level1.d_theta.rows() < n)
        throw ProgrammingError("shape_grad_frozen_beta: level-1 bundle smaller than n × n_shape_params");

    const Eigen::VectorXd h = shape_detail::leverages(x, cholesky_inverse(l));
    // Stays zero for a family without the log-normaliser gradient, so the subtraction at the end
    // of the loop then has no effect.
    Eigen::VectorXd dlog_norm = Eigen::VectorXd::Zero(nt);
    if constexpr (shape_detail::HasLogNormShapeGradient<F>) {
        const auto d = family.log_norm_shape_gradient(static_cast<std::size_t>(ctx.y.size()), ctx.prior_weights);
        for (Eigen::Index j = 0; j < nt; ++j) dlog_norm[j] = d[static_cast<std::size_t>(j)];
    }
    std::optional<TDistWeightDerivatives> wd;
    if constexpr (shape_detail::HasWeightShapeDerivatives<F>)
        wd = family.weight_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights);

    Eigen::VectorXd g(nt);
    for (Eigen::Index j = 0; j < nt; ++j) {
        // Stationarity reads ½ X' ∂D/∂μ + S_λ β = 0. Differentiating it in θ_j gives H ∂β/∂θ_j =
        // −½ X' ∂²D/∂μ∂θ_j, whose right side is built here and whose sign is applied after the
        // solve.
        const Eigen::VectorXd rhs = 0.5 * (x.transpose() * level1.d1_theta.col(j));
        const Eigen::VectorXd beta_j = -shape_detail::solve_factor(l, rhs);
        const Eigen::VectorXd eta_j = x * beta_j;
        double sum_d = 0.0;
        double sum_w = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            sum_d += level1.d_theta(i, j);
            // The total change of W_i is its direct θ_j-derivative plus ∂W_i/∂η times the movement
            // of η_i. The level-1 branch carries the ½ of W = ½ ∂²D/∂μ², which the family's own
            // weight derivatives already include.
            const double total = wd ? wd->dw_dtheta(i, j) + wd->dw_deta[i] * eta_j[i]
                                    : 0.5 * (level1.d2_theta(i, j) + level1.d3[i] * eta_j[i]);
            sum_w += h[i] * total;
        }
        g[j] = (0.5 * sum_d + 0.5 * sum_w) - dlog_norm[j];
    }
    return g;
}

// The whole gradient at params with the inner solution held, so it needs no solve and leaves the
// context unchanged. shape_ift_hessian calls it at shifted θ with the centre's fit, q and t, while
// the family is rebuilt from the shifted θ.
template <PirlsShapeFamily F>
Result<Eigen::VectorXd> eval_grad_frozen_beta(const ShapeContext<F>& ctx, const ShapeVecRef& params, const InnerFit& fit,
                                              const ShapeVecRef& q, const ShapeVecRef& t) {
    shape_detail::require_params(ctx, params, "eval_grad_frozen_beta");
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    const Eigen::Index nt = shape_detail::shape_count(ctx);
    const F family = ctx.family.set_shape_params(params.tail(params.size() - m));
    Eigen::VectorXd g = Eigen::VectorXd::Zero(m + nt);
    g.head(m) = rho_grad_frozen_beta(ctx, fit, params.head(m), q, t, family);
    if constexpr (IftShapeGradFamily<F>) {
        // Evaluated at the held η but with the rebuilt family, which is how a shift in θ reaches
        // the result.
        const Level1ShapeDerivatives level1 = family.level1_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights);
        g.segment(m, nt) = shape_grad_frozen_beta(ctx, fit, level1, family);
    } else {
        throw ProgrammingError(
            "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient or "
            "level1_shape_derivatives — gate this with has_analytic_shape_grad / has_ift_shape_grad in the caller.");
    }
    return g;
}

// Builds the ρρ block by implicit differentiation and the shape columns by central differences of
// the frozen gradient. The inputs fit, q and t must come from a refit at params. No inner solve is
// made, so the cost is two gradient evaluations per shape parameter.
template <PirlsShapeFamily F>
Result<Eigen::MatrixXd> shape_ift_hessian(const ShapeContext<F>& ctx, const ShapeVecRef& params, const InnerFit& fit,
                                          const ShapeVecRef& q, const ShapeVecRef& t) {
    shape_detail::require_params(ctx, params, "shape_ift_hessian");
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    const Eigen::Index nt = shape_detail::shape_count(ctx);
    const Eigen::Index dim = m + nt;
    const Eigen::MatrixXd& x = *ctx.x;
    Eigen::MatrixXd hess = Eigen::MatrixXd::Zero(dim, dim);

    const Eigen::VectorXd lambdas = params.head(m).array().exp().matrix();
    const Eigen::MatrixXd h_inv = cholesky_inverse(fit.factor);
    const Eigen::MatrixXd xtwx = weighted_crossprod(x, fit.working_weights);
    const Eigen::VectorXd dev_grad = xt_weighted_xv(x, fit.working_weights, fit.working_response, fit.beta);
    hess.topLeftCorner(m, m) = ift_hessian({ctx.penalties, lambdas, fit.beta, h_inv, xtwx, dev_grad, 1.0});
    // ift_hessian leaves out −½ log|S_λ|₊, linear in ρ only for penalties alone on their columns.
    const PenaltyLogDet log_det = shape_detail::penalty_log_det_of(ctx, params.head(m), LoneRank::AtLeastOne);
    // An empty Hessian means the log determinant is linear in ρ and there is nothing to subtract.
    if (log_det.hessian.size() > 0) hess.topLeftCorner(m, m) -= 0.5 * log_det.hessian;

    for (Eigen::Index j = 0; j < nt; ++j) {
        Eigen::VectorXd plus = params.head(dim);
        Eigen::VectorXd minus = params.head(dim);
        // Moves θ_j by 1e-4 each way, hence the divisor 2e-4 below. ρ stays at the centre.
        plus[m + j] += 1e-4;
        minus[m + j] -= 1e-4;
        ZOLVI_TRY(Eigen::VectorXd gp, eval_grad_frozen_beta(ctx, plus, fit, q, t));
        ZOLVI_TRY(Eigen::VectorXd gm, eval_grad_frozen_beta(ctx, minus, fit, q, t));
        hess.col(m + j) = (gp - gm) / 2e-4;
        // Mirrors the ρ rows of the shape column into the shape row. The ρρ block is left alone,
        // and the θθ entries are symmetrised after the loop because they come from separately
        // differenced columns.
        for (Eigen::Index i = 0; i < m; ++i) hess(m + j, i) = hess(i, m + j);
    }
    // Starts at M. With M = 2 and two shape parameters it averages the single pair (2,3) and
    // (3,2).
    for (Eigen::Index i = m; i < dim; ++i)
        for (Eigen::Index j = i + 1; j < dim; ++j) {
            const double avg = 0.5 * (hess(i, j) + hess(j, i));
            hess(i, j) = avg;
            hess(j, i) = avg;
        }
    return hess;
}

// Second differences of the refitted value, which need nothing from the family beyond the value
// itself. For dimension d it makes 1 + 2d² solves: d = 3 takes 1 for the centre, 6 for the
// diagonal and 12 for the three pairs. The first solve that fails ends the whole computation.
template <PirlsShapeFamily F>
Result<Eigen::MatrixXd> shape_fd_hessian(ShapeContext<F>& ctx, const ShapeVecRef& params) {
    shape_detail::require_params(ctx, params, "shape_fd_hessian");
    const Eigen::Index dim = shape_detail::penalty_count(ctx) + shape_detail::shape_count(ctx);
    constexpr double h = 1e-4;
    const Eigen::VectorXd centre = params.head(dim);
    // Both offsets are added, so i = j is allowed; the diagonal uses it with a second offset of
    // zero. The point is a fresh copy of the centre, so offsets do not build up between calls.
    const auto at = [&](Eigen::Index i, double di, Eigen::Index j, double dj) {
        Eigen::VectorXd pt = centre;
        pt[i] += di;
        pt[j] += dj;
        return shape_score(ctx, pt);
    };
    ZOLVI_TRY(const double f0, shape_score(ctx, centre));
    Eigen::MatrixXd hess(dim, dim);
    for (Eigen::Index j = 0; j < dim; ++j) {
        ZOLVI_TRY(const double fp, at(j, h, j, 0.0));
        ZOLVI_TRY(const double fm, at(j, -h, j, 0.0));
        // The divisor is h² = 1e-8, and the mixed differences below use 4h² = 4e-8. Changing h
        // requires changing both.
        hess(j, j) = (fp + fm - 2.0 * f0) / 1e-8;
    }
    for (Eigen::Index i = 0; i < dim; ++i)
        for (Eigen::Index j = i + 1; j < dim; ++j) {
            ZOLVI_TRY(const double fpp, at(i, h, j, h));
            ZOLVI_TRY(const double fpm, at(i, h, j, -h));
            ZOLVI_TRY(const double fmp, at(i, -h, j, h));
            ZOLVI_TRY(const double fmm, at(i, -h, j, -h));
            hess(i, j) = hess(j, i) = (fpp - fpm - fmp + fmm) / 4e-8;
        }
    return hess;
}

// One refit at params feeds value, gradient and Hessian. It computes q and t once for the gradient
// and the implicit-function Hessian. The routes that difference the value refit through ctx and
// move its η cache, while fit here is a local result they do not touch.
template <PirlsShapeFamily F>
Result<CriterionEval> shape_aware_evaluate(ShapeContext<F>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<F> r, shape_refit(ctx, params));
    const InnerFit& fit = r.fit;
    const F& family = r.family;
    const Eigen::Index m = shape_detail::penalty_count(ctx);
    const Eigen::Index nt = shape_detail::shape_count(ctx);
    const Eigen::Index p = fit.beta.size();
    const Eigen::VectorXd rho = params.head(m);

    CriterionEval ev;
    ev.value = shape_score_from_fit(ctx, fit, rho, family);

    std::optional<Level1ShapeDerivatives> level1;
    // Made once at the centre and shared by the shape gradient and the analytic Hessian.
    if constexpr (IftShapeGradFamily<F>) level1 = family.level1_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights);

    Eigen::VectorXd q(m);
    Eigen::VectorXd t(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        q[k] = fit.beta.dot(ctx.penalties[ku].topLeftCorner(p, p) * fit.beta);
        t[k] = trace_inverse_product(fit.factor, ctx.penalties[ku]);
    }

    ev.gradient = Eigen::VectorXd::Zero(m + nt);
    ev.gradient.head(m) = rho_grad_frozen_beta(ctx, fit, rho, q, t, family);
    if (level1) {
        ev.gradient.segment(m, nt) = shape_grad_frozen_beta(ctx, fit, *level1, family);
    } else {
        // Without level-1 derivatives each shape entry is a central difference of the refitted
        // value, at two extra solves per parameter. The divisor 2e-5 is twice the step.
        for (Eigen::Index j = 0; j < nt; ++j) {
            Eigen::VectorXd plus = params.head(m + nt);
            Eigen::VectorXd minus = params.head(m + nt);
            plus[m + j] += 1e-5;
            minus[m + j] -= 1e-5;
            ZOLVI_TRY(const double sp, shape_score(ctx, plus));
            ZOLVI_TRY(const double sm, shape_score(ctx, minus));
            ev.gradient[m + j] = (sp - sm) / 2e-5;
        }
    }

    // The route is a compile-time constant of the family, so a branch not taken is discarded and
    // may use members the family lacks.
    constexpr ShapeHessianRoute route = ShapeHessianRouteOf<F>::value;
    if constexpr (route == ShapeHessianRoute::Analytic) {
        // This route dereferences level1 and reads nu and sigma2, so a family mapped to it must
        // have level-1 derivatives and those two members. level2 keeps a pointer to level1, which
        // lives until this function returns.
        const Level2ShapeDerivatives level2 =
            tdist_level2_shape_derivatives(family, ctx.y, fit.eta, ctx.prior_weights, *level1);
        ev.hessian = analytic_shape_hessian(ctx, params, fit, *level1, level2, family.nu, family.sigma2);
    } else if constexpr (route == ShapeHessianRoute::ImplicitFunction) {
        ZOLVI_TRY(ev.hessian, shape_ift_hessian(ctx, params, fit, q, t));
    } else {
        ZOLVI_TRY(ev.hessian, shape_fd_hessian(ctx, params));
    }
    return ev;
}

}  // namespace zolvi

// Emits the definitions for one family in the translation unit that expands it, so a template
// added above needs its own line here to be linkable from elsewhere. A function already explicitly
// specialised for F is left as specialised. The last line carries its own semicolon.
#define ZOLVI_SHAPE_AWARE_INSTANTIATE(F)                                                                        \
    template Result<ShapeRefit<F>> shape_refit<F>(ShapeContext<F>&, const ShapeVecRef&);                       \
    template LamlParts shape_score_parts<F>(const ShapeContext<F>&, const InnerFit&, const ShapeVecRef&,        \
                                            const F&);                                                          \
    template double shape_score_from_fit<F>(const ShapeContext<F>&, const InnerFit&, const ShapeVecRef&,        \
                                            const F&);                                                          \
    template Result<double> shape_score<F>(ShapeContext<F>&, const ShapeVecRef&);                              \
    template Eigen::VectorXd rho_grad_frozen_beta<F>(const ShapeContext<F>&, const InnerFit&, const ShapeVecRef&, \
                                                     const ShapeVecRef&, const ShapeVecRef&, const F&);         \
    template Eigen::VectorXd shape_grad_frozen_beta<F>(const ShapeContext<F>&, const InnerFit&,                \
                                                       const Level1ShapeDerivatives&, const F&);               \
    template Result<Eigen::VectorXd> eval_grad_frozen_beta<F>(const ShapeContext<F>&, const ShapeVecRef&,      \
                                                              const InnerFit&, const ShapeVecRef&,             \
                                                              const ShapeVecRef&);                             \
    template Result<CriterionEval> shape_aware_evaluate<F>(ShapeContext<F>&, const ShapeVecRef&);              \
    template Result<Eigen::MatrixXd> shape_ift_hessian<F>(const ShapeContext<F>&, const ShapeVecRef&,          \
                                                          const InnerFit&, const ShapeVecRef&,                 \
                                                          const ShapeVecRef&);                                 \
    template Result<Eigen::MatrixXd> shape_fd_hessian<F>(ShapeContext<F>&, const ShapeVecRef&);
