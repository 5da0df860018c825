// Typed entries of one fit: check that the response and prior weights fit the design and the
// family, then start the family's outer driver. Bad input is refused here, before any
// factorisation, with a readable message.
#pragma once

#include <Eigen/Dense>
#include <concepts>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/records.hpp"
#include "family/families.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/rho_start.hpp"

namespace zolvi {

using FitVec = Eigen::Ref<const Eigen::VectorXd>;

// Families whose entry starts a ρ-only driver of their own: the PIRLS families without shape
// parameters and the closed-form Gaussian.
template <typename F>
concept ShapeFreeFamily = RhoPirlsFamily<F> || (ResponseFamily<F> && F::inner_solver == InnerSolver::ClosedForm);

// The row-count and weight-length checks that every entry makes first.
Status check_fit_shapes(std::uint64_t n, const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights);

// The checks every entry makes last, just before its driver starts: at least one row, prior
// weights finite and non-negative (a zero weight drops its row), and a finite response. Each
// refusal names the argument, the value and the row.
Status check_fit_values(std::uint64_t n, const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights);

template <ShapeFreeFamily F>
Result<FittedGam> fit_family(const F& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);

// The quantile entry hands τ, σ and λ to its driver without looking at them.
Result<FittedGam> fit_family(const ELF& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);

// Scaled t: `family` carries the start values init_nu (ν) and init_sigma2 (σ²). The fit runs on
// the response divided by its sample standard deviation s when s > 1, and the record comes back
// on the scale of y.
Result<FittedGam> fit_family(const TDist& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);

// The sample standard deviation of y when it is finite and above 1, else 1: the scaled-t fit
// divides y by it.
double tdist_standardisation_factor(const FitVec& y);
// The same with each row counted by its prior weight (W = Σ w_i rows; 1 when W ≤ 1), so that
// weights of 2 standardise as duplicated rows do.
double tdist_standardisation_factor(const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights);
// The default start of σ²: the sample variance of y where it is a positive number, else 1. A start
// in y's units, so that a fit of y in other units starts alike (the box of ln σ² lies around it).
double tdist_start_sigma2(const FitVec& y);

// Tweedie: `family` carries p (held fixed, or the start of its estimation when profile_p) and
// the start dispersion φ.
// The default start φ: the Pearson dispersion Σ w (y − ȳ)²/(Σ w ȳ^p) around the weighted mean ȳ,
// each row counted by its weight as the family counts it (weights of 2 start as duplicated rows),
// in φ's units (those of y^{2−p}); 1 where that is not a positive number.
double tweedie_start_phi(const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights, double p);
Result<FittedGam> fit_family(const Tweedie& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);

// Ordered categorical: `family` carries R and the caller's start thresholds; all zeros (or none)
// asks for start thresholds derived from the category counts.
Result<FittedGam> fit_family(const Ocat& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);

// The same entry on the caller's raw values: the category count and start thresholds are checked
// here (R ≥ 3; a non-zero start must hold R − 2 entries), so a caller may pass them unvalidated.
Result<FittedGam> fit_ocat(ModelDesign design, std::uint64_t n, const FitVec& y,
                           const std::optional<Eigen::VectorXd>& prior_weights, std::uint64_t n_cats,
                           const FitVec& init_theta);

// Start log-gaps from the category counts (one added to each) on the logit scale, first cut at −1.
Eigen::VectorXd ocat_start_thresholds(const FitVec& y, std::uint64_t n_cats);

// Negative binomial: `family` carries the start θ (init_theta). Its own profile-shape driver runs
// Newton over ρ and moves log θ between the ρ steps.
Result<FittedGam> fit_family(const NegBin& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights);


#define ZOLVI_FIT_FAMILY_DECLARE(F)                                                                 \
    extern template Result<FittedGam> fit_family<F>(const F&, ModelDesign, std::uint64_t, const FitVec&, \
                                                    const std::optional<Eigen::VectorXd>&);
ZOLVI_FIT_FAMILY_DECLARE(Gaussian)
ZOLVI_RHO_PIRLS_FAMILIES(ZOLVI_FIT_FAMILY_DECLARE)
#undef ZOLVI_FIT_FAMILY_DECLARE

}  // namespace zolvi
