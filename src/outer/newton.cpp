/*
 * Supplies the parts of a Newton minimisation inside a box: the policies, the steps, the measures
 * of what is left to gain and the reasons to stop. A component pressed against a bound by its
 * gradient counts as held; the step leaves it at zero and solves for the rest, while the decrement
 * and the stall verdict account for it separately. Tail jumps lengthen a step already computed,
 * and their companion checks apply before the jump is taken and after it has landed. The functions
 * keep no state between calls: point, gradient, Hessian and policy are passed in each time.
 */
#include "outer/newton.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "outer/hessian_floor.hpp"
#include "score/criterion_eval.hpp"

namespace zolvi {

// The bounds are relative to the start: a start of 2 gives [2 − kRhoSpan, 2 + kRhoSpan], so
// another start also moves the limits at which components are held.
RhoBox rho_box(const Eigen::Ref<const Eigen::VectorXd>& start) {
    return RhoBox{start.array() - kRhoSpan, start.array() + kRhoSpan};
}

NewtonPolicy rho_newton_policy(const RhoBox& box, ActiveSetRule rule) {
    NewtonPolicy policy;
    policy.active_set = rule;
    policy.lower = box.lower;
    policy.upper = box.upper;
    policy.tail_jumps = true;
    policy.refine_capped_steps = true;
    return policy;
}

// Without a start the box is centred on ρ = 0, that is λ = 1.
NewtonPolicy rho_newton_policy(Eigen::Index m, ActiveSetRule rule) {
    return rho_newton_policy(rho_box(Eigen::VectorXd::Zero(m)), rule);
}

// Ties the stall tests to the gradient tolerance. small_decrement bounds the predicted gain of the
// components that can still move, held_gap the summed gradient of those stuck at the box, and
// below_resolution switches on a verdict that stall_verdict otherwise leaves false.
void stall_only_near_stationarity(NewtonPolicy& policy, const OuterTuning& tuning) {
    policy.stall.small_decrement = kStallDecrementFactor * tuning.grad_tol;
    policy.stall.below_resolution = true;
    policy.stall.held_gap = tuning.grad_tol;
}

NewtonPolicy rho_newton_policy(const RhoBox& box, ActiveSetRule rule, const OuterTuning& tuning) {
    NewtonPolicy policy = rho_newton_policy(box, rule);
    stall_only_near_stationarity(policy, tuning);
    return policy;
}

NewtonPolicy rho_newton_policy(Eigen::Index m, ActiveSetRule rule, const OuterTuning& tuning) {
    return rho_newton_policy(rho_box(Eigen::VectorXd::Zero(m)), rule, tuning);
}

// Purely relative: at a value of 0 the resolution is 0 too, and step_below_resolution then accepts
// only a predicted slope of exactly 0.
double criterion_resolution(double value) { return kCriterionResolution * std::fabs(value); }

bool step_below_resolution(const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::VectorXd>& step,
                           double value) {
    // For an exact Newton step the quadratic model gains half of −g·step, hence the factor 2
    // below. An ascent direction gives a negative number and a NaN fails both comparisons, so
    // neither counts as below resolution.
    const double decrease = -g.dot(step);
    return decrease >= 0.0 && decrease <= 2.0 * criterion_resolution(value);
}

bool step_at_cap(const Eigen::Ref<const Eigen::VectorXd>& step, const NewtonPolicy& policy) {
    // The cap scales the step so that a component lands on it, to rounding.
    constexpr double kOnCap = 1.0 - 1e-12;
    if (policy.step_caps.size() == 0) return max_abs_ignoring_nan(step) >= kOnCap * policy.max_step;
    for (Eigen::Index i = 0; i < step.size() && i < policy.step_caps.size(); ++i)
        if (std::fabs(step(i)) >= kOnCap * policy.step_caps(i)) return true;
    return false;
}

// fmax returns its other operand when one is NaN, so NaN entries drop out; an empty or all-NaN
// vector gives 0.
double max_abs_ignoring_nan(const Eigen::Ref<const Eigen::VectorXd>& v) {
    double m = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) m = std::fmax(m, std::fabs(v(i)));
    return m;
}

