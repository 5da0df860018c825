#include "gamlss/shash/reml_newton.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "gamlss/shash/likelihood.hpp"
#include "gamlss/shash/third_derivatives.hpp"
#include "linalg/linalg.hpp"
#include "outer/newton.hpp"

namespace zolvi {

namespace {

constexpr double kRhoBound = 30.0;

// Largest |g_a| over the components not held at the box: a ρ at its bound whose gradient points
// further out (the criterion still rising beyond it) can take no step and does not count. The
// search ascends, so −g is the slope held_at_box reads.
double free_gradient_max(const Eigen::VectorXd& rho, const Eigen::VectorXd& g) {
    NewtonPolicy box;
    box.lower = Eigen::VectorXd::Constant(rho.size(), -kRhoBound);
    box.upper = Eigen::VectorXd::Constant(rho.size(), kRhoBound);
    const std::vector<bool> held = held_at_box(rho, -g, box);
    double largest = 0.0;
    for (Eigen::Index a = 0; a < g.size(); ++a)
        if (!held[static_cast<std::size_t>(a)]) largest = std::fmax(largest, std::fabs(g(a)));
    return largest;
}

// s with (N + shift·I) s = g for the first shift in 0, base, 10·base, … (32 tries) that makes
// N = −H_FD factorisable; the gradient itself when none does.
Eigen::VectorXd ascent_direction(const Eigen::MatrixXd& h_fd, const Eigen::VectorXd& g) {
    const Eigen::MatrixXd n = -h_fd;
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

Eigen::VectorXd shash_reml_gradient(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                    const Eigen::Ref<const Eigen::VectorXd>& beta_hat,
                                    const Eigen::Ref<const Eigen::MatrixXd>& factor) {
    const Eigen::Index m = rho.size();
    Eigen::VectorXd g(m);
    if (m == 0) return g;
    const ShashDesignRefs designs = problem.designs();
    const ShashSizes sizes = problem.sizes();
    const ShashSizes offsets = shash_offsets(sizes);
    const Eigen::Index total = beta_hat.size();
    const Eigen::MatrixXd eta = shash_linear_predictors(designs, beta_hat);
    const Eigen::Index n = eta.rows();

    // Third derivatives depend on ρ_j only through the direction they are contracted with.
    Eigen::MatrixXd third(n, 20);
    for (Eigen::Index i = 0; i < n; ++i) {
        const ShashObsJet jet = shash_obs_jet(problem.y(i), {eta(i, 0), eta(i, 1), eta(i, 2), eta(i, 3)}, problem.b);
        for (int q = 0; q < 20; ++q) third(i, q) = jet.third[q];
    }
    const Eigen::MatrixXd h_inv = cholesky_inverse(factor);

    Eigen::Index j = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& penalty = problem.penalty(k);
        if (!penalty) continue;
        const auto o = static_cast<Eigen::Index>(offsets[k]);
        const auto p = static_cast<Eigen::Index>(sizes[k]);
        const double lambda = std::exp(rho(j));
        const auto bk = beta_hat.segment(o, p);
        const Eigen::VectorXd s_beta = penalty->matrix * bk;
        const double q = bk.dot(s_beta);
        // tr(H⁻¹ λ S_k) over the block the penalty lives in.
        const double t1 = lambda * (h_inv.block(o, o, p, p).cwiseProduct(penalty->matrix.transpose())).sum();

        Eigen::VectorXd u = Eigen::VectorXd::Zero(total);
        u.segment(o, p) = lambda * s_beta;
        const Eigen::VectorXd d = -solve_upper_triangular(factor, solve_lower_triangular(factor, u));
        const Eigen::MatrixXd v = shash_linear_predictors(designs, d);

        Eigen::MatrixXd contracted(n, 10);
        for (Eigen::Index i = 0; i < n; ++i) {
            for (int a = 0; a < 4; ++a) {
                for (int b = a; b < 4; ++b) {
                    double s = 0.0;
                    for (int c = 0; c < 4; ++c) s += third(i, shash_triple_index(a, b, c)) * v(i, c);
                    contracted(i, shash_pair_index(a, b)) = -s;
                }
            }
        }
        Eigen::MatrixXd dh = Eigen::MatrixXd::Zero(total, total);
        add_shash_block_crossprods(designs, contracted, dh);
        const double t2 = (h_inv.cwiseProduct(dh.transpose())).sum();

        const auto r = static_cast<double>(penalty->rank);
        g(j) = 0.5 * r - 0.5 * lambda * q - 0.5 * (t1 + t2);
        ++j;
    }
    return g;
}

Result<ShashRemlFit> shash_reml_newton(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho0,
                                       const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings) {
    const std::uint64_t m_blocks = count_penalised_blocks(problem);
    if (static_cast<std::uint64_t>(rho0.size()) != m_blocks) {
        throw ProgrammingError(
            format("rho0 length {} must equal the number of penalised blocks {}", rho0.size(), m_blocks));
    }
    const Eigen::Index m = rho0.size();
    const double h = settings.fd_step;
    Eigen::VectorXd rho = rho0;

    ZOLVI_TRY(ShashInnerFit first, shash_inner_newton(problem, rho, beta0, settings));
    Eigen::VectorXd beta = std::move(first.beta);

    std::uint64_t iterations = 0;
    bool converged = false;
    while (settings.outer_max_iter > 0) {
        ZOLVI_TRY(ShashInnerFit at, shash_inner_newton(problem, rho, beta, settings));
        const double v0 = at.laml;
        beta = std::move(at.beta);

        auto criterion = [&](const Eigen::VectorXd& r) -> Result<double> {
            ZOLVI_TRY(ShashInnerFit f, shash_inner_newton(problem, r, beta, settings));
            return f.laml;
        };
        Eigen::MatrixXd h_fd(m, m);
        for (Eigen::Index a = 0; a < m; ++a) {
            Eigen::VectorXd r = rho;
            r(a) = rho(a) + h;
            ZOLVI_TRY(const double plus, criterion(r));
            r(a) = rho(a) - h;
            ZOLVI_TRY(const double minus, criterion(r));
            h_fd(a, a) = (plus - 2.0 * v0 + minus) / (h * h);
        }
        for (Eigen::Index a = 0; a < m; ++a) {
            for (Eigen::Index c = a + 1; c < m; ++c) {
                double corner[4];
                const double signs[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
                for (int q = 0; q < 4; ++q) {
                    Eigen::VectorXd r = rho;
                    r(a) += signs[q][0] * h;
                    r(c) += signs[q][1] * h;
                    ZOLVI_TRY(corner[q], criterion(r));
                }
                h_fd(a, c) = h_fd(c, a) = (corner[0] - corner[1] - corner[2] + corner[3]) / (4.0 * h * h);
            }
        }

        const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
        auto derivs = shash_obs_derivatives(ctx, beta, problem.y);
        ZOLVI_TRY(const StabilisedFactor stab, stabilise_spd(-derivs.second, beta.size()));

        ++iterations;
        const Eigen::VectorXd g = shash_reml_gradient(problem, rho, beta, stab.factor);
        // A gradient that is not finite gives no direction and no stationary point: stop without
        // claiming convergence. Nor is a criterion that is not finite ever called converged.
        if (!g.allFinite()) break;
        const double g_free = free_gradient_max(rho, g);
        if (g_free < settings.outer_grad_tol) {
            converged = std::isfinite(v0);
            break;
        }
        // A search that can no longer move (its line search failed, or its step fell below the step
        // tolerance) ends converged only near stationarity, as on the other outer paths: at the
        // resolution of the criterion as the inner solves compute it, not anywhere it stalls.
        const bool near_stationary = g_free < kStallGradientFactor * settings.outer_grad_tol;
        const Eigen::VectorXd s = ascent_direction(h_fd, g);

        double alpha = 1.0;
        bool accepted = false;
        Eigen::VectorXd trial_rho(m);
        ShashInnerFit trial;
        for (std::uint64_t t = 0; t <= settings.outer_max_halvings; ++t) {
            for (Eigen::Index a = 0; a < m; ++a) {
                const double r = rho(a) + alpha * s(a);
                trial_rho(a) = std::isnan(r) ? r : std::clamp(r, -kRhoBound, kRhoBound);
            }
            ZOLVI_TRY(trial, shash_inner_newton(problem, trial_rho, beta, settings));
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
        beta = std::move(trial.beta);
        if (step < settings.outer_step_tol) {
            converged = near_stationary;
            break;
        }
        if (iterations == settings.outer_max_iter) break;
    }

    ZOLVI_TRY(ShashInnerFit last, shash_inner_newton(problem, rho, beta, settings));
    converged = converged && std::isfinite(last.laml);
    return ShashRemlFit{std::move(rho), iterations, std::move(last), converged};
}

}  // namespace zolvi
