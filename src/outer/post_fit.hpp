// Statistics of a finished fit and the fitted model built from them, shared by every outer driver
// and by the fit entries that build their own record: effective degrees of freedom, the covariance
// of the coefficients and the scale estimates.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "design/fitted_gam.hpp"
#include "inner/inner_fit.hpp"
#include "linalg/design_matrix.hpp"

namespace zolvi {

// tr(H⁻¹ X' diag(w) X) from the fit's factor; the fit's expected-information factor and its
// weights replace both when present. w has at least n entries. The Gram matrix is formed in row
// panels (no copy of X).
double compute_edf_total(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& w, const InnerFit& fit);
double compute_edf_total(const Eigen::MatrixXd& x, const Eigen::Ref<const Eigen::VectorXd>& w, const InnerFit& fit);
// The same at the fit's own factor weights, from the Gram the fit's factor was made of where the
// solver kept it (no pass over X).
double fit_edf_total(const DesignMatrix& x, const InnerFit& fit);
double fit_edf_total(const Eigen::MatrixXd& x, const InnerFit& fit);

// tr(H⁻¹ G) from the fit's factor, for a caller that already holds G = X' diag(w) X at the fit's
// factor weights (the Gaussian cross products).
double edf_from_gram(const Eigen::MatrixXd& gram, const InnerFit& fit);

// An edf counted over `columns` columns, which it lies between 0 and in exact arithmetic: put into
// [0, columns] where it strays by rounding (1e-6 of the columns), NaN where it strays further, as it
// does when read from a factor conditioned past what double precision resolves.
double bounded_edf(double edf, double columns);

// scale · H⁻¹; H⁻¹ alone when scale is exactly 1 or NaN. With an expected-information factor, the
// inverse of that factor, never scaled.
Eigen::MatrixXd compute_vcov(const InnerFit& fit, double scale);

// Entry k: c_k − exp(ρ_k) tr(H⁻¹ S_k), c_k the number of the first p rows of S_k with a non-zero
// (or NaN) entry among the first p columns, bounded into [0, c_k] (bounded_edf). The fit's own factor
// is used.
Eigen::VectorXd compute_edf_per_term(const std::vector<Eigen::MatrixXd>& penalties,
                                     const Eigen::Ref<const Eigen::VectorXd>& rho, Eigen::Index p, const InnerFit& fit);

// Pearson estimate Σ w_i (y_i − m_i)² / V(m_i) / (n − edf), m_i = max(μ_i, mu_floor); NaN when
// n − edf is not positive. `variance` is the family's V of the floored mean.
template <typename Variance>
double pearson_scale(const Eigen::Ref<const Eigen::VectorXd>& y, std::uint64_t n, double mu_floor,
                     const std::optional<Eigen::VectorXd>& prior_weights, const Eigen::Ref<const Eigen::VectorXd>& mu,
                     double edf_total, Variance variance) {
    const double r = static_cast<double>(n) - edf_total;
    if (!(r > 0.0)) return std::nan("");
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double m = std::fmax(mu(i), mu_floor);
        const double d = y(i) - m;
        const double w = prior_weights ? (*prior_weights)(i) : 1.0;
        sum += w * d * d / variance(m);
    }
    return sum / r;
}

// The fitted model from a driver's outer outcome and its final inner fit. `edf_total` and `scale`
// come from the driver, whose scale rule is its own; `p` is the number of columns of the design.
FittedGam assemble_fitted_gam(const OuterOutcome& out, InnerFit&& fit, const std::vector<Eigen::MatrixXd>& penalties,
                              Eigen::Index p, double edf_total, double scale, std::uint64_t n, Predictor&& predictor,
                              LinkKind link_kind, const FitStatsSnapshot& stats);

// Profiled Gaussian scale (D + Σ λ_k β'S_kβ) / (n − Mp), D the fit's weighted residual sum of
// squares and each β'S_kβ at least 0, so never below 0; NaN when n ≤ Mp.
double gaussian_scale(const std::vector<Eigen::MatrixXd>& penalties, const Eigen::Ref<const Eigen::VectorXd>& rho,
                      const InnerFit& fit, std::uint64_t n, std::uint64_t mp);

}  // namespace zolvi
