// The response-family interface: what a family type states about itself (link, scale mode,
// weight form, inner solver, what it supports) and the concepts the generic solvers, criteria
// and drivers require of it. Families are plain value types; nothing here is virtual, and an
// operation a family lacks simply makes the generic code that needs it fail to compile.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "linalg/fma_kernels.hpp"

namespace zolvi {

using FamVec = Eigen::Ref<const Eigen::VectorXd>;

// The link of a fitted model; the indices are those under which a stored model keeps it.
enum class LinkKind : std::uint32_t { Identity = 0, Log = 1, Logit = 2, Inverse = 3 };
// "Identity", "Log", "Logit", "Inverse".
std::string_view link_kind_name(LinkKind k);

// How the criterion treats the scale φ; what each mode computes belongs to the criterion.
enum class ScaleMode : std::uint8_t { Fixed, Profiled, MaximumLikelihood, OwnLikelihood, ShapeParameter };

// The form of the PIRLS working weights (None: the family is not fitted by PIRLS).
enum class WeightForm : std::uint8_t { None, Fisher, NewtonWithFisherFallback, Own };

// Which inner solver fits the coefficients.
enum class InnerSolver : std::uint8_t { ClosedForm, Pirls, ElfNewton, OcatNewton };

// Working weight and working response of one observation.
struct WorkingPair {
    double weight;
    double response;
};

// Per-observation derivatives of the prior-weighted unit deviance d (η-derivatives d′, d″, d‴;
// η = μ for the identity-link families that provide them) with respect to the shape parameters.
// Matrices are n × T.
struct ShapeDerivatives {
    Eigen::VectorXd d3;        // w·d‴
    Eigen::MatrixXd d_theta;   // w·∂d/∂θ_j
    Eigen::MatrixXd d1_theta;  // w·∂d′/∂θ_j
    Eigen::MatrixXd d2_theta;  // w·∂d″/∂θ_j
};

// What the PIRLS step-halving test needs from the iteration it runs in.
struct HalvingContext {
    bool first_iteration;
    double previous_pdev;  // penalised deviance of the accepted iterate
    double tol_h;          // allowed increase of the penalised deviance
};

// Response checks in row order; the first offending row ends the scan.
// "{name} requires y > 0; got y={} at row {}"
Status check_response_positive(std::string_view name, const FamVec& y);
// "{name} requires y ≥ 0; got y={} at row {}"
Status check_response_nonnegative(std::string_view name, const FamVec& y);
// "{name} requires y in [0, 1]; got y={} at row {}"
Status check_response_unit_interval(std::string_view name, const FamVec& y);

// μ₀ = max(y, share · ȳ), or max(y, share) when ȳ is not positive: the start mean of a family whose
// model holds for y in any units, floored in y's own units so that a rescaled y starts alike.
Eigen::VectorXd start_mean_above_share_of_mean(const FamVec& y, double share);

// Index guard of the whole-vector operations: every caller passes arrays of at least n entries.
inline void require_length(const FamVec& v, Eigen::Index n, const char* what) {
    if (v.size() < n) throw ProgrammingError(what);
}

// Σ_i w_i d(y_i, μ_i) over the n = y.size() rows in order, from 0.0.
template <typename Unit>
double weighted_deviance_sum(const FamVec& y, const FamVec& mu, const FamVec& w, Unit unit) {
    const Eigen::Index n = y.size();
    require_length(mu, n, "deviance: mu shorter than y");
    require_length(w, n, "deviance: prior weights shorter than y");
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += w[i] * unit(y[i], mu[i]);
    return sum;
}

// Σ w_i d(y_i, μ_i) in row order for a unit deviance that takes one logarithm per row:
// d = from_log(y, μ, ln arg(y, μ)). The logarithms are taken a block of rows at a time
// (log_in_place), the same values a pass over the rows that fits the model takes.
template <typename Arg, typename FromLog>
double weighted_log_deviance_sum(const FamVec& y, const FamVec& mu, const FamVec& w, Arg arg, FromLog from_log) {
    const Eigen::Index n = y.size();
    require_length(mu, n, "deviance: mu shorter than y");
    require_length(w, n, "deviance: prior weights shorter than y");
    constexpr Eigen::Index kBlock = 256;
    double logs[kBlock];
    double sum = 0.0;
    for (Eigen::Index r0 = 0; r0 < n; r0 += kBlock) {
        const Eigen::Index nb = std::min(kBlock, n - r0);
        for (Eigen::Index i = 0; i < nb; ++i) logs[i] = arg(y[r0 + i], mu[r0 + i]);
        log_in_place(logs, nb);
        for (Eigen::Index i = 0; i < nb; ++i) sum += w[r0 + i] * from_log(y[r0 + i], mu[r0 + i], logs[i]);
    }
    return sum;
}

// ---- Concepts --------------------------------------------------------------------------------

// Every family type: its static traits and the link.
template <typename F>
concept ResponseFamily = std::copyable<F> && requires(const F& f, double x) {
    { F::link_kind } -> std::convertible_to<LinkKind>;
    { F::scale_mode } -> std::convertible_to<ScaleMode>;
    { F::weight_form } -> std::convertible_to<WeightForm>;
    { F::inner_solver } -> std::convertible_to<InnerSolver>;
    { F::has_analytic_shape_grad } -> std::convertible_to<bool>;
    { F::has_ift_shape_grad } -> std::convertible_to<bool>;
    { F::accepts_start_coefficients } -> std::convertible_to<bool>;
    { f.n_shape_params() } -> std::convertible_to<std::size_t>;
    { f.link(x) } -> std::same_as<double>;
    { f.link_deriv(x) } -> std::same_as<double>;
    { f.inverse_link(x) } -> std::same_as<double>;
    // The domain of a fit, without the floors of the formulas: an η the link maps to a mean (finite,
    // and for some links signed), and a mean the likelihood admits. Both false for a NaN.
    { F::eta_in_domain(x) } -> std::same_as<bool>;
    { F::mean_in_domain(x) } -> std::same_as<bool>;
};

// Families whose η domain ends at a finite value (the inverse link's η > 0).
template <typename F>
inline constexpr bool has_eta_edge = requires { requires F::eta_domain_has_edge; };

// One fitted row inside the family's domain; `&` rather than `&&`, so that a pass over many rows
// takes no branch per row.
template <ResponseFamily F>
bool row_in_domain(double eta, double mu) {
    return F::eta_in_domain(eta) & F::mean_in_domain(mu);
}

// Every row of a fit (η and μ of one length) inside the family's domain.
template <ResponseFamily F>
bool fit_in_domain(const FamVec& eta, const FamVec& mu) {
    const Eigen::Index n = eta.size();
    if (mu.size() != n) return false;
    bool in = true;
    for (Eigen::Index i = 0; i < n; ++i) in &= row_in_domain<F>(eta[i], mu[i]);
    return in;
}

template <typename F>
concept NamedFamily = ResponseFamily<F> && requires {
    { F::display_name() } -> std::convertible_to<std::string_view>;
};

// Families whose fit entry checks the response domain before fitting.
template <typename F>
concept ResponseCheckedFamily = ResponseFamily<F> && requires(const F& f, const FamVec& y) {
    { f.validate_response(y) } -> std::same_as<Status>;
};

// Deviance Σ w_i d(y_i, μ_i) and its unit.
template <typename F>
concept DevianceFamily = ResponseFamily<F> && requires(const F& f, double x, const FamVec& v) {
    { f.unit_deviance(x, x) } -> std::same_as<double>;
    { f.deviance(v, v, v) } -> std::same_as<double>;
};

// What the generic PIRLS solver needs.
//   working_pair(y, μ, η, w): the family's working weight and response of one observation;
//   fisher_weight(μ, w): the prior-weighted Fisher weight w/(g′(g′V)) with the family's floors,
//   differenced for dW/dη (also for the Newton-form families).
template <typename F>
concept PirlsFamily = DevianceFamily<F> && (F::inner_solver == InnerSolver::Pirls) &&
                      requires(const F& f, double x, const FamVec& v) {
                          { f.variance(x) } -> std::same_as<double>;
                          { f.start_mean(v) } -> std::same_as<Eigen::VectorXd>;
                          { f.working_pair(x, x, x, x) } -> std::same_as<WorkingPair>;
                          { f.fisher_weight(x, x) } -> std::same_as<double>;
                      };

// The four PIRLS instances that take start coefficients.
template <typename F>
concept StartCoefficientFamily = PirlsFamily<F> && F::accepts_start_coefficients;

template <typename F>
concept NewtonWeightFamily = PirlsFamily<F> && (F::weight_form == WeightForm::NewtonWithFisherFallback) &&
                             requires(const F& f, double x) {
                                 { f.link_deriv2(x) } -> std::same_as<double>;
                                 { f.variance_deriv(x) } -> std::same_as<double>;
                             };

// Log-likelihood of the saturated model, summed without prior weights.
template <typename F>
concept SaturatedLoglikFamily = ResponseFamily<F> && requires(const F& f, const FamVec& y) {
    { f.saturated_loglik(y) } -> std::same_as<double>;
};

// Families with shape parameters: set_shape_params gives a new value from the shape part s.
template <typename F>
concept ShapeFamily = ResponseFamily<F> && requires(const F& f, const FamVec& s) {
    { f.set_shape_params(s) } -> std::same_as<F>;
};

// analytic_shape_score_gradient(y, μ, Dp, c): gradient of the family's criterion part in the
// shape parameters with the coefficients held fixed (length n_shape_params).
template <typename F>
concept AnalyticShapeGradFamily = ShapeFamily<F> && F::has_analytic_shape_grad &&
                                  requires(const F& f, const FamVec& v, double x) {
                                      { f.analytic_shape_score_gradient(v, v, x, x) } -> std::same_as<Eigen::VectorXd>;
                                  };

// level1_shape_derivatives(y, μ or η, prior weights): the bundle of the implicit-function gradient.
template <typename F>
concept IftShapeGradFamily = ShapeFamily<F> && F::has_ift_shape_grad &&
                             requires(const F& f, const FamVec& v, const std::optional<Eigen::VectorXd>& w) {
                                 { f.level1_shape_derivatives(v, v, w) } -> std::same_as<ShapeDerivatives>;
                             };

// ---- Generic helpers over the family ---------------------------------------------------------

// Working weights and working response of every observation into preallocated buffers.
template <PirlsFamily F>
void working_weights(const F& f, const FamVec& y, const FamVec& mu, const FamVec& eta, const FamVec& w,
                     Eigen::Ref<Eigen::VectorXd> weights, Eigen::Ref<Eigen::VectorXd> response) {
    const Eigen::Index n = y.size();
    for (Eigen::Index i = 0; i < n; ++i) {
        const WorkingPair wp = f.working_pair(y[i], mu[i], eta[i], w[i]);
        weights[i] = wp.weight;
        response[i] = wp.response;
    }
}

// The PIRLS step-halving test: a non-finite trial penalised deviance, then per row (over η) an η
// or μ outside the family's domain or a non-finite unweighted unit deviance, ask for a halving,
// also in the first iteration; otherwise only a rise of the penalised deviance by more than tol_h
// does, and not in the first.
template <DevianceFamily F>
bool pirls_halving_needed(const F& f, const FamVec& y, double trial_pdev, const FamVec& eta, const FamVec& mu,
                          const HalvingContext& ctx) {
    if (!std::isfinite(trial_pdev)) return true;
    const Eigen::Index n = eta.size();
    if (mu.size() < n || y.size() < n) throw ProgrammingError("pirls_halving_needed: y or mu shorter than eta");
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!row_in_domain<F>(eta[i], mu[i])) return true;
        if (!std::isfinite(f.unit_deviance(y[i], mu[i]))) return true;
    }
    if (ctx.first_iteration) return false;
    return trial_pdev - ctx.previous_pdev > ctx.tol_h;
}

}  // namespace zolvi
