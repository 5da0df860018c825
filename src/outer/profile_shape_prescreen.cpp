// Pre-screen of the profile-shape line-search trials: rejects most failing trials without a PIRLS fit.
#include <cmath>
#include <cstddef>

#include "common/numeric.hpp"
#include "linalg/linalg.hpp"
#include "outer/profile_shape.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi::profile_shape {

namespace {

// Floor that keeps logarithms and divisors off zero: exp(ρ) underflows to 0 near ρ = −746, and the
// ratio of two λ would then have no finite log.
constexpr double kFloor = 1e-300;

bool all_exp_finite(const Eigen::VectorXd& eta, Eigen::VectorXd& mu) {
    if (!eta.allFinite()) return false;
    mu = eta.array().exp();
    for (Eigen::Index i = 0; i < mu.size(); ++i)
        if (std::isinf(mu(i)) || std::isnan(mu(i))) return false;
    return true;
}

}  // namespace

std::optional<double> prescreen_trial(const ShapeContext<NegBin>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                      double log_theta) {
    const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
    if (!ctx.shape_warm_start) return std::nullopt;
    const ShapeWarmStartCache& cache = *ctx.shape_warm_start;
    // The match on log θ is exact because the cached derivatives run along ρ only: they can carry
    // β to another λ but not to another θ. Written as a negated equality, the test also turns away
    // NaN.
    if (cache.lambdas.size() != m || cache.shape.size() != 1 || !(cache.shape(0) == log_theta)) return std::nullopt;
    const NegBin family = negbin_log(std::exp(log_theta));
    const double theta = family.theta;
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::Index n = ctx.y.size();
    const Eigen::Index p = x.cols();

    Eigen::VectorXd beta = cache.beta;
    for (Eigen::Index j = 0; j < m; ++j) {
        // The move in ρ_j since the cache was filled, recovered from λ: a cached λ of 2 and a
        // trial λ of 6 give d = ln 3 ≈ 1.10, and β then shifts by 1.10 times column j.
        const double d = std::log(std::fmax(std::exp(rho(j)), kFloor) / std::fmax(cache.lambdas(j), kFloor));
        if (!std::isfinite(d)) return std::nullopt;
        beta += d * cache.dbeta_drho.col(j);
    }
    if (!beta.allFinite()) return std::nullopt;

    Eigen::VectorXd eta = x * beta;
    Eigen::VectorXd mu;
    if (!all_exp_finite(eta, mu)) return std::nullopt;

    Eigen::VectorXd w(n);
    Eigen::VectorXd z(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = ctx.prior_weights ? (*ctx.prior_weights)(i) : 1.0;
        const WorkingPair wp = family.working_pair(ctx.y(i), mu(i), eta(i), a);
        w(i) = wp.weight;
        z(i) = wp.response;
    }

    const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho.head(m), p);
    Eigen::MatrixXd h0 = weighted_crossprod(x, w) + s_lambda;
    double dmax = 1.0;
    for (Eigen::Index i = 0; i < p; ++i) dmax = std::fmax(dmax, std::fabs(h0(i, i)));
    // The ridge scales with the largest diagonal entry, taken as at least 1: an entry of 4e6 adds
    // 4e-6. It lets a barely singular matrix factor while hardly moving the solution.
    h0.diagonal().array() += 1e-12 * dmax;
    Result<Eigen::MatrixXd> l0 = cholesky(h0);
    if (!l0.ok()) return std::nullopt;

    const Eigen::VectorXd rhs = x.transpose() * (w.array() * z.array()).matrix();
    // Two triangular solves with the one factor give the whole new coefficient vector, not an
    // increment. The extrapolated β enters only through w and z.
    const Eigen::VectorXd beta1 = solve_upper_triangular(l0.value(), solve_lower_triangular(l0.value(), rhs));
    if (!beta1.allFinite()) return std::nullopt;
    const Eigen::VectorXd eta1 = x * beta1;
    Eigen::VectorXd mu1;
    if (!all_exp_finite(eta1, mu1)) return std::nullopt;

    double dev = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = ctx.prior_weights ? (*ctx.prior_weights)(i) : 1.0;
        const double term = a * family.unit_deviance(ctx.y(i), mu1(i));
        if (!std::isfinite(term)) return std::nullopt;
        dev += term;
    }

    // Newton weights at μ₁ with no Fisher fallback.
    Eigen::VectorXd w1(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = ctx.prior_weights ? (*ctx.prior_weights)(i) : 1.0;
        const double mt = std::fmax(mu1(i), kFloor);
        const double gp = 1.0 / mt;
        const double vt = std::fmax(family.variance(mu1(i)), kFloor);
        // Fisher weight μ²/V under the log link, whose derivative is gp = 1/μ: μ = 2 and V = 4
        // give 1.
        const double wf = 1.0 / (gp * (gp * vt));
        const double alpha = 1.0 + (ctx.y(i) - mu1(i)) * (NegBin::variance_deriv(mu1(i)) / vt -
                                                          (1.0 / std::fmax(mt * mt, kFloor)) / gp);
        w1(i) = alpha * (wf * a);
    }
    // The log-determinant of the step's own matrix is the fallback. Newton weights can be
    // negative, so their matrix may not be positive definite; a failed factorisation there does
    // not reject the trial.
    double log_det = cholesky_log_det(l0.value());
    if (w1.allFinite()) {
        Result<Eigen::MatrixXd> l1 = cholesky(Eigen::MatrixXd(weighted_crossprod(x, w1) + s_lambda));
        if (l1.ok()) {
            const double ld1 = cholesky_log_det(l1.value());
            if (std::isfinite(ld1)) log_det = ld1;
        }
    }

    double pen = 0.0;
    for (Eigen::Index j = 0; j < m; ++j) {
        const auto ju = static_cast<std::size_t>(j);
        pen += std::exp(rho(j)) * beta1.dot(ctx.penalties[ju] * beta1);
    }
    const double ls_pen =
        penalty_log_det(ctx.penalty_groups, ctx.penalties, ctx.penalty_ranks, ctx.penalty_log_dets, rho, LoneRank::AsIs)
            .value;
    const double ls = ctx.prior_weights ? NegBin::saturated_loglik(ctx.y, theta, *ctx.prior_weights)
                                        : NegBin::saturated_loglik(ctx.y, theta);
    // Half the deviance less the saturated log-likelihood is the negative log-likelihood at μ₁;
    // the penalty and the two determinants complete the criterion.
    const double v = 0.5 * (dev + pen) - ls - 0.5 * static_cast<double>(ctx.null_space_dim) * kLn2Pi +
                     0.5 * log_det - 0.5 * ls_pen;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace zolvi::profile_shape
