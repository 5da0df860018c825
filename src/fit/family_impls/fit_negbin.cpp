// The negative-binomial fit: entry checks, the profile-shape driver and the final record.
#include "fit/family_impls/fit_negbin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "common/format.hpp"
#include "fit/family_impls/fit_family.hpp"
#include "inner/linalg/lapack.hpp"
#include "inner/pirls/pirls.hpp"
#include "outer/post_fit.hpp"
#include "outer/settings.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/negbin_shape.hpp"

namespace zolvi::profile_shape {

namespace {

// Box on each ρ, applied to the start and to the trial points; stalled_converged reads a step that
// presses against it as convergence.
constexpr double kRhoBound = 50.0;
constexpr double kLogThetaBound = 10.0;
constexpr double kRhoCap = 5.0;
constexpr double kThetaCap = 0.5;
// Half-width of the central differences in log θ. The divisors 1e-6 and 0.002 in fit_profile_shape
// are its square and its double, so they must change with it.
constexpr double kThetaProbe = 0.001;

double clamp(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

double max_abs(const Eigen::VectorXd& g) {
    double r = 0.0;
    for (Eigen::Index i = 0; i < g.size(); ++i) r = std::fmax(r, std::fabs(g(i)));
    return r;
}

// Raises eigenvalues below floor to floor, so that the Newton step built from h points downhill
// even where the score is not convex: values −2 and 3 become floor and 3. A 1×1 matrix needs no
// decomposition, and an empty one is left alone.
void repair_hessian(Eigen::MatrixXd& h, double floor) {
    const Eigen::Index m = h.rows();
    if (m == 1) {
        if (h(0, 0) < floor) h(0, 0) = floor;
        return;
    }
    if (m < 2) return;
    // eval() builds the sum in a temporary; without it h would be overwritten while its transpose
    // is still being read.
    h = 0.5 * (h + h.transpose()).eval();
    lapack::SymEigen eig;
    int info = 0;
    if (lapack::syev(h, eig, info)) {
        for (Eigen::Index i = 0; i < m; ++i) eig.values(i) = std::fmax(eig.values(i), floor);
        h = eig.vectors * eig.values.asDiagonal() * eig.vectors.transpose();
    } else {
        for (Eigen::Index i = 0; i < m; ++i)
            if (h(i, i) < floor) h(i, i) = floor;
    }
}

// Solves h·δ = −g. When g is empty, the solve fails or its result is not finite, the step falls
// back to steepest descent: with the default floor of 1e-8 the divisor is 1 and the step is −g
// itself.
Eigen::VectorXd newton_step(const Eigen::MatrixXd& h, const Eigen::VectorXd& g, double floor) {
    Eigen::MatrixXd b = -g;
    if (g.size() > 0 && lapack::lu_solve(h, b) == 0 && b.allFinite()) return b.col(0);
    return -g / std::fmax(floor, 1.0);
}

// The ρ search stalled: converged when every relevant step component presses against its box.
bool stalled_converged(const Eigen::VectorXd& rho, const Eigen::VectorXd& delta, double gnorm, double v) {
    bool any_relevant = false;
    bool all_blocked = true;
    for (Eigen::Index j = 0; j < rho.size(); ++j) {
        const double tol = 1e-12 * std::fmax(std::fabs(rho(j)), 1.0);
        if (!(std::fabs(delta(j)) > tol)) continue;
        any_relevant = true;
        const bool blocked = (delta(j) > 0.0 && rho(j) >= kRhoBound - tol) ||
                             (delta(j) < 0.0 && rho(j) <= -kRhoBound + tol);
        if (!blocked) all_blocked = false;
    }
    // all_blocked starts true, so a step without a relevant component has to be kept from passing
    // here; it goes on to the gradient test.
    if (any_relevant && all_blocked) return true;
    return gnorm < 0.001 * (1.0 + std::fabs(v));
}

}  // namespace

// A pass tests for convergence, takes a damped Newton step in ρ, then one in log θ. cur is the
// evaluation at params, so the two change together. A line search that finds nothing yields an
// outcome with a convergence flag, while running out of iterations yields an error; a theta0 of
// the wrong length throws.
Result<OuterOutcome> fit_profile_shape(const NewtonSettings& settings, ShapeContext<NegBin>& ctx,
                                       Eigen::VectorXd theta0) {
    const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
    if (theta0.size() != m + 1) throw ProgrammingError("fit_profile_shape: theta0 must hold M + 1 entries");
    Eigen::VectorXd params = std::move(theta0);
    for (Eigen::Index j = 0; j < m; ++j) params(j) = clamp(params(j), -kRhoBound, kRhoBound);
    params(m) = clamp(params(m), -kLogThetaBound, kLogThetaBound);

    ZOLVI_TRY(NegBinProfileEval cur, negbin_profile_grad_hess(ctx, params));
    std::uint64_t k = 0;
    double v_prev = std::numeric_limits<double>::infinity();
    if (settings.max_iter == 0)
        return ZolviError::not_converged(settings.max_iter, max_abs(cur.gradient));

    for (;;) {
        ctx.stats.outer_iterations += 1;
        const double v = cur.value;
        const double gnorm = max_abs(cur.gradient);
        // v_prev is infinite on the first pass, so the change cannot look small there. Later it
        // spans a full pass, ρ step and θ step together.
        const double rel_change = std::fabs(v - v_prev) / std::fmax(std::fabs(v), 1.0);
        if (gnorm < settings.grad_tol * (1.0 + std::fabs(v)) || (k >= 3 && rel_change < settings.reml_tol))
            return OuterOutcome{params, v, gnorm, k, true};

        Eigen::MatrixXd h = cur.hessian;
        repair_hessian(h, settings.eig_floor);
        Eigen::VectorXd delta = newton_step(h, cur.gradient, settings.eig_floor);
        double s = 1.0;
        // One common factor shortens the whole step, which keeps its direction: (10, 2) gets s =
        // 0.5 and becomes (5, 1).
        for (Eigen::Index j = 0; j < m; ++j) {
            const double d = delta(j);
            if (d != 0.0 && !std::isnan(d) && std::fabs(d) > kRhoCap) s = std::fmin(s, kRhoCap / std::fabs(d));
        }
        delta *= s;
        const int trials = (k >= 3 && rel_change < 1e-4) ? 1 : gnorm < 0.1 ? 10 : gnorm < 1.0 ? 20 : 30;

        k += 1;
        // Asks for a decrease beyond round-off: at v = −1000 a trial must score below
        // −1000.0000001.
        const double bound = v - 1e-10 * std::fabs(v);
        double t = 1.0;
        bool accepted = false;
        Eigen::VectorXd trial = params;
        for (int made = 1;; ++made) {
            for (Eigen::Index j = 0; j < m; ++j) trial(j) = clamp(params(j) + t * delta(j), -kRhoBound, kRhoBound);
            ctx.stats.line_search_trials += 1;
            ctx.stats.no_refresh_attempts += 1;
            bool refit = true;
            // A usable pre-screen can spare the refit by rejecting the trial, but it cannot accept
            // one. Without a value the refit goes ahead.
            if (const std::optional<double> v_nr = prescreen_trial(ctx, trial.head(m), trial(m))) {
                ctx.stats.no_refresh_hits += 1;
                refit = *v_nr < bound;
            }
            if (refit) {
                Result<ShapeRefit<NegBin>> r = shape_refit(ctx, trial);
                // A refit that fails counts as a rejected trial, so the step is halved and the
                // search goes on.
                if (r.ok()) {
                    const double vt = shape_score_from_fit(ctx, r.value().fit, trial.head(m), r.value().family.theta);
                    accepted = std::isfinite(vt) && vt < bound;
                }
            }
            if (accepted) break;
            t /= 2.0;
            // With the default min_step the tenth halving gives t = 1/1024 and ends the search,
            // even where trials allows more.
            if (t < settings.min_step || made >= trials) break;
        }
        if (accepted) {
            Result<NegBinProfileEval> next = negbin_profile_grad_hess(ctx, trial);
            // params and cur still describe the previous point here, so a failed evaluation can be
            // treated like a failed search.
            if (!next.ok()) accepted = false;
            else {
                params = trial;
                cur = std::move(next.value());
            }
        }
        if (!accepted)
            return OuterOutcome{params, v, gnorm, k, stalled_converged(params.head(m), delta.head(m), gnorm, v)};

        // Profile step on log θ with the new fit's coefficients held.
        const double l = params(m);
        const double v_now = cur.value;
        auto frozen = [&](double x) {
            Eigen::VectorXd p = params;
            p(m) = x;
            return shape_score_frozen_beta(ctx, cur.fit, p);
        };
        const double s_plus = frozen(clamp(l + kThetaProbe, -kLogThetaBound, kLogThetaBound));
        const double s_minus = frozen(clamp(l - kThetaProbe, -kLogThetaBound, kLogThetaBound));
        if (std::isfinite(s_plus) && std::isfinite(s_minus)) {
            // The absolute value keeps the step downhill where the curve bends the wrong way, and
            // the floor of 1e-4 prevents a division by zero. With s_plus − s_minus = 0.004 and a
            // second difference of 8e-6, the slope is 2, c is 8 and sigma is −0.25.
            const double c = std::fmax(std::fabs(s_plus - 2.0 * v_now + s_minus) / 1e-6, 1e-4);
            const double sigma = clamp(-((s_plus - s_minus) / 0.002) / c, -kThetaCap, kThetaCap);
            double l_new = l;
            const double l1 = clamp(l + sigma, -kLogThetaBound, kLogThetaBound);
            const double s1 = frozen(l1);
            // The full step, then half of it, is taken if it lowers the score; otherwise θ stays.
            if (std::isfinite(s1) && s1 < v_now) {
                l_new = l1;
            } else {
                const double l2 = clamp(l + sigma / 2.0, -kLogThetaBound, kLogThetaBound);
                const double s2 = frozen(l2);
                if (std::isfinite(s2) && s2 < v_now) l_new = l2;
            }
            if (l_new != l) {
                params(m) = l_new;
                // The frozen scores held the coefficients fixed, so the new point is evaluated in
                // full before the next pass uses its gradient.
                ZOLVI_TRY(NegBinProfileEval moved, negbin_profile_grad_hess(ctx, params));
                cur = std::move(moved);
            }
        }
        v_prev = v;
        if (k == settings.max_iter) return ZolviError::not_converged(settings.max_iter, max_abs(cur.gradient));
    }
}

}  // namespace zolvi::profile_shape

namespace zolvi {

// Checks the inputs, runs the driver on [ρ, log θ], refits the coefficients at the chosen point
// and assembles the record. design is taken apart on the way, x going into the context and the
// predictor into the result, so the order of the reads matters.
Result<FittedGam> fit_family(const NegBin& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    const double init_theta = family.theta;
    if (!(init_theta > 0.0 && init_theta < std::numeric_limits<double>::infinity()))
        return ZolviError::invalid_parameter(
            format("NegBin overdispersion init_theta must be a positive finite scalar (small θ → high variance, "
                   "large θ → Poisson limit); got init_theta={}",
                   init_theta));
    ZOLVI_CHECK(NegBin::validate_response(y));

    // Must come before design.x is moved into the context.
    const Eigen::VectorXd rho0 = initial_rho(y, design.x, design.penalties);
    const Eigen::Index m = rho0.size();
    Eigen::VectorXd theta0(m + 1);
    theta0.head(m) = rho0;
    theta0(m) = std::log(init_theta);

    ShapeContext<NegBin> ctx;
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.max_iter = 50;
    ctx.tol = 1e-6;
    ctx.expected_info = false;
    // Shared ownership lets the final problem reuse the matrix without a copy.
    ctx.x = std::make_shared<const Eigen::MatrixXd>(std::move(design.x));
    ctx.y = y;
    ctx.prior_weights = prior_weights;
    ctx.family = negbin_log(init_theta);
    ctx.null_space_dim = design.null_space_dim;

    if (outer_algorithm_override() == OuterAlgorithm::FellnerSchall)
        return ZolviError::invalid_parameter(fellner_schall_refusal(profile_shape::kPathLabel));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));
    profile_shape::NewtonSettings settings;
    if (const std::optional<OuterTuning> tuning = outer_tuning_override()) {
        settings.max_iter = tuning->max_iter;
        settings.grad_tol = tuning->grad_tol;
        settings.reml_tol = tuning->reml_tol;
        settings.max_step = tuning->max_step;
    }
    ZOLVI_TRY(OuterOutcome outcome, profile_shape::fit_profile_shape(settings, ctx, std::move(theta0)));

