/*
 * Turns a finished inner fit into summary statistics and the record handed back to the caller.
 * Total effective degrees of freedom are the trace of an inverted factor times a weighted Gram
 * matrix, and the covariance is built from the same kind of inverse. The order of calls matters: a
 * Pearson scale divides by n minus the edf, so the edf is formed first, then the scale, and both
 * are passed into the assembly. Nothing is shared between calls, but the assembly takes the
 * coefficients out of the fit and the predictor from its caller.
 */
#include "outer/post_fit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "inner/weighted_gram.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"

namespace zolvi {

namespace {

template <typename X>
double edf_total_of(const X& x, const Eigen::Ref<const Eigen::VectorXd>& w, const InnerFit& fit) {
    const Eigen::Index n = x.rows();
    WeightedGram gram(x);
    // Factor and weights are switched together: one set's inverse times the other's Gram would not
    // give an edf. In this branch `w` is not read.
    if (fit.expected_information) {
        const ExpectedInformation& alt = *fit.expected_information;
        return trace_inverse_product(alt.factor, gram.form(alt.weights.head(n)));
    }
    return trace_inverse_product(fit.factor, gram.form(w.head(n)));
}

// At the fit's own factor weights, from the Gram its factor was made of where the solver kept it:
// no pass over X.
template <typename X>
double own_edf_total(const X& x, const InnerFit& fit) {
    const Eigen::Index r = fit.factor.rows();
    // The size test tells a kept Gram from an absent one: an empty 0×0 matrix against a 10×10
    // factor falls through to the pass over X.
    if (!fit.expected_information && fit.gram.rows() == r && fit.gram.cols() == r)
        return trace_inverse_product(fit.factor, fit.gram);
    return edf_total_of(x, fit.factor_weights, fit);
}

}  // namespace

double compute_edf_total(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& w, const InnerFit& fit) {
    return edf_total_of(x, w, fit);
}

double fit_edf_total(const DesignMatrix& x, const InnerFit& fit) { return own_edf_total(x, fit); }

double fit_edf_total(const Eigen::MatrixXd& x, const InnerFit& fit) { return own_edf_total(x, fit); }

double compute_edf_total(const Eigen::MatrixXd& x, const Eigen::Ref<const Eigen::VectorXd>& w, const InnerFit& fit) {
    return edf_total_of(x, w, fit);
}

double edf_from_gram(const Eigen::MatrixXd& gram, const InnerFit& fit) { return trace_inverse_product(fit.factor, gram); }

double bounded_edf(double edf, double columns) {
    const double slack = 1e-6 * std::fmax(columns, 1.0);
    // Written as a negated range so that a NaN edf fails it too. With 10 columns the slack is
    // 1e-5: 10.000005 becomes 10, while 10.1 becomes NaN.
    if (!(edf >= -slack && edf <= columns + slack)) return std::nan("");
    return std::clamp(edf, 0.0, columns);
}

Eigen::MatrixXd compute_vcov(const InnerFit& fit, double scale) {
    if (fit.expected_information) return cholesky_inverse(fit.expected_information->factor);
    MatrixXd v = cholesky_inverse(fit.factor);
    const double d = scale - 1.0;
    if (d != 0.0 && !std::isnan(d)) v *= scale;
    return v;
}

Eigen::VectorXd compute_edf_per_term(const std::vector<Eigen::MatrixXd>& penalties,
                                     const Eigen::Ref<const Eigen::VectorXd>& rho, Eigen::Index p, const InnerFit& fit) {
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    Eigen::VectorXd edf(m);
    const Eigen::Index r = fit.factor.rows();
    // One inverse for every term.
    const MatrixXd h_inv = cholesky_inverse(fit.factor);
    for (Eigen::Index k = 0; k < m; ++k) {
        const MatrixXd& s = penalties[static_cast<std::size_t>(k)];
        Eigen::Index rows = 0;
        // Counts penalised rows, not rank: a 4×4 block of rank 3 with no zero row counts 4.
        for (Eigen::Index j = 0; j < p; ++j) {
            for (Eigen::Index l = 0; l < p; ++l) {
                // A NaN entry compares unequal to zero and counts.
                if (s(j, l) != 0.0) {
                    ++rows;
                    break;
                }
            }
        }
        // Sums the trace entry by entry, so the full product is never formed. With 4 rows, λ = 2
        // and t = 0.75 the term's edf is 4 − 1.5 = 2.5.
        double t = 0.0;
        for (Eigen::Index i = 0; i < r; ++i)
            for (Eigen::Index j = 0; j < r; ++j) t += h_inv(i, j) * s(j, i);
        edf(k) = bounded_edf(static_cast<double>(rows) - std::exp(rho(k)) * t, static_cast<double>(rows));
    }
    return edf;
}

FittedGam assemble_fitted_gam(const OuterOutcome& out, InnerFit&& fit, const std::vector<Eigen::MatrixXd>& penalties,
                              Eigen::Index p, double edf_total, double scale, std::uint64_t n, Predictor&& predictor,
                              LinkKind link_kind, const FitStatsSnapshot& stats) {
    FittedGam g;
    // The covariance and the per-term edf read the fit, so they come before its coefficients are
    // moved out.
    g.vcov = compute_vcov(fit, scale);
    g.edf_per_term = compute_edf_per_term(penalties, out.rho, p, fit);
    g.lambda = out.rho.array().exp().matrix();
    g.beta = std::move(fit.beta);
    g.rho = out.rho;
    // This is the covariance multiplier; run_outer_path later overwrites it with the reported
    // scale.
    g.scale = scale;
    g.edf_total = edf_total;
    g.n = n;
    g.n_iters = out.iterations;
    g.converged = out.converged && fit.converged;
    g.reml_value = out.reml_value;
    g.predictor = std::move(predictor);
    g.link_kind = link_kind;
    g.shape_params = Eigen::VectorXd(0);
    g.stats = stats;
    return g;
}

double gaussian_scale(const std::vector<Eigen::MatrixXd>& penalties, const Eigen::Ref<const Eigen::VectorXd>& rho,
                      const InnerFit& fit, std::uint64_t n, std::uint64_t mp) {
    // Tested on the unsigned counts before any subtraction; n equal to mp would otherwise divide
    // by zero.
    if (!(n > mp)) return std::nan("");
    double pen = 0.0;
    for (std::size_t k = 0; k < penalties.size(); ++k) {
        const VectorXd sb = matvec(penalties[k], fit.beta);
        // S_k is semi-definite, but where the response is reproduced exactly β'S_kβ is a sum that
        // cancels to rounding and can land below zero, and the scale with it.
        pen += std::exp(rho(static_cast<Eigen::Index>(k))) * std::fmax(fit.beta.dot(sb), 0.0);
    }
    return (fit.deviance + pen) / (static_cast<double>(n) - static_cast<double>(mp));
}

}  // namespace zolvi
