// The quantile (ELF) outer path: a penalised least-squares start shifted to the τ-quantile of its
// residuals (whose density there also chooses σ and λ when they are not given), the Newton core on
// the ELF criterion, and σ as the model's scale.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "common/numeric.hpp"
#include "common/special_functions.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "outer/direct_criterion.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/rho_start.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "penalty/penalty.hpp"
#include "score/scale_floor.hpp"

namespace zolvi {

namespace {

// The kink's width λ as a share of σ = τ(1 − τ)/f(q): the data within λ of the quantile then hold
// about a fifth of τ(1 − τ) of the mass, few enough that the smoothing barely moves the fitted
// quantile even in the tails, enough for a loss the Newton solves handle well.
constexpr double kKinkShare = 0.1;

// The residuals sorted ascending, each repeated by its weight, read at expanded position
// round((W − 1)t) (W the weight total): weights of 2 pick what duplicated rows would, and rows of
// weight zero take no place.
class ResidualQuantiles {
public:
    ResidualQuantiles(const Eigen::VectorXd& resid, const std::optional<Eigen::VectorXd>& w) {
        std::vector<Eigen::Index> order;
        order.reserve(static_cast<std::size_t>(resid.size()));
        for (Eigen::Index i = 0; i < resid.size(); ++i)
            if (!w || (*w)(i) != 0.0) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](Eigen::Index a, Eigen::Index b) { return less_nan_last(resid(a), resid(b)); });
        values_.reserve(order.size());
        cumulative_.reserve(order.size());
        double total = 0.0;
        for (const Eigen::Index i : order) {
            total += w ? (*w)(i) : 1.0;
            values_.push_back(resid(i));
            cumulative_.push_back(total);
        }
    }

    double total() const { return cumulative_.empty() ? 0.0 : cumulative_.back(); }

    double at(double t) const {
        if (values_.empty()) return 0.0;
        const double k = std::round((total() - 1.0) * t);
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), k);
        if (it == cumulative_.end()) return values_.back();
        return values_[static_cast<std::size_t>(it - cumulative_.begin())];
    }

private:
    std::vector<double> values_;
    std::vector<double> cumulative_;
};

// The density of the residuals at their τ-quantile: the difference quotient of two quantiles a
// Hall–Sheather bandwidth apart (the spacing rule behind quantile regression's iid standard
// errors), the window doubled while ties leave it empty. At most the density at its mode of a
// normal whose variance is 1e-6 of `spread2` (the response's own squared spread), so an exact fit
// still gives a usable scale, in y's units.
double residual_density_at_quantile(const ResidualQuantiles& rq, double tau, double spread2) {
    const double cap = 1.0 / std::sqrt(2.0 * std::numbers::pi * 1e-6 * spread2);
    const double n = rq.total();
    const Result<double> z_tau = normal_quantile(tau);
    const double z = z_tau.ok() ? z_tau.value() : 0.0;
    const double phi = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
    constexpr double z_975 = 1.959963984540054;
    double h = std::cbrt(z_975 * z_975 * 1.5 * phi * phi / ((2.0 * z * z + 1.0) * n));
    for (;;) {
        const double lo = std::fmax(tau - h, 0.0);
        const double hi = std::fmin(tau + h, 1.0);
        const double spread = rq.at(hi) - rq.at(lo);
        if (spread > 0.0) return std::fmin((hi - lo) / spread, cap);
        if (lo == 0.0 && hi == 1.0) return cap;
        h *= 2.0;
    }
}

// The weighted variance of y about its mean, ȳ² where y is constant, 1 where y is all zeros.
double response_spread2(const Eigen::Ref<const Eigen::VectorXd>& y, const std::optional<Eigen::VectorXd>& w) {
    const ResponseSpread r = response_spread(y, w);
    const double v = r.weighted_variance(y.size());
    if (v > 0.0 && std::isfinite(v)) return v;
    return r.mean != 0.0 && std::isfinite(r.mean) ? r.mean * r.mean : 1.0;
}

}  // namespace

