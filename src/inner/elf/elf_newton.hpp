// Inner fit of the extended log-F quantile family: a ridge-stabilised penalised Newton iteration
// on the smoothed check loss, with a step-halving line search on the penalised objective.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "inner/inner_fit.hpp"

namespace zolvi {

struct ElfProblem {
    std::vector<Eigen::MatrixXd> penalties;
    std::shared_ptr<const Eigen::MatrixXd> x;
    Eigen::VectorXd y;
    // Each row's loss, weight and score are multiplied by its weight, as in PIRLS; absent means all
    // ones.
    std::optional<Eigen::VectorXd> prior_weights;
    double tau = 0.5;
    double sigma = 1.0;
    double lambda = 1.0;
    std::uint64_t max_iter = 50;
    // The largest move of a fitted value, as a share of σ, that ends the iteration.
    double tol = 1e-7;
    // Trial step lengths per iteration before the line search gives up.
    std::uint64_t max_halvings = 20;
    // Absent means zeros.
    std::optional<Eigen::VectorXd> beta_start;
};

// What the objective reads, built once per solve. `eta` is scratch for Xβ.
struct ElfObjectiveContext {
    const ElfProblem& problem;
    Eigen::Index n;
    double tau;
    double sigma;
    double lambda;
    Eigen::MatrixXd s_lambda;
    double penalty_weight = 1.0;
    Eigen::VectorXd eta;
};

// F(β) = Σ w_i ℓ(y_i − x_iβ) + β'S_λβ; +∞ as soon as one unit loss of a weighted row is not finite.
double elf_objective(ElfObjectiveContext& ctx, const Eigen::Ref<const Eigen::VectorXd>& beta);

// ELF unit loss of one residual (no weight).
double elf_unit_loss(double r, double tau, double sigma, double lambda);

Result<InnerFit> elf_newton_fit(const ElfProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho);

}  // namespace zolvi
