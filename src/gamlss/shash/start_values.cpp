/*
 * Gives the four-predictor fit its first coefficients, and the log smoothing parameters its ρ
 * search is laid out from. The coefficients come from two least-squares solves in a fixed order,
 * since the second regresses on the residuals of the first. A failed factorisation in either is
 * returned at once. The reference ρ is a separate step that evaluates the density row by row at
 * coefficients the caller passes in.
 */
#include "gamlss/shash/start_values.hpp"

#include <cmath>
#include <utility>

#include "gamlss/shash/likelihood.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {
// ln of the smallest positive normal double: the log "absolute residual" of an exact fit.
constexpr double kLogZeroResidual = -708.3964185322641;
}  // namespace

Result<Eigen::VectorXd> shash_start_lsq(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                        const Eigen::Ref<const Eigen::VectorXd>& v) {
    Eigen::MatrixXd a(x.cols(), x.cols());
    a.noalias() = x.transpose() * x;
    Eigen::VectorXd c(x.cols());
    c.noalias() = x.transpose() * v;
    ZOLVI_TRY(const Eigen::MatrixXd l, cholesky(std::move(a)));
    return solve_upper_triangular(l, solve_lower_triangular(l, c));
}

Result<ShashStartValues> shash_start_values(const Eigen::Ref<const Eigen::MatrixXd>& x_mu,
                                            const Eigen::Ref<const Eigen::MatrixXd>& x_tau, Eigen::Index p_eps,
                                            Eigen::Index p_phi, const Eigen::Ref<const Eigen::VectorXd>& y) {
    ShashStartValues out;
    ZOLVI_TRY(out.beta_mu, shash_start_lsq(x_mu, y));
    Eigen::VectorXd fitted(x_mu.rows());
    fitted.noalias() = x_mu * out.beta_mu;
    Eigen::VectorXd log_abs(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double r = std::fabs(y(i) - fitted(i));
        // An exact fit would give ln 0 = −∞, which would spread through X'v into the coefficients,
        // so such a row gets a finite floor.
        log_abs(i) = r > 0.0 ? std::log(r) : kLogZeroResidual;
    }
    ZOLVI_TRY(out.beta_tau, shash_start_lsq(x_tau, log_abs));
    out.beta_eps = Eigen::VectorXd::Zero(p_eps);
    out.beta_phi = Eigen::VectorXd::Zero(p_phi);
    return out;
}

Eigen::VectorXd shash_reference_rho(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& beta) {
    const ShashDesignRefs designs = problem.designs();
    const Eigen::MatrixXd eta = shash_linear_predictors(designs, beta);
    const Eigen::Index n = eta.rows();
    Eigen::MatrixXd curvature(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        const ShashObsTerms t = shash_obs_terms(problem.y(i), {eta(i, 0), eta(i, 1), eta(i, 2), eta(i, 3)}, problem.b);
        for (int k = 0; k < 4; ++k) curvature(i, k) = -t.hess[shash_pair_index(k, k)];
    }
    Eigen::VectorXd rho(static_cast<Eigen::Index>(count_penalised_blocks(problem)));
    // j advances only on penalised blocks while k visits all four: with penalties on blocks 0 and
    // 2 alone, they fill rho(0) and rho(1).
    Eigen::Index j = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& penalty = problem.penalty(k);
        if (!penalty) continue;
        // The diagonal of X'diag(c)X without forming the product: a column (1, 2) with curvatures
        // (3, 0.5) gives 1·3 + 4·0.5 = 5.
        const Eigen::VectorXd gram_diagonal =
            designs[k]->array().square().matrix().transpose() * curvature.col(static_cast<Eigen::Index>(k));
        rho(j++) = penalty_reference_rho(gram_diagonal, {penalty->matrix})(0);
    }
    return rho;
}

}  // namespace zolvi
