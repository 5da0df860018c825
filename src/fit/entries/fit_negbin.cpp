// The negative-binomial fit: entry checks, the profile-shape driver and the final record.
#include <cmath>
#include <memory>
#include <utility>

#include "common/checks.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/pirls/pirls.hpp"
#include "linalg/linalg.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/profile_shape.hpp"
#include "outer/settings.hpp"
#include "penalty/penalty.hpp"
#include "score/shape_aware/negbin_shape.hpp"

namespace zolvi {

namespace {

// The final fit carried over to the Hessian the criterion's log-determinant uses: the observed
// information with the true variance derivative. PIRLS itself iterates with V' taken as 0, whose
// Hessian is neither the observed nor the expected information. Kept as it is when the observed
// one does not factorise.
void use_observed_information(InnerFit& fit, const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                              const std::optional<Eigen::VectorXd>& prior_weights, const Eigen::MatrixXd& s_lambda,
                              double theta) {
    const Eigen::VectorXd a = prior_weights ? *prior_weights : Eigen::VectorXd::Ones(y.size());
    Eigen::VectorXd w = negbin_information_weights(y, fit.mu, a, theta);
    if (!w.allFinite()) return;
    Result<Eigen::MatrixXd> l = cholesky(Eigen::MatrixXd(weighted_crossprod(x, w) + s_lambda));
    if (!l.ok() || !l.value().allFinite()) return;
    fit.factor = std::move(l).value();
    fit.factor_weights = std::move(w);
}

struct NegBinPath {
    static constexpr const char* label = profile_shape::kPathLabel;
    ShapeContext<NegBin> ctx;
    Eigen::VectorXd theta0;
    std::uint64_t n;
    const FitVec& y;
    const std::optional<Eigen::VectorXd>& prior_weights;
    Predictor predictor;
    double theta_hat = 0.0;  // θ at the optimum, set by the final fit

    Eigen::Index penalty_count() const { return static_cast<Eigen::Index>(ctx.penalties.size()); }
    static OuterTuning default_tuning() { return profile_shape::default_tuning(); }
    FitStats& stats() { return ctx.stats; }

    Status before_search() const { return check_fit_values(n, y, prior_weights); }
    Result<OuterOutcome> search(const OuterTuning& tuning) {
        return profile_shape::fit_profile_shape(tuning, ctx, std::move(theta0));
    }

    Result<InnerFit> final_fit(const Eigen::VectorXd& rho_hat, const Eigen::VectorXd& log_theta) {
        theta_hat = std::exp(log_theta(0));
        InnerProblem<NegBin> problem;
        problem.penalties = ctx.penalties;
        problem.max_iter = 50;
        problem.tol = 1e-9;
        problem.x = ctx.x;
        problem.y = ctx.y;
        problem.prior_weights = ctx.prior_weights;
        problem.family = negbin_log(theta_hat);
        const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho_hat, ctx.x->cols());
        ZOLVI_TRY(InnerFit fit, pirls_fit(problem, s_lambda));
        use_observed_information(fit, *ctx.x, ctx.y, ctx.prior_weights, s_lambda, theta_hat);
        return fit;
    }
    const Eigen::MatrixXd& edf_matrix() const { return *ctx.x; }
    // θ is a shape parameter: the scale is 1 and the weights already carry θ, so H⁻¹ is the covariance.
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {1.0, theta_hat};
    }
    PathRecord record() { return {ctx.penalties, ctx.x->cols(), n, predictor, NegBin::link_kind}; }
};

}  // namespace

Result<FittedGam> fit_family(const NegBin& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    const double init_theta = family.theta;
    ZOLVI_CHECK(require_value(init_theta, is_positive_finite,
                              "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
                              "variance, large θ → Poisson limit)",
                              "init_theta="));
    ZOLVI_CHECK(NegBin::validate_response(y));

    const Eigen::VectorXd rho0 = initial_rho(y, design.x, design.penalties);
    const Eigen::Index m = rho0.size();
    Eigen::VectorXd theta0(m + 1);
    theta0.head(m) = rho0;
    theta0(m) = std::log(init_theta);

    ShapeContext<NegBin> ctx;
    ctx.penalties = design.penalties;
    ctx.penalty_ranks = design.penalty_ranks;
    ctx.penalty_log_dets = design.penalty_log_dets;
    ctx.penalty_groups = penalty_groups(ctx.penalties);
    ctx.max_iter = 50;
    ctx.tol = 1e-6;
    ctx.expected_info = false;
    ctx.x = design.x.shared_matrix();
    ctx.y = y;
    ctx.prior_weights = prior_weights;
    ctx.family = negbin_log(init_theta);
    ctx.null_space_dim = design.null_space_dim;

    NegBinPath path{std::move(ctx), std::move(theta0), n, y, prior_weights, std::move(design.predictor)};
    return run_outer_path(path);
}

}  // namespace zolvi
