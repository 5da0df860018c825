// Small numeric habits shared by the whole core: NaN-ignoring floors and maxima, a total order
// with NaN last, the one saturating double-to-integer conversion and saturating size arithmetic.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Dense>

namespace zolvi {

// ln(2π), the constant of every Laplace-approximate criterion.
inline constexpr double kLn2Pi = 1.8378770664093453;

inline bool all_finite(const Eigen::Ref<const Eigen::VectorXd>& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v(i))) return false;
    return true;
}

// Floors: max(x, c) that gives c when x is NaN.
inline double floor_at(double x, double c) { return std::fmax(x, c); }

// Strict weak order on doubles that puts every NaN after every number (NaNs compare equal).
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Saturating conversion of an already rounded or floored double: NaN gives 0, values beyond
// the target range give its ends. Converting such values directly is undefined behaviour.
template <typename I>
I saturating_cast(double v) {
    if (std::isnan(v)) return I{0};
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // For 64-bit types the maximum rounds up to 2^63 or 2^64, the first value that no longer fits.
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// Unsigned sums and products of sizes that stop at the largest value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline std::int64_t floor_to_i64(double v) { return saturating_cast<std::int64_t>(std::floor(v)); }
inline std::int64_t round_to_i64(double v) { return saturating_cast<std::int64_t>(std::round(v)); }

}  // namespace zolvi
