// Responses in [0, 1] with the logit link: Bernoulli (scale 1) and quasi-binomial (profiled
// scale). μ is clamped to [1e-15, 0.999999999999999] where it enters a logarithm, the link
// derivative or, with it, the working weight's variance; the fitted mean itself is never clamped.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

namespace binomial_detail {
// The argument of the first logarithm the unit deviance takes at the clamped μ: y/μ for y > 0,
// else (1 − y)/(1 − μ). A pass over many rows takes these logarithms together.
inline double deviance_log_argument(double y, double mu) {
    const double m = clamp_probability(mu);
    const bool pos = y > 0.0;
    return (pos ? y : 1.0 - y) / (pos ? m : 1.0 - m);
}
// 2(t₁ + t₂) at the clamped μ; t₁ only for y > 0, t₂ only for y < 1; `log_arg` is the logarithm
// of deviance_log_argument(y, μ).
inline double unit_deviance_from_log(double y, double mu, double log_arg) {
    const bool pos = y > 0.0;
    const double t = (pos ? y : 1.0 - y) * log_arg;
    // 0 < y < 1 takes both logarithms; for 0/1 responses this never happens.
    if (pos && y < 1.0) [[unlikely]] {
        const double m = clamp_probability(mu);
        return 2.0 * (t + (1.0 - y) * std::log((1.0 - y) / (1.0 - m)));
    }
    return 2.0 * t;
}
inline double unit_deviance(double y, double mu) {
    return unit_deviance_from_log(y, mu, std::log(deviance_log_argument(y, mu)));
}
double deviance(const FamVec& y, const FamVec& mu, const FamVec& w);
// μ₀ = (y + 0.5)·0.5.
Eigen::VectorXd start_mean(const FamVec& y);
}  // namespace binomial_detail

template <ScaleMode Mode, bool StartCoefficients>
struct BinomialFamily : LogitLink {
    static constexpr ScaleMode scale_mode = Mode;
    static constexpr WeightForm weight_form = WeightForm::Fisher;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = StartCoefficients;
    static constexpr std::size_t n_shape_params() { return 0; }

    // μ in [0, 1], the ends included: a mean that rounds to 0 or 1 at a fit near separation has a
    // finite deviance (through the clamp) and is no fault.
    static bool mean_in_domain(double mu) { return mu >= 0.0 && mu <= 1.0; }
    // max(μ(1 − μ), 1e-300) at the unclamped μ (a NaN gives the floor, as fmax does).
    static double variance(double mu) { return floor_mean(mu * (1.0 - mu)); }
    static double unit_deviance(double y, double mu) { return binomial_detail::unit_deviance(y, mu); }
    static double deviance_log_argument(double y, double mu) { return binomial_detail::deviance_log_argument(y, mu); }
    static double unit_deviance_from_log(double y, double mu, double log_arg) {
        return binomial_detail::unit_deviance_from_log(y, mu, log_arg);
    }
    static double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
        return binomial_detail::deviance(y, mu, w);
    }
    static Eigen::VectorXd start_mean(const FamVec& y) { return binomial_detail::start_mean(y); }

    // The variance at the clamped mean, as the link derivative: at the unclamped one a mean that
    // rounds to 1 (η above 37) has variance 0, floored to 1e-300, and would weigh 1e270 where the
    // means beside it weigh 1e-15.
    static double fisher_weight(double mu, double w) {
        const double gp = link_deriv(mu);
        return w / (gp * (gp * variance(clamp_probability(mu))));
    }
    static WorkingPair working_pair(double y, double mu, double eta, double w) {
        const double gp = link_deriv(mu);
        return {w / (gp * (gp * variance(clamp_probability(mu)))), eta + gp * (y - mu)};
    }
};

struct Bernoulli : BinomialFamily<ScaleMode::Fixed, true> {
    static constexpr std::string_view display_name() { return "Bernoulli"; }
    static Status validate_response(const FamVec& y) { return check_response_unit_interval(display_name(), y); }
    // Σ over 0 < y < 1 of ỹ ln ỹ + (1 − ỹ) ln(1 − ỹ), ỹ the clamped y, from −0.0 in row order. The
    // prior weights do not enter.
    static double saturated_loglik(const FamVec& y);
    static double saturated_loglik(const FamVec& y, const std::optional<Eigen::VectorXd>&) {
        return saturated_loglik(y);
    }
    bool operator==(const Bernoulli&) const = default;
};

struct QuasiBinomial : BinomialFamily<ScaleMode::Profiled, false> {
    static constexpr std::string_view display_name() { return "QuasiBinomial"; }
    // The Pearson scale: V at the mean floored to pearson_mean_floor and capped below 1. Not
    // `variance`, whose floor would give another scale where μ(1 − μ) falls under 1e-300.
    static constexpr double pearson_mean_floor = kProbLow;
    static double pearson_variance(double m) {
        const double mc = std::fmin(m, kProbHigh);
        return mc * (1.0 - mc);
    }
    static Status validate_response(const FamVec& y) { return check_response_unit_interval(display_name(), y); }
    bool operator==(const QuasiBinomial&) const = default;
};

inline Bernoulli bernoulli_logit() { return {}; }
inline QuasiBinomial quasibinomial_logit() { return {}; }

}  // namespace zolvi