// The criterion is minimised, so a negative gradient pushes x up and a positive one down. A
// component is held only when it touches a bound and is pushed outwards; one at a bound with an
// inward, zero or NaN gradient stays free. The tolerance is relative beyond |x| = 1: 2e-8 at x =
// 20.
std::vector<bool> held_at_box(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                              const NewtonPolicy& policy) {
    std::vector<bool> held(static_cast<std::size_t>(x.size()), false);
    for (Eigen::Index k = 0; k < x.size(); ++k) {
        const double tol = 1e-9 * std::fmax(std::fabs(x(k)), 1.0);
        const bool at_upper = std::fabs(policy.upper(k) - x(k)) <= tol;
        const bool at_lower = std::fabs(x(k) - policy.lower(k)) <= tol;
        held[static_cast<std::size_t>(k)] = (at_upper && g(k) < 0.0) || (at_lower && g(k) > 0.0);
    }
    return held;
}

// The value must be finite and differ from the marker for an unscorable fit. Of the gradient only
// NaN is refused here; an infinite entry passes and is caught by newton_decrement and
// projected_gradient_max, which return NaN for it.
bool criterion_defined(double value, const Eigen::Ref<const Eigen::VectorXd>& g) {
    if (!std::isfinite(value) || value == kUnscorableValue) return false;
    for (Eigen::Index i = 0; i < g.size(); ++i)
        if (std::isnan(g(i))) return false;
    return true;
}

// Both comparisons are false for NaN, so a NaN component comes back unchanged instead of landing
// on a bound.
Eigen::VectorXd clamp_into_box(const Eigen::Ref<const Eigen::VectorXd>& x, const NewtonPolicy& policy) {
    Eigen::VectorXd r(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        double c = x(i);
        if (c < policy.lower(i)) c = policy.lower(i);
        if (c > policy.upper(i)) c = policy.upper(i);
        r(i) = c;
    }
    return r;
}

// Solves for the active components only and leaves the others at 0. g must have at least one
// entry, because the fallback below picks an index; the callers here handle an empty free set
// before they call.
Eigen::VectorXd newton_step(const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& h,
                            ActiveSetRule rule, double max_step) {
    const Eigen::Index m = g.size();
    const double tau = kActiveGradient;

    std::vector<Eigen::Index> active;
    for (Eigen::Index i = 0; i < m; ++i) {
        const bool by_gradient = std::fabs(g(i)) > tau;
        const bool by_curvature = rule == ActiveSetRule::GradientOrCurvature && std::fabs(h(i, i)) > tau;
        if (by_gradient || by_curvature) active.push_back(i);
    }
    // With nothing above the threshold one component is still stepped, so a tiny gradient does not
    // by itself produce a zero step.
    if (active.empty()) {
        // The largest |g_i|, NaN ignored, the highest index on ties (and when every entry is NaN).
        Eigen::Index best = m - 1;
        double best_abs = -1.0;
        for (Eigen::Index i = 0; i < m; ++i) {
            const double a = std::fabs(g(i));
            if (a >= best_abs) {
                best = i;
                best_abs = a;
            }
        }
        active.push_back(best);
    }

    const Eigen::Index na = static_cast<Eigen::Index>(active.size());
    Eigen::VectorXd d(na);
    // Scaling by √|h_ii| gives the scaled Hessian a diagonal of ±1, which makes the floor of 1e-8
    // independent of the parameters' units. The minimum of 1e-4 avoids dividing by zero where
    // there is no curvature. With g = 2 and h = 400, d = 20, gs = 0.1 and hs = 1; the solution
    // −0.1 divided by d again is −0.005, which is −g/h.
    for (Eigen::Index i = 0; i < na; ++i) d(i) = std::fmax(std::sqrt(std::fabs(h(active[i], active[i]))), 1e-4);
    Eigen::MatrixXd hs(na, na);
    Eigen::VectorXd gs(na);
    for (Eigen::Index i = 0; i < na; ++i) {
        gs(i) = g(active[i]) / d(i);
        for (Eigen::Index j = 0; j < na; ++j) hs(i, j) = h(active[i], active[j]) / (d(i) * d(j));
    }

    const Eigen::MatrixXd hf = floor_hessian_eigenvalues(hs, 1e-8);
    Eigen::MatrixXd rhs = -gs;
    // If the solve fails, the step is steepest descent in the scaled coordinates, −g_i/d_i² after
    // unscaling.
    if (lapack::lu_solve(hf, rhs) != 0) rhs = -gs;

    Eigen::VectorXd step = Eigen::VectorXd::Zero(m);
    for (Eigen::Index i = 0; i < na; ++i) step(active[i]) = rhs(i, 0) / d(i);

    const double largest = max_abs_ignoring_nan(step);
    // One factor for the whole vector shortens the step but keeps its direction; an infinite
    // max_step never shortens a finite step.
    if (largest > max_step) step *= max_step / largest;
    return step;
}

