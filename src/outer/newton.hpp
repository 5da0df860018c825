// The one damped-Newton outer iteration. Every fit path that moves a parameter vector (ρ, or
// [ρ, θ] on the shape path) to the minimum of its criterion runs this template; what differs
// between paths is a policy (active-set rule, box) and the criterion object that evaluates the
// point and scores line-search trials.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "outer/fitted_gam.hpp"
#include "outer/settings.hpp"

namespace zolvi {

// Which components of the gradient take part in the Newton system.
enum class ActiveSetRule : std::uint8_t {
    // |g_i| > 1e-7 (|V| + 1) or |H_ii| > 1e-7 (|V| + 1).
    GradientOrCurvature,
    // |g_i| > 1e-7 (|V| + 1) only.
    GradientOnly,
};

struct NewtonPolicy {
    ActiveSetRule active_set = ActiveSetRule::GradientOnly;
    // The box, one bound pair per component.
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    // Largest |s_i| per component of one step; empty means one cap, the tuning's max_step, on the
    // largest component.
    Eigen::VectorXd step_caps;
    // A component at a bound whose gradient pushes out of the box is held there: it takes no step
    // and does not count in the convergence test. A bound the criterion is flat beyond (a shape
    // parameter the family clamps) otherwise keeps the fit from ever passing that test.
    bool hold_at_box = false;
};

// The ρ box of every ρ-only path: [−30, 30] per penalty.
NewtonPolicy rho_newton_policy(Eigen::Index m, ActiveSetRule rule);

// Largest |v_i|, NaN entries ignored; 0 for an empty vector.
double max_abs_ignoring_nan(const Eigen::Ref<const Eigen::VectorXd>& v);

// True where the component sits at a bound (within 1e-9 max(|x_k|, 1)) and its gradient points out
// of the box.
std::vector<bool> held_at_box(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                              const NewtonPolicy& policy);

// A point a fit may be called converged at: a finite value that is not the stand-in of a fit the
// criterion could not score, and no NaN in the gradient (maxima that skip NaN cannot see one).
bool criterion_defined(double value, const Eigen::Ref<const Eigen::VectorXd>& g);

// Each component into [lower, upper]; a NaN stays NaN so that it cannot be mistaken for a bound.
Eigen::VectorXd clamp_into_box(const Eigen::Ref<const Eigen::VectorXd>& x, const NewtonPolicy& policy);

// The capped Newton step at (V, g, H): active set, diagonal scaling, eigenvalue floor, LU solve
// (steepest descent in scaled coordinates when it fails), zero outside the active set, and the
// whole step scaled down so that its largest component is at most max_step.
Eigen::VectorXd newton_step(double value, const Eigen::Ref<const Eigen::VectorXd>& g,
                            const Eigen::Ref<const Eigen::MatrixXd>& h, ActiveSetRule rule, double max_step);

// The step of newton_step over the components that are not held, zero on the held ones, then capped
// as the policy caps every step.
Eigen::VectorXd newton_step_off_held(double value, const Eigen::Ref<const Eigen::VectorXd>& g,
                                     const Eigen::Ref<const Eigen::MatrixXd>& h, const std::vector<bool>& held,
                                     const NewtonPolicy& policy, double max_step);

// The step scaled by one factor so that no component exceeds its cap: the direction is kept and
// at least one component that was over its cap ends exactly on it. Zero and NaN components are
// not looked at.
Eigen::VectorXd cap_step_per_component(const Eigen::Ref<const Eigen::VectorXd>& step,
                                       const Eigen::Ref<const Eigen::VectorXd>& caps);

// The four rules that may still call a fit converged after its line search failed.
struct StallVerdict {
    bool blocked_by_box = false;        // every significant step component pushes out of the box
    bool small_gradient_at_box = false; // some component at a bound, the free gradient small
    bool flat_direction = false;        // a flat eigendirection, the gradient small off it
    bool small_gradient = false;        // max |g_i| < 0.001 (|V| + 1)
    bool any() const { return blocked_by_box || small_gradient_at_box || flat_direction || small_gradient; }
};

StallVerdict stall_verdict(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& step,
                           const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& h,
                           double value, double gmax, const NewtonPolicy& policy);

// What the template asks of a criterion:
//   evaluate(x)  → Result<E> with E::value, E::gradient, E::hessian: the full evaluation at the
//                  start and at accepted points;
//   trial(x)     → the value at a line-search trial point, or nothing when the trial failed. The
//                  criterion counts its own inner fits and warm starts; the template counts
//                  iterations and trials.
template <typename C>
concept NewtonCriterion = requires(C& c, const Eigen::VectorXd& x) {
    { c.evaluate(x).ok() } -> std::convertible_to<bool>;
    { c.evaluate(x).value().value } -> std::convertible_to<double>;
    { c.evaluate(x).value().gradient } -> std::convertible_to<Eigen::VectorXd>;
    { c.evaluate(x).value().hessian } -> std::convertible_to<Eigen::MatrixXd>;
    { c.trial(x) } -> std::same_as<std::optional<double>>;
};

// Minimises the criterion from `start` (clamped into the box). Returns the outcome of a converged
// or stalled loop; NotConverged when max_iter steps pass, or at once when max_iter is 0; the
// error of the first evaluation unchanged.
template <NewtonCriterion C>
Result<OuterOutcome> damped_newton(C& crit, const Eigen::Ref<const Eigen::VectorXd>& start, const NewtonPolicy& policy,
                                   const OuterTuning& tuning, FitStats& stats) {
    Eigen::VectorXd x = clamp_into_box(start, policy);
    auto first = crit.evaluate(x);
    if (!first.ok()) return std::move(first).error();
    double v = first.value().value;
    Eigen::VectorXd g = std::move(first.value().gradient);
    Eigen::MatrixXd h = std::move(first.value().hessian);

    OuterOutcome out;
    if (x.size() == 0) {
        out.rho = x;
        out.reml_value = v;
        out.grad_norm = 0.0;
        out.iterations = 0;
        out.converged = criterion_defined(v, g);
        return out;
    }
    if (tuning.max_iter == 0) return ZolviError::not_converged(0, max_abs_ignoring_nan(g));

    double v_prev = std::numeric_limits<double>::infinity();
    std::uint64_t k = 0;
    for (;;) {
        ++stats.outer_iterations;
        // Components held at the box take no step and leave the convergence test.
        const std::vector<bool> held = policy.hold_at_box ? held_at_box(x, g, policy) : std::vector<bool>();
        const bool any_held = std::find(held.begin(), held.end(), true) != held.end();
        Eigen::VectorXd g_free = g;
        for (std::size_t i = 0; i < held.size(); ++i)
            if (held[i]) g_free(static_cast<Eigen::Index>(i)) = 0.0;
        const double gmax = max_abs_ignoring_nan(g_free);
        const double kappa = std::fabs(v) + 1.0;
        // Comparisons with a NaN operand are false, so a NaN value never passes.
        if (k >= 3 && gmax < tuning.grad_tol * kappa &&
            std::fabs(v - v_prev) / std::fmax(std::fabs(v), 1.0) <= tuning.reml_tol && criterion_defined(v, g)) {
            out.rho = std::move(x);
            out.reml_value = v;
            out.grad_norm = gmax;
            out.iterations = k;
            out.converged = true;
            return out;
        }
        ++k;

        Eigen::VectorXd step;
        if (any_held) {
            step = newton_step_off_held(v, g, h, held, policy, tuning.max_step);
        } else if (policy.step_caps.size() == 0) {
            step = newton_step(v, g, h, policy.active_set, tuning.max_step);
        } else {
            step = cap_step_per_component(
                newton_step(v, g, h, policy.active_set, std::numeric_limits<double>::infinity()), policy.step_caps);
        }

        // Halving line search on the value alone; nothing to search when every component is held.
        const double threshold = v - 1e-10 * std::fabs(v);
        std::optional<std::pair<Eigen::VectorXd, double>> accepted;
        double t = 1.0;
        const int trials = any_held && !(step.array() != 0.0).any() ? 0 : 10;
        for (int trial = 0; trial < trials; ++trial, t /= 2.0) {
            Eigen::VectorXd xt = clamp_into_box(x + t * step, policy);
            ++stats.line_search_trials;
            const std::optional<double> vt = crit.trial(xt);
            if (vt && std::isfinite(*vt) && *vt < threshold) {
                accepted.emplace(std::move(xt), *vt);
                break;
            }
        }

        if (!accepted) {
            const StallVerdict verdict = stall_verdict(x, step, g, h, v, gmax, policy);
            out.rho = std::move(x);
            out.reml_value = v;
            out.grad_norm = gmax;
            out.iterations = k;
            out.converged = verdict.any() && criterion_defined(v, g);
            return out;
        }

        x = std::move(accepted->first);
        v_prev = v;
        auto e = crit.evaluate(x);
        if (e.ok()) {
            v = e.value().value;
            g = std::move(e.value().gradient);
            h = std::move(e.value().hessian);
        } else {
            // The step stands; the next iteration works from the trial's value and the old derivatives.
            v = accepted->second;
        }
        if (k == tuning.max_iter) return ZolviError::not_converged(tuning.max_iter, max_abs_ignoring_nan(g));
    }
}

}  // namespace zolvi