    const Eigen::VectorXd rho_hat = outcome.rho.head(m);
    const double log_theta = outcome.rho(m);
    const double theta_hat = std::exp(log_theta);
    const Eigen::Index p = ctx.x->cols();

    InnerProblem<NegBin> problem;
    problem.penalties = ctx.penalties;
    problem.max_iter = 50;
    // The context asks for 1e-6 during the search; the reported coefficients come from one more
    // fit at this tighter tolerance.
    problem.tol = 1e-9;
    problem.x = ctx.x;
    problem.y = ctx.y;
    problem.prior_weights = ctx.prior_weights;
    problem.family = negbin_log(theta_hat);
    ZOLVI_TRY(InnerFit fit, pirls_fit(problem, penalty_sum(ctx.penalties, rho_hat, p)));

    // Needs the fit intact, so it comes before the move below.
    const double edf = compute_edf_total(*ctx.x, fit.factor_weights, fit);
    OuterOutcome final_out = outcome;
    // The driver's vector ends in log θ; the assembled record takes the ρ part alone.
    final_out.rho = rho_hat;
    FittedGam g = assemble_fitted_gam(final_out, std::move(fit), ctx.penalties, p, edf, theta_hat, n,
                                      std::move(design.predictor), LinkKind::Log, ctx.stats);
    // Stored on the log scale, while theta_hat above is passed as θ itself.
    g.shape_params = Eigen::VectorXd::Constant(1, log_theta);
    return g;
}

}  // namespace zolvi
