// Negative binomial with the log link and V(μ) = μ + μ²/θ. θ is the one shape parameter,
// held once in the family value.
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

struct NegBin : LogLink {
    static constexpr ScaleMode scale_mode = ScaleMode::Fixed;
    static constexpr WeightForm weight_form = WeightForm::NewtonWithFisherFallback;
    static constexpr InnerSolver inner_solver = InnerSolver::Pirls;
    // The criterion of this family works out its own shape derivatives.
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::string_view display_name() { return "NegBin"; }
    static constexpr std::size_t n_shape_params() { return 1; }

    double theta = 2.0;

    // A finite μ ≥ 0, as for Poisson counts.
    static bool mean_in_domain(double mu) { return mu >= 0.0 && mu <= kLargestFinite; }
    // μ + μ²/θ at the unfloored μ; callers that divide floor it at 1e-300.
    double variance(double mu) const { return mu + mu * mu / theta; }
    // Deliberately 0: the Newton factor keeps only the link term (see working_pair).
    static double variance_deriv(double) { return 0.0; }
    // y > 0: 2(y ln(y/μ̃) − (y + θ) ln((y + θ)/(θ + μ̃))); otherwise 2θ ln((θ + μ̃)/θ).
    double unit_deviance(double y, double mu) const {
        const double mt = std::fmax(mu, kMeanFloor);
        if (y > 0.0) return 2.0 * (y * std::log(y / mt) - (y + theta) * std::log((y + theta) / (theta + mt)));
        return 2.0 * theta * std::log((theta + mt) / theta);
    }
    double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const;
    // max(y, 0.1).
    static Eigen::VectorXd start_mean(const FamVec& y);
    static Status validate_response(const FamVec& y) { return check_response_nonnegative(display_name(), y); }

    // Fisher weight 1/(g′(g′Ṽ)) times the prior weight (differenced for dW/dη).
    double fisher_weight(double mu, double w) const {
        const double gp = 1.0 / std::fmax(mu, kMeanFloor);
        return w / (gp * (gp * std::fmax(variance(mu), kMeanFloor)));
    }
    // α = 1 + (y − μ)(0/Ṽ − (1/max(μ̃², 1e-300))/g′) ≈ 1 − (y − μ)/μ̃: the variance derivative is
    // taken as 0. The Newton pair when α is finite and > 0, else the Fisher pair.
    WorkingPair working_pair(double y, double mu, double eta, double w) const {
        const double mt = std::fmax(mu, kMeanFloor);
        const double gp = 1.0 / mt;
        const double vt = std::fmax(variance(mu), kMeanFloor);
        const double wf = 1.0 / (gp * (gp * vt));
        const double r = y - mu;
        const double alpha = 1.0 + r * (variance_deriv(mu) / vt - (1.0 / std::fmax(mt * mt, kMeanFloor)) / gp);
        if (std::isfinite(alpha) && alpha > 0.0) return {alpha * (wf * w), eta + (gp * r) / alpha};
        return {wf * w, eta + gp * r};
    }

    // Negative-binomial log-likelihood at μ = y, summed without weights (from −0.0).
    static double saturated_loglik(const FamVec& y, double theta);
    // The same with each row's term times its prior weight, so that a weight of 2 counts as two rows.
    static double saturated_loglik(const FamVec& y, double theta, const FamVec& w);
    double saturated_loglik(const FamVec& y) const { return saturated_loglik(y, theta); }

    // θ = e^(s₀), no clamp.
    NegBin set_shape_params(const FamVec& s) const;

    bool operator==(const NegBin&) const = default;
};

inline NegBin negbin_log(double theta = 2.0) {
    NegBin f;
    f.theta = theta;
    return f;
}

}  // namespace zolvi