Result<ElfWarmStart> elf_warm_start(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::VectorXd>& y,
                                    const std::vector<Eigen::MatrixXd>& penalties, double tau, double sigma,
                                    double lambda, const std::optional<Eigen::VectorXd>& prior_weights) {
    const Eigen::Index n = y.size();
    const Eigen::Index p = x.cols();
    // The τ-quantile of the residuals needs at least one of them.
    if (n == 0) return ZolviError::invalid_parameter("Quantile (ELF) fit needs at least one observation; got n=0");

    Eigen::MatrixXd g = penalty_sum(penalties, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(penalties.size())), p);
    if (prior_weights) {
        g.noalias() += scale_rows(x, *prior_weights) * x;
    } else {
        g.noalias() += x.transpose() * x;
    }
    double largest = 1.0;
    for (Eigen::Index i = 0; i < p; ++i) largest = std::fmax(largest, std::fabs(g(i, i)));
    g.diagonal().array() += 1e-7 * largest;
    const int info = lapack::potrf_lower(g);
    if (info != 0) return ZolviError::singular_system(format("ELF warm-start Cholesky: {}", lapack::failure_text(info)));
    g.triangularView<Eigen::StrictlyUpper>().setZero();

    const Eigen::VectorXd xty =
        prior_weights ? Eigen::VectorXd(x.transpose() * prior_weights->cwiseProduct(y)) : Eigen::VectorXd(x.transpose() * y);
    const Eigen::VectorXd beta_ls = solve_upper_triangular(g, solve_lower_triangular(g, xty));
    const Eigen::VectorXd resid = y - x * beta_ls;
    const ResidualQuantiles quantiles(resid, prior_weights);
    const double q = quantiles.at(tau);

    const Eigen::VectorXd shift_rhs = prior_weights ? Eigen::VectorXd(x.transpose() * (*prior_weights * q))
                                                    : Eigen::VectorXd(x.transpose() * Eigen::VectorXd::Constant(n, q));
    const Eigen::VectorXd delta = solve_upper_triangular(g, solve_lower_triangular(g, shift_rhs));

    ElfWarmStart ws;
    ws.beta = beta_ls + delta;
    ws.sigma = sigma;
    ws.lambda = lambda;
    if (!(sigma > 0.0) || !(lambda > 0.0)) {
        // σ = τ(1 − τ)/f(q) makes the inverse Hessian of the loss the sandwich covariance of the
        // quantile, so the criterion weighs the data as their noise deserves and the intervals
        // hold their level. λ follows the data's σ even when σ is given: a kink wider than the
        // data's spacing at the quantile pulls the fit toward the centre, most in the tails.
        const double sigma_auto =
            tau * (1.0 - tau) / residual_density_at_quantile(quantiles, tau, response_spread2(y, prior_weights));
        if (!(sigma > 0.0)) ws.sigma = sigma_auto;
        if (!(lambda > 0.0)) ws.lambda = kKinkShare * sigma_auto;
    }
    return ws;
}

ElfProblem quantile_inner_problem(std::vector<Eigen::MatrixXd> penalties, std::shared_ptr<const Eigen::MatrixXd> x,
                                  Eigen::VectorXd y, std::optional<Eigen::VectorXd> prior_weights, double tau,
                                  ElfWarmStart ws) {
    ElfProblem problem;
    problem.penalties = std::move(penalties);
    problem.x = std::move(x);
    problem.y = std::move(y);
    problem.prior_weights = std::move(prior_weights);
    problem.tau = tau;
    problem.sigma = ws.sigma;
    problem.lambda = ws.lambda;
    problem.max_iter = 50;
    problem.tol = 1e-7;
    problem.max_halvings = 20;
    problem.beta_start = std::move(ws.beta);
    return problem;
}

namespace {

struct ElfPath : OuterPathBase<ELF, ScoreContext<ELF>> {
    static constexpr const char* label = "quantile (ELF)";
    Eigen::VectorXd start;

