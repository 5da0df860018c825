// The one damped-Newton outer iteration. Every fit path that moves a parameter vector (ρ, or
// [ρ, θ] on the shape path) to the minimum of its criterion runs this template; what differs
// between paths is a policy (active-set rule, box, step caps, Hessian repair, convergence and stall
// rules, trial budget, smallest step) and the criterion object that evaluates the point, scores
// line-search trials and, where it has them, screens trials and moves components outside the
// Newton block.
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
#include "design/fitted_gam.hpp"
#include "outer/settings.hpp"

namespace zolvi {

// Which components of the gradient take part in the Newton system.
enum class ActiveSetRule : std::uint8_t {
    // |g_i| > kActiveGradient or |H_ii| > kActiveGradient.
    GradientOrCurvature,
    // |g_i| > kActiveGradient only.
    GradientOnly,
};

// The gradient below which a component sits out of the Newton system. It is in V per unit of ρ,
// fixed: V's size (which grows with n and carries ρ-free constants) says nothing about which
// slopes matter.
inline constexpr double kActiveGradient = 1e-7;

// How the Hessian of the Newton block is made positive definite before the solve.
enum class HessianRepair : std::uint8_t {
    // Active set, diagonal scaling, eigenvalues mirrored and floored (floor_hessian_eigenvalues);
    // steepest descent in the scaled coordinates when the solve fails.
    ScaledMirror,
    // Every component, unscaled, eigenvalues below the floor raised to it; −g / max(floor, 1) when
    // the solve fails.
    Clipped,
};

// When a pass may stop the loop as converged. Both measure in V's own units (a log-likelihood),
// so that what counts as stationary is the same at any n: the Newton decrement ½ g'H̃⁻¹g over the
// components that are not held at the box by an outward slope, the decrease of V the Newton model
// still promises, against grad_tol. Where V's resolution (criterion_resolution) is coarser than a
// tolerance, it takes the tolerance's place.
enum class ConvergenceRule : std::uint8_t {
    // From the fourth pass on: the decrement within grad_tol and |ΔV| within reml_tol.
    DecrementAndChange,
    // From the first pass on: the decrement within grad_tol.
    Decrement,
};

// What may still call a fit converged after its line search failed.
struct StallRules {
    // The decrement within this (or within kStallDecrementFactor times V's resolution, where that
    // is coarser): near enough to stationary that the search may stop.
    double small_decrement = 0.0;
    // The Newton step's first-order decrease −g's at most twice what a trial must gain: the model's
    // best decrease is below what V resolves.
    bool below_resolution = true;
    // What smoothing parameters held at a bound may still lose beyond it (held_smoothing_gap) for any
    // rule to call a stall converged; no allowance on top of it: the search cannot have failed to
    // resolve what the box alone stops. Below V's resolution where that is coarser.
    double held_gap = 0.0;
};

struct NewtonPolicy {
    ActiveSetRule active_set = ActiveSetRule::GradientOnly;
    // The box, one bound pair per component.
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
    // Largest |s_i| per component of one step; empty means one cap, max_step, on the largest
    // component.
    Eigen::VectorXd step_caps;
    double max_step = 5.0;
    HessianRepair repair = HessianRepair::ScaledMirror;
    ConvergenceRule convergence = ConvergenceRule::DecrementAndChange;
    StallRules stall;
    // Components [newton_size, n) take no Newton step: only the criterion's per-pass hook moves
    // them. Negative: every component is in the Newton block.
    Eigen::Index newton_size = -1;
    // The smallest step factor of the halving line search: trials at 1, 1/2, … down to it (ten
    // trials at 1/512).
    double min_step = 1.0 / 512.0;
    // Above 0: from the fourth step on, a relative change of V below this gives the line search a
    // budget of one trial. The budget ends a search only where the stall rules accept the point;
    // elsewhere the halvings go on.
    double single_trial_change = 0.0;
    // An evaluation error at an accepted trial: the step stands with the old derivatives (true), or
    // the search counts as failed at the previous point (false).
    bool keep_step_on_evaluation_error = true;
    // A component at a bound whose gradient pushes out of the box is held there: it takes no step.
    // A bound the criterion is flat beyond (a shape parameter the family clamps) otherwise keeps
    // the step pressing on it. Used with the whole vector in the Newton block and the scaled-mirror
    // repair.
    bool hold_at_box = false;
    // Components [0, smoothing_count) are log smoothing parameters (negative: every component).
    // Their box is only the range of the search, not a limit of the model: one held at a bound is
    // stationary only where the decrease left on the way to λ's limit, |g_k| for V's exponential
    // tail in ρ, is within the tolerance. The other components' bounds are the model's own (a shape
    // parameter the family clamps), and one held there is left out of the test.
    Eigen::Index smoothing_count = -1;
    // A smoothing parameter on an exponential flank of V (V ≈ C + b e^{∓ρ_k} ± c ρ_k, where Newton
    // moves ρ_k by 1 per iteration) is first tried in one step at the model's minimum, or on a tail
    // towards λ → ∞ where what is left is below half the tolerance (tail_jump_step); the halving
    // trials of the Newton step follow if that fails.
    bool tail_jumps = false;
    // A step cut down to its cap lands where the Newton model no longer vouches for it: the first
    // trial that lowers V can lie past a minimum the step crossed (a valley of V running across
    // the step). Once a trial of such a step is accepted, halving goes on while V keeps falling.
    bool refine_capped_steps = false;
};

// How far a ρ search may go either side of its start (rho_start, one below the ρ where the penalty
// weighs as much as the data on its columns): λ from e^{−30} to e^{30} times that weight, from
// unpenalised to the null space to any precision a fit resolves. The fits run in a basis where
// every penalty is exact on its null space (penalty_eigenbasis), so the criterion holds to the end
// of the box for every penalty, those that share their columns too.
inline constexpr double kRhoSpan = 30.0;
struct RhoBox {
    Eigen::VectorXd lower;
    Eigen::VectorXd upper;
};
RhoBox rho_box(const Eigen::Ref<const Eigen::VectorXd>& start);
// The ρ box of every ρ-only path, with tail jumps; a stall is converged only where the decrement is
// zero or below V's resolution.
NewtonPolicy rho_newton_policy(const RhoBox& box, ActiveSetRule rule);
// The box of m lone penalties around 0.
NewtonPolicy rho_newton_policy(Eigen::Index m, ActiveSetRule rule);
// A stalled search accepted as converged only where the decrement is within
// kStallDecrementFactor · grad_tol, or where the Newton model says no step can lower V by what the
// line search resolves. A failed line search means V cannot be lowered at working precision: where
// the λ span many orders that limits the gradient's accuracy, where V is sharply curved (a Tweedie
// power near 1 in ln φ) the resolution of V itself.
inline constexpr double kStallDecrementFactor = 100.0;
void stall_only_near_stationarity(NewtonPolicy& policy, const OuterTuning& tuning);
// rho_newton_policy with stall_only_near_stationarity.
NewtonPolicy rho_newton_policy(const RhoBox& box, ActiveSetRule rule, const OuterTuning& tuning);
NewtonPolicy rho_newton_policy(Eigen::Index m, ActiveSetRule rule, const OuterTuning& tuning);

// What a line-search trial must gain, and the change of V below which two values are not told
// apart: V is a sum over n rows, and its rounding grows with |V|. Far below any tolerance a fit
// is asked for at test sizes; at 10⁶ rows about 2e-5.
inline constexpr double kCriterionResolution = 1e-11;
double criterion_resolution(double value);
// The step descends, and its first-order decrease −g's is at most twice what a trial must gain.
bool step_below_resolution(const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::VectorXd>& step,
                           double value);

// The step was cut down to a cap: its largest component at max_step, or some component at its own
// cap where the policy has per-component caps.
bool step_at_cap(const Eigen::Ref<const Eigen::VectorXd>& step, const NewtonPolicy& policy);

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

// The capped Newton step at (g, H): active set, diagonal scaling, eigenvalue floor, LU solve
// (steepest descent in scaled coordinates when it fails), zero outside the active set, and the
// whole step scaled down so that its largest component is at most max_step.
Eigen::VectorXd newton_step(const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& h,
                            ActiveSetRule rule, double max_step);

// The step of newton_step over the components that are not held, zero on the held ones, then capped
// as the policy caps every step.
Eigen::VectorXd newton_step_off_held(const Eigen::Ref<const Eigen::VectorXd>& g,
                                     const Eigen::Ref<const Eigen::MatrixXd>& h, const std::vector<bool>& held,
                                     const NewtonPolicy& policy);

// −H⁻¹g with every eigenvalue of the symmetrised H below `floor` raised to it (1 × 1: the entry
// itself); −g / max(floor, 1) when the eigendecomposition or the solve fails or gives a non-finite
// step.
Eigen::VectorXd clipped_newton_step(const Eigen::Ref<const Eigen::VectorXd>& g,
                                    const Eigen::Ref<const Eigen::MatrixXd>& h, double floor);

// ½ g'H̃⁻¹g over the components that are not held at the box: in the Newton block H̃ is the
// Hessian as the policy repairs it for the step (so the decrement is −½ g's of the uncapped step),
// outside it each component's own curvature; plus held_smoothing_gap. NaN when a gradient
// component is not finite, so that it never passes as stationary.
double newton_decrement(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                        const Eigen::Ref<const Eigen::MatrixXd>& h, const NewtonPolicy& policy);

// Σ |g_k| over the smoothing parameters held at a bound of the box: what V would still lose on
// the way to λ's limit beyond it.
double held_smoothing_gap(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                          const NewtonPolicy& policy);

// The step with each smoothing parameter on an exponential flank of V moved in one step: towards
// λ → ∞ (a tail, V ≈ C + |g_k| e^{−(ρ − ρ_k)}) to where the decrease left is half of `tol`,
// ρ_k + ln(|g_k| / (½ tol)); towards λ → 0 to the minimum of V ≈ C + b e^{ρ} − c ρ (c = h_kk − |g_k|),
// ρ_k − ln(h_kk / c); kept in the box. A flank is where the Newton step and the last accepted move
// are both within 0.2 of ±1 (the direction of −g_k) and the curvature within 20 % of |g_k|: there
// Newton moves ρ_k by 1 per iteration. `gain` is what the models promise: |g_k|(1 − e^{−Δρ_k}) on a
// tail, h_kk (1 − e^{−|Δρ_k|}) − c |Δρ_k| towards λ → 0. Nothing when no component is on a flank.
struct TailJump {
    Eigen::VectorXd step;
    double gain = 0.0;
    // The components jumped towards λ → ∞.
    std::vector<Eigen::Index> to_limit;
};
std::optional<TailJump> tail_jump_step(const Eigen::Ref<const Eigen::VectorXd>& x,
                                       const Eigen::Ref<const Eigen::VectorXd>& g,
                                       const Eigen::Ref<const Eigen::MatrixXd>& h,
                                       const Eigen::Ref<const Eigen::VectorXd>& step,
                                       const Eigen::Ref<const Eigen::VectorXd>& last_move, double tol,
                                       const NewtonPolicy& policy);

// A jump towards λ → ∞ commits its components to the tail: once there, V is flat in them and no
// slope calls them back if the others' moves bring a minimum at finite ρ. So a jump to the limit is
// tried only where what the Newton model still promises in the components not jumped (their
// slopes, the jumped ones' taken as 0) is at most what the jump promises.
bool others_settled_for_jump(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                             const Eigen::Ref<const Eigen::MatrixXd>& h, const Eigen::Ref<const Eigen::VectorXd>& step,
                             const TailJump& jump, const NewtonPolicy& policy);

// A jump towards λ → ∞ that lands where V rises on towards its limit (g_k > 0) has passed a minimum
// at finite ρ: the far side of one can fall below the start by half of what the tail promised, and
// there V is so flat that no test of its slope would see the minimum left behind.
bool tail_jump_overshot(const TailJump& jump, const Eigen::Ref<const Eigen::VectorXd>& g_landed);

// Largest |g_i|, a component counted 0 when it sits at a bound of the box and its gradient pushes
// out of it; NaN when some g_i is not finite.
double projected_gradient_max(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                              const NewtonPolicy& policy);

// The step scaled by one factor so that no component exceeds its cap: the direction is kept and
// at least one component that was over its cap ends exactly on it. Zero and NaN components are
// not looked at.
Eigen::VectorXd cap_step_per_component(const Eigen::Ref<const Eigen::VectorXd>& step,
                                       const Eigen::Ref<const Eigen::VectorXd>& caps);

// The rules that may still call a fit converged after its line search failed.
struct StallVerdict {
    bool blocked_by_box = false;    // every significant step component pushes out of the box
    bool small_decrement = false;   // the decrement within stall.small_decrement
    bool below_resolution = false;  // no step can lower V by what the line search resolves
    bool any() const { return blocked_by_box || small_decrement || below_resolution; }
};

// With a Newton block smaller than x, the box rule also needs the decrement outside the block
// within the stall tolerance.
StallVerdict stall_verdict(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& step,
                           const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& h,
                           double value, const NewtonPolicy& policy);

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

// Optional: screen(x, threshold) is true when a trial can be rejected without its full value. A
// screen only saves work: the trials it alone rejected are judged in full before a search fails.
template <typename C>
concept ScreenedCriterion = requires(C& c, const Eigen::VectorXd& x, double threshold) {
    { c.screen(x, threshold) } -> std::same_as<bool>;
};

// Optional: once per pass, after the line search, after_pass moves the components outside the
// Newton block, updates x, V, g and H in place and says whether it moved; its error ends the fit.
template <typename C>
concept PassHookCriterion = requires(C& c, Eigen::VectorXd& x, double& v, Eigen::VectorXd& g, Eigen::MatrixXd& h) {
    { c.after_pass(x, v, g, h) } -> std::same_as<Result<bool>>;
};

// The eigenvalue floor of every Newton solve.
inline constexpr double kNewtonEigenFloor = 1e-8;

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

