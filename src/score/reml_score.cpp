/*
 * Turns a finished inner fit into the criterion's value and its gradient in ρ. The shared
 * quantities (λ, β̂'S_k β̂, traces and log-determinants) are computed first; one scorer then
 * combines them according to how φ is found: fixed at 1, profiled, solved from the Gamma equation,
 * or profiled with the observed information for the inverse Gaussian. Scorers take the pieces by
 * value and move their vectors into the result, so reads of the pieces come before the moves.
 * Gradients need pieces built with the inverse, since the traces are zero otherwise. A degenerate
 * fit with an estimated scale yields a fixed fallback result.
 */
#include "score/reml_score.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric.hpp"
#include "family/link.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "penalty/penalty.hpp"
#include "score/criterion_eval.hpp"
#include "score/gamma_scale.hpp"
#include "score/saturated.hpp"

namespace zolvi {

namespace {

double as_double(std::uint64_t v) { return static_cast<double>(v); }

// M follows the penalties of the view; view.blocks and ρ are indexed by the same k and must have
// at least as many entries.
Eigen::Index penalty_count(const ScoreView& view) { return static_cast<Eigen::Index>(view.penalties.size()); }

// The estimated-scale degeneracy tests; a NaN operand fails every comparison and passes.
bool profiled_degenerate(const ScorePieces& pc, const InnerFit& fit, std::uint64_t null_space_dim) {
    const double d = fit.deviance;
    const double dp = d + pc.sum_lambda_bsb;
    const double n = as_double(fit.n);
    if (d <= 0.0) return true;
    if (dp <= 0.0) return true;
    // p − Σ λ_k tr(H⁻¹ S_k) is the effective degrees of freedom: p = 10 and a trace sum of 4 give
    // 6. Pieces built without the inverse carry a trace sum of 0, so p itself is compared with n.
    if (as_double(fit.p) - pc.sum_lambda_trace >= n) return true;
    if (n - as_double(null_space_dim) <= 0.0) return true;
    return false;
}

// From φ = Dp/(n − Mp) follows ∂φ/∂ρ_k = λ_k q_k/(n − Mp): β̂ minimises Dp, so its own move adds
// nothing at first order. With λ = 2, q = 5, n = 52 and Mp = 2 this is 0.2. The divisor is
// positive because callers run the degeneracy tests first.
Eigen::VectorXd profiled_dscale(const ScorePieces& pc, const InnerFit& fit, std::uint64_t null_space_dim,
                                Eigen::Index m) {
    const Eigen::Index len = std::min(pc.lambdas.size(), m);
    const double denom = as_double(fit.n) - as_double(null_space_dim);
    Eigen::VectorXd out(len);
    for (Eigen::Index k = 0; k < len; ++k) out[k] = pc.lambdas[k] * pc.bsb[k] / denom;
    return out;
}

}  // namespace

// Collects what the scorers share. Without the inverse, the traces and their weighted sum stay 0,
// which is enough for the value of a known-scale criterion but not for a gradient.
ScorePieces score_pieces(const ScoreView& view, const Eigen::Ref<const Eigen::VectorXd>& rho, const InnerFit& fit,
                         bool with_inverse) {
    ScorePieces pc;
    // std::exp, as the warm-start extrapolation uses: at the cached ρ its log ratio is exactly 0.
    pc.lambdas.resize(rho.size());
    for (Eigen::Index k = 0; k < rho.size(); ++k) pc.lambdas[k] = std::exp(rho[k]);
    if (with_inverse) pc.h_inv = cholesky_inverse(fit.factor);
    const Eigen::Index m = penalty_count(view);
    pc.bsb.resize(m);
    pc.traces = Eigen::VectorXd::Zero(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto& s = view.penalties[static_cast<std::size_t>(k)];
        const PenaltyBlock b = view.blocks[static_cast<std::size_t>(k)];
        const double q = penalty_quadratic(s, b, fit.beta);
        pc.bsb[k] = q;
        pc.sum_lambda_bsb += pc.lambdas[k] * q;
        // The quadratic form is needed by the value too, so it is summed before this exit; the
        // trace is not.
        if (!with_inverse) continue;
        const double t = penalty_trace(pc.h_inv, s, b);
        pc.traces[k] = t;
        pc.sum_lambda_trace += pc.lambdas[k] * t;
    }
    double log_diag = 0.0;
    // H = L L', so log|H| = 2 Σ ln L_ii, and the diagonal of the factor must be positive. Diagonal
    // entries 2 and 3 give half_log_det = ln 6.
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) log_diag += std::log(fit.factor(i, i));
    pc.half_log_det = 0.5 * (2.0 * log_diag);
    pc.log_det = penalty_log_det(view.penalty_groups, view.penalties, view.penalty_ranks, view.penalty_log_dets, rho,
                                 LoneRank::AsIs);
    // The criterion subtracts ½ log|S|; its gradient and Hessian in ρ stay in log_det for the
    // scorers.
    pc.penalty_term = 0.5 * pc.log_det.value;
    return pc;
}

