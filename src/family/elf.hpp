// Extended log-F quantile family: only its settings live here; its loss and fit belong to the
// ELF Newton solve.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

struct ELF : IdentityLink {
    static constexpr ScaleMode scale_mode = ScaleMode::Fixed;
    static constexpr WeightForm weight_form = WeightForm::None;
    static constexpr InnerSolver inner_solver = InnerSolver::ElfNewton;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = false;
    static constexpr bool accepts_start_coefficients = false;
    static constexpr std::string_view display_name() { return "ELF"; }
    static constexpr std::size_t n_shape_params() { return 0; }

    double tau = 0.5;     // quantile level, in (0, 1) when the solver runs
    double sigma = 0.0;   // scale of the loss, > 0 when the solver runs
    double lambda = 0.0;  // smoothness of the loss, > 0 when the solver runs

    // The quantile is any finite value.
    static bool mean_in_domain(double mu) { return std::fabs(mu) <= kLargestFinite; }

    // "ELF τ must be in (0, 1); got {}", then "ELF σ and λ must be > 0; got σ={} λ={}".
    // A NaN τ fails; a NaN σ or λ passes. The ELF Newton solve runs it before anything else.
    Status check_settings() const;

    // The per-row constant of the extended log-F density at its mode, summed from −0.0 over the
    // rows of y, or counted by each row's prior weight (a row of weight zero is not in the
    // likelihood) when there are prior weights.
    double saturated_loglik(const FamVec& y, const std::optional<Eigen::VectorXd>& prior_weights) const;

    bool operator==(const ELF&) const = default;
};

inline ELF elf_identity(double tau, double sigma, double lambda) {
    ELF f;
    f.tau = tau;
    f.sigma = sigma;
    f.lambda = lambda;
    return f;
}

}  // namespace zolvi
