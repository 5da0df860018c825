/*
 * Evaluates a fitted model at new covariate rows in three stages, each fed by the one before:
 * linear predictors, then distribution parameters, then quantiles. An error from a design
 * evaluation or from the normal quantile ends the call and goes back to the caller.
 */
#include "gamlss/shash/predict.hpp"

#include <cmath>

#include "common/special_functions.hpp"

namespace zolvi {

Result<Eigen::MatrixXd> predict_eta_matrix(const ShashGamFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    Eigen::MatrixXd eta = Eigen::MatrixXd::Zero(x.rows(), 4);
    for (std::size_t k = 0; k < 4; ++k) {
        const ShashBlock& block = fit.block(k);
        const auto col = static_cast<Eigen::Index>(k);
        if (!block.predictor) {
            // Without a predictor the block is a lone intercept, so its first coefficient is η for
            // every row and x is not read.
            eta.col(col).setConstant(block.beta(0));
            continue;
        }
        ZOLVI_TRY(const Eigen::MatrixXd design, block.predictor->lpmatrix(x));
        // BLAS refuses a product over no rows (and says so on standard output).
        if (design.rows() > 0) eta.col(col).noalias() = design * block.beta;
    }
    return eta;
}

Result<ShashParams> predict_distribution_params(const ShashGamFit& fit, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_TRY(const Eigen::MatrixXd eta, predict_eta_matrix(fit, x));
    const Eigen::Index n = eta.rows();
    ShashParams out{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        out[0](i) = eta(i, 0);
        // Through the logarithm, as the likelihood evaluates it.
        out[1](i) = std::exp(std::log(std::exp(eta(i, 1)) + fit.b));
        out[2](i) = eta(i, 2);
        out[3](i) = std::exp(eta(i, 3));
    }
    return out;
}

Result<Eigen::VectorXd> shash_quantiles(const ShashParams& params, double p) {
    ZOLVI_TRY(const double z, normal_quantile(p));
    // p is common to all rows, so its normal quantile and asinh are taken once.
    const double s = std::asinh(z);
    const Eigen::Index n = params[0].size();
    Eigen::VectorXd q(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = params[0](i), sigma = params[1](i), eps = params[2](i), delta = params[3](i);
        // Solves δ asinh((q − μ)/(σδ)) − ε = s for q. With μ = 0, σ = 2, ε = 1, δ = 1 and p = 0.5,
        // s is 0 and q = 2 sinh 1 ≈ 2.35, so ε moves the median off μ.
        q(i) = mu + (delta * sigma) * std::sinh(s / delta + eps / delta);
    }
    return q;
}

}  // namespace zolvi