// The result for a fit that cannot be scored: a fixed value with a zero gradient. Just λ survives
// from the pieces, and the inverse is left empty, so a reader of h_inv must check its size.
RemlScore fallback_score(Eigen::VectorXd lambdas, Eigen::Index m) {
    RemlScore s;
    s.score = kUnscorableValue;
    s.gradient = Eigen::VectorXd::Zero(m);
    s.lambdas = std::move(lambdas);
    s.bsb = Eigen::VectorXd::Zero(m);
    s.traces = Eigen::VectorXd::Zero(m);
    // Absent, not zero: a known scale reports zeros, so the two cases stay distinguishable.
    s.dscale_drho.reset();
    s.h_inv = Eigen::MatrixXd(0, 0);
    s.scale = 1.0;
    s.observed_hessian = false;
    return s;
}

// Derivative of the criterion with φ and the working weights held fixed. With λ = 2, q = 3, φ =
// 1.5, a trace of 0.4 and a penalty log-determinant slope of 1, the entry is 2 + 0.4 − 0.5 = 1.9.
// The inverse Gaussian scorer adds the movement of the weights separately.
Eigen::VectorXd working_gradient(const ScorePieces& pc, const ScoreView& view, double phi) {
    const Eigen::Index m = penalty_count(view);
    Eigen::VectorXd g(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const double l = pc.lambdas[k];
        g[k] = l * pc.bsb[k] / (2.0 * phi) + 0.5 * l * pc.traces[k] - 0.5 * pc.log_det.gradient[k];
    }
    return g;
}

// The value alone, at φ = 1. The full scorer calls this function too, so both routes give the same
// bits; the order of the additions is part of that value.
double known_scale_value(const ScorePieces& pc, const ScoreView& view, const InnerFit& fit, double saturated) {
    const double mp = as_double(view.null_space_dim);
    return ((pc.half_log_det + (0.5 * (pc.sum_lambda_bsb + fit.deviance) + (mp / 2.0) * (-kLn2Pi))) - pc.penalty_term) -
           saturated;
}

RemlScore known_scale_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit, double saturated) {
    const Eigen::Index m = penalty_count(view);
    RemlScore s;
    s.score = known_scale_value(pc, view, fit, saturated);
    s.gradient.resize(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const double l = pc.lambdas[k];
        // The working gradient at φ = 1, where λq/(2φ) reduces to ½ λq.
        s.gradient[k] = 0.5 * l * pc.bsb[k] + 0.5 * l * pc.traces[k] - 0.5 * pc.log_det.gradient[k];
    }
    // φ does not depend on ρ here, so its slope is zero, not missing.
    s.dscale_drho = Eigen::VectorXd::Zero(m);
    s.scale = 1.0;
    s.observed_hessian = false;
    // From here on the vectors of pc are emptied; the gradient loop above must stay ahead of these
    // moves.
    s.lambdas = std::move(pc.lambdas);
    s.bsb = std::move(pc.bsb);
    s.traces = std::move(pc.traces);
    s.h_inv = std::move(pc.h_inv);
    s.penalty_log_det_hessian = std::move(pc.log_det.hessian);
    return s;
}

