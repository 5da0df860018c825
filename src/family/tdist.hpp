// Scaled t with the identity link: y = μ + σ·t_ν. Shape vector θ = (ln σ², ln(ν − 3)).
// Its PIRLS weights are its own (the observed weight where positive, else the Fisher weight),
// and it supplies the derivative kernels of the shape-aware criterion.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

struct TDistWeightDerivatives {
    Eigen::MatrixXd dw_dtheta;  // n × 2: ∂W/∂θ₁, ∂W/∂θ₂
    Eigen::VectorXd dw_deta;    // ∂W/∂η
};

struct TDist : IdentityLink {
    static constexpr ScaleMode scale_mode = ScaleMode::ShapeParameter;
    static constexpr WeightForm weight_form = WeightForm::Own;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = true;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::size_t n_shape_params() { return 2; }

    double nu = 5.0;
    double sigma2 = 1.0;
    double variance_const = 1.0;  // the constant variance; every builder sets it to sigma2

    static bool mean_in_domain(double mu) { return std::fabs(mu) <= kLargestFinite; }
    double variance(double) const { return variance_const; }
    static double variance_deriv(double) { return 0.0; }
    // (ν + 1) ln(1 + u²/(νσ²)), u = y − μ, no floors.
    double unit_deviance(double y, double mu) const {
        const double u = y - mu;
        return (nu + 1.0) * std::log(1.0 + u * u / (nu * sigma2));
    }
    double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const;
    // y, with exact zeros (also −0.0) replaced by 0.1.
    static Eigen::VectorXd start_mean(const FamVec& y);

    // Observed weight A(ν + 1)(c − u²)/v², c = νσ², v = c + u²: no floor, may be ≤ 0.
    double observed_weight(double y, double mu, double a) const {
        const double u = y - mu;
        const double c = nu * sigma2;
        const double v = c + u * u;
        return a * (nu + 1.0) * (c - u * u) / (v * v);
    }
    // Expected (Fisher) information of one observation times A: A(ν + 1)/((ν + 3)σ²).
    double expected_weight(double a) const { return a * (nu + 1.0) / ((nu + 3.0) * sigma2); }

    // w/(g′²V) with the constant variance; dW/dη of it is 0.
    double fisher_weight(double, double w) const { return w / std::fmax(variance_const, kMeanFloor); }

    // Newton branch when d₂/2 is finite and > 1e-12, else the Fisher branch.
    WorkingPair working_pair(double y, double mu, double eta, double a) const {
        const double u = y - mu;
        const double c = nu * sigma2;
        const double v = c + u * u;
        const double d1 = -2.0 * (nu + 1.0) * u / v;
        const double d2 = 2.0 * (nu + 1.0) * (c - u * u) / (v * v);
        const double half = d2 / 2.0;
        if (half > 1e-12 && std::isfinite(half)) return {half * a, eta - d1 / d2};
        const double info = (nu + 1.0) / ((nu + 3.0) * sigma2);
        return {info * a, eta + (-d1 / 2.0) / info};
    }

    // σ² = e^(θ₁), ν = 3 + e^(θ₂), variance_const = σ².
    TDist set_shape_params(const FamVec& s) const;

    // ∂W/∂θ (n × 2) and ∂W/∂η of the observed weight; A = 1 without prior weights.
    TDistWeightDerivatives weight_shape_derivatives(const FamVec& y, const FamVec& mu,
                                                    const std::optional<Eigen::VectorXd>& prior_weights) const;
    // ∂³d/∂μ³ and the θ-derivatives of d, d′, d″, each times A.
    ShapeDerivatives level1_shape_derivatives(const FamVec& y, const FamVec& mu,
                                              const std::optional<Eigen::VectorXd>& prior_weights) const;
    // ∂/∂θ of Σ A_i ln K (S = Σ A_i, or n without prior weights).
    std::array<double, 2> log_norm_shape_gradient(std::size_t n,
                                                  const std::optional<Eigen::VectorXd>& prior_weights) const;

    bool operator==(const TDist&) const = default;
};

inline TDist tdist_identity(double nu, double sigma2) {
    TDist f;
    f.nu = nu;
    f.sigma2 = sigma2;
    f.variance_const = sigma2;
    return f;
}

}  // namespace zolvi
