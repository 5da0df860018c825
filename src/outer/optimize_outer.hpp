// The outer drivers: choose the log smoothing parameters of a single-predictor fit and turn the
// final inner fit into a FittedGam. One instance per family without shape parameters; each is
// compiled once, in its own translation unit (src/outer/instances).
#pragma once

#include <Eigen/Dense>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/records.hpp"
#include "family/families.hpp"
#include "inner/elf/elf_newton.hpp"
#include "outer/settings.hpp"

namespace zolvi {

// What a fit entry hands its driver. The driver owns the design from the call on (its predictor
// moves into the result); `n` is stored as the result's `n` without a further test.
struct FitConfig {
    ModelDesign design;
    std::uint64_t n = 0;
    Eigen::VectorXd y;
    // Absent means all ones.
    std::optional<Eigen::VectorXd> prior_weights;
};

// PIRLS families without shape parameters, whose outer road is damped Newton or Fellner-Schall.
// With a fixed scale the family states the saturated log-likelihood its criterion subtracts;
// otherwise the V(μ) and the floor of μ of its Pearson scale (pearson_variance, pearson_mean_floor).
template <typename F>
concept RhoPirlsFamily =
    PirlsFamily<F> && !ShapeFamily<F> &&
    ((F::scale_mode == ScaleMode::Fixed &&
      requires(const F& f, const FamVec& y, const std::optional<Eigen::VectorXd>& w) {
          { f.saturated_loglik(y, w) } -> std::same_as<double>;
      }) ||
     (F::scale_mode != ScaleMode::Fixed && requires(double m) {
         { F::pearson_mean_floor } -> std::convertible_to<double>;
         { F::pearson_variance(m) } -> std::same_as<double>;
     }));

// Scale 1 for a fixed scale (Poisson, Bernoulli); otherwise the Pearson scale of the final fit
// (inverse Gaussian, both Gamma links, quasi-Poisson, quasi-binomial).
template <RhoPirlsFamily F>
Result<FittedGam> optimize_outer(const F& family, FitConfig cfg);

// Gaussian: closed-form inner solve, profiled scale.
Result<FittedGam> optimize_outer(const Gaussian& family, FitConfig cfg);

// Quantile (ELF): the family value carries τ, σ and λ as given (σ, λ ≤ 0 mean automatic).
Result<FittedGam> optimize_outer(const ELF& family, FitConfig cfg);

// The penalised least-squares start of every ELF inner solve, shifted to the τ-quantile of its
// residuals, with the σ and λ the fit will use: a σ or λ > 0 as given; otherwise σ = τ(1 − τ)/f
// and λ = τ(1 − τ)/(10 f), f the density of the residuals at their τ-quantile. Prior weights weigh
// the least squares, the residual quantiles and their density as if each row were repeated that
// many times.
struct ElfWarmStart {
    Eigen::VectorXd beta;
    double sigma = 0.0;
    double lambda = 0.0;
};
Result<ElfWarmStart> elf_warm_start(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::VectorXd>& y,
                                    const std::vector<Eigen::MatrixXd>& penalties, double tau, double sigma,
                                    double lambda, const std::optional<Eigen::VectorXd>& prior_weights = std::nullopt);

// The problem every inner solve of a quantile fit reads: the penalties, X, y and prior weights of
// the fit, τ, the warm start's σ, λ and β, and the path's limits (50 iterations, a tolerance of
// 1e-7, 20 halvings).
ElfProblem quantile_inner_problem(std::vector<Eigen::MatrixXd> penalties, std::shared_ptr<const Eigen::MatrixXd> x,
                                  Eigen::VectorXd y, std::optional<Eigen::VectorXd> prior_weights, double tau,
                                  ElfWarmStart ws);

#define ZOLVI_OUTER_DECLARE(F) extern template Result<FittedGam> optimize_outer<F>(const F&, FitConfig);
ZOLVI_RHO_PIRLS_FAMILIES(ZOLVI_OUTER_DECLARE)
#undef ZOLVI_OUTER_DECLARE

}  // namespace zolvi
