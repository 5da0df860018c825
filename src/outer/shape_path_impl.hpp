// The joint Newton driver over [ρ, θ], written once over the shape family. Included only by the
// per-family instance files in src/outer/instances.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "inner/pirls/pirls.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "outer/joint_path.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/rho_start.hpp"
#include "outer/shape_path.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/shape_aware.hpp"
#include "score/scale_floor.hpp"
#include "score/shape_aware/tweedie_shape.hpp"

namespace zolvi::shape_path_detail {

// The Tweedie criterion over [ρ, ln φ, t] seen from z = [ρ − (2 − p(t))L, ln φ − (2 − p(t))L, t],
// L the log of y's scale. λ and φ carry the units of y^{2−p}: where p moves with t, ln λ and ln φ
// move with it by (2 − p)·ln of the units, and the criterion of c·y is that of y sheared by
// p′(t) ln c. In z it is the same for y in any units, and so is the search.
template <typename C>
struct UnitFreeTweedie {
    C& inner;
    double log_scale;  // L
    Eigen::Index t;    // the power's index; every component before it moves with (2 − p)L

    static double power(double u) { return 1.0 + 1.0 / (1.0 + std::exp(-u)); }

    Eigen::VectorXd to_model(const Eigen::VectorXd& z) const {
        Eigen::VectorXd x = z;
        x.head(t).array() += (2.0 - power(z(t))) * log_scale;
        return x;
    }
    Eigen::VectorXd to_unit_free(const Eigen::VectorXd& x) const {
        Eigen::VectorXd z = x;
        z.head(t).array() -= (2.0 - power(x(t))) * log_scale;
        return z;
    }

    Result<CriterionEval> evaluate(const Eigen::VectorXd& z) {
        ZOLVI_TRY(CriterionEval e, inner.evaluate(to_model(z)));
        // x = z + s(t)·1 on the first t components, s = (2 − p)L: s′ = −p′L, s″ = −p″L.
        const double q = 1.0 / (1.0 + std::exp(-z(t)));
        const double d1 = -q * (1.0 - q) * log_scale;
        const double d2 = -q * (1.0 - q) * (1.0 - 2.0 * q) * log_scale;
        const Eigen::Index n = z.size();
        Eigen::MatrixXd& h = e.hessian;
        const double g_sum = e.gradient.head(t).sum();
        const Eigen::VectorXd h_col = h.leftCols(t).rowwise().sum();  // H·1
        const double h_sum = h_col.head(t).sum();                      // 1'H1
        for (Eigen::Index j = 0; j < n; ++j) {
            if (j == t) continue;
            h(j, t) += d1 * h_col(j);
            h(t, j) = h(j, t);
        }
        h(t, t) += 2.0 * d1 * h_col(t) + d1 * d1 * h_sum + d2 * g_sum;
        e.gradient(t) += d1 * g_sum;
        return e;
    }

    std::optional<double> trial(const Eigen::VectorXd& z) { return inner.trial(to_model(z)); }
};

// The log of the weighted mean of y, where it is positive; 0 otherwise.
inline double log_response_scale(const Eigen::VectorXd& y, const std::optional<Eigen::VectorXd>& w) {
    const double l = std::log(response_spread(y, w).mean);
    return std::isfinite(l) ? l : 0.0;
}

// What differs between the shape families on this path.
template <typename F>
struct ShapePathTraits;

template <>
struct ShapePathTraits<TDist> {
    // ln σ² may roam as far from its start as ρ; ln(ν − 3) stays where ν is numerically
    // distinguishable.
    static constexpr bool shape_from_start[2] = {true, false};
    static constexpr double shape_lower[2] = {-50.0, -10.0};
    static constexpr double shape_upper[2] = {50.0, 10.0};
    static constexpr double shape_caps[2] = {1.0, 1.0};
    static constexpr double refit_tol = 1e-8;
    static double scale(const TDist& f) { return f.sigma2; }
    // The entry standardises y where its spread is large; nothing else carries y's units here.
    static std::optional<double> units_shear(const ShapeContext<TDist>&) { return std::nullopt; }
};

template <>
struct ShapePathTraits<Tweedie> {
    // ln φ (around its start, which is in y's units) and the power transform; the power's step may
    // be larger, its transform is flat near 1 and 2. The family clamps p to [1.05, 1.95], so the
    // criterion is flat beyond ±ln 19 in the transform: that is where its box ends.
    static constexpr bool shape_from_start[2] = {true, false};
    static constexpr double shape_lower[2] = {-10.0, -2.9444389791664403};
    static constexpr double shape_upper[2] = {10.0, 2.9444389791664403};
    static constexpr double shape_caps[2] = {1.0, 2.0};
    static constexpr double refit_tol = 1e-9;
    static double scale(const Tweedie& f) { return f.phi; }
    // With the power estimated, the search runs in UnitFreeTweedie's coordinates: L, the log of y's
    // scale. With the power held ρ and ln φ move with y's units by one constant, which their starts
    // and boxes take.
    static std::optional<double> units_shear(const ShapeContext<Tweedie>& ctx) {
        if (!ctx.family.profile_p) return std::nullopt;
        return log_response_scale(ctx.y, ctx.prior_weights);
    }
};

}  // namespace zolvi::shape_path_detail

