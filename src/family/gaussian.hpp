// Gaussian family with identity link. Fitted by one penalised least-squares solve, never PIRLS:
// no start mean, no response check, no display name, no saturated log-likelihood.
#pragma once

#include <cmath>
#include <cstddef>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

struct Gaussian : IdentityLink {
    static constexpr ScaleMode scale_mode = ScaleMode::Profiled;
    static constexpr WeightForm weight_form = WeightForm::None;
    static constexpr InnerSolver inner_solver = InnerSolver::ClosedForm;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::size_t n_shape_params() { return 0; }

    static bool mean_in_domain(double mu) { return std::fabs(mu) <= kLargestFinite; }
    static double variance(double) { return 1.0; }
    static double variance_deriv(double) { return 0.0; }
    static double unit_deviance(double y, double mu) {
        const double r = y - mu;
        return r * r;
    }
    // Σ w_i (y_i − μ_i)², the weighted residual sum of squares.
    double deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const;

    bool operator==(const Gaussian&) const = default;
};

inline Gaussian gaussian_identity() { return {}; }

}  // namespace zolvi
