// The negative-binomial fit: entry checks, the profile-shape driver and the final record.
#include <cmath>
#include <memory>
#include <utility>

#include "common/checks.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/pirls/pirls.hpp"
#include "linalg/linalg.hpp"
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

    if (outer_algorithm_override() == OuterAlgorithm::FellnerSchall)
        return ZolviError::invalid_parameter(fellner_schall_refusal(profile_shape::kPathLabel));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));
    NewtonSettings settings = profile_shape::default_settings();
    if (const std::optional<OuterTuning> tuning = outer_tuning_override()) {
        settings.max_iter = tuning->max_iter;
        settings.grad_tol = tuning->grad_tol;
        settings.reml_tol = tuning->reml_tol;
        settings.max_step = tuning->max_step;
    }
    ZOLVI_TRY(OuterOutcome outcome, profile_shape::fit_profile_shape(settings, ctx, std::move(theta0)));

    const Eigen::VectorXd rho_hat = outcome.rho.head(m);
    const double log_theta = outcome.rho(m);
    const double theta_hat = std::exp(log_theta);
    const Eigen::Index p = ctx.x->cols();

    InnerProblem<NegBin> problem;
    problem.penalties = ctx.penalties;
    problem.max_iter = 50;
    problem.tol = 1e-9;
    problem.x = ctx.x;
    problem.y = ctx.y;
    problem.prior_weights = ctx.prior_weights;
    problem.family = negbin_log(theta_hat);
    const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho_hat, p);
    ZOLVI_TRY(InnerFit fit, pirls_fit(problem, s_lambda));
    use_observed_information(fit, *ctx.x, ctx.y, ctx.prior_weights, s_lambda, theta_hat);

    const double edf = compute_edf_total(*ctx.x, fit.factor_weights, fit);
    OuterOutcome final_out = outcome;
    final_out.rho = rho_hat;
    // θ is a shape parameter: the scale is 1 and the weights already carry θ, so H⁻¹ is the covariance.
    FittedGam g = assemble_fitted_gam(final_out, std::move(fit), ctx.penalties, p, edf, 1.0, n,
                                      std::move(design.predictor), LinkKind::Log, ctx.stats);
    g.scale = theta_hat;
    g.shape_params = Eigen::VectorXd::Constant(1, log_theta);
    return g;
}

}  // namespace zolvi
