/*
 * Runs the fit as one straight pipeline: validate the inputs, build four designs, lay out the
 * joint vector, find start values, run the outer REML iteration and cut the result into blocks.
 * The first step that fails ends the fit with its error. Design matrices and penalties are moved
 * into the problem halfway through, so whatever needs them from the designs array has to run
 * before that; only the predictors are taken from it afterwards.
 */
#include "gamlss/shash/fit.hpp"

#include <optional>
#include <utility>

#include "common/format.hpp"
#include "fit/finite_inputs.hpp"
#include "gamlss/shash/problem.hpp"
#include "gamlss/shash/reml_newton.hpp"
#include "gamlss/shash/start_values.hpp"

namespace zolvi {

const ShashBlock& ShashGamFit::block(std::size_t k) const {
    switch (k) {
        case 0: return mu;
        case 1: return tau;
        case 2: return eps;
        case 3: return phi;
    }
    throw ProgrammingError("ShashGamFit::block: predictor index out of range");
}

Result<ShashGamFit> fit_shash_model(const std::array<std::vector<TermSpec>, 4>& terms,
                                    const Eigen::Ref<const Eigen::MatrixXd>& x,
                                    const Eigen::Ref<const Eigen::VectorXd>& y, double b) {
    const Eigen::Index n = y.size();
    if (n == 0) return ZolviError::invalid_parameter("fit_shash: empty response");
    if (x.rows() != n) {
        return ZolviError::invalid_parameter(format("fit_shash: x has {} rows but y has {} entries", x.rows(), n));
    }
    ZOLVI_CHECK(check_finite("y", y));
    // Inputs are checked before any basis is built from them, one term list at a time.
    for (const auto& t : terms) ZOLVI_CHECK(check_finite_columns("x", x, t));

    std::array<ShashPredictorDesign, 4> designs;
    for (std::size_t k = 0; k < 4; ++k) {
        ZOLVI_TRY(designs[k], build_shash_predictor_design(terms[k], x, kShashPredictorNames[k]));
    }
    ShashSizes sizes{};
    // Read now because the matrices are moved away below; these sizes also go into the returned
    // record.
    for (std::size_t k = 0; k < 4; ++k) sizes[k] = static_cast<std::uint64_t>(designs[k].x.cols());
    const ShashSizes offsets = shash_offsets(sizes);

    // Only mu and tau hand over their designs; for eps and phi the column count is enough.
    ZOLVI_TRY(const ShashStartValues start,
              shash_start_values(designs[0].x, designs[1].x, designs[2].x.cols(), designs[3].x.cols(), y));
    Eigen::VectorXd beta0(static_cast<Eigen::Index>(offsets[3] + sizes[3]));
    const Eigen::VectorXd* parts[4] = {&start.beta_mu, &start.beta_tau, &start.beta_eps, &start.beta_phi};
    for (std::size_t k = 0; k < 4; ++k) {
        // Each start vector must have exactly sizes[k] entries, since a fixed segment cannot
        // resize to fit.
        beta0.segment(static_cast<Eigen::Index>(offsets[k]), static_cast<Eigen::Index>(sizes[k])) = *parts[k];
    }

    ShashProblem problem{std::move(designs[0].x), std::move(designs[1].x), std::move(designs[2].x),
                         std::move(designs[3].x), y,
                         std::move(designs[0].penalty), std::move(designs[1].penalty),
                         std::move(designs[2].penalty), std::move(designs[3].penalty), b};
    // Has to precede the solver call, which takes the problem by move.
    const Eigen::VectorXd rho_reference = shash_reference_rho(problem, beta0);
    const ShashSettings settings;
    ZOLVI_TRY(ShashRemlFit fitted, shash_reml_newton(std::move(problem), rho_reference, beta0, settings));

    // A reference into fitted, so fitted must outlive the construction below; beta is copied
    // there, both whole and by block.
    const Eigen::VectorXd& beta = fitted.inner.beta;
    // Running out of iterations is not an error here: both convergence flags are passed on, and
    // the caller has to read them.
    ShashGamFit out{make_shash_block(beta, offsets, sizes, 0, std::move(designs[0].predictor)),
                    make_shash_block(beta, offsets, sizes, 1, std::move(designs[1].predictor)),
                    make_shash_block(beta, offsets, sizes, 2, std::move(designs[2].predictor)),
                    make_shash_block(beta, offsets, sizes, 3, std::move(designs[3].predictor)),
                    beta,
                    std::move(fitted.rho),
                    sizes,
                    fitted.inner.edf,
                    fitted.inner.laml,
                    b,
                    fitted.converged,
                    fitted.inner.converged};
    return out;
}

}  // namespace zolvi
