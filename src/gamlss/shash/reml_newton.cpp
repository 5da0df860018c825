#include "gamlss/shash/reml_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "gamlss/shash/likelihood.hpp"
#include "gamlss/shash/reml_derivatives.hpp"
#include "linalg/linalg.hpp"
#include "outer/newton.hpp"

namespace zolvi {

namespace {

constexpr double kRhoBound = 30.0;

// A gain of the criterion (log-likelihood units) that no search needs to chase: a stalled search
// whose Newton model promises less is at a stationary point.
constexpr double kStationaryGain = 1e-6;

// The components that are free to move: a ρ at its bound whose gradient points further out (the
// criterion still rising beyond it) can take no step and does not count. The search ascends, so −g
// is the slope held_at_box reads.
std::vector<bool> free_components(const Eigen::VectorXd& rho, const Eigen::VectorXd& g) {
    NewtonPolicy box;
    box.lower = Eigen::VectorXd::Constant(rho.size(), -kRhoBound);
    box.upper = Eigen::VectorXd::Constant(rho.size(), kRhoBound);
    std::vector<bool> free = held_at_box(rho, -g, box);
    free.flip();
    return free;
}

double free_gradient_max(const Eigen::VectorXd& g, const std::vector<bool>& free) {
    double largest = 0.0;
    for (Eigen::Index a = 0; a < g.size(); ++a)
        if (free[static_cast<std::size_t>(a)]) largest = std::fmax(largest, std::fabs(g(a)));
    return largest;
}

// ½ g'N⁻¹g over the free components, N = −H: what a Newton step there would gain, in the
// criterion's own units. Infinite where N is not positive definite, since then no gain is bounded.
double free_newton_gain(const Eigen::VectorXd& g, const Eigen::MatrixXd& h, const std::vector<bool>& free) {
    std::vector<Eigen::Index> idx;
    for (Eigen::Index a = 0; a < g.size(); ++a)
        if (free[static_cast<std::size_t>(a)]) idx.push_back(a);
    if (idx.empty()) return 0.0;
    Result<Eigen::MatrixXd> f = cholesky(-h(idx, idx));
    if (!f) return std::numeric_limits<double>::infinity();
    const Eigen::VectorXd g_free = g(idx);
    return 0.5 * solve_lower_triangular(*f, g_free).squaredNorm();
}

// s with (N + shift·I) s = g for the first shift in 0, base, 10·base, … (32 tries) that makes
// N = −H factorisable; the gradient itself when none does.
Eigen::VectorXd ascent_direction(const Eigen::MatrixXd& h, const Eigen::VectorXd& g) {
    const Eigen::MatrixXd n = -h;
    double largest = 1.0;
    for (Eigen::Index j = 0; j < n.rows(); ++j) largest = std::fmax(largest, std::fabs(n(j, j)));
    const double base = 1e-8 * largest;
    double shift = 0.0;
    for (int attempt = 0; attempt < 32; ++attempt) {
        Eigen::MatrixXd m = n;
        if (shift > 0.0) m.diagonal().array() += shift;
        Result<Eigen::MatrixXd> f = cholesky(std::move(m));
        if (f) return solve_upper_triangular(*f, solve_lower_triangular(*f, g));
        shift = shift == 0.0 ? base : 10.0 * shift;
    }
    return g;
}

}  // namespace

Result<ShashRemlFit> shash_reml_newton(const ShashProblem& problem_in, const Eigen::Ref<const Eigen::VectorXd>& rho0,
                                       const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings) {
    const std::uint64_t m_blocks = count_penalised_blocks(problem_in);
    if (static_cast<std::uint64_t>(rho0.size()) != m_blocks) {
        throw ProgrammingError(
            format("rho0 length {} must equal the number of penalised blocks {}", rho0.size(), m_blocks));
    }
    ZOLVI_TRY(const ShashEigenbasis basis, shash_penalty_eigenbasis(problem_in));
    const ShashProblem& problem = basis.problem;
    const Eigen::Index m = rho0.size();
    Eigen::VectorXd rho = rho0;

    // The solve at the current ρ: the first one, then each accepted trial, which is an inner solve
    // at the new ρ warm-started from the last optimum; solving again from its result would repeat it.
    ZOLVI_TRY(ShashInnerFit at, shash_inner_newton(problem, rho, basis.turned(beta0), settings));

    std::uint64_t iterations = 0;
    bool converged = false;
    while (settings.outer_max_iter > 0) {
        if (!at.converged) {
            ZOLVI_TRY(at, shash_inner_newton(problem, rho, at.beta, settings));
        }
        const double v0 = at.laml;

        const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
        auto derivs = shash_obs_derivatives(ctx, at.beta, problem.y);
        ZOLVI_TRY(const StabilisedFactor stab, stabilise_spd(-derivs.second, at.beta.size()));

        ++iterations;
        const ShashRemlDerivatives d = shash_reml_derivatives(problem, rho, at.beta, stab.factor, true);
        const Eigen::VectorXd& g = d.gradient;
        // A gradient that is not finite gives no direction and no stationary point: stop without
        // claiming convergence. Nor is a criterion that is not finite ever called converged.
        if (!g.allFinite()) break;
        const std::vector<bool> free = free_components(rho, g);
        if (free_gradient_max(g, free) < settings.outer_grad_tol) {
            converged = std::isfinite(v0);
            break;
        }
        // A search that can no longer move (its line search failed, or its step fell below the step
        // tolerance) is at a stationary point only where its Newton model, exact here, has nothing
        // left to gain: less than kStationaryGain, or less than the line search can resolve in the
        // criterion, a sum over n rows. Anywhere else it has stalled, not converged.
        const bool near_stationary = free_newton_gain(g, d.hessian, free) <
                                     std::fmax(kStationaryGain, shash_value_resolution(v0, problem.y.size()));
        const Eigen::VectorXd s = ascent_direction(d.hessian, g);

        double alpha = 1.0;
        bool accepted = false;
        Eigen::VectorXd trial_rho(m);
        ShashInnerFit trial;
        for (std::uint64_t t = 0; t <= settings.outer_max_halvings; ++t) {
            for (Eigen::Index a = 0; a < m; ++a) {
                const double r = rho(a) + alpha * s(a);
                trial_rho(a) = std::isnan(r) ? r : std::clamp(r, -kRhoBound, kRhoBound);
            }
            ZOLVI_TRY(trial, shash_inner_newton(problem, trial_rho, at.beta, settings));
            if (std::isfinite(trial.laml) && trial.laml > v0) {
                accepted = true;
                break;
            }
            alpha *= 0.5;
        }
        if (!accepted) {
            converged = near_stationary && std::isfinite(v0);
            break;
        }
        const double step = shash_max_abs(alpha * s);
        rho = trial_rho;
        at = std::move(trial);
        if (step < settings.outer_step_tol) {
            converged = near_stationary;
            break;
        }
        if (iterations == settings.outer_max_iter) break;
    }

    if (!at.converged) {
        ZOLVI_TRY(at, shash_inner_newton(problem, rho, at.beta, settings));
    }
    converged = converged && std::isfinite(at.laml);
    at.beta = basis.original(at.beta);
    return ShashRemlFit{std::move(rho), iterations, std::move(at), converged};
}

}  // namespace zolvi