    Result<OuterOutcome> search(const OuterTuning& tuning) { return outer_detail::direct_search(ctx, start, tuning); }

    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd&) {
        return elf_newton_fit(ctx.problem, rho);
    }
    const Eigen::MatrixXd& design() const { return *ctx.problem.x; }
    // The loss and its Newton weights already carry 1/σ, so H⁻¹ is the covariance as it stands;
    // σ is reported as the scale but must not multiply it a second time.
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {1.0, ctx.problem.sigma};
    }
};

}  // namespace

Result<FittedGam> optimize_outer(const ELF& family, FitConfig cfg) {
    const double tau = family.tau;
    ZOLVI_CHECK(require_value(tau, open_interval(0.0, 1.0),
                              "Quantile (ELF) tau must be in the open interval (0, 1) \u2014 0/1 are degenerate "
                              "(point mass at min/max)",
                              "tau="));
    // Fewer than one row expected on a side of the quantile: nothing in the data locates it. τ is
    // the nearest double to the level meant, and 1/n or 1 − 1/n as a double can fall an ulp short
    // of the limit: judge τ moved a few ulps towards 1/2.
    const double n = static_cast<double>(cfg.n);
    double inner = tau;
    for (int i = 0; i < 4; ++i) inner = std::nextafter(inner, 0.5);
    if (!(n * std::fmin(inner, 1.0 - inner) >= 1.0)) {
        return ZolviError::invalid_parameter(
            format("Quantile (ELF) tau is too extreme for the data: n·min(tau, 1 − tau) must be at least 1 (a row "
                   "expected on each side of the quantile); got tau={}, n={}",
                   tau, cfg.n));
    }
    // NaN and values ≤ 0 ask for the automatic choice; +inf would fit with an infinite scale.
    const auto not_plus_inf = [](double v) { return v != std::numeric_limits<double>::infinity(); };
    ZOLVI_CHECK(require_value(family.sigma, not_plus_inf,
                              "Quantile (ELF) elf_sigma must be finite (NaN or a value ≤ 0 chooses it from the data)",
                              "elf_sigma="));
    ZOLVI_CHECK(require_value(family.lambda, not_plus_inf,
                              "Quantile (ELF) elf_lambda must be finite (NaN or a value ≤ 0 chooses it from the data)",
                              "elf_lambda="));
    // The start's least-squares fit carries a ridge on the coefficients, which a turn that is not
    // orthogonal (a tensor product's) would move, and σ with it: it is made in the design's own basis.
    ElfWarmStart ws;
    {
        const std::shared_ptr<const Eigen::MatrixXd> x = cfg.design.x.shared_matrix();
        ZOLVI_TRY(ws, elf_warm_start(*x, cfg.y, cfg.design.penalties, tau, family.sigma, family.lambda,
                                     cfg.prior_weights));
    }
    // The loss's curvature near the quantile is about f(q)/σ per unit of prior weight, and f(q) is
    // τ(1 − τ)/σ where σ is chosen from the data: the weights of the start, in y's units. Measured in
    // the design's own basis, which the last bits of an eigendecomposition do not choose.
    Eigen::VectorXd curvature = cfg.prior_weights ? *cfg.prior_weights : Eigen::VectorXd::Ones(cfg.y.size());
    curvature *= tau * (1.0 - tau) / (ws.sigma * ws.sigma);
    Eigen::VectorXd start = rho_start(cfg.design.x, curvature, cfg.design.penalties);
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(cfg.design);
    ws.beta = basis.turned(ws.beta);
    // The ELF solve works on the dense matrix.
    std::shared_ptr<const Eigen::MatrixXd> x = cfg.design.x.shared_matrix();
    ElfProblem problem =
        quantile_inner_problem(cfg.design.penalties, std::move(x), cfg.y, cfg.prior_weights, tau, std::move(ws));
    // Refused even without penalties, unlike the Gaussian path.
    ElfPath path{{make_score_context<ELF>(std::move(problem), cfg.design.penalty_ranks, cfg.design.penalty_log_dets,
                                          cfg.design.null_space_dim),
                  cfg.n, std::move(cfg.design.predictor)},
                 std::move(start)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace zolvi
