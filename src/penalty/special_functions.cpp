/*
 * Computes ln Γ(x) with a Lanczos series, first reflecting arguments below 0.5 to where the series
 * is accurate.
 */
#include "penalty/special_functions.hpp"

#include <cmath>

namespace zolvi {

double ln_gamma(double x) {
    constexpr double pi = 3.141592653589793;
    // 1 − x is then above 0.5, so the recursion goes one level deep: 0.2 calls 0.8.
    if (x < 0.5) return std::log(pi / std::sin(pi * x)) - ln_gamma(1.0 - x);
    static constexpr double c[9] = {
        0.9999999999998099,   676.5203681218851,     -1259.1392167224028,
        771.3234287776531,    -176.6150291621406,    12.507343278686905,
        -0.13857109526572012, 9.984369578019572e-6,  1.5056327351493116e-7,
    };
    const double z = x - 1.0;
    const double t = (z + 7.0) + 0.5;
    double s = c[0] + c[1] / (z + 1.0);
    for (int i = 2; i < 9; ++i) s += c[i] / (z + static_cast<double>(i));
    // Summing logarithms keeps the result finite where Γ(x) itself would overflow, as at x = 200.
    return ((z + 0.5) * std::log(t) + 0.9189385332046727) - t + std::log(s);
}

}  // namespace zolvi