double profiled_scale_value(const ScorePieces& pc, const ScoreView& view, const InnerFit& fit) {
    if (profiled_degenerate(pc, fit, view.null_space_dim)) return kUnscorableValue;
    const double n = as_double(fit.n);
    const double mp = as_double(view.null_space_dim);
    const double dp = fit.deviance + pc.sum_lambda_bsb;
    // With a deviance of 18, Σ λq = 2, n = 42 and Mp = 2, φ is 20/40 = 0.5, unless the floor is
    // larger.
    const double phi = std::fmax(dp / std::fmax(n - mp, 1.0), view.scale_floor);
    const double ls = profiled_saturated_loglik(view.y.size(), phi);
    // ½ log|H| + Dp/(2φ) − ½ Mp ln(2πφ) − ½ log|S| − saturated log-likelihood.
    return ((pc.half_log_det + (dp / (2.0 * phi) - 0.5 * mp * std::log(2.0 * std::numbers::pi * phi))) -
            pc.penalty_term) -
           ls;
}

RemlScore profiled_scale_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit) {
    const Eigen::Index m = penalty_count(view);
    // Tested before anything else, because the divisions below need n > Mp and the fallback takes
    // λ out of pc.
    if (profiled_degenerate(pc, fit, view.null_space_dim)) return fallback_score(std::move(pc.lambdas), m);
    const double n = as_double(fit.n);
    const double mp = as_double(view.null_space_dim);
    const double dp = fit.deviance + pc.sum_lambda_bsb;
    // The same expression as in the value function. They must change together, or the score and
    // the gradient would refer to different scales.
    const double phi = std::fmax(dp / std::fmax(n - mp, 1.0), view.scale_floor);
    RemlScore s;
    s.score = profiled_scale_value(pc, view, fit);
    s.gradient = working_gradient(pc, view, phi);
    s.dscale_drho = profiled_dscale(pc, fit, view.null_space_dim, m);
    s.scale = phi;
    s.observed_hessian = false;
    s.lambdas = std::move(pc.lambdas);
    s.bsb = std::move(pc.bsb);
    s.traces = std::move(pc.traces);
    s.h_inv = std::move(pc.h_inv);
    s.penalty_log_det_hessian = std::move(pc.log_det.hessian);
    return s;
}

// As for the profiled scale, but φ is the root of the Gamma equation and has no closed form. The
// same weights go to the solver, the saturated log-likelihood and the slope of φ; mixing weighted
// and unweighted terms would leave φ off the stationary point of the score.
RemlScore gamma_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit, const GammaWeightClasses* weights) {
    const Eigen::Index m = penalty_count(view);
    const double edf = as_double(fit.p) - pc.sum_lambda_trace;
    const auto phi_opt =
        gamma_scale_newton(fit.deviance, pc.sum_lambda_bsb, edf, fit.n, view.null_space_dim, weights, view.scale_floor);
    // The solver makes the degeneracy tests itself and returns nothing when one fails, so they are
    // not repeated here.
    if (!phi_opt) return fallback_score(std::move(pc.lambdas), m);
    const double phi = *phi_opt;
    const double mp = as_double(view.null_space_dim);
    const double dp = fit.deviance + pc.sum_lambda_bsb;
    // With classes, the log y part was summed once when they were built; without them, it has to
    // come from y.
    const double ls = weights ? gamma_saturated_loglik(phi, *weights) : gamma_saturated_loglik(view.y, phi);
    RemlScore s;
    s.score = ((pc.half_log_det + (dp / (2.0 * phi) + (-0.5 * mp) * std::log(2.0 * std::numbers::pi * phi))) -
               pc.penalty_term) -
              ls;
    s.gradient = working_gradient(pc, view, phi);
    // The solver has already refused n ≤ Mp, so this derivative is present.
    s.dscale_drho = gamma_scale_drho(phi, fit.n, pc.bsb, pc.lambdas, view.null_space_dim, weights);
    s.scale = phi;
    s.observed_hessian = false;
    s.lambdas = std::move(pc.lambdas);
    s.bsb = std::move(pc.bsb);
    s.traces = std::move(pc.traces);
    s.h_inv = std::move(pc.h_inv);
    s.penalty_log_det_hessian = std::move(pc.log_det.hessian);
    return s;
}

// ---- Inverse Gaussian: the Laplace approximation through the observed information --------------

