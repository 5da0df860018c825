/*
 * Computes the quantile in three pieces, after refusing p outside (0, 1): in the middle p − 0.5
 * times a rational function of its square, and in either tail a rational function of sqrt(−2
 * ln(tail probability)).
 */
#include "fit/normal_quantile.hpp"

#include <cmath>

#include "common/format.hpp"

namespace zolvi {

namespace {

constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                 a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                 b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                 c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                 d4 = 3.754408661907416e+00;

// The middle form covers 0.02425 to 0.97575, both ends included.
constexpr double p_low = 0.02425;
constexpr double p_high = 1.0 - p_low;

// Tail fraction in q = sqrt(−2 ln(tail probability)); negative for the lower tail.
double tail(double q) {
    return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

}  // namespace

Result<double> normal_quantile(double p) {
    // Written so that NaN fails the test.
    if (!(p > 0.0 && p < 1.0)) {
        return ZolviError::invalid_parameter(format("normal_quantile: p must be in (0,1), got {}", p));
    }
    if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= p_high) {
        // The middle form is odd in q, so p = 0.5 gives exactly 0.
        const double q = p - 0.5;
        const double r = q * q;
        return q * (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    // Mirrors the lower tail: p = 0.99 has the same tail probability as p = 0.01, with the sign
    // turned.
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace zolvi
