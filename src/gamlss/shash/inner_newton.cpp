#include "gamlss/shash/inner_newton.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "gamlss/shash/likelihood.hpp"
#include "linalg/linalg.hpp"

namespace zolvi {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

struct ShiftedFactor {
    Eigen::MatrixXd factor;  // lower, of D⁻¹AD⁻¹ + shift·I
    Eigen::VectorXd scale;   // D
    double shift = 0.0;

    // A⁻¹g, or its shifted stand-in.
    Eigen::VectorXd solve(const Eigen::VectorXd& g) const {
        const Eigen::VectorXd scaled = g.cwiseQuotient(scale);
        return solve_upper_triangular(factor, solve_lower_triangular(factor, scaled)).cwiseQuotient(scale);
    }
};

// Lower factor of D⁻¹AD⁻¹ + shift·I, D = diag(sqrt|a_jj|) (1 where a_jj is 0), for the first shift in
// 0, 1e-8, 1e-7, … that works (32 tries). The shift is a share of each coefficient's own curvature:
// the location block's carries the units of 1/y², and a shift of one size for all would, for y in
// very small or very large units, swamp one block or the others and stall the solve.
Result<ShiftedFactor> shifted_newton_factor(const Eigen::MatrixXd& a) {
    Eigen::VectorXd scale(a.rows());
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        const double d = std::sqrt(std::fabs(a(i, i)));
        scale(i) = d > 0.0 && std::isfinite(d) ? d : 1.0;
    }
    const Eigen::MatrixXd scaled = scale.cwiseInverse().asDiagonal() * a * scale.cwiseInverse().asDiagonal();
    double shift = 0.0;
    for (int failures = 0; failures < 32;) {
        Eigen::MatrixXd m = scaled;
        if (shift > 0.0) m.diagonal().array() += shift;
        Result<Eigen::MatrixXd> f = cholesky(std::move(m));
        if (f) return ShiftedFactor{std::move(f).value(), std::move(scale), shift};
        ++failures;
        shift = shift == 0.0 ? 1e-8 : 10.0 * shift;
    }
    return ZolviError::singular_system("shash inner Newton: Hessian could not be stabilised to SPD");
}

// max_j |v_j| · sqrt|h_jj|^power, NaN ignored: a gradient (power −1) or a step (power +1) read in
// each coefficient's own units, those of the curvature of L along it. A location coefficient carries
// the units of y; read this way the tests mean the same for a response in any units.
double max_in_own_units(const Eigen::VectorXd& v, const Eigen::MatrixXd& h, double power) {
    double m = 0.0;
    for (Eigen::Index j = 0; j < v.size(); ++j)
        m = std::fmax(m, std::fabs(v(j)) * std::pow(std::sqrt(std::fabs(h(j, j))), power));
    return m;
}

}  // namespace

double shash_max_abs(const Eigen::Ref<const Eigen::VectorXd>& v) {
    double m = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) m = std::fmax(m, std::fabs(v(i)));
    return m;
}

Result<ShashInnerFit> shash_inner_newton(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                         const Eigen::Ref<const Eigen::VectorXd>& beta0,
                                         const ShashSettings& settings) {
    const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
    const Eigen::VectorXd& y = problem.y;

    Eigen::VectorXd beta = beta0;
    double l_cur = shash_loglik(ctx, beta, y);
    bool converged = false;
    std::uint64_t steps = 0;
    // Derivatives and log-likelihood at the current β, kept for the final evaluation: the same
    // computation at the same β gives the same numbers.
    std::optional<std::pair<Eigen::VectorXd, Eigen::MatrixXd>> derivs;
    double l_beta = l_cur;

    while (settings.inner_max_iter > 0) {
        derivs = shash_obs_derivatives(ctx, beta, y);
        const Eigen::VectorXd& g = derivs->first;
        // A NaN-skipping maximum would call a non-finite point stationary; it is not, and no
        // step from it can be trusted.
        if (!g.allFinite()) break;
        if (max_in_own_units(g, derivs->second, -1.0) < settings.inner_grad_tol) {
            converged = true;
            break;
        }
        ++steps;
        ZOLVI_TRY(const ShiftedFactor newton, shifted_newton_factor(-derivs->second));
        const Eigen::VectorXd d = newton.solve(g);

        // A Newton step that promises less than the rounding of L can show is beyond the reach of
        // the value test below, which would read only rounding (at n = 1e5 a gain of 1e-10 against
        // noise of 1e-9), halve to nothing and leave β where the gradient is 1e-3. The quadratic
        // model is exact at this scale: take the step and stop there.
        if (newton.shift == 0.0 && 0.5 * g.dot(d) < shash_value_resolution(l_cur, y.size())) {
            Eigen::VectorXd trial = beta + d;
            const double l_try = shash_loglik(ctx, trial, y);
            if (std::isfinite(l_try)) {
                beta = std::move(trial);
                derivs.reset();
                l_beta = l_try;
                converged = true;
                break;
            }
        }

        double s = 1.0;
        bool accepted = false;
        Eigen::VectorXd trial;
        double l_try = 0.0;
        for (std::uint64_t j = 0;; ++j) {
            trial = beta + s * d;
            // Once the step rounds away entirely, every shorter one does too and each would
            // reproduce L_cur exactly: none of them can be accepted.
            if (trial == beta) break;
            l_try = shash_loglik(ctx, trial, y);
            if (l_try > l_cur) {
                accepted = true;
                break;
            }
            if (j == settings.inner_max_halvings) break;
            s *= 0.5;
        }
        // No increase anywhere along the Newton direction: as far as this precision goes, β is
        // the maximum, unless there was no finite value to increase.
        if (!accepted) {
            converged = std::isfinite(l_cur);
            break;
        }
        const double step = max_in_own_units(s * d, derivs->second, 1.0);
        beta = std::move(trial);
        derivs.reset();
        l_beta = l_try;
        if (step < settings.inner_step_tol) {
            converged = true;
            break;
        }
        l_cur = l_try;
        if (steps == settings.inner_max_iter) break;
    }

    const double l_hat = l_beta;
    if (!derivs) derivs = shash_obs_derivatives(ctx, beta, y);
    const auto& [g, h] = *derivs;
    const Eigen::Index total = beta.size();
    ZOLVI_TRY(const StabilisedFactor stab, stabilise_spd(-h, total));
    const double log_det = cholesky_log_det(stab.factor);

    double pen = 0.0;
    Eigen::Index offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::Index p = ctx.penalty_blocks[k].rows();
        const auto bk = beta.segment(offset, p);
        pen += bk.dot(ctx.penalty_blocks[k] * bk);
        offset += p;
    }
    pen *= 0.5;
    const double loglik = l_hat + pen;

    double rank_rho = 0.0, rank_sum = 0.0;
    Eigen::Index j = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        if (const auto& penalty = problem.penalty(k)) {
            const auto r = static_cast<double>(penalty->rank);
            rank_rho += rho(j) * r;
            rank_sum += r;
            ++j;
        }
    }
    const Eigen::MatrixXd s_lambda = shash_block_diagonal(ctx.penalty_blocks);
    const double edf = static_cast<double>(total) - trace_inverse_product(stab.factor, s_lambda);
    const double laml = (loglik - pen) + 0.5 * rank_rho - 0.5 * log_det +
                        (static_cast<double>(total) - rank_sum) / 2.0 * kLog2Pi;

    // Converged means a finite criterion at a point whose gradient is finite.
    converged = converged && std::isfinite(laml) && std::isfinite(loglik) && g.allFinite();
    return ShashInnerFit{std::move(beta), laml, edf, loglik, log_det, converged};
}

}  // namespace zolvi
