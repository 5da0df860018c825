// Ordered-categorical shape-aware criterion.
#include "score/shape_aware/ocat_shape.hpp"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "inner/ocat/ocat_newton.hpp"
#include "inner/problem.hpp"
#include "linalg/linalg.hpp"
#include "score/shape_aware/shape_detail.hpp"

namespace zolvi {

namespace {

using shape_detail::leverages;
using shape_detail::penalty_count;
using shape_detail::require_penalty_vectors;
using shape_detail::solve_factor;

void require_params(const ShapeContext<Ocat>& ctx, const ShapeVecRef& params, const char* what) {
    if (params.size() != penalty_count(ctx) + static_cast<Eigen::Index>(ctx.family.n_shape_params()))
        throw ProgrammingError(std::string(what) + ": params must hold M + n_cats - 2 entries");
}

}  // namespace

ShapeContext<Ocat> ocat_shape_context(const Ocat& family) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    return ShapeContext<Ocat>{.family = family};
#pragma GCC diagnostic pop
}

Result<ShapeRefit<Ocat>> shape_refit(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    require_params(ctx, params, "shape_refit");
    const Eigen::Index m = penalty_count(ctx);
    const Ocat family = ctx.family.set_shape_params(params.tail(params.size() - m));

    InnerProblem<Ocat> problem = shape_detail::refit_problem(ctx, family);

    ZOLVI_TRY(InnerFit fit, ocat_newton_fit(problem, params.head(m)));
    ctx.stats.inner_pirls_iterations_total += fit.iterations;
    ctx.stats.inner_pirls_calls += 1;
    ctx.eta_cache.reset();
    ctx.eta_cache = fit.eta;
    return ShapeRefit<Ocat>{std::move(fit), family};
}

LamlParts shape_score_parts(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), m, m, "shape_score_from_fit");
    LamlParts parts;
    parts.bsb.resize(m);
    double pen = 0.0;
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const Eigen::VectorXd sb = ctx.penalties[ku] * fit.beta;
        const double q = fit.beta.dot(sb);
        parts.bsb[k] = q;
        pen += q * std::exp(rho[k]);
    }
    const double g = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).value;
    double log_diag = 0.0;
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) log_diag += std::log(fit.factor(i, i));
    const double half_log_det = (log_diag + log_diag) * 0.5;
    const double mp = static_cast<double>(ctx.null_space_dim);
    parts.penalty = pen;
    parts.log_det_h = log_diag + log_diag;
    parts.log_det_penalty = g;
    parts.value = half_log_det + (0.5 * (pen + fit.deviance) + (mp * 0.5) * (-1.8378770664093453)) - 0.5 * g;
    return parts;
}

double shape_score_from_fit(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho) {
    return shape_score_parts(ctx, fit, rho).value;
}

Result<double> shape_score(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<Ocat> r, shape_refit(ctx, params));
    return shape_score_from_fit(ctx, r.fit, params.head(penalty_count(ctx)));
}

Eigen::VectorXd rho_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const Ocat& family,
                                     const ShapeVecRef& rho, const ShapeVecRef& q, const ShapeVecRef& t) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), q.size(), t.size(), "rho_grad_frozen_beta");
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;

    const Eigen::VectorXd dw_deta =
        0.5 * family.level1_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights).d3;
    const Eigen::VectorXd h = leverages(x, cholesky_inverse(l));
    const Eigen::VectorXd log_det_grad =
        shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).gradient;

    Eigen::VectorXd g(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const double lambda = std::exp(rho[k]);
        const Eigen::VectorXd beta_k = solve_factor(l, -lambda * (ctx.penalties[ku] * fit.beta));
        const Eigen::VectorXd eta_k = x * beta_k;
        double w_k = 0.0;
        for (Eigen::Index i = 0; i < eta_k.size(); ++i) w_k += (dw_deta(i) * eta_k(i)) * h(i);
        g(k) = 0.5 * w_k + ((lambda * q[k]) * 0.5 + (lambda * 0.5) * t[k]) - log_det_grad[k] * 0.5;
    }
    return g;
}

