// What the inner and outer solves of the sinh-arcsinh model read: the problem, its fixed limits,
// the penalty blocks at a given ρ, and the shifted Cholesky factorisation both solves share.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "gamlss/shash/designs.hpp"

namespace zolvi {

struct ShashProblem {
    Eigen::MatrixXd x_mu;
    Eigen::MatrixXd x_tau;
    Eigen::MatrixXd x_eps;
    Eigen::MatrixXd x_phi;
    Eigen::VectorXd y;
    std::optional<ShashPenalty> penalty_mu;
    std::optional<ShashPenalty> penalty_tau;
    std::optional<ShashPenalty> penalty_eps;
    std::optional<ShashPenalty> penalty_phi;
    double b = 0.01;

    ShashDesignRefs designs() const { return {&x_mu, &x_tau, &x_eps, &x_phi}; }
    const std::optional<ShashPenalty>& penalty(std::size_t k) const;
    ShashSizes sizes() const;
};

// The inner tolerances read each coefficient's gradient and step in its own units, those of the
// curvature of L along it: |g_j| / sqrt|H_jj| and |Δβ_j| · sqrt|H_jj|.
struct ShashSettings {
    std::uint64_t inner_max_iter = 100;
    double inner_grad_tol = 1e-8;
    double inner_step_tol = 1e-11;
    std::uint64_t inner_max_halvings = 40;
    std::uint64_t outer_max_iter = 50;
    double outer_grad_tol = 1e-4;
    double outer_step_tol = 1e-6;
    std::uint64_t outer_max_halvings = 30;
};

struct StabilisedFactor {
    Eigen::MatrixXd factor;  // lower, L L' = M + shift·I
    double shift = 0.0;
};

std::uint64_t count_penalised_blocks(const ShashProblem& problem);

// λ_j S_k for the j-th penalised block, zeros for the others. ρ must have one entry per penalised
// block (a programming error otherwise).
std::array<Eigen::MatrixXd, 4> shash_penalty_matrix(const ShashProblem& problem,
                                                    const Eigen::Ref<const Eigen::VectorXd>& rho);

// Factorises M + shift·I for shift = 0, base, 10·base, … (40 attempts).
Result<StabilisedFactor> stabilise_spd(Eigen::MatrixXd m, Eigen::Index n);

// The problem with each penalised block's coefficients turned to the eigenvectors of its penalty,
// which there becomes the diagonal of its r largest eigenvalues and exact zeros. The criterion,
// the edf and every linear predictor are the same; what changes is rounding at large λ: λ times a
// penalty whose null space is zero only to rounding puts λ·1e-16 into the gradient and the
// Hessian, which at the box bound exp(30) is far above what the outer search must resolve.
struct ShashEigenbasis {
    ShashProblem problem;
    std::array<Eigen::MatrixXd, 4> rotation;  // p_k × p_k, orthogonal; identity when unpenalised

    // β in the turned coordinates from β in the problem's own, and back.
    Eigen::VectorXd turned(const Eigen::Ref<const Eigen::VectorXd>& beta) const;
    Eigen::VectorXd original(const Eigen::Ref<const Eigen::VectorXd>& beta) const;
};
Result<ShashEigenbasis> shash_penalty_eigenbasis(ShashProblem problem);

// The block-diagonal P × P matrix of four blocks.
Eigen::MatrixXd shash_block_diagonal(const std::array<Eigen::MatrixXd, 4>& blocks);

}  // namespace zolvi
