// The outer drivers: choose the log smoothing parameters of a single-predictor fit and turn the
// final inner fit into a FittedGam. One instance per family without shape parameters; each is
// compiled once, in its own translation unit (src/outer/instances).
#pragma once

#include <Eigen/Dense>
#include <concepts>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/records.hpp"
#include "family/families.hpp"
#include "outer/scale_inputs.hpp"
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

// PIRLS families whose outer road is damped Newton or Fellner-Schall.
template <typename F>
concept FixedScalePirlsFamily = std::same_as<F, Poisson> || std::same_as<F, Bernoulli>;
template <typename F>
concept EstimatedScalePirlsFamily = std::same_as<F, InverseGaussian> || std::same_as<F, GammaInverse> ||
                                    std::same_as<F, GammaLog> || std::same_as<F, QuasiPoisson> ||
                                    std::same_as<F, QuasiBinomial>;

// The default outer tuning of each family's path (used when the thread has no override).
template <typename F>
constexpr OuterTuning default_outer_tuning() {
    if constexpr (std::same_as<F, InverseGaussian> || std::same_as<F, GammaInverse> || std::same_as<F, GammaLog>)
        return OuterTuning{5e-5, 1e-5, 200, 5.0};
    else
        return OuterTuning{1e-7, 1e-7, 200, 5.0};
}

// Poisson and Bernoulli: scale 1.
template <FixedScalePirlsFamily F>
Result<FittedGam> optimize_outer(const F& family, FitConfig cfg);

// Inverse Gaussian, both Gamma links, quasi-Poisson, quasi-binomial: Pearson scale of the final fit.
template <EstimatedScalePirlsFamily F>
Result<FittedGam> optimize_outer(const F& family, FitConfig cfg, ScaleInputs scale_inputs);

// Gaussian: closed-form inner solve, profiled scale.
Result<FittedGam> optimize_outer(const Gaussian& family, FitConfig cfg);

// Quantile (ELF): the family value carries τ, σ and λ as given (σ, λ ≤ 0 mean automatic).
Result<FittedGam> optimize_outer(const ELF& family, FitConfig cfg);

// The penalised least-squares start of every ELF inner solve, shifted to the τ-quantile of its
// residuals, with the σ and λ the fit will use. Prior weights weigh the least squares, the
// residual spread and the quantile as if each row were repeated that many times.
struct ElfWarmStart {
    Eigen::VectorXd beta;
    double sigma = 0.0;
    double lambda = 0.0;
};
Result<ElfWarmStart> elf_warm_start(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::VectorXd>& y,
                                    const std::vector<Eigen::MatrixXd>& penalties, double tau, double sigma,
                                    double lambda, const std::optional<Eigen::VectorXd>& prior_weights = std::nullopt);

extern template Result<FittedGam> optimize_outer<Poisson>(const Poisson&, FitConfig);
extern template Result<FittedGam> optimize_outer<Bernoulli>(const Bernoulli&, FitConfig);
extern template Result<FittedGam> optimize_outer<InverseGaussian>(const InverseGaussian&, FitConfig, ScaleInputs);
extern template Result<FittedGam> optimize_outer<GammaInverse>(const GammaInverse&, FitConfig, ScaleInputs);
extern template Result<FittedGam> optimize_outer<GammaLog>(const GammaLog&, FitConfig, ScaleInputs);
extern template Result<FittedGam> optimize_outer<QuasiPoisson>(const QuasiPoisson&, FitConfig, ScaleInputs);
extern template Result<FittedGam> optimize_outer<QuasiBinomial>(const QuasiBinomial&, FitConfig, ScaleInputs);

}  // namespace zolvi
