// Tweedie (compound Poisson–gamma) with the log link and V(μ) = μ^p, 1 < p < 2. φ is always a
// shape parameter; p is a second one when profile_p is set. The PIRLS operations read p only.
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

struct Tweedie : LogLink {
    static constexpr ScaleMode scale_mode = ScaleMode::ShapeParameter;
    static constexpr WeightForm weight_form = WeightForm::Fisher;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    static constexpr bool has_analytic_shape_grad = true;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::string_view display_name() { return "Tweedie"; }

    double p = 1.5;
    double phi = 1.0;
    bool profile_p = false;

    // [ln φ, p_transform] when p is estimated, [ln φ] otherwise.
    std::size_t n_shape_params() const { return profile_p ? 2 : 1; }

    // A finite μ ≥ 0: at μ = 0 the likelihood of a zero response is finite (it is 1).
    static bool mean_in_domain(double mu) { return mu >= 0.0 && mu <= kLargestFinite; }

    // Ṽ = max(μ̃^p, 1e-300); φ is not a factor.
    double variance(double mu) const { return std::fmax(std::pow(std::fmax(mu, kMeanFloor), p), kMeanFloor); }
    double unit_deviance(double y, double mu) const {
        const double mt = std::fmax(mu, kMeanFloor);
        if (y > 0.0) {
            return 2.0 * (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * std::pow(mt, 1.0 - p) / (1.0 - p) +
                          std::pow(mt, 2.0 - p) / (2.0 - p));
        }
        return 2.0 * std::pow(mt, 2.0 - p) / (2.0 - p);
    }
    double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const;
    // max(y, 0.1 ȳ), as quasi-Poisson.
    static Eigen::VectorXd start_mean(const FamVec& y);
    static Status validate_response(const FamVec& y) { return check_response_nonnegative(display_name(), y); }

    // a/(g′(m̃)(g′(m̃)·Ṽ)), differenced for dW/dη.
    double fisher_weight(double mu, double w) const {
        const double gp = 1.0 / std::fmax(mu, kMeanFloor);
        return w / (gp * (gp * variance(mu)));
    }
    // Fisher form: W = (1/(g′g′Ṽ))·a, z = η + g′(y − μ) with the unfloored μ in the residual.
    WorkingPair working_pair(double y, double mu, double eta, double w) const {
        const double gp = 1.0 / std::fmax(mu, kMeanFloor);
        return {(1.0 / (gp * gp * variance(mu))) * w, eta + gp * (y - mu)};
    }

    // ln f(y; μ = y, φ, p) by the series method; 0 for y ≤ 0.
    static double log_density_series(double p, double phi, double y);
    // Σ a_i·log_density_series(p, φ, y_i) in row order, a the prior weights (all 1 when absent): a
    // weight counts a row as often as the weighted deviance does, so weights of 2 fit as duplicates.
    double saturated_loglik(const FamVec& y, const Eigen::VectorXd* prior_weights = nullptr) const;

    // φ = max(e^(s₀), 1e-6); when profile_p, p = 1 + 1/(1 + e^(−s₁)) clamped to [1.05, 1.95].
    Tweedie set_shape_params(const FamVec& s) const;

    // Gradient of Q = Dp/(2φ) − ls − ((n − c)/2) ln(2πφ) in ln φ and, when profile_p, in
    // p_transform, with the means held fixed. μ (and the prior weights, absent meaning all 1) must
    // have at least y.size() entries. The weights enter every sum over the rows, ls's as D's.
    Eigen::VectorXd analytic_shape_score_gradient(const FamVec& y, const FamVec& mu, double dp, double c,
                                                  const Eigen::VectorXd* prior_weights = nullptr) const;

    bool operator==(const Tweedie&) const = default;
};

inline Tweedie tweedie_log(double p, double phi, bool profile_p) {
    Tweedie f;
    f.p = p;
    f.phi = phi;
    f.profile_p = profile_p;
    return f;
}

}  // namespace zolvi
