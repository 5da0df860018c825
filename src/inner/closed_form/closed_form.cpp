/*
 * Solves the penalised Gaussian fit from stored cross products. make_gaussian_problem does the
 * work over the rows once; each later ρ then costs a p × p solve on X'WX plus the penalty.
 * closed_form_fit returns to the rows for fitted values and residuals, while
 * closed_form_coefficients takes the residual sum from the expansion about the anchor.
 * Coefficients, penalties and cross products share the turned basis but x does not, so every
 * product with x converts on the way in or out.
 */
#include "inner/closed_form/closed_form.hpp"

#include <cmath>
#include <utility>

#include "inner/weighted_gram.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

// Least squares with a small ridge (the design may be rank deficient, as an intercept with
// random-effect columns is): any β near the fit serves as the anchor. Zero when even that fails.
VectorXd anchor_coefficients(const MatrixXd& xtwx, const VectorXd& xtwy) {
    const Eigen::Index p = xtwx.rows();
    double m = 1.0;
    // Starting from 1 keeps the ridge positive even for an all-zero design; a largest diagonal
    // entry of 2500 gives a ridge of 2.5e-5.
    for (Eigen::Index i = 0; i < p; ++i) m = std::fmax(m, std::fabs(xtwx(i, i)));
    MatrixXd a = xtwx;
    a.diagonal().array() += 1e-8 * m;
    auto l = cholesky(std::move(a));
    if (!l.ok()) return VectorXd::Zero(p);
    VectorXd b = solve_upper_triangular(*l, solve_lower_triangular(*l, xtwy));
    // Zero is a valid anchor, because the expansion holds about any β; its residual sum is then
    // y'Wy.
    if (!b.allFinite()) return VectorXd::Zero(p);
    return b;
}

struct Solved {
    MatrixXd factor;
    VectorXd beta;
};

Result<Solved> solve_at(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const Eigen::Index p = problem.x.cols();
    MatrixXd a = problem.xtwx + penalty_sum(problem.penalties, rho, p);
    ZOLVI_TRY(auto solved, solve_spd_with_ridge(a, problem.xtwy));
    return Solved{std::move(solved.first), std::move(solved.second)};
}

}  // namespace

GaussianProblem make_gaussian_problem(std::vector<Eigen::MatrixXd> penalties, DesignMatrix x, Eigen::VectorXd y,
                                      std::optional<Eigen::VectorXd> prior_weights,
                                      std::vector<DesignMatrix::BlockRotation> turn) {
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    const VectorXd w = prior_weights ? *prior_weights : VectorXd::Ones(n);
    MatrixXd xtwx;
    VectorXd xtwy(p);
    {
        WeightedGram gram(x);
        xtwx = gram.form(w, y, xtwy);
    }
    // Both turns come before the anchor solve, so that beta_a is already in the basis of the
    // penalties.
    turn_gram(turn, xtwx);
    turn_transposed(turn, xtwy);
    VectorXd beta_a = anchor_coefficients(xtwx, xtwy);
    VectorXd r = y - x.times(turned_back(turn, beta_a));
    double rss = 0.0;
    // Summed before r is weighted in place below: r = 2 with w = 3 adds 12 here, but would add 108
    // afterwards.
    for (Eigen::Index i = 0; i < n; ++i) rss += r(i) * w(i) * r(i);
    r.array() *= w.array();
    VectorXd grad = x.transpose_times(r);
    turn_transposed(turn, grad);
    return GaussianProblem{std::move(penalties), std::move(x),   std::move(y),   std::move(xtwx),
                           std::move(xtwy),      std::move(prior_weights), std::move(beta_a), rss,
                           std::move(grad),      std::move(turn)};
}

double residual_sum_of_squares(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& beta) {
    const VectorXd d = beta - problem.anchor_beta;
    const VectorXd gd = matvec(problem.xtwx, d);
    // With one row x = 1, y = 3, w = 1 and anchor 2, the anchor sum and gradient are both 1; β = 1
    // gives d = −1 and 1 + 2 + 1 = 4 = (3 − 1)².
    return (problem.anchor_rss - 2.0 * d.dot(problem.anchor_gradient)) + d.dot(gd);
}

Result<InnerFit> closed_form_fit(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const DesignMatrix& x = problem.x;
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    ZOLVI_TRY(Solved solved, solve_at(problem, rho));

    InnerFit fit;
    fit.beta = std::move(solved.beta);
    fit.eta = x.times(turned_back(problem.turn, fit.beta));
    double rss = 0.0;
    if (problem.prior_weights) {
        const VectorXd& w = *problem.prior_weights;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = problem.y(i) - fit.eta(i);
            rss += r * w(i) * r;
        }
        fit.working_weights = w;
    } else {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = problem.y(i) - fit.eta(i);
            rss += r * r;
        }
        fit.working_weights = VectorXd::Ones(n);
    }
    fit.mu = fit.eta;
    fit.working_response = problem.y;
    fit.factor = std::move(solved.factor);
    fit.factor_weights = fit.working_weights;
    // The plain weighted residual sum, without the penalty term.
    fit.deviance = rss;
    fit.working_rss = rss;
    fit.n = static_cast<std::uint64_t>(n);
    fit.p = static_cast<std::uint64_t>(p);
    fit.iterations = 1;
    fit.converged = true;
    return fit;
}

Result<InnerFit> closed_form_coefficients(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    ZOLVI_TRY(Solved solved, solve_at(problem, rho));
    InnerFit fit;
    fit.beta = std::move(solved.beta);
    fit.factor = std::move(solved.factor);
    // Reads β from fit, since solved.beta has been moved from; the turned basis is the one the
    // expansion expects.
    fit.deviance = residual_sum_of_squares(problem, fit.beta);
    fit.working_rss = fit.deviance;
    fit.n = static_cast<std::uint64_t>(problem.x.rows());
    fit.p = static_cast<std::uint64_t>(problem.x.cols());
    fit.iterations = 1;
    fit.converged = true;
    return fit;
}

}  // namespace zolvi
