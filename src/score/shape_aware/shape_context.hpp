// The state of one fit over the joint vector [ρ, θ] of log smoothing parameters and transformed
// shape parameters, and the per-observation derivative bundles its criterion is built from.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/fit_records.hpp"
#include "family/families.hpp"
#include "inner/inner_fit.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi {

// Coefficients of the last negative-binomial ρ evaluation and their ρ-derivatives, from which the
// profile-shape driver extrapolates the coefficients at a nearby ρ.
struct ShapeWarmStartCache {
    Eigen::VectorXd lambdas;     // M, exp ρ of that evaluation
    Eigen::VectorXd shape;       // its shape part, [log θ]
    Eigen::VectorXd beta;        // p
    Eigen::MatrixXd dbeta_drho;  // p × M, column k = −λ_k H⁻¹ S_k β
};

// Built once per shape-path fit (or diagnostic call). The criterion only reads it, except for the
// counters and the η cache, which every successful refit advances and replaces.
template <ShapeFamily F>
struct ShapeContext {
    std::vector<Eigen::MatrixXd> penalties;      // S_1 … S_M, p × p
    std::vector<std::uint64_t> penalty_ranks;    // r_k
    std::vector<double> penalty_log_dets;        // ℓ_k
    PenaltyGroups penalty_groups;                // penalties that share columns
    std::uint64_t max_iter = 50;                 // inner iteration limit of every refit
    double tol = 1e-8;                           // inner tolerance of every refit
    // Third inner setting, kept for the drivers that set it; the PIRLS problem has no slot for it.
    std::uint64_t aux_count = 10;
    // A fixed start η for every refit; wins over the cache.
    std::optional<Eigen::VectorXd> eta_start;
    bool expected_info = false;
    std::shared_ptr<const Eigen::MatrixXd> x;    // n × p, column 0 the intercept
    Eigen::VectorXd y;
    std::optional<Eigen::VectorXd> prior_weights;  // absent: all 1
    // The values the fit started from; every refit rebuilds the family from θ instead.
    F family{};
    std::uint64_t null_space_dim = 0;            // Mp
    FitStats stats;
    // η of the last successful refit.
    std::optional<Eigen::VectorXd> eta_cache;
    // Filled by the negative-binomial ρ evaluation only.
    std::optional<ShapeWarmStartCache> shape_warm_start;
};

// One inner solve at [ρ, θ] and the family it was made with.
template <typename F>
struct ShapeRefit {
    InnerFit fit;
    F family;
};

// ∂³D_i/∂μ³ and the first θ-derivatives of D_i, ∂D_i/∂μ and ∂²D_i/∂μ² (the family layer's record).
using Level1ShapeDerivatives = ShapeDerivatives;

// The fourth-order μ-derivative and the second θ-derivatives the analytic Hessian needs. The pair
// columns hold (θ₁,θ₁), (θ₁,θ₂), (θ₂,θ₂), … (see shape_pair_index). Each entry carries the prior weight.
struct Level2ShapeDerivatives {
    const Level1ShapeDerivatives* level1 = nullptr;
    Eigen::VectorXd d4_mu;          // n: ∂⁴D/∂μ⁴
    Eigen::MatrixXd d4_mu3_theta;   // n × T: ∂⁴D/∂μ³∂θ_j
    Eigen::MatrixXd d2_theta2;      // n × T(T+1)/2: ∂²D/∂θ_j∂θ_k
    Eigen::MatrixXd d3_mu_theta2;   // n × T(T+1)/2: ∂³D/∂μ∂θ_j∂θ_k
    Eigen::MatrixXd d4_mu2_theta2;  // n × T(T+1)/2: ∂⁴D/∂μ²∂θ_j∂θ_k
};

// Packed column of the shape pair (j, k), zero-based, in either order.
constexpr Eigen::Index shape_pair_index(Eigen::Index j, Eigen::Index k) {
    if (j > k) {
        const Eigen::Index t = j;
        j = k;
        k = t;
    }
    return k * (k + 1) / 2 + j;
}

}  // namespace zolvi