// Held components are taken out of the system before the solve. Solving the full system and
// zeroing them afterwards would let their coupling bend the step of the free ones.
Eigen::VectorXd newton_step_off_held(const Eigen::Ref<const Eigen::VectorXd>& g,
                                     const Eigen::Ref<const Eigen::MatrixXd>& h, const std::vector<bool>& held,
                                     const NewtonPolicy& policy) {
    std::vector<Eigen::Index> free;
    for (Eigen::Index i = 0; i < g.size(); ++i)
        if (!held[static_cast<std::size_t>(i)]) free.push_back(i);
    const Eigen::Index nf = static_cast<Eigen::Index>(free.size());
    Eigen::VectorXd step = Eigen::VectorXd::Zero(g.size());
    if (nf == 0) return step;
    Eigen::VectorXd gf(nf);
    Eigen::MatrixXd hf(nf, nf);
    for (Eigen::Index i = 0; i < nf; ++i) {
        gf(i) = g(free[i]);
        for (Eigen::Index j = 0; j < nf; ++j) hf(i, j) = h(free[i], free[j]);
    }
    const bool per_component = policy.step_caps.size() != 0;
    // Caps per component are indexed by the full vector, so the reduced solve runs uncapped and
    // the caps are applied once the step is back in full length.
    const double cap = per_component ? std::numeric_limits<double>::infinity() : policy.max_step;
    const Eigen::VectorXd sf = newton_step(gf, hf, policy.active_set, cap);
    for (Eigen::Index i = 0; i < nf; ++i) step(free[i]) = sf(i);
    return per_component ? cap_step_per_component(step, policy.step_caps) : step;
}

// Unlike newton_step, this raises negative curvature to the floor instead of mirroring it, and it
// neither scales nor caps. With g = 1, h = −2 and a floor of 0.5 the step is −2, where mirroring
// would give −0.5.
Eigen::VectorXd clipped_newton_step(const Eigen::Ref<const Eigen::VectorXd>& g,
                                    const Eigen::Ref<const Eigen::MatrixXd>& h, double floor) {
    const Eigen::Index m = g.size();
    Eigen::MatrixXd a = h;
    if (m == 1) {
        if (a(0, 0) < floor) a(0, 0) = floor;
    } else if (m > 1) {
        // eval() forces a temporary, because a is read through its transpose while it is being
        // assigned.
        a = 0.5 * (a + a.transpose()).eval();
        lapack::SymEigen eig;
        int info = 0;
        if (symmetric_eigen(a, eig, info)) {
            for (Eigen::Index i = 0; i < m; ++i) eig.values(i) = std::fmax(eig.values(i), floor);
            a = eig.vectors * eig.values.asDiagonal() * eig.vectors.transpose();
        } else {
            for (Eigen::Index i = 0; i < m; ++i)
                if (a(i, i) < floor) a(i, i) = floor;
        }
    }
    Eigen::MatrixXd b = -g;
    if (m > 0 && lapack::lu_solve(a, b) == 0 && b.allFinite()) return b.col(0);
    // Last resort when the solve fails or is not finite: a gradient step, divided by at least 1 so
    // that a small floor cannot blow it up.
    return -g / std::fmax(floor, 1.0);
}