namespace {

// Per-observation pieces of the log link and V = μ³ at the fitted mean.
struct IgRow {
    double mt;      // μ̃
    double gp;      // g′
    double g2g1;    // g″/g′
    double g3g1;    // g‴/g′
    double v1v;     // V′/V
    double v2v;     // V″/V
    double a;       // V′/V + g″/g′
    double alpha;   // Newton factor
    double w_obs;
};

// Evaluates one row. For μ = 2, y = 3 and w = 1: g′ = 0.5, g″/g′ = −0.5, V′/V = 1.5, so a = 1,
// alpha = 1 + 1 · 1 = 2 and w_obs = 0.5 · 2 = 1. The floors keep the divisors from being zero when
// μ is tiny, while the residual uses μ as given.
IgRow ig_row(double y, double mu, double w) {
    IgRow r;
    r.mt = std::fmax(mu, kMeanFloor);
    r.gp = 1.0 / r.mt;
    r.g2g1 = -(1.0 / std::fmax(r.mt * r.mt, kMeanFloor)) / r.gp;
    r.g3g1 = (2.0 / std::fmax(r.mt * r.mt * r.mt, kMeanFloor)) / r.gp;
    const double v = std::fmax(mu * mu * mu, kMeanFloor);
    r.v1v = 3.0 * (mu * mu) / v;
    r.v2v = 6.0 * mu / v;
    r.a = r.v1v + r.g2g1;
    // Away from the floors a = 2/μ, so alpha = 2y/μ − 1, which is negative once y < μ/2: y = 0.5
    // and μ = 2 give −0.5. Observed weights can thus be negative and H_obs indefinite.
    r.alpha = 1.0 + (y - mu) * r.a;
    r.w_obs = (w * (1.0 / (r.gp * (r.gp * v)))) * r.alpha;
    return r;
}

// Holds H_obs and one decomposition of it. Read weights_finite first: when it is false, h and the
// decompositions were not formed. After that, factor_ok selects the Cholesky factor, and otherwise
// eigen_ok says whether eig can be used.
struct ObservedHessian {
    bool weights_finite = false;
    std::vector<IgRow> rows;
    Eigen::VectorXd w_obs;
    Eigen::MatrixXd h;        // symmetrised H_obs
    Eigen::MatrixXd factor;   // dpotrf result (lower), valid when factor_ok
    bool factor_ok = false;
    bool eigen_tried = false;
    bool eigen_ok = false;
    lapack::SymEigen eig;
};

// Builds X' diag(w_obs) X + S_λ and decomposes it, by Cholesky if it is positive definite and by
// eigenvalues if not.
ObservedHessian observed_hessian(const ObservedInfoInputs& obs, const Eigen::VectorXd& mu,
                                 const Eigen::Ref<const Eigen::VectorXd>& rho) {
    ObservedHessian oh;
    const Eigen::Index n = obs.x.rows();
    const Eigen::Index p = obs.x.cols();
    oh.rows.resize(static_cast<std::size_t>(n));
    oh.w_obs.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double w = obs.prior_weights ? (*obs.prior_weights)[i] : 1.0;
        oh.rows[static_cast<std::size_t>(i)] = ig_row(obs.y[i], mu[i], w);
        oh.w_obs[i] = oh.rows[static_cast<std::size_t>(i)].w_obs;
        // One non-finite weight would spoil the entire matrix, so the rest is not formed and
        // weights_finite stays false.
        if (!std::isfinite(oh.w_obs[i])) return oh;
    }
    oh.weights_finite = true;
    {
        WeightedGram gram(obs.x);
        oh.h = gram.form(oh.w_obs) + penalty_sum(obs.problem_penalties, rho, p);
    }
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = 0; i < j; ++i) {
            // Averages the two triangles, so that rounding differences between them cannot make
            // the result depend on which one a LAPACK routine reads.
            const double v = (oh.h(i, j) + oh.h(j, i)) * 0.5;
            oh.h(i, j) = v;
            oh.h(j, i) = v;
        }
    }
    // Factored in a copy, because potrf overwrites its argument and the eigenvalue route still
    // needs h.
    oh.factor = oh.h;
    oh.factor_ok = lapack::potrf_lower(oh.factor) == 0;
    if (oh.factor_ok) {
        // LAPACK leaves the other triangle untouched, so it still holds entries of H; clearing it
        // makes factor a plain L.
        oh.factor.triangularView<Eigen::StrictlyUpper>().setZero();
    } else {
        int info = 0;
        oh.eigen_tried = true;
        oh.eigen_ok = lapack::syev(oh.h, oh.eig, info);
    }
    return oh;
}

