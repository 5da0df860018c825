// Values and small builders that tests of every layer use.
#pragma once

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>
#include "linalg/fma_kernels.hpp"

namespace zolvi::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline Eigen::VectorXd vec(std::initializer_list<double> v) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double x : v) out(i++) = x;
    return out;
}

inline Eigen::VectorXd vec(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The bit pattern, so that a test can ask for the same double and not merely an equal one (-0.0, NaN).
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// rows × cols draws from U(lo, hi), filled column by column.
inline Eigen::MatrixXd uniform_matrix(Eigen::Index rows, Eigen::Index cols, double lo, double hi, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    Eigen::MatrixXd x(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) x(i, j) = u(gen);
    return x;
}

// rows × cols draws from N(0, 1), filled column by column.
inline Eigen::MatrixXd normal_matrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) m(i, j) = normal(gen);
    return m;
}

inline double max_abs_entry(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

// Largest absolute entry of a - b relative to max(1, largest absolute entry of b).
inline double rel_diff(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
    const double scale = std::fmax(1.0, b.cwiseAbs().maxCoeff());
    return (a - b).cwiseAbs().maxCoeff() / scale;
}

// Frobenius norm of a - b relative to max(1, norm of b).
inline double rel_norm_diff(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
    return (a - b).norm() / std::fmax(1.0, b.norm());
}

// Compound Poisson–gamma (Tweedie) draws with log mean `offset + 0.6 f`.
inline Eigen::VectorXd tweedie_response(const Eigen::VectorXd& f, double offset, double p, double phi,
                                        unsigned seed) {
    std::mt19937 rng(seed);
    const Eigen::Index n = f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = std::exp(offset + 0.6 * f(i));
        const int count = std::poisson_distribution<int>(std::pow(mu, 2.0 - p) / (phi * (2.0 - p)))(rng);
        std::gamma_distribution<double> size((2.0 - p) / (p - 1.0), phi * (p - 1.0) * std::pow(mu, p - 1.0));
        double s = 0.0;
        for (int k = 0; k < count; ++k) s += size(rng);
        y(i) = s;
    }
    return y;
}

// The AVX2/FMA kernels allowed or not for one scope; allowed again at its end.
class FmaKernelsAllowed {
public:
    explicit FmaKernelsAllowed(bool allowed) { set_fma_kernels_allowed(allowed); }
    ~FmaKernelsAllowed() { set_fma_kernels_allowed(true); }
    FmaKernelsAllowed(const FmaKernelsAllowed&) = delete;
    FmaKernelsAllowed& operator=(const FmaKernelsAllowed&) = delete;
};

}  // namespace zolvi::testing
