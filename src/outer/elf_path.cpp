// The quantile (ELF) outer path: a penalised least-squares start shifted to the τ-quantile of its
// residuals (which also chooses σ and λ when they are not given), the Newton core on the ELF
// criterion, and σ as the model's scale.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "common/numeric.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "outer/direct_criterion.hpp"
#include "outer/newton.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

// The residual at expanded position round((W − 1)τ) of the residuals sorted ascending, each
// repeated by its weight (W the weight total), so that weights of 2 pick what duplicated rows
// would. Rows of weight zero take no place.
double weighted_residual_quantile(const Eigen::VectorXd& resid, const Eigen::VectorXd& w, double tau) {
    std::vector<Eigen::Index> order;
    order.reserve(static_cast<std::size_t>(resid.size()));
    double total = 0.0;
    for (Eigen::Index i = 0; i < resid.size(); ++i) {
        if (w(i) == 0.0) continue;
        order.push_back(i);
        total += w(i);
    }
    if (order.empty()) return 0.0;
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return less_nan_last(resid(a), resid(b)); });
    const double k = std::round((total - 1.0) * tau);
    double cumulative = 0.0;
    for (const Eigen::Index i : order) {
        cumulative += w(i);
        if (cumulative > k) return resid(i);
    }
    return resid(order.back());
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
    double s2 = 0.0;
    double q = 0.0;
    if (prior_weights) {
        const Eigen::VectorXd& w = *prior_weights;
        double total = 0.0;
        double ss = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (w(i) == 0.0) continue;
            total += w(i);
            ss += w(i) * resid(i) * resid(i);
        }
        s2 = total > 0.0 ? ss / total : 0.0;
        q = weighted_residual_quantile(resid, w, tau);
    } else {
        s2 = resid.squaredNorm() / std::fmax(static_cast<double>(n), 1.0);
        std::vector<double> sorted(resid.data(), resid.data() + n);
        std::sort(sorted.begin(), sorted.end(), less_nan_last);
        const std::int64_t k = round_to_i64(static_cast<double>(n - 1) * tau);
        const std::size_t at = static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(k, 0), n - 1));
        q = sorted[at];
    }

    const Eigen::VectorXd shift_rhs = prior_weights ? Eigen::VectorXd(x.transpose() * (*prior_weights * q))
                                                    : Eigen::VectorXd(x.transpose() * Eigen::VectorXd::Constant(n, q));
    const Eigen::VectorXd delta = solve_upper_triangular(g, solve_lower_triangular(g, shift_rhs));

    ElfWarmStart ws;
    ws.beta = beta_ls + delta;
    if (sigma > 0.0) {
        ws.sigma = sigma;
    } else {
        const double asym = std::fmax(1.0 / (4.0 * tau * (1.0 - tau)), 1.0);
        ws.sigma = 0.05 * std::sqrt(2.0 * std::numbers::pi * std::fmax(s2, 1e-6)) / std::log(4.0) * asym;
    }
    ws.lambda = lambda > 0.0 ? lambda : ws.sigma;
    return ws;
}

namespace {

struct ElfPath : OuterPathBase<ELF, ScoreContext<ELF>> {
    static constexpr const char* label = "quantile (ELF)";
    static constexpr OuterTuning default_tuning() { return kDefaultOuterTuning; }

    Result<OuterOutcome> search(const OuterTuning& tuning) { return outer_detail::direct_search(ctx, tuning); }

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
    // The ELF solve works on the dense matrix.
    std::shared_ptr<const Eigen::MatrixXd> x = cfg.design.x.shared_matrix();
    ZOLVI_TRY(ElfWarmStart ws,
              elf_warm_start(*x, cfg.y, cfg.design.penalties, tau, family.sigma, family.lambda, cfg.prior_weights));

    ElfProblem problem;
    problem.penalties = cfg.design.penalties;
    problem.x = std::move(x);
    problem.y = cfg.y;
    problem.prior_weights = cfg.prior_weights;
    problem.tau = tau;
    problem.sigma = ws.sigma;
    problem.lambda = ws.lambda;
    problem.max_iter = 50;
    problem.tol = 1e-7;
    problem.max_halvings = 20;
    problem.beta_start = std::move(ws.beta);
    // Refused even without penalties, unlike the Gaussian path.
    ElfPath path{{make_score_context<ELF>(std::move(problem), cfg.design.penalty_ranks, cfg.design.penalty_log_dets,
                                          cfg.design.null_space_dim),
                  cfg.n, std::move(cfg.design.predictor)}};
    return run_outer_path(path);
}

}  // namespace zolvi