// Rejects values whose logarithm or reciprocal would be useless; 1/1e-300 is still finite.
bool usable_magnitude(double v) { return std::isfinite(v) && std::fabs(v) >= 1e-300; }

// L* of the value: the observed log-determinant where it can be formed, else log|H| of the fit.
double observed_log_det(const ObservedHessian& oh, double fit_log_det) {
    if (!oh.weights_finite) return fit_log_det;
    if (oh.factor_ok) {
        double s = 0.0;
        for (Eigen::Index i = 0; i < oh.factor.rows(); ++i) {
            const double d = oh.factor(i, i);
            // One unusable entry discards the whole sum in favour of the fit's own log|H|, never a
            // partial determinant.
            if (!usable_magnitude(d)) return fit_log_det;
            s += std::log(d);
        }
        return 2.0 * s;
    }
    if (!oh.eigen_ok) return fit_log_det;
    double s = 0.0;
    for (Eigen::Index i = 0; i < oh.eig.values.size(); ++i) {
        const double e = oh.eig.values[i];
        if (!usable_magnitude(e)) return fit_log_det;
        // Absolute values give ln |det H_obs| for an indefinite matrix: eigenvalues −2 and 8
        // contribute ln 2 + ln 8 = ln 16.
        s += std::log(std::fabs(e));
    }
    return s;
}

// H_obs⁻¹, from the factor by triangular solves or from the eigenpairs (signs kept).
std::optional<Eigen::MatrixXd> observed_inverse(const ObservedHessian& oh) {
    if (!oh.weights_finite) return std::nullopt;
    const Eigen::Index p = oh.h.rows();
    if (oh.factor_ok) {
        Eigen::MatrixXd inv(p, p);
        for (Eigen::Index j = 0; j < p; ++j) {
            const Eigen::VectorXd e = Eigen::VectorXd::Unit(p, j);
            // Column j of the inverse solves L L' x = e_j: first L z = e_j, then L' x = z.
            const Eigen::VectorXd z = solve_lower_triangular(oh.factor, e);
            inv.col(j) = solve_upper_triangular(oh.factor, z);
        }
        return inv;
    }
    if (!oh.eigen_ok) return std::nullopt;
    for (Eigen::Index i = 0; i < oh.eig.values.size(); ++i) {
        if (!usable_magnitude(oh.eig.values[i])) return std::nullopt;
    }
    // The signs must stay, although the log-determinant uses absolute values: the derivative of ln
    // |det H| is tr(H⁻¹ dH) with the signed inverse.
    const Eigen::VectorXd inv_e = oh.eig.values.cwiseInverse();
    return Eigen::MatrixXd(oh.eig.vectors * inv_e.asDiagonal() * oh.eig.vectors.transpose());
}

}  // namespace

// Adds one panel of rows to sums, which the caller must have zeroed before the first panel. e and
// lev are indexed within the panel, while dw_deta and direct are indexed by the full row r0 + i. A
// row with slope 0.5, η move 2 and leverage 0.3 adds 0.3.
void add_leverage_sums(const Eigen::Ref<const Eigen::VectorXd>& dw_deta, Eigen::Index r0,
                       const Eigen::Ref<const Eigen::MatrixXd>& e, const Eigen::Ref<const Eigen::VectorXd>& lev,
                       Eigen::Index nb, const Eigen::MatrixXd* direct, Eigen::VectorXd& sums) {
    for (Eigen::Index k = 0; k < sums.size(); ++k) {
        double s = 0.0;
        if (direct) {
            // direct is the part of a weight's change that does not come through η, so it is added
            // to the chain-rule product before the leverage is applied.
            for (Eigen::Index i = 0; i < nb; ++i) s += (dw_deta[r0 + i] * e(i, k) + (*direct)(r0 + i, k)) * lev[i];
        } else {
            for (Eigen::Index i = 0; i < nb; ++i) s += (dw_deta[r0 + i] * e(i, k)) * lev[i];
        }
        sums[k] += s;
    }
}

