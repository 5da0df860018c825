// Simulated data and settings guards shared by the outer-driver tests.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <concepts>
#include <numbers>
#include <optional>
#include <random>

#include "design/additive.hpp"
#include "family/families.hpp"
#include "fit/entries/fit_family.hpp"
#include "outer/settings.hpp"

namespace zolvi::testing {

// Clears this thread's outer settings when a test ends, whichever way it ends.
struct SettingsReset {
    ~SettingsReset() {
        set_outer_algorithm_override(std::nullopt);
        set_outer_tuning_override(std::nullopt);
    }
};

// Two uniform covariates and the smooth truth f of both.
struct SimData {
    Eigen::MatrixXd cov;
    Eigen::VectorXd f;
};

inline SimData sim_data(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    SimData d{Eigen::MatrixXd(n, 2), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        d.cov(i, 0) = u(rng);
        d.cov(i, 1) = u(rng);
        d.f(i) = std::sin(2.0 * std::numbers::pi * d.cov(i, 0)) + 1.5 * (d.cov(i, 1) - 0.5) * (d.cov(i, 1) - 0.5);
    }
    return d;
}

// Two cubic regression smooths (k = 10 each), one per covariate.
inline ModelDesign two_smooths(const SimData& d) {
    return build_additive_design({TermSpec::Cr{0, 10, std::nullopt}, TermSpec::Cr{1, 10, std::nullopt}}, d.cov).value();
}

// A design whose only term is parametric: no penalties.
inline ModelDesign unpenalised(const SimData& d) {
    return build_additive_design({TermSpec::Parametric{0}}, d.cov).value();
}

// Inverse Gaussian draw (transformation with one rejection step).
inline double inverse_gaussian_draw(double mu, double shape, std::mt19937& rng) {
    const double nu = std::normal_distribution<double>(0.0, 1.0)(rng);
    const double y0 = nu * nu;
    const double x = mu + mu * mu * y0 / (2.0 * shape) - mu / (2.0 * shape) * std::sqrt(4.0 * mu * shape * y0 + mu * mu * y0 * y0);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) <= mu / (mu + x) ? x : mu * mu / x;
}

// A response of family F around the truth.
template <typename F>
Eigen::VectorXd simulate(const SimData& d, unsigned seed) {
    std::mt19937 rng(seed);
    const Eigen::Index n = d.f.size();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double f = d.f(i);
        if constexpr (std::same_as<F, Gaussian> || std::same_as<F, ELF>) {
            y(i) = f + std::normal_distribution<double>(0.0, 0.3)(rng);
        } else if constexpr (std::same_as<F, Poisson>) {
            y(i) = std::poisson_distribution<int>(std::exp(1.0 + 0.7 * f))(rng);
        } else if constexpr (std::same_as<F, QuasiPoisson>) {
            // Over-dispersed counts: a Gamma-mixed Poisson.
            const double m = std::exp(1.0 + 0.7 * f) * std::gamma_distribution<double>(3.0, 1.0 / 3.0)(rng);
            y(i) = std::poisson_distribution<int>(m)(rng);
        } else if constexpr (std::same_as<F, Bernoulli>) {
            y(i) = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-2.0 * f)))(rng) ? 1.0 : 0.0;
        } else if constexpr (std::same_as<F, QuasiBinomial>) {
            y(i) = std::binomial_distribution<int>(10, 1.0 / (1.0 + std::exp(-2.0 * f)))(rng) / 10.0;
        } else if constexpr (std::same_as<F, GammaLog>) {
            // Shape 20: a scale near 0.05, far from 1.
            y(i) = std::gamma_distribution<double>(20.0, std::exp(0.5 * f) / 20.0)(rng);
        } else if constexpr (std::same_as<F, GammaInverse>) {
            y(i) = std::gamma_distribution<double>(20.0, 1.0 / (2.0 + 0.5 * f) / 20.0)(rng);
        } else {
            y(i) = inverse_gaussian_draw(std::exp(0.3 * f), 20.0, rng);
        }
    }
    return y;
}

// Scaled-t data: f + σ t_ν noise around the two-smooth truth.
struct TData {
    SimData sim;
    Eigen::VectorXd y;
};

inline TData t_data(Eigen::Index n, double nu, double sigma, unsigned seed, double offset = 0.0) {
    TData d{sim_data(n, seed), Eigen::VectorXd(n)};
    std::mt19937 rng(seed * 7u + 1u);
    std::student_t_distribution<double> t(nu);
    for (Eigen::Index i = 0; i < n; ++i) d.y(i) = offset + d.sim.f(i) + sigma * t(rng);
    return d;
}

// The scaled-t start vector [ρ₀, ln σ², ln(ν − 3)] of the fit entry, without standardisation.
inline Eigen::VectorXd start_of(const ModelDesign& design, const Eigen::VectorXd& y, double nu, double sigma2) {
    const Eigen::VectorXd rho0 =
        family_rho_start(tdist_identity(nu, sigma2), design.x, y, std::nullopt, design.penalties);
    Eigen::VectorXd theta0(rho0.size() + 2);
    theta0 << rho0, std::log(sigma2), std::log(nu - 3.0);
    return theta0;
}

}  // namespace zolvi::testing
