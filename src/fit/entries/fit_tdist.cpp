// The scaled-t fit entry: shape checks, the start vector [ρ0, ln σ², ln(ν − 3)] and a fit on a
// standardised response when its spread is above 1.
#include <cmath>
#include <limits>
#include <utility>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "fit/entries/fit_family.hpp"
#include "outer/shape_path.hpp"

namespace zolvi {

// Two passes, mean then squares, with divisor n − 1. For y = [0, 4] the mean is 2, ss is 8 and s =
// √8 ≈ 2.83; for [0, 1] s ≈ 0.71, so 1 is returned and y keeps its units.
double tdist_standardisation_factor(const FitVec& y) {
    const Eigen::Index n = y.size();
    if (n < 2) return 1.0;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += y(i);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) ss += (y(i) - mean) * (y(i) - mean);
    const double s = std::sqrt(ss / static_cast<double>(n - 1));
    return std::isfinite(s) && s > 1.0 ? s : 1.0;
}

// Unlike the factor above, a variance below 1 is kept: [0, 1] gives 0.5. A constant y gives 0 and
// so returns 1, which keeps ln σ² finite.
double tdist_start_sigma2(const FitVec& y) {
    const Eigen::Index n = y.size();
    if (n < 2) return 1.0;
    const double mean = y.mean();
    const double v = (y.array() - mean).square().sum() / static_cast<double>(n - 1);
    return std::isfinite(v) && v > 0.0 ? v : 1.0;
}

// Weights must be as long as y, since they are read by y's index. With weights of 2 on [0, 4],
// total is 4, ss is 16 and s = √(16/3) ≈ 2.31, as for [0, 0, 4, 4].
double tdist_standardisation_factor(const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights) {
    if (!prior_weights) return tdist_standardisation_factor(y);
    const Eigen::VectorXd& w = *prior_weights;
    double total = 0.0;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // Skipped rather than multiplied by zero, because 0 times an infinite y would turn the sum
        // into NaN.
        if (w(i) == 0.0) continue;
        total += w(i);
        sum += w(i) * y(i);
    }
    if (!(total > 1.0)) return 1.0;
    const double mean = sum / total;
    double ss = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i)
        if (w(i) != 0.0) ss += w(i) * (y(i) - mean) * (y(i) - mean);
    const double s = std::sqrt(ss / (total - 1.0));
    return std::isfinite(s) && s > 1.0 ? s : 1.0;
}

Result<FittedGam> fit_family(const TDist& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    const double init_nu = family.nu;
    const double init_sigma2 = family.sigma2;
    constexpr double nu_floor = 3.0;
    // The bound is strict because the start takes ln(ν − 3), which is −∞ at ν = 3.
    ZOLVI_CHECK(require_value(init_nu, open_interval(nu_floor, std::numeric_limits<double>::infinity()),
                              format("scat/TDist degrees-of-freedom init_nu must be > {} (nu is estimated as 3 + "
                                     "exp(theta), so the start must lie above that bound)",
                                     nu_floor),
                              "init_nu="));
    ZOLVI_CHECK(require_value(init_sigma2, is_positive_finite,
                              "scat/TDist scale init_sigma2 must be a positive finite scalar", "init_sigma2="));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));

    const double s = tdist_standardisation_factor(y, prior_weights);
    const bool standardised = s != 1.0;
    Eigen::VectorXd y_fit = standardised ? Eigen::VectorXd(y / s) : Eigen::VectorXd(y);
    // Dividing y by s divides its variance by s²: σ² = 4 with s = 2 starts at 1. ν has no units
    // and stays as given.
    const double sigma2_fit = init_sigma2 / (s * s);

    // Must come before the FitConfig below, which moves design and y_fit away.
    const Eigen::VectorXd rho0 =
        family_rho_start(tdist_identity(init_nu, sigma2_fit), design.x, y_fit, prior_weights, design.penalties);
    const Eigen::Index m = rho0.size();
    Eigen::VectorXd theta0(m + 2);
    theta0.head(m) = rho0;
    theta0(m) = std::log(sigma2_fit);
    theta0(m + 1) = std::log(init_nu - 3.0);

    FitConfig cfg{std::move(design), n, std::move(y_fit), prior_weights};
    Result<FittedGam> r = optimize_outer(tdist_identity(init_nu, sigma2_fit), std::move(cfg), std::move(theta0),
                                         static_cast<std::uint64_t>(m));
    // An error, or a fit made in y's own units, goes back untouched.
    if (!r.ok() || !standardised) return r;
    FittedGam& g = r.value();
    // Back to y's units: coefficients scale with s, variances with s², and ln σ² shifts by 2 ln s,
    // so s = 2 adds about 1.386. The entry for ν needs no change.
    g.beta *= s;
    g.vcov *= s * s;
    g.scale *= s * s;
    if (g.shape_params.size() > 0) g.shape_params(0) += 2.0 * std::log(s);
    return r;
}

}  // namespace zolvi
