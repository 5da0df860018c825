/*
 * Evaluates the log-gamma function, its first two derivatives and the inverse normal distribution
 * function from fixed series and rational fractions. Each gamma function first moves its argument
 * to where its series holds, by reflection or by unit steps. The normal quantile instead picks one
 * of two fractions by how far p lies in the tails. The order of the additions and products decides
 * the last bits of the results.
 */
#include "common/special_functions.hpp"

#include <cmath>

#include "common/checks.hpp"
#include "common/format.hpp"

namespace zolvi {

double ln_gamma(double x) {
    constexpr double pi = 3.141592653589793;
    // The reflection recurses once at most, since 1 - x is above 0.5 here.
    if (x < 0.5) return std::log(pi / std::sin(pi * x)) - ln_gamma(1.0 - x);
    static constexpr double c[9] = {
        0.9999999999998099,   676.5203681218851,     -1259.1392167224028,
        771.3234287776531,    -176.6150291621406,    12.507343278686905,
        -0.13857109526572012, 9.984369578019572e-6,  1.5056327351493116e-7,
    };
    // The series is written for Γ(z + 1), hence the shift by one; the constant added below is
    // ln(2π)/2.
    const double z = x - 1.0;
    const double t = (z + 7.0) + 0.5;
    double s = c[0] + c[1] / (z + 1.0);
    for (int i = 2; i < 9; ++i) s += c[i] / (z + static_cast<double>(i));
    return ((z + 0.5) * std::log(t) + 0.9189385332046727) - t + std::log(s);
}

double digamma(double x) {
    double s = 0.0;
    // Uses ψ(x) = ψ(x + 1) - 1/x: from 4.5 it subtracts 1/4.5 and 1/5.5 and stops at 6.5.
    while (x < 6.0) {
        s -= 1.0 / x;
        x += 1.0;
    }
    const double x2 = x * x;
    const double x4 = x2 * x2;
    const double x6 = x4 * x2;
    const double x8 = x4 * x4;
    return s + std::log(x) - 1.0 / (2.0 * x) - 1.0 / (12.0 * x2) + 1.0 / (120.0 * x4) - 1.0 / (252.0 * x6) +
           1.0 / (240.0 * x8);
}

double gamma_psi(double x) {
    double s = 0.0;
    double z = x;
    while (z < 6.0) {
        s -= 1.0 / z;
        z += 1.0;
    }
    const double w = 1.0 / z;
    const double w2 = w * w;
    const double w4 = w2 * w2;
    const double w6 = w4 * w2;
    const double w8 = w4 * w4;
    return ((((s + (std::log(z) - 0.5 * w)) - w2 / 12.0) + w4 / 120.0) - w6 / 252.0) + w8 / 240.0;
}

double gamma_psi_prime(double x) {
    double s = 0.0;
    double z = x;
    // ψ′(z) = ψ′(z + 1) + 1/z², so the steps add here where those of ψ subtract.
    while (z < 6.0) {
        s += 1.0 / (z * z);
        z += 1.0;
    }
    const double w = 1.0 / z;
    const double w2 = w * w;
    const double w3 = w2 * w;
    const double w5 = w3 * w2;
    const double w7 = w5 * w2;
    const double w9 = w7 * w2;
    return ((((s + (w + 0.5 * w2)) + w3 / 6.0) - w5 / 30.0) + w7 / 42.0) - w9 / 30.0;
}

namespace {

constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                 a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                 b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                 c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                 d4 = 3.754408661907416e+00;

// The break points between the fractions; both belong to the central one.
constexpr double p_low = 0.02425;
constexpr double p_high = 1.0 - p_low;

// Tail fraction in q = sqrt(−2 ln(tail probability)); negative for the lower tail.
double normal_tail(double q) {
    return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

}  // namespace

Result<double> normal_quantile(double p) {
    // Its message reads ", got", so it shares the rule of the checks but not their wording.
    if (!open_interval(0.0, 1.0)(p)) {
        return ZolviError::invalid_parameter(format("normal_quantile: p must be in (0,1), got {}", p));
    }
    if (p < p_low) return normal_tail(std::sqrt(-2.0 * std::log(p)));
    // p = 0.975 is below 0.97575 and lands here with q = 0.475 and r = 0.225625. At p = 0.5, q is
    // 0 and so is the result.
    if (p <= p_high) {
        const double q = p - 0.5;
        const double r = q * q;
        return q * (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    // By symmetry the upper tail is the lower one with its sign turned: p = 0.99 uses the tail
    // probability 0.01, q of about 3.03, and gives about 2.33.
    return -normal_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace zolvi