// Predicts how much the criterion can still fall, as the sum of three parts: the Newton model on
// the free components, a diagonal model for those from newton_size on, and the gap of held
// smoothing parameters. A gradient that is not finite gives NaN, which fails every "small enough"
// comparison and so cannot pass for convergence.
double newton_decrement(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                        const Eigen::Ref<const Eigen::MatrixXd>& h, const NewtonPolicy& policy) {
    for (Eigen::Index i = 0; i < g.size(); ++i)
        if (!std::isfinite(g(i))) return std::numeric_limits<double>::quiet_NaN();
    const std::vector<bool> held = held_at_box(x, g, policy);
    const Eigen::Index m = g.size();
    const Eigen::Index nn = policy.newton_size < 0 ? m : std::min<Eigen::Index>(policy.newton_size, m);
    std::vector<Eigen::Index> free;
    for (Eigen::Index i = 0; i < nn; ++i)
        if (!held[static_cast<std::size_t>(i)]) free.push_back(i);
    double d = 0.0;
    if (!free.empty()) {
        const Eigen::Index nf = static_cast<Eigen::Index>(free.size());
        Eigen::VectorXd gf(nf);
        Eigen::MatrixXd hf(nf, nf);
        for (Eigen::Index i = 0; i < nf; ++i) {
            gf(i) = g(free[i]);
            for (Eigen::Index j = 0; j < nf; ++j) hf(i, j) = h(free[i], free[j]);
        }
        // No cap here: a shortened step would understate the gain that is left. With g = 0.2 and h
        // = 2 the step is −0.1 and the contribution 0.01.
        const Eigen::VectorXd s = policy.repair == HessianRepair::Clipped
                                      ? clipped_newton_step(gf, hf, kNewtonEigenFloor)
                                      : newton_step(gf, hf, policy.active_set, std::numeric_limits<double>::infinity());
        d += -0.5 * gf.dot(s);
    }
    // Components outside the Newton block are treated one at a time by g²/(2|h_ii|), without their
    // off-diagonal terms; the floor bounds the divisor away from 0.
    for (Eigen::Index i = nn; i < m; ++i)
        if (!held[static_cast<std::size_t>(i)]) d += 0.5 * g(i) * g(i) / std::fmax(std::fabs(h(i, i)), kNewtonEigenFloor);
    return d + held_smoothing_gap(x, g, policy);
}

// Sums |g_i| over the held smoothing parameters, a first-order measure of what the box keeps out
// of reach. Components from smoothing_count on are left out; a negative count means all are
// included.
double held_smoothing_gap(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                          const NewtonPolicy& policy) {
    const std::vector<bool> held = held_at_box(x, g, policy);
    const Eigen::Index m = g.size();
    const Eigen::Index ns = policy.smoothing_count < 0 ? m : std::min<Eigen::Index>(policy.smoothing_count, m);
    double gap = 0.0;
    for (Eigen::Index i = 0; i < ns; ++i)
        if (held[static_cast<std::size_t>(i)]) gap += std::fabs(g(i));
    return gap;
}

