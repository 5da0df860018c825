#include "inner/elf/elf_newton.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/format.hpp"
#include "family/elf.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {
namespace {

double softplus(double m) { return m > 0.0 ? m + std::log1p(std::exp(-m)) : std::log1p(std::exp(m)); }

// Stable logistic; a NaN argument takes the second branch and stays NaN.
double logistic(double z) {
    if (z >= 0.0) return 1.0 / (std::exp(-z) + 1.0);
    const double e = std::exp(z);
    return e / (e + 1.0);
}

}  // namespace

double elf_unit_loss(double r, double tau, double sigma, double lambda) {
    const double c = std::log(1.0 - tau) * ((1.0 - tau) * lambda) + std::log(tau) * (tau * lambda);
    return (c - r * (1.0 - tau) + lambda * softplus(r / lambda)) * 2.0 / sigma;
}

double elf_objective(ElfObjectiveContext& ctx, const Eigen::Ref<const Eigen::VectorXd>& beta) {
    const MatrixXd& x = *ctx.problem.x;
    ctx.eta.noalias() = x * beta;
    const VectorXd& y = ctx.problem.y;
    const VectorXd* pw = ctx.problem.prior_weights ? &*ctx.problem.prior_weights : nullptr;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < ctx.n; ++i) {
        const double wi = pw ? (*pw)(i) : 1.0;
        // A row of weight zero is not part of the fit, whatever its loss.
        if (wi == 0.0) continue;
        const double l = elf_unit_loss(y(i) - ctx.eta(i), ctx.tau, ctx.sigma, ctx.lambda);
        if (!std::isfinite(l)) return std::numeric_limits<double>::infinity();
        sum += wi * l;
    }
    return sum + ctx.penalty_weight * beta.dot(ctx.s_lambda * beta);
}