// Derivative of ½ log|X'WX + S| through W alone, along each column of db. Because ∂log|H| = tr(H⁻¹
// X' dW X), it reduces to ½ Σ_i lev_i dw_i with lev_i = x_i'H⁻¹x_i. The explicit dependence on λ
// is left to the caller.
Eigen::VectorXd half_log_det_weight_slopes(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& dw_deta,
                                           const Eigen::MatrixXd& h_inv, const Eigen::MatrixXd& db,
                                           const Eigen::MatrixXd* direct) {
    const Eigen::Index c = db.cols();
    const Eigen::Index p = h_inv.rows();
    // Rows beyond dw_deta have no slope and are left out.
    const Eigen::Index len = std::min(x.rows(), dw_deta.size());
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(c);
    if (len == 0 || c == 0) return sums;
    if (x.has_levels()) {
        // Leverages diag(X H⁻¹ X') without the n × n matrix; a level column costs one lookup.
        const Eigen::VectorXd lev = x.row_quadratic_forms(h_inv);
        Eigen::MatrixXd e(x.rows(), c);
        for (Eigen::Index k = 0; k < c; ++k) x.times(db.col(k), e.col(k));
        add_leverage_sums(dw_deta, 0, e, lev, len, direct, sums);
    } else {
        // One product per cache-sized panel of rows: X [H⁻¹ | D] gives the leverages (row-wise
        // dot products with X) and the moves of η together.
        Eigen::MatrixXd q(p, p + c);
        // The directions go last, which is why the panel callback picks them out with
        // rightCols(c).
        q << h_inv, db;
        for_each_panel_product(x.dense(), q, len, true, [&](Eigen::Index r0, Eigen::Index nb, const auto& gp, const auto& lp) {
            add_leverage_sums(dw_deta, r0, gp.rightCols(c), lp, nb, direct, sums);
        });
    }
    return 0.5 * sums;
}

// Column k is −λ_k H⁻¹ S_k β̂, from differentiating the stationarity condition of β̂ in ρ_k. How
// exact it is depends on the inverse given: the observed one follows the true curvature of the
// penalised deviance.
Eigen::MatrixXd beta_slopes_in_rho(const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                   const std::vector<PenaltyBlock>& blocks, const Eigen::VectorXd& beta,
                                   const Eigen::VectorXd& lambdas) {
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    Eigen::MatrixXd db = Eigen::MatrixXd::Zero(h_inv.rows(), m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const PenaltyBlock b = blocks[ku];
        // A zero penalty does not move β̂, so its column stays zero.
        if (b.size == 0) continue;
        const Eigen::VectorXd sb = penalty_times(penalties[ku], b, beta);
        db.col(k) = -lambdas[k] * matvec(h_inv.middleCols(b.first, b.size), sb.segment(b.first, b.size));
    }
    return db;
}

// The same inverse serves for the slopes of β̂ and for the leverages, so it must belong to the
// matrix whose log-determinant is being differentiated.
Eigen::VectorXd weight_gradient_term(const DesignMatrix& x, const Eigen::Ref<const Eigen::VectorXd>& dw_deta,
                                     const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                     const std::vector<PenaltyBlock>& blocks, const Eigen::VectorXd& beta,
                                     const Eigen::VectorXd& lambdas) {
    return half_log_det_weight_slopes(x, dw_deta, h_inv, beta_slopes_in_rho(h_inv, penalties, blocks, beta, lambdas));
}

