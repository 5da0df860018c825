// The negative-binomial fit: entry checks, the profile-shape driver and the final record.
#include <cmath>
#include <memory>
#include <utility>

#include "common/checks.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/pirls/pirls.hpp"
#include "linalg/linalg.hpp"
#include "outer/joint_path.hpp"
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
    Eigen::MatrixXd g = weighted_crossprod(x, w);
    Result<Eigen::MatrixXd> l = cholesky(Eigen::MatrixXd(g + s_lambda));
    if (!l.ok() || !l.value().allFinite()) return;
    fit.factor = std::move(l).value();
    fit.factor_weights = std::move(w);
    fit.gram = std::move(g);
    fit.gram_cross.resize(0);
}

struct NegBinPath : OuterPathBase<NegBin, ShapeContext<NegBin>> {
    static constexpr const char* label = profile_shape::kPathLabel;
    double init_theta = 0.0;
    const FitVec& y;
    const std::optional<Eigen::VectorXd>& prior_weights;
    double theta_hat = 0.0;  // θ at the optimum, set by the final fit
    // ρ from the start θ's working weights in the design's own basis (a tensor product's turned
    // basis is fixed only up to what the last bits of its decomposition choose), used once the
    // values are known to be sound.
    Eigen::VectorXd rho0;


    Status before_search() const { return check_fit_values(n, y, prior_weights); }
    Result<OuterOutcome> search(const OuterTuning& tuning) {
        const Eigen::Index m = penalty_count();
        Eigen::VectorXd theta0(m + 1);
        theta0.head(m) = rho0;
        theta0(m) = std::log(init_theta);
        return profile_shape::fit_profile_shape(tuning, ctx, std::move(theta0));
    }

    Result<InnerFit> final_fit(const Eigen::VectorXd& rho_hat, const Eigen::VectorXd& log_theta) {
        theta_hat = std::exp(log_theta(0));
        const Eigen::MatrixXd s_lambda = penalty_sum(ctx.penalties, rho_hat, design().cols());
        ZOLVI_TRY(InnerFit fit, pirls_fit(final_fit_problem(ctx, negbin_log(theta_hat)), s_lambda));
        use_observed_information(fit, *ctx.x, ctx.y, ctx.prior_weights, s_lambda, theta_hat);
        return fit;
    }
    const Eigen::MatrixXd& design() const { return *ctx.x; }
    // θ is a shape parameter: the scale is 1 and the weights already carry θ, so H⁻¹ is the covariance.
    PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) const {
        return {1.0, theta_hat};
    }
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

    // Made only from sound values; others are refused before the search reads it.
    Eigen::VectorXd rho0;
    if (check_fit_values(n, y, prior_weights).ok())
        rho0 = family_rho_start(negbin_log(init_theta), design.x, y, prior_weights, design.penalties);
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(design);
    NegBinPath path{
        {joint_context(design, y, prior_weights, negbin_log(init_theta), 1e-6), n, std::move(design.predictor)},
        init_theta,
        y,
        prior_weights,
        0.0,
        std::move(rho0)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace zolvi
