// The ordered-categorical fit entry: category and threshold checks, data-driven start thresholds,
// and the joint Newton over [ρ, θ] run as an outer path, closed by the ordered-categorical inner fit.
#include <cmath>
#include <memory>
#include <utility>

#include "common/format.hpp"
#include "common/numeric.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/ocat/ocat_newton.hpp"
#include "outer/joint_path.hpp"
#include "outer/ocat_path.hpp"
#include "outer/outer_path.hpp"
#include "outer/post_fit.hpp"
#include "outer/settings.hpp"
#include "score/shape_aware/ocat_shape.hpp"

namespace zolvi {

Eigen::VectorXd ocat_start_thresholds(const FitVec& y, std::uint64_t n_cats) {
    const auto r = static_cast<Eigen::Index>(n_cats);
    // One added to every category keeps empty categories at a positive gap.
    Eigen::VectorXd counts = Eigen::VectorXd::Ones(r);
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const std::int64_t k = round_to_i64(y(i));
        if (k >= 1 && k <= static_cast<std::int64_t>(r)) counts(static_cast<Eigen::Index>(k - 1)) += 1.0;
    }
    const double total = counts.sum();
    Eigen::VectorXd cum(r);
    double running = 0.0;
    for (Eigen::Index k = 0; k < r; ++k) {
        running += counts(k) / total;
        cum(k) = std::fmin(std::fmax(running, 1e-9), 0.999999999);
    }
    auto logit = [](double p) { return std::log(p / (1.0 - p)); };
    // Cuts a_1 … a_{R−1}, the first fixed at −1.
    Eigen::VectorXd cuts(r - 1);
    cuts(0) = -1.0;
    for (Eigen::Index k = 1; k < r - 1; ++k) cuts(k) = -1.0 + logit(cum(k)) - logit(cum(0));
    Eigen::VectorXd theta(r - 2);
    for (Eigen::Index j = 0; j < r - 2; ++j) theta(j) = std::log(std::fmax(cuts(j + 1) - cuts(j), 0.01));
    return theta;
}

namespace {

struct OcatPath : OuterPathBase<Ocat, ShapeContext<Ocat>> {
    static constexpr const char* label = "ocat";
    Eigen::VectorXd theta0;
    const FitVec& y;
    const std::optional<Eigen::VectorXd>& prior_weights;
    std::uint64_t n_cats;
    // The categories carry no units: the prior weights are the data's weights. In the design's own
    // basis: a tensor product's turned basis is fixed only up to what the last bits of its
    // decomposition choose.
    Eigen::VectorXd rho0;


    Status before_search() const { return check_fit_values(n, y, prior_weights); }
    // ρ from the data's weight on each penalty's columns, measured in the design's own basis (see
    // rho0), once the weights are known to be sound.
    Result<OuterOutcome> search(const OuterTuning& tuning) {
        const Eigen::Index m = penalty_count();
        theta0.head(m) = rho0;
        return optimize_outer(tuning, ctx, std::move(theta0));
    }

    Result<InnerFit> final_fit(const Eigen::VectorXd& rho, const Eigen::VectorXd& theta_hat) {
        ZOLVI_TRY(const Ocat fitted, Ocat::create(theta_hat, n_cats));
        return ocat_newton_fit(final_fit_problem(ctx, fitted), rho);
    }
    const Eigen::MatrixXd& design() const { return *ctx.x; }
    static PathScales scales(const InnerFit&, const Eigen::VectorXd&, double, const Eigen::VectorXd&) { return {}; }
};

}  // namespace

Result<FittedGam> fit_family(const Ocat& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    return fit_ocat(std::move(design), n, y, prior_weights, family.n_cats(), family.thresholds());
}

Result<FittedGam> fit_ocat(ModelDesign design, std::uint64_t n, const FitVec& y,
                           const std::optional<Eigen::VectorXd>& prior_weights, std::uint64_t n_cats,
                           const FitVec& init_theta) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    const std::uint64_t r = n_cats;
    if (r <= 2)
        return ZolviError::invalid_parameter(
            format("Ocat requires n_cats \u2265 3 (\u2264 2 levels collapses to Bernoulli \u2014 use bernoulli_logit "
                   "instead); got n_cats={}",
                   r));
    // A code between two categories names neither: 2.4 is refused, not read as 2.
    ZOLVI_CHECK(Ocat::check_codes(y, r));

    const FitVec& given = init_theta;
    bool any_given = false;
    for (Eigen::Index j = 0; j < given.size(); ++j) any_given = any_given || !(given(j) == 0.0);
    Eigen::VectorXd theta_start;
    if (any_given) {
        if (static_cast<std::uint64_t>(given.size()) != r - 2)
            return ZolviError::invalid_parameter(
                format("Ocat init_theta length must equal n_cats - 2 = {} (log-gap thresholds between adjacent "
                       "categories above the first); got {}",
                       r - 2, static_cast<std::uint64_t>(given.size())));
        theta_start = given;
    } else {
        theta_start = ocat_start_thresholds(y, r);
    }
    ZOLVI_TRY(const Ocat start_family, Ocat::create(theta_start, r));

    const Eigen::Index m = static_cast<Eigen::Index>(design.penalties.size());
    const Eigen::Index t = theta_start.size();
    Eigen::VectorXd theta0(m + t);
    theta0.head(m).setZero();  // set by the search
    theta0.tail(t) = theta_start;

    // Made only from sound values; others are refused before the search reads it.
    Eigen::VectorXd rho0;
    if (check_fit_values(n, y, prior_weights).ok()) rho0 = rho_start(design.x, prior_weights, design.penalties);
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(design);
    OcatPath path{{joint_context(design, y, prior_weights, start_family, 1e-8), n, std::move(design.predictor)},
                  std::move(theta0),
                  y,
                  prior_weights,
                  r,
                  std::move(rho0)};
    return from_penalty_eigenbasis(basis, run_outer_path(path));
}

}  // namespace zolvi
