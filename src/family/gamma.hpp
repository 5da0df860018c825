// Positive continuous responses: Gamma with the inverse link, Gamma with the log link and the
// inverse Gaussian with the log link. The two Gamma types share everything but the link.
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

namespace gamma_detail {
// A finite μ > 0, for both Gamma links and the inverse Gaussian: the likelihood has no other. The
// floor of the deviance gives μ ≤ 0 a huge but finite deviance, which must not pass for a fit.
inline bool mean_in_domain(double mu) { return mu > 0.0 && mu <= kLargestFinite; }
// Shared by both Gamma links: V = max(μ², 1e-300), d = 2[(ỹ − μ̃)/μ̃ + ln(μ̃/ỹ)].
inline double variance(double mu) { return std::fmax(mu * mu, kMeanFloor); }
inline double unit_deviance(double y, double mu) {
    const double yt = std::fmax(y, kMeanFloor);
    const double mt = std::fmax(mu, kMeanFloor);
    return 2.0 * ((yt - mt) / mt + std::log(mt / yt));
}
double deviance(const FamVec& y, const FamVec& mu, const FamVec& w);
// μ₀ = max(y, 0.001 ȳ) (max(y, 0.001) when ȳ is not positive), a floor in y's own units; shared by
// the three types of this file.
Eigen::VectorXd start_mean(const FamVec& y);
}  // namespace gamma_detail

// Traits and operations common to the two Gamma types; the link comes from L.
template <typename L>
struct GammaFamily : L {
    static constexpr ScaleMode scale_mode = ScaleMode::MaximumLikelihood;
    static constexpr WeightForm weight_form = WeightForm::Fisher;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = true;
    static constexpr std::size_t n_shape_params() { return 0; }
    static constexpr std::string_view display_name() { return "Gamma"; }

    static bool mean_in_domain(double mu) { return gamma_detail::mean_in_domain(mu); }
    static double variance(double mu) { return gamma_detail::variance(mu); }
    static double unit_deviance(double y, double mu) { return gamma_detail::unit_deviance(y, mu); }
    static double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) {
        return gamma_detail::deviance(y, mu, w);
    }
    static Eigen::VectorXd start_mean(const FamVec& y) { return gamma_detail::start_mean(y); }
    static Status validate_response(const FamVec& y) { return check_response_positive(display_name(), y); }

    // The Pearson scale: V at the mean floored to pearson_mean_floor, without the floor of
    // `variance` on μ² (which would give another scale where μ² underflows).
    static constexpr double pearson_mean_floor = kMeanFloor;
    static double pearson_variance(double m) { return m * m; }

    // Fisher form W = w/(g′²V), z = η + g′(y − μ).
    static double fisher_weight(double mu, double w) {
        const double gp = L::link_deriv(mu);
        return w / (gp * (gp * variance(mu)));
    }
    static WorkingPair working_pair(double y, double mu, double eta, double w) {
        const double gp = L::link_deriv(mu);
        return {w / (gp * (gp * variance(mu))), eta + gp * (y - mu)};
    }
};

struct GammaInverse : GammaFamily<InverseLink> {
    bool operator==(const GammaInverse&) const = default;
};
struct GammaLog : GammaFamily<LogLink> {
    bool operator==(const GammaLog&) const = default;
};

inline GammaInverse gamma_inverse() { return {}; }
inline GammaLog gamma_log() { return {}; }

// Inverse Gaussian, log link, V = μ³, Newton weights with a Fisher fallback.
struct InverseGaussian : LogLink {
    static constexpr ScaleMode scale_mode = ScaleMode::OwnLikelihood;
    static constexpr WeightForm weight_form = WeightForm::NewtonWithFisherFallback;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::size_t n_shape_params() { return 0; }
    static constexpr std::string_view display_name() { return "InverseGaussian"; }

    static bool mean_in_domain(double mu) { return gamma_detail::mean_in_domain(mu); }
    static double variance(double mu) { return std::fmax(mu * mu * mu, kMeanFloor); }
    // 3μ² from the unfloored μ.
    static double variance_deriv(double mu) { return mu * (3.0 * mu); }
    // (ỹ − μ̃)² / (ỹ μ̃²), no factor 2.
    static double unit_deviance(double y, double mu) {
        const double yt = std::fmax(y, kMeanFloor);
        const double mt = std::fmax(mu, kMeanFloor);
        const double r = yt - mt;
        return r * r / (yt * (mt * mt));
    }
    double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const;
    static Eigen::VectorXd start_mean(const FamVec& y) { return gamma_detail::start_mean(y); }
    static Status validate_response(const FamVec& y) { return check_response_positive(display_name(), y); }

    // The Pearson scale: V at the mean floored to pearson_mean_floor, without the floor of
    // `variance` on μ³.
    static constexpr double pearson_mean_floor = kMeanFloor;
    static double pearson_variance(double m) { return m * m * m; }

    static double fisher_weight(double mu, double w) {
        const double gp = link_deriv(mu);
        return w / (gp * (gp * variance(mu)));
    }
    // α = 1 + (y − μ)(V′/V + g″/g′); the Newton pair when α is finite and > 0, else Fisher.
    static WorkingPair working_pair(double y, double mu, double eta, double w) {
        const double gp = link_deriv(mu);
        const double v = variance(mu);
        const double r = y - mu;
        const double alpha = 1.0 + r * (variance_deriv(mu) / v + link_deriv2(mu) / gp);
        if (std::isfinite(alpha) && alpha > 0.0) return {alpha * w / (gp * (gp * v)), eta + gp * r / alpha};
        return {w / (gp * (gp * v)), eta + gp * r};
    }

    bool operator==(const InverseGaussian&) const = default;
};

inline InverseGaussian inverse_gaussian_log() { return {}; }

}  // namespace zolvi