Eigen::VectorXd shape_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit,
                                       const Level1ShapeDerivatives& level1) {
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;
    const Eigen::Index t = level1.d_theta.cols();
    const Eigen::VectorXd h = leverages(x, cholesky_inverse(l));
    Eigen::VectorXd g(t);
    for (Eigen::Index j = 0; j < t; ++j) {
        const Eigen::VectorXd rhs = (x.transpose() * level1.d1_theta.col(j)) * 0.5;
        const Eigen::VectorXd beta_j = -solve_factor(l, rhs);
        const Eigen::VectorXd eta_j = x * beta_j;
        double dsum = 0.0;
        double wsum = 0.0;
        for (Eigen::Index i = 0; i < eta_j.size(); ++i) {
            dsum += level1.d_theta(i, j);
            const double dw = 0.5 * (level1.d2_theta(i, j) + level1.d3(i) * eta_j(i));
            wsum += dw * h(i);
        }
        g(j) = dsum * 0.5 + wsum * 0.5;
    }
    return g;
}

Result<CriterionEval> shape_aware_evaluate(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    require_params(ctx, params, "shape_aware_evaluate");
    ZOLVI_TRY(ShapeRefit<Ocat> r, shape_refit(ctx, params));
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::VectorXd rho = params.head(m);
    const double value = shape_score_from_fit(ctx, r.fit, rho);
    const Level1ShapeDerivatives level1 = r.family.level1_shape_derivatives(ctx.y, r.fit.eta, ctx.prior_weights);

    Eigen::VectorXd q(m);
    Eigen::VectorXd tr(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const Eigen::MatrixXd& s = ctx.penalties[static_cast<std::size_t>(k)];
        q(k) = r.fit.beta.dot(s * r.fit.beta);
        tr(k) = trace_inverse_product(r.fit.factor, s);
    }
    const Eigen::Index kk = params.size();
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(kk);
    gradient.head(m) = rho_grad_frozen_beta(ctx, r.fit, r.family, rho, q, tr);
    gradient.tail(kk - m) = shape_grad_frozen_beta(ctx, r.fit, level1);

    // Every point is refitted from the η of the refit before it, so the order of the points matters.
    constexpr double step = 1e-4;
    const Eigen::VectorXd base = params;
    auto score_at = [&](Eigen::Index i, double di, Eigen::Index j, double dj) -> Result<double> {
        Eigen::VectorXd pt = base;
        pt(i) += di;
        if (j >= 0) pt(j) += dj;
        return shape_score(ctx, pt);
    };
    ZOLVI_TRY(const double f0, shape_score(ctx, base));
    Eigen::MatrixXd hess = Eigen::MatrixXd::Zero(kk, kk);
    for (Eigen::Index i = 0; i < kk; ++i) {
        ZOLVI_TRY(const double fp, score_at(i, step, -1, 0.0));
        ZOLVI_TRY(const double fm, score_at(i, -step, -1, 0.0));
        hess(i, i) = (fm + (fp - (f0 + f0))) / 1e-8;
    }
    for (Eigen::Index i = 0; i < kk; ++i) {
        for (Eigen::Index j = i + 1; j < kk; ++j) {
            ZOLVI_TRY(const double fpp, score_at(i, step, j, step));
            ZOLVI_TRY(const double fpm, score_at(i, step, j, -step));
            ZOLVI_TRY(const double fmp, score_at(i, -step, j, step));
            ZOLVI_TRY(const double fmm, score_at(i, -step, j, -step));
            hess(i, j) = (((fpp - fpm) - fmp) + fmm) / 4e-8;
            hess(j, i) = hess(i, j);
        }
    }
    return CriterionEval{std::move(gradient), value, std::move(hess)};
}

}  // namespace zolvi
