// Counts with the log link and V(μ) = μ: Poisson (scale 1) and quasi-Poisson (profiled scale).
// They share every formula; the log link itself lives in link.hpp and is shared by every
// log-link family.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

namespace poisson_detail {
// The argument of the logarithm the unit deviance takes: y/μ̃ for y > 0, else 1 (none taken). A
// pass over many rows takes these logarithms together.
inline double deviance_log_argument(double y, double mu) {
    const bool pos = y > 0.0;
    return (pos ? y : 1.0) / (pos ? floor_mean(mu) : 1.0);
}
// y > 0: 2(y ln(y/μ̃) − (y − μ̃)); otherwise 2μ̃ (no logarithm of a zero count). `log_arg` is the
// logarithm of deviance_log_argument(y, μ).
inline double unit_deviance_from_log(double y, double mu, double log_arg) {
    const double mt = floor_mean(mu);
    if (y > 0.0) return 2.0 * (y * log_arg - (y - mt));
    return 2.0 * mt;
}
inline double unit_deviance(double y, double mu) {
    return unit_deviance_from_log(y, mu, y > 0.0 ? std::log(deviance_log_argument(y, mu)) : 0.0);
}
double deviance(const FamVec& y, const FamVec& mu, const FamVec& w);
// μ₀ = max(y, 0.1); also the start of the negative-binomial family, whose counts have units.
Eigen::VectorXd start_mean(const FamVec& y);
// μ₀ = max(y, 0.1 ȳ) (max(y, 0.1) when ȳ is not positive): the start of the families whose model
// holds for y in any units (quasi-Poisson, Tweedie), where a floor of 0.1 would start every row of
// a y of small units far above its mean.
Eigen::VectorXd scale_free_start_mean(const FamVec& y);
}  // namespace poisson_detail

template <ScaleMode Mode, bool StartCoefficients>
struct PoissonFamily : LogLink {
    static constexpr ScaleMode scale_mode = Mode;
    static constexpr WeightForm weight_form = WeightForm::Fisher;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = StartCoefficients;
    static constexpr std::size_t n_shape_params() { return 0; }

    // A finite μ ≥ 0: μ = 0, where e^η underflows, is the likelihood of rows of zero counts.
    static bool mean_in_domain(double mu) { return mu >= 0.0 && mu <= kLargestFinite; }
    // V = μ, evaluated at the floored mean.
    static double variance(double mu) { return floor_mean(mu); }
    static double unit_deviance(double y, double mu) { return poisson_detail::unit_deviance(y, mu); }
    static double deviance_log_argument(double y, double mu) { return poisson_detail::deviance_log_argument(y, mu); }
    static double unit_deviance_from_log(double y, double mu, double log_arg) {
        return poisson_detail::unit_deviance_from_log(y, mu, log_arg);
    }
    static double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
        return poisson_detail::deviance(y, mu, w);
    }
    static Eigen::VectorXd start_mean(const FamVec& y) {
        if constexpr (Mode == ScaleMode::Fixed) {
            return poisson_detail::start_mean(y);
        } else {
            return poisson_detail::scale_free_start_mean(y);
        }
    }

    // W = a/(g′(g′μ̃)) with g′ = 1/μ̃ as written, not simplified: at μ̃ = 1e-300 this keeps
    // W = 1e-300 where g′² would overflow (the canonical link makes the Newton factor 1).
    static double fisher_weight(double mu, double w) {
        const double mt = floor_mean(mu);
        const double gp = 1.0 / mt;
        return w / (gp * (gp * mt));
    }
    // The residual uses the unfloored μ.
    static WorkingPair working_pair(double y, double mu, double eta, double w) {
        const double mt = floor_mean(mu);
        const double gp = 1.0 / mt;
        return {w / (gp * (gp * mt)), eta + gp * (y - mu)};
    }
};

struct Poisson : PoissonFamily<ScaleMode::Fixed, true> {
    static constexpr std::string_view display_name() { return "Poisson"; }
    static Status validate_response(const FamVec& y) { return check_response_nonnegative(display_name(), y); }
    // Σ over y > 0 of y ln y − y, without ln(y!), from −0.0 in row order (no positive count gives
    // −0.0). The prior weights do not enter.
    static double saturated_loglik(const FamVec& y);
    static double saturated_loglik(const FamVec& y, const std::optional<Eigen::VectorXd>&) {
        return saturated_loglik(y);
    }
    bool operator==(const Poisson&) const = default;
};

struct QuasiPoisson : PoissonFamily<ScaleMode::Profiled, false> {
    static constexpr std::string_view display_name() { return "QuasiPoisson"; }
    // The Pearson scale: V at the mean floored to pearson_mean_floor.
    static constexpr double pearson_mean_floor = kMeanFloor;
    static double pearson_variance(double m) { return variance(m); }
    static Status validate_response(const FamVec& y) { return check_response_nonnegative(display_name(), y); }
    bool operator==(const QuasiPoisson&) const = default;
};

inline Poisson poisson_log() { return {}; }
inline QuasiPoisson quasipoisson_log() { return {}; }

}  // namespace zolvi
