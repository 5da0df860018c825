#include "inner/ocat/ocat_newton.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/numeric.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Newton weight and working response from the row derivatives; maxNum floors, so a zero or NaN
// curvature gives 1e-12.
void newton_pairs(const OcatRowDerivs& d, const VectorXd& eta, const VectorXd& w, VectorXd& ww, VectorXd& z) {
    for (Index i = 0; i < eta.size(); ++i) {
        ww(i) = std::fmax(d.d2(i) * 0.5 * w(i), 1e-12);
        z(i) = eta(i) - d.d1(i) / std::fmax(d.d2(i), 1e-12);
    }
}

double max_abs_diag(const MatrixXd& a) {
    double m = 1.0;
    for (Index i = 0; i < a.rows(); ++i) m = std::fmax(m, std::fabs(a(i, i)));
    return m;
}

}  // namespace

OcatRowDerivs gam_fit5_row_derivs(const InnerProblem<Ocat>& problem, const Eigen::Ref<const VectorXd>& eta) {
    const Index n = eta.size();
    if (problem.y.size() < n) throw ProgrammingError("gam_fit5_row_derivs: y shorter than eta");
    const Ocat& fam = problem.family;
    const VectorXd cuts = fam.cut_points();
    OcatRowDerivs out{VectorXd(n), VectorXd(n)};
    for (Index i = 0; i < n; ++i) {
        const std::int64_t k = fam.category(problem.y(i));
        const double a = cuts(k - 1) - eta(i);
        const double b = cuts(k) - eta(i);
        const double pt = std::fmax(Ocat::category_probability(cuts, k, eta(i)), kOcatProbFloor);
        const double p1 = logistic_density(a) - logistic_density(b);
        const double p2 = logistic_density_d1(b) - logistic_density_d1(a);
        out.d1(i) = -2.0 * p1 / pt;
        out.d2(i) = 2.0 * (p1 * p1 / pt - p2) / pt;
    }
    return out;
}

Result<InnerFit> ocat_newton_fit(const InnerProblem<Ocat>& problem, const Eigen::Ref<const VectorXd>& rho) {
    const Ocat& fam = problem.family;
    // The dense matrix: the shared one itself unless the design keeps level columns.
    const std::shared_ptr<const MatrixXd> x_dense = problem.x.shared_matrix();
    const MatrixXd& x = *x_dense;
    const VectorXd& y = problem.y;
    const Index n = x.rows();
    const Index p = x.cols();
    const MatrixXd s = penalty_sum(problem.penalties, rho, p);
    const double ridge_factor = (std::sqrt(static_cast<double>(problem.penalties.size())) + 1.0) * 1e-5;
    const VectorXd cuts = fam.cut_points();
    const VectorXd w = problem.prior_weights ? *problem.prior_weights : VectorXd::Ones(n);

    // Start in the middle of each observation's category interval, the open ends closed at −2
    // and c_{R−1} + 1.
    const auto r_cats = static_cast<std::int64_t>(fam.n_cats());
    VectorXd eta(n);
    for (Index i = 0; i < n; ++i) {
        const std::int64_t k = fam.category(y(i));
        const double lower = k == 1 ? -2.0 : cuts(k - 1);
        const double upper = k == r_cats ? cuts(r_cats - 1) + 1.0 : cuts(k);
        eta(i) = (lower + upper) * 0.5;
    }
    if (problem.eta_start) eta = *problem.eta_start;

    // β = 0 while η is the start value: η is Xβ only after the first accepted step.
    VectorXd beta = VectorXd::Zero(p);
    double dev = fam.deviance(y, eta, w);
    double pdev = dev;

    WeightedGram gram(x);
    VectorXd ww(n), z(n), rhs(p), beta_t(p), eta_t(n);
    std::uint64_t iterations = 0;
    bool converged = false;
    for (std::uint64_t it = 0; it < problem.max_iter; ++it) {
        iterations = it + 1;
        newton_pairs(gam_fit5_row_derivs(problem, eta), eta, w, ww, z);
        const MatrixXd& a = gram.form(ww);
        gram.weighted_cross(z, rhs);
        // A full Newton step where X'WX + S_λ has a factor; else the ridge δ = (√M + 1)·1e-5·
        // max(1, max (X'WX)_ii) damps the step, with δβ on the right as well, so that a fixed point
        // still solves the penalised likelihood's own equations (which the criterion's envelope
        // gradient assumes) rather than a ridged one.
        auto factor = cholesky(a + s);
        if (!factor.ok()) {
            const double delta = ridge_factor * max_abs_diag(a);
            MatrixXd h = a + s;
            h.diagonal().array() += delta;
            factor = cholesky(std::move(h));
            rhs += delta * beta;
        }
        ZOLVI_TRY(const MatrixXd l, std::move(factor));
        beta_t = solve_upper_triangular(l, solve_lower_triangular(l, rhs));

        double dev_t = 0.0;
        double pdev_t = 0.0;
        const auto evaluate_trial = [&] {
            eta_t.noalias() = x * beta_t;
            dev_t = fam.deviance(y, eta_t, w);
            pdev_t = dev_t + beta_t.dot(s * beta_t);
        };
        evaluate_trial();
        const double pdev_old = pdev;
        const double tol_h = (std::fabs(pdev_old) + 0.1) * 10.0 * 0x1p-26;
        const auto rejected = [&] {
            if (!std::isfinite(pdev_t) || !all_finite(eta_t)) return true;
            return it >= 1 && pdev_t - pdev_old > tol_h;
        };
        for (int halvings = 0; halvings < 100 && rejected(); ++halvings) {
            beta_t = (beta_t + beta) * 0.5;
            evaluate_trial();
        }

        if (rejected()) {
            // Restart from the accepted β; in the first iteration that is η = 0, not the start η.
            eta.noalias() = x * beta;
            dev = fam.deviance(y, eta, w);
            pdev = dev + beta.dot(s * beta);
        } else {
            double delta = 0.0;
            for (Index j = 0; j < p; ++j) delta = std::fmax(delta, std::fabs(beta_t(j) - beta(j)));
            std::swap(beta, beta_t);
            std::swap(eta, eta_t);
            dev = dev_t;
            pdev = pdev_t;
            if (it >= 1 && delta < problem.tol) {
                converged = true;
                break;
            }
        }
    }

    InnerFit fit;
    newton_pairs(gam_fit5_row_derivs(problem, eta), eta, w, ww, z);
    double rss = 0.0;
    for (Index i = 0; i < n; ++i) {
        const double r = z(i) - eta(i);
        rss += ww(i) * (r * r);
    }
    // The Hessian of the penalised likelihood itself, so that log|H| and its derivatives are those
    // of one function; the ridge (its scale including the penalty) only where that has no factor.
    MatrixXd h = gram.form(ww) + s;
    auto factor = cholesky(h);
    if (!factor.ok()) {
        h.diagonal().array() += ridge_factor * max_abs_diag(h);
        factor = cholesky(std::move(h));
    }
    ZOLVI_TRY(fit.factor, std::move(factor));

    fit.beta = std::move(beta);
    fit.mu = eta;
    fit.eta = std::move(eta);
    fit.working_weights = ww;
    fit.working_response = std::move(z);
    fit.factor_weights = std::move(ww);
    fit.deviance = dev;
    fit.working_rss = rss;
    fit.n = static_cast<std::uint64_t>(n);
    fit.p = static_cast<std::uint64_t>(p);
    fit.iterations = iterations;
    fit.converged = converged;
    return fit;
}

}  // namespace zolvi
