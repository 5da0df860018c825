// The Tweedie fit entry: power and dispersion checks, the response check and the start vector
// [ρ0, ln φ (, ln((p − 1)/(2 − p)))] of the joint Newton.
#include <cmath>
#include <utility>

#include "common/checks.hpp"
#include "fit/entries/fit_family.hpp"
#include "outer/shape_path.hpp"
#include "score/scale_floor.hpp"

namespace zolvi {

double tweedie_start_phi(const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights, double p) {
    const Eigen::Index n = y.size();
    // The entry refuses weights of the wrong length; until then there is nothing to read.
    if (prior_weights && prior_weights->size() != n) return 1.0;
    const ResponseSpread r = response_spread(y, prior_weights);
    const double phi = r.weighted_variance(n) / std::pow(r.mean, p);
    return std::isfinite(phi) && phi > 0.0 ? phi : 1.0;
}

Result<FittedGam> fit_family(const Tweedie& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    const double p = family.p;
    const double phi = family.phi;
    ZOLVI_CHECK(require_value(p, open_interval(1.0, 2.0),
                              "Tweedie variance power must be in (1, 2) \u2014 strict interior (p=1 \u2192 Poisson, "
                              "p=2 \u2192 Gamma \u2014 use those families directly)",
                              "init_p="));
    ZOLVI_CHECK(require_value(phi, is_positive_finite, "Tweedie dispersion init_phi must be a positive finite scalar",
                              "init_phi="));
    ZOLVI_CHECK(family.validate_response(y));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));

    const Eigen::VectorXd rho0 = family_rho_start(family, design.x, y, prior_weights, design.penalties);
    const Eigen::Index m = rho0.size();
    const Eigen::Index t = static_cast<Eigen::Index>(family.n_shape_params());
    Eigen::VectorXd theta0(m + t);
    theta0.head(m) = rho0;
    theta0(m) = std::log(phi);
    if (family.profile_p) theta0(m + 1) = std::log((p - 1.0) / (2.0 - p));

    FitConfig cfg{std::move(design), n, Eigen::VectorXd(y), prior_weights};
    return optimize_outer(family, std::move(cfg), std::move(theta0), static_cast<std::uint64_t>(m));
}

}  // namespace zolvi
