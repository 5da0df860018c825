/*
 * Carries what one fit learned over to the start of the next. build_warm_start_cache stores the
 * fit's λ, β and ∂β/∂ρ; extrapolate_from_cache moves that β to a new ρ along the stored
 * derivative; cached_pirls_start returns β unmoved, together with the Gram, cross product and
 * deviance. The builder sets only the first three, so the last path needs a slot whose Gram fields
 * were filled separately.
 */
#include "score/warm_start.hpp"

#include <cmath>

#include "linalg/products.hpp"

namespace zolvi {

std::optional<Eigen::VectorXd> extrapolate_from_cache(const std::optional<WarmStartCache>& slot, Eigen::Index m,
                                                      const Eigen::Ref<const Eigen::VectorXd>& rho) {
    if (rho.size() != m) return std::nullopt;
    if (!slot || slot->lambdas.size() != m) return std::nullopt;
    const WarmStartCache& c = *slot;
    // An absent cache or one for another number of penalties just yields no start, but a
    // derivative that does not fit its own β is a caller's bug and throws.
    if (c.dbeta_drho.rows() != c.beta.size() || c.dbeta_drho.cols() != m)
        throw ProgrammingError("extrapolate_cached_beta: cache derivative does not match its coefficients");
    Eigen::VectorXd beta = c.beta;
    for (Eigen::Index j = 0; j < m; ++j) {
        // fmax ignores a NaN operand, so a NaN there counts as the floor.
        const double r = std::log(std::fmax(std::exp(rho[j]), 1e-300) / std::fmax(c.lambdas[j], 1e-300));
        // At ρ_j = 710 the exponential overflows to infinity and the start is dropped; at ρ_j =
        // −800 it underflows to 0, the floor applies and r stays finite.
        if (!std::isfinite(r)) return std::nullopt;
        for (Eigen::Index k = 0; k < beta.size(); ++k) beta[k] += r * c.dbeta_drho(k, j);
    }
    if (!beta.allFinite()) return std::nullopt;
    return beta;
}

std::optional<PirlsStart> cached_pirls_start(const std::optional<WarmStartCache>& slot, Eigen::Index p) {
    if (!slot) return std::nullopt;
    const WarmStartCache& c = *slot;
    if (c.beta.size() != p || c.gram.rows() != p || c.gram.cols() != p || c.cross.size() != p) return std::nullopt;
    if (!std::isfinite(c.deviance)) return std::nullopt;
    return PirlsStart{c.beta, c.gram, c.cross, c.deviance};
}

WarmStartCache build_warm_start_cache(const Eigen::VectorXd& lambdas, const Eigen::VectorXd& beta,
                                      const Eigen::MatrixXd& h_inv, const std::vector<Eigen::MatrixXd>& penalties,
                                      const std::vector<PenaltyBlock>& blocks) {
    const Eigen::Index p = beta.size();
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(p, m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const PenaltyBlock b = blocks[ku];
        // The column stays zero, so a penalty with an empty block never moves β in an
        // extrapolation.
        if (b.size == 0) continue;
        // S_kβ vanishes outside the block, so its segment and the matching columns of H⁻¹ give the
        // whole product.
        const Eigen::VectorXd sb = penalty_times(penalties[ku], b, beta).segment(b.first, b.size);
        d.col(k) = -lambdas[k] * matvec(h_inv.middleCols(b.first, b.size), sb);
    }
    return WarmStartCache{lambdas, beta, std::move(d)};
}

}  // namespace zolvi
