// The penalised log-likelihood of the sinh-arcsinh model, its gradient and its exact Hessian in
// the joint coefficients. Per observation, with η = (η_mu, η_tau, η_eps, η_phi):
//   μ = η_mu, σ = exp(η_tau) + b, ε = η_eps, δ = exp(η_phi),
//   z = (y − μ)/(σδ), w = δ asinh z − ε,
//   ℓ = −ln(2π)/2 − ln σ + ln cosh w − ½ ln(1 + z²) − ½ sinh² w,
// and a fixed ridge −0.001 η_phi² that keeps the tail weight from running off on small data.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <utility>

#include "gamlss/shash/designs.hpp"

namespace zolvi {

struct ShashEvalContext {
    ShashDesignRefs designs;
    std::array<Eigen::MatrixXd, 4> penalty_blocks;  // λ_j S_k, or zeros
    double b = 0.01;
};

// Index of the pair (a, b), a ≤ b, in the packed upper triangle of a symmetric 4 × 4 matrix:
// mu-mu, mu-tau, mu-eps, mu-phi, tau-tau, tau-eps, tau-phi, eps-eps, eps-phi, phi-phi.
constexpr int shash_pair_index(int a, int b) {
    if (a > b) std::swap(a, b);
    return a * 4 - a * (a - 1) / 2 + (b - a);
}

// The pair (a, b) at each packed index.
struct ShashPair {
    int a, b;
};
inline constexpr std::array<ShashPair, 10> kShashPairs = [] {
    std::array<ShashPair, 10> p{};
    for (int a = 0; a < 4; ++a)
        for (int b = a; b < 4; ++b) p[shash_pair_index(a, b)] = {a, b};
    return p;
}();

// One observation: the log-density with the ridge, its gradient G and Hessian W in η.
struct ShashObsTerms {
    double loglik = 0.0;
    std::array<double, 4> grad{};
    std::array<double, 10> hess{};  // packed by shash_pair_index
};

// The log-density with the ridge alone (the line search needs nothing more).
double shash_obs_loglik(double y, const std::array<double, 4>& eta, double b);
ShashObsTerms shash_obs_terms(double y, const std::array<double, 4>& eta, double b);

// L(β) = Σ_i [ℓ_i − 0.001 η_phi,i²] − ½ Σ_k β_k' Sλ_k β_k.
double shash_loglik(const ShashEvalContext& ctx, const Eigen::Ref<const Eigen::VectorXd>& beta,
                    const Eigen::Ref<const Eigen::VectorXd>& y);

// What a change of a sum over the n rows, L(β) or the criterion, must exceed to show above its
// rounding, which grows like √n·ε times the sum's size.
double shash_value_resolution(double value, Eigen::Index n);

// (∇L, ∇²L) at β.
std::pair<Eigen::VectorXd, Eigen::MatrixXd> shash_obs_derivatives(const ShashEvalContext& ctx,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& beta,
                                                                  const Eigen::Ref<const Eigen::VectorXd>& y);

// out += Σ_i Σ_{a,b} weights(i, pair(a, b)) x_a,i x_b,i' over the P × P joint layout, both
// triangles; `weights` is n × 10 in packed pair order.
void add_shash_block_crossprods(const ShashDesignRefs& designs, const Eigen::Ref<const Eigen::MatrixXd>& weights,
                                Eigen::MatrixXd& out);

}  // namespace zolvi