// Replaces the unit steps Newton takes along an exponential tail by one long move. Components that
// do not qualify keep their ordinary step, and nothing is returned when no component changes.
std::optional<TailJump> tail_jump_step(const Eigen::Ref<const Eigen::VectorXd>& x,
                                       const Eigen::Ref<const Eigen::VectorXd>& g,
                                       const Eigen::Ref<const Eigen::MatrixXd>& h,
                                       const Eigen::Ref<const Eigen::VectorXd>& step,
                                       const Eigen::Ref<const Eigen::VectorXd>& last_move, double tol,
                                       const NewtonPolicy& policy) {
    const Eigen::Index m = g.size();
    const Eigen::Index nn = policy.newton_size < 0 ? m : std::min<Eigen::Index>(policy.newton_size, m);
    const Eigen::Index ns = std::min(nn, policy.smoothing_count < 0 ? m : policy.smoothing_count);
    // On a pure tail b·e^{−ρ} gradient and curvature have equal size, so each Newton step is
    // exactly 1 however far away the limit is. Two such moves in a row, within 0.2 and in the
    // direction of descent, are the sign of a tail.
    const auto near_unit = [](double v, double sign) { return std::fabs(v - sign) <= 0.2; };
    TailJump jump{step, 0.0, {}};
    bool any = false;
    for (Eigen::Index k = 0; k < ns; ++k) {
        // Along ρ_k, V ≈ C + b e^{∓ρ} ± c ρ: the exponential part has curvature H = h_kk and slope
        // ∓H, so c = H − |g_k| is the linear part that turns V back up beyond the minimum. Where
        // g_k < 0 (towards λ → ∞) c may be 0: V levels off at the fit in the penalty's null space, a
        // tail whose decrease left is |g_k|. Towards λ → 0 it never is: −½ log|S_λ|₊ grows like
        // −(rank/2) ρ.
        const double gk = g(k);
        const double a = std::fabs(gk);
        const double hk = h(k, k);
        const double sign = gk < 0.0 ? 1.0 : -1.0;
        // At or below half the tolerance the logarithm further down would not be positive. The
        // negated comparison also skips a NaN gradient.
        if (!(a > 0.5 * tol) || !std::isfinite(a) || !std::isfinite(hk)) continue;
        if (!near_unit(step(k), sign) || !near_unit(last_move(k), sign)) continue;
        if (!(std::fabs(hk - a) <= 0.2 * a)) continue;
        // Towards λ → ∞ as on a tail, to where the decrease left is half the tolerance: a c this
        // small against H is as likely rounding as a minimum, and a minimum overshot costs at most
        // c|Δρ|, which the line search's test of the gain sees. Towards λ → 0 to the model's
        // minimum, where b e^{ρ} = c.
        const double c = hk - a;
        double distance = 0.0;
        if (sign > 0.0) {
            // Solves a·e^{−d} = tol/2 for d: with a = 0.01 and tol = 1e-6, d = ln 20000 ≈ 9.9, in
            // place of about ten unit steps.
            distance = std::log(a / (0.5 * tol));
        } else if (c > 0.0) {
            // With a = 0.01 and h_kk = 0.011, c = 0.001 and the model's minimum lies ln 11 ≈ 2.4
            // away.
            distance = std::log(hk / c);
        } else {
            continue;
        }
        // A jump only ever lengthens the step before the box is applied; a NaN distance is refused
        // too.
        if (!(distance > std::fabs(step(k)))) continue;
        const double target = std::clamp(x(k) + sign * distance, policy.lower(k), policy.upper(k));
        jump.step(k) = target - x(k);
        const double d = std::fabs(jump.step(k));
        // The gain is the model's decrease over the clamped distance, not the intended one.
        // Upwards c is neglected; downwards the linear part costs c·d, so the example with c =
        // 0.001 gains 0.011·(1 − 1/11) − 0.0024 ≈ 0.0076.
        jump.gain += sign > 0.0 ? a * (1.0 - std::exp(-d)) : hk * (1.0 - std::exp(-d)) - c * d;
        if (sign > 0.0 && jump.step(k) > 0.0) jump.to_limit.push_back(k);
        any = any || jump.step(k) != step(k);
    }
    if (!any) return std::nullopt;
    return jump;
}

// Lets a jump towards λ → ∞ go ahead only when the remaining components promise no more than the
// jump itself. Jumps that only go towards λ → 0 pass without the test, and a NaN decrement refuses
// the jump.
bool others_settled_for_jump(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                             const Eigen::Ref<const Eigen::MatrixXd>& h, const Eigen::Ref<const Eigen::VectorXd>& step,
                             const TailJump& jump, const NewtonPolicy& policy) {
    if (jump.to_limit.empty()) return true;
    // A zeroed gradient takes the jumping components out of the sum g·s and keeps them from
    // counting as held, so their own gain is not set against them.
    Eigen::VectorXd others = g;
    for (Eigen::Index k = 0; k < g.size(); ++k)
        if (jump.step(k) != step(k)) others(k) = 0.0;
    return newton_decrement(x, others, h, policy) <= jump.gain;
}

// After a move upwards a positive gradient means the criterion now rises with ρ, so a minimum was
// passed on the way. Indices beyond the end of g_landed are ignored.
bool tail_jump_overshot(const TailJump& jump, const Eigen::Ref<const Eigen::VectorXd>& g_landed) {
    for (const Eigen::Index k : jump.to_limit)
        if (k < g_landed.size() && g_landed(k) > 0.0) return true;
    return false;
}

// Largest gradient among the components free to move, 0 if all are pushed out of the box. It uses
// the same bound test as held_at_box.
double projected_gradient_max(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& g,
                              const NewtonPolicy& policy) {
    double m = 0.0;
    for (Eigen::Index k = 0; k < g.size(); ++k) {
        // A component we cannot measure is never stationary.
        if (!std::isfinite(g(k))) return std::numeric_limits<double>::quiet_NaN();
        const double tol = 1e-9 * std::fmax(std::fabs(x(k)), 1.0);
        const bool out_up = g(k) < 0.0 && std::fabs(policy.upper(k) - x(k)) <= tol;
        const bool out_down = g(k) > 0.0 && std::fabs(x(k) - policy.lower(k)) <= tol;
        if (!(out_up || out_down)) m = std::fmax(m, std::fabs(g(k)));
    }
    return m;
}

