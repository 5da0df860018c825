// The Gamma scale: the φ at which the criterion is stationary in φ, and its derivative in ρ by
// implicit differentiation of the same equation
//   f(φ) = Mp φ + Dp + 2n (ln φ + ψ(1/φ)) = 0,   f′(φ) = Mp + (2n/φ)(1 − ψ′(1/φ)/φ).
// A prior weight w makes its row an observation of shape w/φ, as a weighted deviance implies: the
// row's n-term becomes w (ln(φ/w) + ψ(w/φ)), so weights of 2 give the unweighted fit with φ doubled,
// as for the families whose scale is profiled.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

namespace zolvi {

// The prior weights as the Gamma terms see them, once per fit: each distinct positive value once,
// with its row count (a row enters φ's terms only through its weight; one of weight 0 carries
// nothing), and Σ ln max(y_i, 1e-300) over the rows of positive weight, the part of the saturated
// log-likelihood that φ does not move.
struct GammaWeightClasses {
    std::vector<double> weight;
    std::vector<double> count;
    double log_y_sum = 0.0;
};
GammaWeightClasses gamma_weight_classes(const Eigen::Ref<const Eigen::VectorXd>& y,
                                        const Eigen::Ref<const Eigen::VectorXd>& prior_weights);

// Safeguarded Newton on f (at most 30 updates, each kept within [0.1 φ, 10 φ] and above `floor`,
// the fit's least scale in φ's units, which are those of the prior weights). Absent for a
// degenerate fit: D ≤ 0, Dp ≤ 0, edf ≥ n or n ≤ Mp. Without classes every row weighs 1.
std::optional<double> gamma_scale_newton(double deviance, double sum_lambda_bsb, double edf, std::uint64_t n,
                                         std::uint64_t null_space_dim, const GammaWeightClasses* weights = nullptr,
                                         double floor = 1e-8);

// ∂φ/∂ρ_k = −λ_k q_k / f′(φ); zeros when f′ vanishes; absent when n ≤ Mp.
std::optional<Eigen::VectorXd> gamma_scale_drho(double phi, std::uint64_t n, const Eigen::Ref<const Eigen::VectorXd>& bsb,
                                                const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                                                std::uint64_t null_space_dim,
                                                const GammaWeightClasses* weights = nullptr);

}  // namespace zolvi