    const bool first_pass_on = policy.convergence == ConvergenceRule::Decrement;
    const Eigen::Index nn = policy.newton_size < 0 ? x.size() : std::min<Eigen::Index>(policy.newton_size, x.size());
    int max_trials = 0;
    for (double t = 1.0; t >= policy.min_step; t /= 2.0) ++max_trials;
    double v_prev = std::numeric_limits<double>::infinity();
    // What each component moved by at the last accepted step (NaN before the first).
    Eigen::VectorXd last_move = Eigen::VectorXd::Constant(x.size(), std::numeric_limits<double>::quiet_NaN());
    std::uint64_t k = 0;
    for (;;) {
        ++stats.outer_iterations;
        // Components held at the box take no step.
        const std::vector<bool> held = policy.hold_at_box ? held_at_box(x, g, policy) : std::vector<bool>();
        const bool any_held = std::find(held.begin(), held.end(), true) != held.end();
        const double gmax = projected_gradient_max(x, g, policy);
        const double decrement = newton_decrement(x, g, h, policy);
        // Neither test asks for more than V resolves. Comparisons with a NaN operand are false, so
        // a NaN value or decrement never passes.
        const double resolution = criterion_resolution(v);
        const bool stationary =
            decrement <= std::fmax(tuning.grad_tol, resolution) &&
            (first_pass_on || (k >= 3 && std::fabs(v - v_prev) <= std::fmax(tuning.reml_tol, resolution))) &&
            criterion_defined(v, g);
        if (stationary) {
            out.rho = std::move(x);
            out.reml_value = v;
            out.grad_norm = gmax;
            out.iterations = k;
            out.converged = true;
            return out;
        }
        ++k;
        const double v_head = v;

        Eigen::VectorXd step = Eigen::VectorXd::Zero(x.size());
        if (any_held) {
            step = newton_step_off_held(g, h, held, policy);
        } else if (nn > 0) {
            const bool per_component = policy.step_caps.size() != 0;
            Eigen::VectorXd block;
            if (policy.repair == HessianRepair::Clipped) {
                block = clipped_newton_step(g.head(nn), h.topLeftCorner(nn, nn), kNewtonEigenFloor);
                const double largest = max_abs_ignoring_nan(block);
                if (!per_component && largest > policy.max_step) block *= policy.max_step / largest;
            } else {
                block = newton_step(g.head(nn), h.topLeftCorner(nn, nn), policy.active_set,
                                    per_component ? std::numeric_limits<double>::infinity() : policy.max_step);
            }
            step.head(nn) = block;
            if (per_component) step = cap_step_per_component(step, policy.step_caps);
        }
        const bool capped = step_at_cap(step, policy);

        // Halving line search on the value alone.
        const double threshold = v - criterion_resolution(v);
        std::optional<std::pair<Eigen::VectorXd, double>> accepted;
        double t_accepted = 0.0;
        int budget = max_trials;
        if (policy.single_trial_change > 0.0 && k > 3 &&
            std::fabs(v - v_prev) / std::fmax(std::fabs(v), 1.0) < policy.single_trial_change)
            budget = 1;
        double t = 1.0;
        int made = 0;
        std::vector<Eigen::VectorXd> screened;
        // The evaluation of an accepted jump, made to see where it landed.
        std::optional<decltype(crit.evaluate(x))> landed;
        std::vector<double> screened_t;
        const auto judge = [&](Eigen::VectorXd&& xt, double tt) {
            const std::optional<double> vt = crit.trial(xt);
            if (vt && std::isfinite(*vt) && *vt < threshold) {
                accepted.emplace(std::move(xt), *vt);
                t_accepted = tt;
            }
        };
        const auto run_trials = [&](int upto) {
            for (; made < upto && !accepted; ++made, t /= 2.0) {
                Eigen::VectorXd xt = clamp_into_box(x + t * step, policy);
                ++stats.line_search_trials;
                if constexpr (ScreenedCriterion<C>) {
                    if (crit.screen(xt, threshold)) {
                        screened.push_back(std::move(xt));
                        screened_t.push_back(t);
                        continue;
                    }
                }
                judge(std::move(xt), t);
            }
            for (std::size_t i = 0; i < screened.size() && !accepted; ++i) judge(std::move(screened[i]), screened_t[i]);
            screened.clear();
            screened_t.clear();
        };
        // Nothing to search when every component is held, nor where the step's first-order gain is
        // below what a trial must show: no trial could be accepted, and at 10⁶ rows each costs a fit.
        const bool unresolvable =
            policy.stall.below_resolution && criterion_defined(v, g) && step_below_resolution(g, step, v);
        if (nn > 0 && !unresolvable && !(any_held && !(step.array() != 0.0).any())) {
            if (policy.tail_jumps) {
                std::optional<TailJump> jump = tail_jump_step(x, g, h, step, last_move, tuning.grad_tol, policy);
                if (jump && !others_settled_for_jump(x, g, h, step, *jump, policy)) jump.reset();
                if (jump) {
                    // Taken only where V falls by at least half what the flank's model promises: the
                    // far side of a minimum at finite ρ looks like a tail from a distance, and a jump
                    // along it would overshoot the minimum.
                    ++stats.line_search_trials;
                    Eigen::VectorXd xt = clamp_into_box(x + jump->step, policy);
                    const std::optional<double> vt = crit.trial(xt);
                    if (vt && std::isfinite(*vt) && *vt < threshold && *vt <= v - 0.5 * jump->gain) {
                        landed.emplace(crit.evaluate(xt));
                        if (landed->ok() && tail_jump_overshot(*jump, landed->value().gradient)) {
                            landed.reset();
                        } else {
                            accepted.emplace(std::move(xt), *vt);
                        }
                    }
                }
            }
            run_trials(budget);
            if (!accepted && budget < max_trials && !stall_verdict(x, step, g, h, v, policy).any())
                run_trials(max_trials);
            if (accepted && !landed && capped && policy.refine_capped_steps) {
                for (double tt = t_accepted / 2.0; tt >= policy.min_step; tt /= 2.0) {
                    Eigen::VectorXd xt = clamp_into_box(x + tt * step, policy);
                    ++stats.line_search_trials;
                    const std::optional<double> vt = crit.trial(xt);
                    if (!vt || !std::isfinite(*vt) || !(*vt < accepted->second)) break;
                    accepted.emplace(std::move(xt), *vt);
                }
            }
        }

        bool moved = false;
        if (accepted) {
            auto e = landed ? std::move(*landed) : crit.evaluate(accepted->first);
            if (e.ok() || policy.keep_step_on_evaluation_error) last_move = accepted->first - x;
            if (e.ok()) {
                x = std::move(accepted->first);
                v_prev = v;
                v = e.value().value;
                g = std::move(e.value().gradient);
                h = std::move(e.value().hessian);
                moved = true;
            } else if (policy.keep_step_on_evaluation_error) {
                // The step stands; the next iteration works from the trial's value and the old derivatives.
                x = std::move(accepted->first);
                v_prev = v;
                v = accepted->second;
                moved = true;
            }
        }
        if constexpr (PassHookCriterion<C>) {
            Result<bool> hook = crit.after_pass(x, v, g, h);
            if (!hook.ok()) return std::move(hook).error();
            if (hook.value() && !moved) {
                v_prev = v_head;
                moved = true;
                last_move.setConstant(std::numeric_limits<double>::quiet_NaN());
            }
        }

        if (!moved) {
            const StallVerdict verdict = stall_verdict(x, step, g, h, v, policy);
            out.rho = std::move(x);
            out.reml_value = v;
            out.grad_norm = gmax;
            out.iterations = k;
            out.converged = verdict.any() && criterion_defined(v, g);
            return out;
        }
        if (k == tuning.max_iter) return ZolviError::not_converged(tuning.max_iter, max_abs_ignoring_nan(g));
    }
}

}  // namespace zolvi