Result<InnerFit> elf_newton_fit(const ElfProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const MatrixXd& x = *problem.x;
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    const double tau = problem.tau;
    const double sigma = problem.sigma;
    const double lambda = problem.lambda;
    MatrixXd s_lambda = penalty_sum(problem.penalties, rho, p);
    ZOLVI_CHECK(elf_identity(tau, sigma, lambda).check_settings());

    ElfObjectiveContext ctx{problem, n, tau, sigma, lambda, std::move(s_lambda), 1.0, VectorXd(n)};
    const MatrixXd& s = ctx.s_lambda;
    const VectorXd& y = problem.y;
    const VectorXd* pw = problem.prior_weights ? &*problem.prior_weights : nullptr;

    VectorXd beta = problem.beta_start ? *problem.beta_start : VectorXd::Zero(p);
    double f_old = elf_objective(ctx, beta);

    WeightedGram gram(x);
    VectorXd eta(n), w(n), rhs_obs(n), rhs(p), beta_t(p);
    std::optional<MatrixXd> kept_hessian;
    std::uint64_t iterations = 0;
    bool converged = false;

    for (std::uint64_t k = 1; k <= problem.max_iter; ++k) {
        iterations = k;
        eta.noalias() = x * beta;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double sv = logistic((y(i) - eta(i)) / lambda);
            const double wi = pw ? (*pw)(i) : 1.0;
            w(i) = sv * (1.0 - sv) / (sigma * lambda) * wi;
            const double g = (sv + tau - 1.0) / sigma * wi;
            rhs_obs(i) = w(i) * eta(i) + g;
        }
        MatrixXd a = gram.form(w) + s;
        rhs.noalias() = x.transpose() * rhs_obs;

        // The plain Newton step where H has a factor. A ridge relative to H's largest diagonal entry
        // grows with the largest λ and, as ρ heads for its box, would swamp the curvature of the
        // unpenalised directions and stall the solve; it is the fallback only. It damps the step but
        // must not move its fixed point: with ridge·β on the right the iteration stops where the
        // gradient of the loss itself vanishes.
        MatrixXd b = a;
        int info = lapack::potrf_lower(b);
        if (info != 0) {
            b = a;
            const double ridge = 1e-7 * ridge_scale(a);
            b.diagonal().array() += ridge;
            rhs += ridge * beta;
            info = lapack::potrf_lower(b);
        }
        if (info != 0) return ZolviError::singular_system(format("{} Cholesky: {}", "ELF", lapack::failure_text(info)));
        const VectorXd beta_newton = solve_upper_triangular(b, solve_lower_triangular(b, rhs));
        const VectorXd dir = beta_newton - beta;

        // First trial within F_old + 1e-10; at most max_halvings trial points.
        bool accepted = false;
        double f_t = 0.0;
        double t = 1.0;
        for (std::uint64_t halvings = 0; halvings < problem.max_halvings; ++halvings) {
            beta_t = beta + t * dir;
            f_t = elf_objective(ctx, beta_t);
            if (std::isfinite(f_t) && f_t <= f_old + 1e-10) {
                accepted = true;
                break;
            }
            t *= 0.5;
        }
        if (!accepted) {
            // No step decreases the objective: the last accepted β is as good as this solve gets.
            converged = true;
            break;
        }
        // The step's move of the fitted values, in the loss's own units (σ): a test on β itself would
        // be one in y's units. elf_objective left X β_t in ctx.eta.
        double moved = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) moved = std::fmax(moved, std::fabs(ctx.eta(i) - eta(i)));
        beta = beta_t;
        f_old = f_t;
        kept_hessian = std::move(a);
        if (moved < problem.tol * sigma) {
            converged = true;
            break;
        }
    }

    InnerFit fit;
    fit.eta.noalias() = x * beta;
    fit.working_weights.resize(n);
    fit.working_response.resize(n);
    double dev = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double eta_i = fit.eta(i);
        const double r = y(i) - eta_i;
        const double sv = logistic(r / lambda);
        const double pwi = pw ? (*pw)(i) : 1.0;
        const double wi = ((sv * (1.0 - sv) / lambda) * 2.0 / sigma) * 0.5 * pwi;
        fit.working_weights(i) = wi;
        fit.working_response(i) = wi > 0.0 ? eta_i + ((sv + tau - 1.0) / sigma * pwi) / wi : eta_i;
        if (pwi != 0.0) dev += pwi * elf_unit_loss(r, tau, sigma, lambda);
    }

    MatrixXd h = kept_hessian ? std::move(*kept_hessian) : MatrixXd(gram.form(fit.working_weights) + s);
    // The criterion reads log|H| and H⁻¹ of this factor, so it is H itself wherever H has one: a
    // ridge relative to the largest diagonal entry grows with the largest λ, and the criterion would
    // rise with it where it should level off. The ridge is only the fallback.
    auto factor = cholesky(h);
    if (!factor.ok()) {
        h.diagonal().array() += 1e-7 * ridge_scale(h);
        factor = cholesky(std::move(h));
    }
    ZOLVI_TRY(fit.factor, std::move(factor));

    VectorXd dw(n);
    VectorXd d2w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double pwi = pw ? (*pw)(i) : 1.0;
        // W = s(1 − s)/(σλ) with ds/dη = −s(1 − s)/λ: dW/dη = −s(1 − s)(1 − 2s)/(σλ²) and
        // d²W/dη² = s(1 − s)(1 − 6s + 6s²)/(σλ³), in η's own units at any width of the kink.
        const double sv = logistic((y(i) - fit.eta(i)) / lambda);
        dw(i) = -sv * (1.0 - sv) * (1.0 - 2.0 * sv) / (sigma * lambda * lambda) * pwi;
        d2w(i) = sv * (1.0 - sv) * (1.0 - 6.0 * sv + 6.0 * sv * sv) / (sigma * lambda * lambda * lambda) * pwi;
    }

    fit.beta = std::move(beta);
    fit.mu = fit.eta;
    fit.factor_weights = fit.working_weights;
    fit.deviance = dev;
    fit.working_rss = dev;
    fit.n = static_cast<std::uint64_t>(n);
    fit.p = static_cast<std::uint64_t>(p);
    fit.iterations = iterations;
    fit.dw_deta = std::move(dw);
    fit.d2w_deta2 = std::move(d2w);
    fit.x = problem.x;
    fit.converged = converged;
    return fit;
}

}  // namespace zolvi
