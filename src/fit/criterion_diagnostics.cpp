/*
 * Evaluates a smoothing criterion at a θ chosen by the caller, without searching over θ, for four
 * response families. Each entry point validates the input and builds the design, sets up a context
 * with a starting family, refits the coefficients at θ and splits the score into its parts. θ
 * holds one value per penalty, then the family's shape values, so the penalty count m from the
 * design decides where it is cut. Checks run in a fixed order, which determines the error a caller
 * sees when several inputs are bad.
 */
#include "fit/criterion_diagnostics.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "design/additive.hpp"
#include "family/ocat.hpp"
#include "fit/entries/fit_family.hpp"
#include "fit/finite_inputs.hpp"
#include "linalg/linalg.hpp"
#include "outer/joint_path.hpp"
#include "penalty/penalty_log_det.hpp"
#include "score/shape_aware/negbin_shape.hpp"
#include "score/shape_aware/ocat_shape.hpp"
#include "score/shape_aware/shape_aware.hpp"

namespace zolvi {

namespace {

// Accepts every response. The count and Tweedie entry points also use it, since they check their
// domain only after θ, so a θ of the wrong length is reported before a negative y.
Status any_response(const Eigen::VectorXd&) { return ok_status(); }

// Rows, finite data, the response's own domain, then the design; nothing is fitted before all
// of them pass.
template <typename ResponseRule>
Result<ModelDesign> diagnostic_design(const CriterionInputs& in, ResponseRule response_rule) {
    ZOLVI_CHECK(check_fit_shapes(static_cast<std::uint64_t>(in.x.rows()), in.y, std::nullopt));
    ZOLVI_CHECK(check_finite("y", in.y));
    // Runs after the finite check, so a response rule never sees NaN or infinity.
    ZOLVI_CHECK(response_rule(in.y));
    std::vector<TermSpec> terms;
    terms.reserve(in.k_per_term.size());
    // Term t reads column t of x, and k_per_term alone sets the number of terms.
    for (std::size_t t = 0; t < in.k_per_term.size(); ++t)
        terms.emplace_back(TermSpec::Cr{static_cast<std::uint64_t>(t), in.k_per_term[t], std::nullopt});
    ZOLVI_CHECK(check_finite_columns("x", in.x, terms));
    return build_additive_design(terms, in.x);
}

Eigen::Index penalty_count(const ModelDesign& d) { return static_cast<Eigen::Index>(d.penalties.size()); }

// The message must hold two {} places, filled with the expected and then the actual length. Length
// is tested before finiteness.
Status check_theta(const CriterionInputs& in, Eigen::Index expected, const char* message) {
    if (in.theta.size() != expected)
        return ZolviError::invalid_parameter(format(message, expected, in.theta.size()));
    return check_finite("theta", in.theta, "index");
}

// Copies out of the fit, which stays usable for the caller. dp is the penalised deviance: a
// deviance of 12.5 and a penalty of 3 give 15.5.
CriterionComponents components_of(const InnerFit& fit, const LamlParts& parts, std::uint64_t mp) {
    CriterionComponents c;
    c.score = parts.value;
    c.beta = fit.beta;
    c.eta = fit.eta;
    c.mu = fit.mu;
    c.deviance = fit.deviance;
    c.bsb_total = parts.penalty;
    c.bsb_per_term = parts.bsb;
    c.dp = parts.penalty + fit.deviance;
    c.log_det_h = parts.log_det_h;
    c.log_det_lambda_s = parts.log_det_penalty;
    c.ls = parts.ls;
    c.mp = mp;
    c.iters = fit.iterations;
    c.converged = fit.converged;
    return c;
}

// t_j = tr(H⁻¹S_j) from the fit's factor.
template <typename F>
Eigen::VectorXd penalty_traces(const ShapeContext<F>& ctx, const InnerFit& fit) {
    // The traces follow the order of ctx.penalties, and reusing the fit's factor avoids
    // factorising H again.
    Eigen::VectorXd t(static_cast<Eigen::Index>(ctx.penalties.size()));
    for (std::size_t j = 0; j < ctx.penalties.size(); ++j)
        t(static_cast<Eigen::Index>(j)) = trace_inverse_product(fit.factor, ctx.penalties[j]);
    return t;
}

}  // namespace

Result<ScatCriterion> scat_criterion_at(const CriterionInputs& in) {
    ZOLVI_TRY(ModelDesign design, diagnostic_design(in, any_response));
    const Eigen::Index m = penalty_count(design);
    // m smoothing values, then two shape values: with m = 3, θ must have length 5.
    ZOLVI_CHECK(check_theta(in, m + 2,
                            "evaluate_reml_at_scat expects theta=[\u03c1_1..\u03c1_T, log_\u03c3\u00b2, log(\u03bd-2)] "
                            "(length {}); got {}"));
    ShapeContext<TDist> ctx = joint_context(design, in.y, std::nullopt, tdist_identity(5.0, 1.0), 1e-8);
    ZOLVI_TRY(ShapeRefit<TDist> r, shape_refit(ctx, in.theta));
    const LamlParts parts = shape_score_parts(ctx, r.fit, in.theta.head(m), r.family);
    // The refit a separate gradient evaluation would make is this one: same data, settings and
    // cold start, so its β̂ and factor are reused.
    Result<Eigen::VectorXd> gradient = eval_grad_frozen_beta(ctx, in.theta, r.fit, parts.bsb, penalty_traces(ctx, r.fit));
    // The gradient is passed on as a Result, not unwrapped, so its failure does not make this
    // function return early and lose the score. ν and σ² are read from the refitted family, not
    // from the starting values above.
    return ScatCriterion{components_of(r.fit, parts, ctx.null_space_dim), r.family.nu, r.family.sigma2,
                         std::move(gradient)};
}

Result<NegBinCriterion> negbin_criterion_at(const CriterionInputs& in) {
    ZOLVI_TRY(ModelDesign design, diagnostic_design(in, any_response));
    const Eigen::Index m = penalty_count(design);
    ZOLVI_CHECK(check_theta(in, m + 1,
                            "evaluate_reml_at_negbin expects theta=[\u03c1_1..\u03c1_T, log_\u03b8] (length {}); "
                            "got {}"));
    // Kept after the θ check, so a wrong θ is reported first, but before the context is built, so
    // no fit starts on an invalid response.
    ZOLVI_CHECK(NegBin::validate_response(in.y));
    ShapeContext<NegBin> ctx = joint_context(design, in.y, std::nullopt, negbin_log(), 1e-6);
    ZOLVI_TRY(ShapeRefit<NegBin> r, shape_refit(ctx, in.theta));
    const LamlParts parts = shape_score_parts(ctx, r.fit, in.theta.head(m), r.family.theta);
    return NegBinCriterion{components_of(r.fit, parts, ctx.null_space_dim), r.family.theta};
}

Result<TweedieCriterion> tweedie_criterion_at(const CriterionInputs& in) {
    ZOLVI_TRY(ModelDesign design, diagnostic_design(in, any_response));
    const Eigen::Index m = penalty_count(design);
    ZOLVI_CHECK(check_theta(in, m + 2,
                            "evaluate_reml_at_tweedie expects theta=[\u03c1_1..\u03c1_T, log_\u03c6, p_transform] "
                            "(length {}); got {}"));
    ZOLVI_CHECK(Tweedie::validate_response(in.y));
    // profile_p must be true here: it gives the family two shape parameters, matching the m + 2
    // entries required above. Under the family's transform, a p_transform of 0 means p = 1 + 1/2 =
    // 1.5.
    ShapeContext<Tweedie> ctx = joint_context(design, in.y, std::nullopt, tweedie_log(1.5, 1.0, true), 1e-9);
    ZOLVI_TRY(ShapeRefit<Tweedie> r, shape_refit(ctx, in.theta));
    const LamlParts parts = shape_score_parts<Tweedie>(ctx, r.fit, in.theta.head(m), r.family);
    return TweedieCriterion{components_of(r.fit, parts, ctx.null_space_dim), r.family.phi, r.family.p};
}

// Unlike the other entry points, this one accepts θ without its shape part, and the gradient it
// returns covers the smoothing values only.
Result<OcatCriterion> ocat_criterion_at(const CriterionInputs& in, std::uint64_t n_cats) {
    // Codes are checked against R before the design is built; an R below 3 has its own message
    // after it.
    auto codes = [n_cats](const Eigen::VectorXd& y) {
        // Passing R below 3 here leaves that error to the code after the design is built.
        return n_cats >= 3 ? Ocat::check_codes(y, n_cats) : ok_status();
    };
    ZOLVI_TRY(ModelDesign design, diagnostic_design(in, codes));
    const Eigen::Index m = penalty_count(design);
    if (in.theta.size() < m)
        return ZolviError::invalid_parameter(
            format("evaluate_reml_at_ocat expects theta=[\u03c1_1..\u03c1_T, \u03b8_1..\u03b8_(R-2)] (length at "
                   "least {}); got {}",
                   m, in.theta.size()));
    // n_cats is unsigned, so subtracting 2 from 0 or 1 would wrap to a huge size. R = 5 gives 3
    // zeros.
    const Eigen::Index zeros = n_cats > 2 ? static_cast<Eigen::Index>(n_cats - 2) : 0;
    // A θ of exactly m entries means zero for each threshold parameter; otherwise everything after
    // the first m entries is taken.
    Eigen::VectorXd thresholds =
        in.theta.size() > m ? Eigen::VectorXd(in.theta.tail(in.theta.size() - m)) : Eigen::VectorXd::Zero(zeros);
    // Runs before the finite check on θ, so an error from create takes precedence over the one for
    // a non-finite entry.
    ZOLVI_TRY(const Ocat family, Ocat::create(thresholds, n_cats));
    ZOLVI_CHECK(check_finite("theta", in.theta, "index"));

    ShapeContext<Ocat> ctx = joint_context(design, in.y, std::nullopt, family, 1e-9);
    // Rebuilt instead of passing in.theta, which may lack the thresholds: m = 2 and R = 5 give
    // length 5 either way.
    Eigen::VectorXd params(m + thresholds.size());
    params << in.theta.head(m), thresholds;
    ZOLVI_TRY(ShapeRefit<Ocat> r, shape_refit(ctx, params));
    const Eigen::VectorXd rho = params.head(m);
    const LamlParts parts = shape_score_parts(ctx, r.fit, rho);
    // Uses the β̂, penalty terms and factor of the refit above, so the gradient and the score
    // belong to the same fit.
    Eigen::VectorXd grad_rho = rho_grad_frozen_beta(ctx, r.fit, r.family, rho, parts.bsb, penalty_traces(ctx, r.fit));
    return OcatCriterion{components_of(r.fit, parts, ctx.null_space_dim), std::move(grad_rho)};
}

}  // namespace zolvi
