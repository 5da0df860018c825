// The four links, with the floors that keep them finite. Families take a link as an empty base,
// so `family.link(mu)` and friends expand in place.
#pragma once

#include <cmath>
#include <limits>

#include "family/family.hpp"

namespace zolvi {

// Floor of means, variances and other divisors, applied as a NaN-ignoring maximum.
inline constexpr double kMeanFloor = 1e-300;
// max(μ, 1e-300) as fmax gives it (a NaN gives the floor), written as a selection so that loops
// over many rows can run in vector registers.
inline double floor_mean(double mu) { return mu > kMeanFloor ? mu : kMeanFloor; }
// Probability clamp of the logit link; the upper end is the double nearest 1 − 1e-15.
inline constexpr double kProbLow = 1e-15;
inline constexpr double kProbHigh = 0.999999999999999;
// Largest finite double: the bound of the domain tests, which a NaN fails as every comparison does.
inline constexpr double kLargestFinite = std::numeric_limits<double>::max();

struct IdentityLink {
    static constexpr LinkKind link_kind = LinkKind::Identity;
    static double link(double mu) { return mu; }
    static double link_deriv(double) { return 1.0; }
    static double link_deriv2(double) { return 0.0; }
    static double inverse_link(double eta) { return eta; }
    static bool eta_in_domain(double eta) { return std::fabs(eta) <= kLargestFinite; }
};

// η = ln max(μ, 1e-300); μ = e^η unclamped (0 on underflow, +∞ on overflow).
struct LogLink {
    static constexpr LinkKind link_kind = LinkKind::Log;
    static double link(double mu) { return std::log(std::fmax(mu, kMeanFloor)); }
    static double link_deriv(double mu) { return 1.0 / std::fmax(mu, kMeanFloor); }
    static double link_deriv2(double mu) {
        const double m = std::fmax(mu, kMeanFloor);
        return -1.0 / std::fmax(m * m, kMeanFloor);
    }
    static double inverse_link(double eta) { return std::exp(eta); }
    static bool eta_in_domain(double eta) { return std::fabs(eta) <= kLargestFinite; }
    // μ = e^η in two steps, so that a pass over many rows can take the exponentials together:
    // inverse_link(η) = inverse_link_from_exp(η, exp(exp_argument(η))).
    static double exp_argument(double eta) { return eta; }
    static double inverse_link_from_exp(double, double t) { return t; }
};

// Two ordered comparisons, lower bound first: a NaN passes through unchanged.
inline double clamp_probability(double mu) {
    double m = mu < kProbLow ? kProbLow : mu;
    m = m > kProbHigh ? kProbHigh : m;
    return m;
}

// The clamp applies where μ enters the logarithm or the derivative; the inverse is not clamped.
struct LogitLink {
    static constexpr LinkKind link_kind = LinkKind::Logit;
    static double link(double mu) {
        const double m = clamp_probability(mu);
        return std::log(m / (1.0 - m));
    }
    static double link_deriv(double mu) {
        const double m = clamp_probability(mu);
        return 1.0 / (m * (1.0 - m));
    }
    // 1/(1 + e^(−η)) for η ≥ 0, else e^η/(1 + e^η), so that neither e^η nor e^(−η) overflows into
    // a NaN. In two steps, as for the log link, written as selections rather than branches: the
    // sign of η is a coin toss from row to row.
    static double exp_argument(double eta) { return eta >= 0.0 ? -eta : eta; }
    static double inverse_link_from_exp(double eta, double t) { return (eta >= 0.0 ? 1.0 : t) / (1.0 + t); }
    static double inverse_link(double eta) { return inverse_link_from_exp(eta, std::exp(exp_argument(eta))); }
    static bool eta_in_domain(double eta) { return std::fabs(eta) <= kLargestFinite; }
};

// η = 1/max(μ, 1e-300); the inverse keeps the sign of a negative η and floors |η| at 1e-300
// (−0 and NaN take the positive branch). Only η > 0 is a fit: the inverse of η = 0 is the floor's
// 1e300, a finite mean but none that η stands for.
struct InverseLink {
    static constexpr LinkKind link_kind = LinkKind::Inverse;
    static double link(double mu) { return 1.0 / std::fmax(mu, kMeanFloor); }
    // The square of the unfloored μ is floored, not the square of the floored μ.
    static double link_deriv(double mu) { return -1.0 / std::fmax(mu * mu, kMeanFloor); }
    static double inverse_link(double eta) {
        const double a = std::fmax(std::fabs(eta), kMeanFloor);
        return 1.0 / (eta < 0.0 ? -a : a);
    }
    static bool eta_in_domain(double eta) { return eta > 0.0 && eta <= kLargestFinite; }
    // The domain ends at η = 0, where a mean goes to infinity: an η that stands within the rounding
    // of its sum from there can change sign when X β is formed in another order or basis.
    static constexpr bool eta_domain_has_edge = true;
};

}  // namespace zolvi