// Scores with the observed information where it can be formed. Value and gradient fall back
// separately: the value to log|H| of the fit, the gradient to the working form. The scale comes
// from the profiled formula in either case.
RemlScore inverse_gaussian_score(ScorePieces pc, const ScoreView& view, const InnerFit& fit,
                                 const Eigen::Ref<const Eigen::VectorXd>& rho, const ObservedInfoInputs& obs) {
    const Eigen::Index m = penalty_count(view);
    if (profiled_degenerate(pc, fit, view.null_space_dim)) return fallback_score(std::move(pc.lambdas), m);

    // Recovers log|H| from its stored half, to serve as the fallback for the observed one.
    const double fit_log_det = 2.0 * pc.half_log_det;
    const ObservedHessian oh = observed_hessian(obs, fit.mu, rho);
    const double log_det = observed_log_det(oh, fit_log_det);

    const double n = as_double(fit.n);
    const double mp = as_double(view.null_space_dim);
    const double dp = fit.deviance + pc.sum_lambda_bsb;
    const double phi = std::fmax(dp / std::fmax(n - mp, 1.0), view.scale_floor);
    const double ls = inverse_gaussian_saturated_loglik(view.y, phi);

    RemlScore s;
    // Set first as the fallback; the loop below overwrites every entry when H_obs has an inverse.
    s.gradient = working_gradient(pc, view, phi);
    s.observed_hessian = false;
    if (const auto inv = observed_inverse(oh)) {
        const Eigen::MatrixXd& hi = *inv;
        const Eigen::Index nx = obs.x.rows();
        Eigen::VectorXd dw(nx);
        for (Eigen::Index i = 0; i < nx; ++i) {
            const IgRow& r = oh.rows[static_cast<std::size_t>(i)];
            // g′ = 1/μ̃ is in 1/y's units: only a μ̃ so large that g′ underflows has no weight slope.
            if (!(r.gp > 0.0)) {
                dw[i] = 0.0;
                continue;
            }
            const double alpha_f = r.alpha > 0.0 ? r.alpha : 1.0;
            // This is ∂a/∂μ. For μ = 2 it is (1.5 − 2.25 + 0.5) − 0.25 = −0.5, which agrees with a
            // = 2/μ.
            const double b = ((r.v2v - r.v1v * r.v1v) + r.g3g1) - r.g2g1 * r.g2g1;
            const double res = obs.y[i] - fit.mu[i];
            // The slope of w_obs in η: the logarithmic derivative in μ, times w_obs, times ∂μ/∂η =
            // μ̃. For μ = 2, y = 3 and w = 1 it is 2 · (1 · ((−0.5 − 1)/2 − 1.5 + 1)) = −2.5.
            dw[i] = r.mt * (r.w_obs * (((b * res - r.a) / alpha_f - r.v1v) - 2.0 * r.g2g1));
        }
        const Eigen::VectorXd wg = weight_gradient_term(obs.x, dw.head(std::min<Eigen::Index>(static_cast<Eigen::Index>(fit.n), nx)), hi,
                                                        view.penalties, view.blocks, fit.beta, pc.lambdas);
        for (Eigen::Index k = 0; k < m; ++k) {
            const auto ku = static_cast<std::size_t>(k);
            const double l = pc.lambdas[k];
            // The traces in pc belong to the fit's H, so they are taken again here against H_obs⁻¹
            // to match the log-determinant being differentiated.
            const double t_obs = penalty_trace(hi, view.penalties[ku], view.blocks[ku]);
            // The working gradient with the observed trace, plus the change of ½ log|H_obs| caused
            // by the weights moving with β̂.
            s.gradient[k] = wg[k] + (l * pc.bsb[k] / (2.0 * phi) + 0.5 * l * t_obs - 0.5 * pc.log_det.gradient[k]);
        }
        // Reports that the gradient used H_obs. It says nothing about the value, which has its own
        // fallback.
        s.observed_hessian = true;
    }
    // The profiled criterion with the chosen log-determinant in place of the fit's.
    s.score = ((0.5 * log_det + (dp / (2.0 * phi) - 0.5 * mp * std::log(2.0 * std::numbers::pi * phi))) -
               pc.penalty_term) -
              ls;
    s.dscale_drho = profiled_dscale(pc, fit, view.null_space_dim, m);
    s.scale = phi;
    s.lambdas = std::move(pc.lambdas);
    s.bsb = std::move(pc.bsb);
    // traces and h_inv passed on are those of the fit's H, even when the gradient used the
    // observed inverse.
    s.traces = std::move(pc.traces);
    s.h_inv = std::move(pc.h_inv);
    s.penalty_log_det_hessian = std::move(pc.log_det.hessian);
    return s;
}

}  // namespace zolvi