namespace zolvi {

template <typename F>
NewtonPolicy shape_newton_policy(const RhoBox& rho, const Eigen::Ref<const Eigen::VectorXd>& theta0) {
    using Traits = shape_path_detail::ShapePathTraits<F>;
    const Eigen::Index m = rho.lower.size();
    const Eigen::Index t = theta0.size() - m;
    NewtonPolicy policy;
    policy.active_set = ActiveSetRule::GradientOnly;
    policy.hold_at_box = true;
    policy.smoothing_count = m;
    policy.tail_jumps = true;
    policy.lower.resize(m + t);
    policy.upper.resize(m + t);
    policy.lower.head(m) = rho.lower;
    policy.upper.head(m) = rho.upper;
    policy.step_caps = Eigen::VectorXd::Constant(m + t, 5.0);
    for (Eigen::Index j = 0; j < t; ++j) {
        const double centre = Traits::shape_from_start[j] ? theta0(m + j) : 0.0;
        policy.lower(m + j) = centre + Traits::shape_lower[j];
        policy.upper(m + j) = centre + Traits::shape_upper[j];
        policy.step_caps(m + j) = Traits::shape_caps[j];
    }
    return policy;
}

namespace shape_path_detail {

template <PirlsShapeFamily F>
struct ShapePath : OuterPathBase<F, ShapeContext<F>> {
    static constexpr const char* label = kShapePathLabel;
    Eigen::VectorXd theta0;
    F fitted{};  // the family at the optimum's shape block, set by the final fit


    Result<OuterOutcome> search(const OuterTuning& tuning) {
        const Eigen::Index m = this->penalty_count();
        outer_detail::ShapeAwareCriterion<F> crit{this->ctx};
        using Traits = ShapePathTraits<F>;
        if (const std::optional<double> log_units = Traits::units_shear(this->ctx)) {
            UnitFreeTweedie<outer_detail::ShapeAwareCriterion<F>> sheared{crit, *log_units, m + 1};
            // The power into its box first: it sets the shift of the others.
            Eigen::VectorXd start = theta0;
            start(m + 1) = std::clamp(start(m + 1), Traits::shape_lower[1], Traits::shape_upper[1]);
            const Eigen::VectorXd z0 = sheared.to_unit_free(start);
            NewtonPolicy policy = shape_newton_policy<F>(rho_box(z0.head(m)), z0);
            stall_only_near_stationarity(policy, tuning);
            ZOLVI_TRY(OuterOutcome out, damped_newton(sheared, z0, policy, tuning, this->ctx.stats));
            out.rho = sheared.to_model(out.rho);
            return out;
        }
        NewtonPolicy policy = shape_newton_policy<F>(rho_box(theta0.head(m)), theta0);
        stall_only_near_stationarity(policy, tuning);
        return damped_newton(crit, theta0, policy, tuning, this->ctx.stats);
    }

    // With the expected-information factor for the covariance.
    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd& shape) {
        fitted = this->ctx.family.set_shape_params(shape);
        return pirls_fit(final_fit_problem(this->ctx, fitted, true),
                         penalty_sum(this->ctx.penalties, rho, design().cols()));
    }
    const Eigen::MatrixXd& design() const { return *this->ctx.x; }
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {shape_covariance_scale(fitted), ShapePathTraits<F>::scale(fitted)};
    }
};

template <PirlsShapeFamily F>
Result<FittedGam> run_shape_outer(const F& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m_count) {
    const Eigen::Index m = static_cast<Eigen::Index>(m_count);
    const Eigen::Index t = static_cast<Eigen::Index>(family.n_shape_params());
    if (theta0.size() != m + t || static_cast<Eigen::Index>(cfg.design.penalties.size()) != m)
        throw ProgrammingError("shape-path optimize_outer: theta0 must hold M + n_shape_params entries");
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(cfg.design);
    ShapePath<F> path{
        {joint_context(cfg.design, cfg.y, cfg.prior_weights, family, ShapePathTraits<F>::refit_tol), cfg.n,
         std::move(cfg.design.predictor)},
        std::move(theta0)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace shape_path_detail
}  // namespace zolvi