// The tightest cap sets one factor for all components, which preserves the direction: a step of
// (3, 1) with caps (5, 0.5) becomes (1.5, 0.5). caps needs an entry for every component of the
// step.
Eigen::VectorXd cap_step_per_component(const Eigen::Ref<const Eigen::VectorXd>& step,
                                       const Eigen::Ref<const Eigen::VectorXd>& caps) {
    double f = 1.0;
    for (Eigen::Index i = 0; i < step.size(); ++i) {
        const double a = std::fabs(step(i));
        if (step(i) != 0.0 && !std::isnan(a) && a > caps(i)) f = std::fmin(f, caps(i) / a);
    }
    return f * step;
}

namespace {

// The box of the components from `first` on.
NewtonPolicy tail_policy(const NewtonPolicy& policy, Eigen::Index first) {
    NewtonPolicy t;
    t.lower = policy.lower.tail(policy.lower.size() - first);
    t.upper = policy.upper.tail(policy.upper.size() - first);
    return t;
}

}  // namespace

// Gives three separate reasons why no further progress can be expected; each also requires the
// held smoothing parameters to be close to their limit.
StallVerdict stall_verdict(const Eigen::Ref<const Eigen::VectorXd>& x, const Eigen::Ref<const Eigen::VectorXd>& step,
                           const Eigen::Ref<const Eigen::VectorXd>& g, const Eigen::Ref<const Eigen::MatrixXd>& h,
                           double value, const NewtonPolicy& policy) {
    const Eigen::Index m = x.size();
    StallVerdict v;
    // No allowance finer than the model's error where V itself is that coarse.
    const double allowance = std::fmax(policy.stall.small_decrement, kStallDecrementFactor * criterion_resolution(value));

    // Every significant step component pushes out of the box at a bound it already touches.
    {
        bool any_significant = false;
        bool all_outward = true;
        for (Eigen::Index k = 0; k < m; ++k) {
            const double tol = 1e-12 * std::fmax(std::fabs(x(k)), 1.0);
            // Rounding-sized and NaN components do not count, and a step made only of these is not
            // reported as blocked.
            if (!(std::fabs(step(k)) > tol)) continue;
            any_significant = true;
            const bool out_up = step(k) > 0.0 && std::fabs(policy.upper(k) - x(k)) <= tol;
            const bool out_down = step(k) < 0.0 && std::fabs(x(k) - policy.lower(k)) <= tol;
            if (!(out_up || out_down)) all_outward = false;
        }
        v.blocked_by_box = any_significant && all_outward;
        // Components the Newton step leaves alone must be stationary on their own.
        const Eigen::Index nn = policy.newton_size;
        if (v.blocked_by_box && nn >= 0 && nn < m) {
            NewtonPolicy tail = tail_policy(policy, nn);
            // With newton_size 0 each tail component is judged by its own gradient and curvature.
            // Vectors and box are cut at the same index so that they stay aligned.
            tail.newton_size = 0;
            v.blocked_by_box = newton_decrement(x.tail(m - nn), g.tail(m - nn), h.bottomRightCorner(m - nn, m - nn),
                                                tail) <= allowance;
        }
    }

    // A smoothing parameter held at the box must be at λ's limit there, whatever else holds.
    const double gap = held_smoothing_gap(x, g, policy);
    const bool at_limit = gap <= std::fmax(policy.stall.held_gap, criterion_resolution(value));
    v.blocked_by_box = v.blocked_by_box && at_limit;
    // newton_decrement already includes the gap, which has its own tolerance in at_limit, so it is
    // subtracted to leave only what the free components can gain.
    v.small_decrement = newton_decrement(x, g, h, policy) - gap <= allowance && at_limit;
    v.below_resolution = policy.stall.below_resolution && step_below_resolution(g, step, value) && at_limit;
    return v;
}

}  // namespace zolvi
