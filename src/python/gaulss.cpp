#include "python/gaulss.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "design/additive.hpp"
#include "fit/entries/fit_family.hpp"
#include "fit/finite_inputs.hpp"
#include "fit/predict.hpp"

namespace zolvi::py {

namespace {

// (ln 2 + γ)/2: how far E ln|r| falls short of ln σ for r ~ N(0, σ²).
constexpr double kLogAbsNormalOffset = 0.6351814227307389;

// A complete Gaussian fit of one block, on a design built afresh from the term list.
Result<FittedGam> block_fit(const std::vector<TermSpec>& terms, const Eigen::MatrixXd& x, const Eigen::VectorXd& v,
                            const std::optional<Eigen::VectorXd>& w) {
    ZOLVI_TRY(ModelDesign design, build_additive_design(terms, x));
    return fit_family(gaussian_identity(), std::move(design), static_cast<std::uint64_t>(x.rows()), v, w);
}

}  // namespace

Result<GaulssFit> fit_gaulss_blocks(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                                    const std::vector<TermSpec>& mu_terms, const std::vector<TermSpec>& sigma_terms,
                                    std::uint64_t max_iter, double tol) {
    const Eigen::Index n = y.size();
    if (n == 0) return ZolviError::invalid_parameter("gaulss: empty response");
    ZOLVI_CHECK(check_finite("y", y));
    ZOLVI_CHECK(check_finite_columns("x", x, mu_terms));
    ZOLVI_CHECK(check_finite_columns("x", x, sigma_terms));

    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += y(i);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) ss += (y(i) - mean) * (y(i) - mean);
    // Finite values of y whose squares overflow would reach the log σ fit as an infinite working
    // response; the fault is their spread, so say so before any fit.
    if (!std::isfinite(ss)) {
        return ZolviError::invalid_parameter(
            format("gaulss: the spread of y overflows; its sum of squares about the mean is {}", ss));
    }

    ZOLVI_TRY(FittedGam mu_fit, block_fit(mu_terms, x, y, std::nullopt));
    ZOLVI_TRY(Eigen::VectorXd eta_mu, predict_link(mu_fit, x));

    // The start of log σ is the spread of y about its mean, not of the residuals; the floor keeps
    // ln|r| finite at residuals of exactly zero.
    const double s = std::fmax(std::sqrt(ss / static_cast<double>(n)), 1e-12);
    const double floor = 0.001 * s;
    Eigen::VectorXd z(n);
    for (Eigen::Index i = 0; i < n; ++i) z(i) = std::log(std::fmax(std::fabs(y(i) - eta_mu(i)), floor)) + kLogAbsNormalOffset;
    ZOLVI_TRY(FittedGam sigma_fit, block_fit(sigma_terms, x, z, std::nullopt));
    ZOLVI_TRY(Eigen::VectorXd eta_sigma, predict_link(sigma_fit, x));

    std::uint64_t rounds = 0;
    bool converged = false;
    while (rounds < max_iter) {
        const Eigen::VectorXd w = (-2.0 * eta_sigma.array()).exp().matrix();
        ZOLVI_TRY(mu_fit, block_fit(mu_terms, x, y, w));
        ZOLVI_TRY(eta_mu, predict_link(mu_fit, x));
        // Fisher scoring for log σ: the expected information is 2 whatever σ, so the step is an
        // unweighted fit to this working response.
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = y(i) - eta_mu(i);
            z(i) = eta_sigma(i) + 0.5 * (r * r / std::exp(eta_sigma(i) + eta_sigma(i)) - 1.0);
        }
        ZOLVI_TRY(sigma_fit, block_fit(sigma_terms, x, z, std::nullopt));
        ZOLVI_TRY(Eigen::VectorXd eta_next, predict_link(sigma_fit, x));
        rounds += 1;
        double delta = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) delta = std::fmax(delta, std::fabs(eta_next(i) - eta_sigma(i)));
        eta_sigma = std::move(eta_next);
        if (delta < tol) {
            converged = mu_fit.converged && sigma_fit.converged;
            break;
        }
    }
    return GaulssFit{std::move(mu_fit), std::move(sigma_fit), rounds, converged};
}

}  // namespace zolvi::py
