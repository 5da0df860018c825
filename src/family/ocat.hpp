// Ordered categories 1 … R by a cumulative-logit model with cut points −∞ < −1 < c₂ < … < +∞.
// The R − 2 thresholds (log-gaps between cut points) are the shape parameters. Fitted by its own
// full-Newton solve, never PIRLS; the "link" is the identity on the latent scale.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "family/family.hpp"
#include "family/link.hpp"

namespace zolvi {

// Smallest positive normal double: the floor of category probabilities.
inline constexpr double kOcatProbFloor = 2.2250738585072014e-308;

class Ocat : public IdentityLink {
public:
    static constexpr ScaleMode scale_mode = ScaleMode::Fixed;
    static constexpr WeightForm weight_form = WeightForm::None;
    static constexpr InnerSolver inner_solver = InnerSolver::OcatNewton;
    static constexpr bool has_analytic_shape_grad = false;
    static constexpr bool has_ift_shape_grad = true;
    static constexpr bool accepts_start_coefficients = false;

    // "Ocat requires R ≥ 3, got {}", then "Ocat thresholds length must equal n_cats - 2".
    static Result<Ocat> create(Eigen::VectorXd thresholds, std::uint64_t n_cats);

    std::uint64_t n_cats() const { return n_cats_; }
    const Eigen::VectorXd& thresholds() const { return thresholds_; }
    std::size_t n_shape_params() const { return static_cast<std::size_t>(n_cats_ - 2); }
    // The "mean" of a fit is the latent η, any finite value.
    static bool mean_in_domain(double mu) { return std::fabs(mu) <= kLargestFinite; }

    // R + 1 values: −∞, −1, then + e^(θ_j) accumulated, then +∞.
    Eigen::VectorXd cut_points() const;
    // round(y) half away from zero, clamped to 1 … R (NaN → 1).
    std::int64_t category(double y) const;
    // P(k | η) from the cut points, without differences of two values near 1.
    static double category_probability(const Eigen::VectorXd& cuts, std::int64_t k, double eta);
    // (∂a/∂θ_j, ∂b/∂θ_j) of category k's interval a = c_{k−1} − η, b = c_k − η, given e^(θ_j)
    // (j counted from 0): a threshold moves every cut point above it.
    std::pair<double, double> interval_shift(std::int64_t k, Eigen::Index j, double exp_theta_j) const;

    // −2 Σ_i a_i ln max(P_i, P_min) over the entries of η (y and a at least as long).
    double deviance(const FamVec& y, const FamVec& eta, const FamVec& a) const;
    // "Ocat requires y to be an integer in 1..={}; got y={} at row {}"
    Status validate_response(const FamVec& y) const { return check_codes(y, n_cats_); }
    // The same for R categories, before a family exists.
    static Status check_codes(const FamVec& y, std::uint64_t n_cats);

    // thresholds := s, copied without transform (s has R − 2 entries).
    Ocat set_shape_params(const FamVec& s) const;
    // d‴ and the threshold derivatives of d, d′, d″, each times the prior weight (1 if absent).
    ShapeDerivatives level1_shape_derivatives(const FamVec& y, const FamVec& eta,
                                              const std::optional<Eigen::VectorXd>& prior_weights) const;

    bool operator==(const Ocat& o) const {
        return n_cats_ == o.n_cats_ && thresholds_.size() == o.thresholds_.size() && thresholds_ == o.thresholds_;
    }

private:
    Ocat(Eigen::VectorXd thresholds, std::uint64_t n_cats) : thresholds_(std::move(thresholds)), n_cats_(n_cats) {}

    Eigen::VectorXd thresholds_;
    std::uint64_t n_cats_;
};

// R categories with R − 2 zero thresholds (the fit entry derives the start thresholds).
Result<Ocat> ocat_identity(std::uint64_t n_cats);

// Logistic density and its first three derivatives, 0 at an infinite argument.
double logistic_density(double x);
double logistic_density_d1(double x);
double logistic_density_d2(double x);
double logistic_density_d3(double x);

}  // namespace zolvi
