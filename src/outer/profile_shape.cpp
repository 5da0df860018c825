// The negative-binomial profile-shape criterion as the Newton template sees it: the ρ gradient and
// Hessian at fixed θ, extended by the slope and curvature in log θ with the coefficients held.
#include "outer/profile_shape.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "outer/rho_start.hpp"
#include "score/criterion_eval.hpp"
#include "score/shape_aware/negbin_rho_hessian.hpp"
#include "score/shape_aware/negbin_shape.hpp"

namespace zolvi::profile_shape {

namespace {

constexpr double kLogThetaBound = 10.0;
constexpr double kRhoCap = 5.0;
constexpr double kThetaCap = 0.5;
constexpr double kThetaProbe = 0.001;

class ProfileShapeCriterion {
public:
    ProfileShapeCriterion(ShapeContext<NegBin>& ctx, double grad_tol)
        : ctx_(ctx), m_(static_cast<Eigen::Index>(ctx.penalties.size())), grad_tol_(grad_tol) {}

    Result<CriterionEval> evaluate(const Eigen::VectorXd& params) {
        ZOLVI_TRY(NegBinProfileEval e, negbin_profile_grad_hess(ctx_, params));
        CriterionEval out;
        out.value = e.value;
        out.gradient.resize(m_ + 1);
        out.gradient.head(m_) = e.gradient;
        out.hessian = Eigen::MatrixXd::Zero(m_ + 1, m_ + 1);
        // The fixed-weight Hessian leaves out how the observed-information weights move with β
        // and can have the wrong sign; it stands in only where the exact one cannot be formed.
        const std::optional<Eigen::MatrixXd> exact =
            negbin_rho_hessian(ctx_, e.fit, params.head(m_), std::exp(params(m_)));
        out.hessian.topLeftCorner(m_, m_) = exact ? *exact : e.hessian;
        fit_ = std::move(e.fit);
        theta_slope(params, e.value, out.gradient(m_), out.hessian(m_, m_));
        return out;
    }

    std::optional<double> trial(const Eigen::VectorXd& params) {
        Result<ShapeRefit<NegBin>> r = shape_refit(ctx_, params);
        if (!r.ok()) return std::nullopt;
        return shape_score_from_fit(ctx_, r.value().fit, params.head(m_), r.value().family.theta);
    }

    // Every trial is an attempt; a finite pre-screened value is a hit.
    bool screen(const Eigen::VectorXd& params, double threshold) {
        ++ctx_.stats.no_refresh_attempts;
        const std::optional<double> v = prescreen_trial(ctx_, params.head(m_), params(m_));
        if (!v) return false;
        ++ctx_.stats.no_refresh_hits;
        return !(*v < threshold);
    }

    // One Newton step on log θ from the held coefficients' slope and curvature, taken when it (or
    // its half) lowers the held-coefficient value; then the point is evaluated afresh.
    Result<bool> after_pass(Eigen::VectorXd& x, double& v, Eigen::VectorXd& g, Eigen::MatrixXd& h) {
        const double l = x(m_);
        const double slope = g(m_);
        const double tol = 1e-9 * std::fmax(std::fabs(l), 1.0);
        const bool outward = (slope < 0.0 && std::fabs(kLogThetaBound - l) <= tol) ||
                             (slope > 0.0 && std::fabs(l + kLogThetaBound) <= tol);
        // θ's share of the decrement already small: a move would cost a refit for nothing. A quarter
        // of the tolerance leaves the rest to ρ, whose steps the line search can still resolve.
        if (outward || !(0.5 * slope * slope / h(m_, m_) > 0.25 * grad_tol_)) return false;
        const double sigma = std::clamp(-slope / h(m_, m_), -kThetaCap, kThetaCap);
        double l_new = l;
        for (const double s : {sigma, sigma / 2.0}) {
            const double at = std::clamp(l + s, -kLogThetaBound, kLogThetaBound);
            const double held = frozen(x, at);
            if (std::isfinite(held) && held < v) {
                l_new = at;
                break;
            }
        }
        if (l_new == l) return false;
        x(m_) = l_new;
        ZOLVI_TRY(CriterionEval e, evaluate(x));
        v = e.value;
        g = std::move(e.gradient);
        h = std::move(e.hessian);
        return true;
    }

private:
    double frozen(const Eigen::VectorXd& params, double log_theta) const {
        Eigen::VectorXd p = params;
        p(m_) = log_theta;
        return shape_score_frozen_beta(ctx_, fit_, p);
    }

    // Central differences of the held-coefficient value, their points kept inside the box. A
    // non-finite value leaves a NaN slope, which never passes as stationary and never moves θ.
    void theta_slope(const Eigen::VectorXd& params, double v, double& slope, double& curvature) const {
        const double l = params(m_);
        const double c = std::clamp(l, -kLogThetaBound + kThetaProbe, kLogThetaBound - kThetaProbe);
        const double up = c + kThetaProbe;
        const double down = c - kThetaProbe;
        const double s_up = frozen(params, up);
        const double s_down = frozen(params, down);
        const double s_mid = c == l ? v : frozen(params, c);
        slope = (s_up - s_down) / (up - down);
        curvature = std::fmax(std::fabs(s_up - 2.0 * s_mid + s_down) / (kThetaProbe * kThetaProbe), 1e-4);
        if (!std::isfinite(s_up) || !std::isfinite(s_down)) slope = std::nan("");
    }

    ShapeContext<NegBin>& ctx_;
    Eigen::Index m_;
    double grad_tol_;
    InnerFit fit_;  // the fit at the current point, whose coefficients the θ step holds
};

}  // namespace

NewtonPolicy profile_shape_policy(const RhoBox& rho, double grad_tol) {
    const Eigen::Index m = rho.lower.size();
    NewtonPolicy policy;
    policy.lower.resize(m + 1);
    policy.upper.resize(m + 1);
    policy.lower.head(m) = rho.lower;
    policy.upper.head(m) = rho.upper;
    policy.smoothing_count = m;
    policy.tail_jumps = true;
    policy.step_caps = Eigen::VectorXd::Constant(m + 1, kRhoCap);
    policy.lower(m) = -kLogThetaBound;
    policy.upper(m) = kLogThetaBound;
    policy.step_caps(m) = kThetaCap;
    policy.repair = HessianRepair::Clipped;
    policy.convergence = ConvergenceRule::Decrement;
    // A stalled search proves nothing about stationarity: it ends converged only within the stall
    // allowance of the other paths (the refits' tolerance limits how far V resolves), or where the
    // ρ step is blocked by the box and θ is stationary.
    policy.stall.small_decrement = kStallDecrementFactor * grad_tol;
    policy.stall.held_gap = grad_tol;
    policy.stall.below_resolution = false;
    policy.newton_size = m;
    policy.single_trial_change = 1e-4;
    policy.keep_step_on_evaluation_error = false;
    return policy;
}

Result<OuterOutcome> fit_profile_shape(const OuterTuning& tuning, ShapeContext<NegBin>& ctx, Eigen::VectorXd theta0) {
    const Eigen::Index m = static_cast<Eigen::Index>(ctx.penalties.size());
    if (theta0.size() != m + 1) throw ProgrammingError("fit_profile_shape: theta0 must hold M + 1 entries");
    ProfileShapeCriterion crit(ctx, tuning.grad_tol);
    const NewtonPolicy policy = profile_shape_policy(rho_box(theta0.head(m)), tuning.grad_tol);
    return damped_newton(crit, theta0, policy, tuning, ctx.stats);
}

}  // namespace zolvi::profile_shape
