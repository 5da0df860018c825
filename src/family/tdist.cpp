/*
 * Row passes for the scaled t family: deviance, starting means, and the exact derivatives that a
 * shape-aware criterion needs. θ becomes a family through set_shape_params, and the derivative
 * kernels then differentiate with respect to that same θ, so the two must change together. All of
 * them rest on c = νσ², u = y − μ and v = c + u².
 */
#include "family/tdist.hpp"

#include "common/special_functions.hpp"

namespace zolvi {

namespace {

double prior_weight(const std::optional<Eigen::VectorXd>& w, Eigen::Index i) { return w ? (*w)[i] : 1.0; }

// Only a vector that is too short throws; absent weights pass, and entries past n are ignored by
// the row loops.
void require_weights(const std::optional<Eigen::VectorXd>& w, Eigen::Index n, const char* what) {
    if (w && w->size() < n) throw ProgrammingError(what);
}

}  // namespace

double TDist::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, [this](double yi, double mi) { return unit_deviance(yi, mi); });
}

Eigen::VectorXd TDist::start_mean(const FamVec& y) {
    Eigen::VectorXd m(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) m[i] = y[i] == 0.0 ? 0.1 : y[i];
    return m;
}

TDist TDist::set_shape_params(const FamVec& s) const {
    if (s.size() < 2) throw ProgrammingError("TDist::set_shape_params: shape vector shorter than 2");
    // The order swaps here: θ holds ln σ² first, while the builder takes ν first. For example, θ =
    // (0, ln 2) gives ν = 5 and σ² = 1.
    return tdist_identity(3.0 + std::exp(s[1]), std::exp(s[0]));
}

TDistWeightDerivatives TDist::weight_shape_derivatives(const FamVec& y, const FamVec& mu,
                                                       const std::optional<Eigen::VectorXd>& prior_weights) const {
    const Eigen::Index n = y.size();
    require_length(mu, n, "TDist::weight_shape_derivatives: mu shorter than y");
    require_weights(prior_weights, n, "TDist::weight_shape_derivatives: weights shorter than y");
    TDistWeightDerivatives out{Eigen::MatrixXd(n, 2), Eigen::VectorXd(n)};
    const double c = nu * sigma2;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = prior_weight(prior_weights, i);
        const double u = y[i] - mu[i];
        const double u2 = u * u;
        const double v = c + u2;
        const double v3 = v * v * v;
        // Chain rule through c alone, as ∂c/∂ln σ² = c. With ν = 5, σ² = 1, u = 0 and A = 1 this
        // is 6·5·(−5)/125 = −1.2, minus the weight itself.
        out.dw_dtheta(i, 0) = a * (nu + 1.0) * c * (3.0 * u2 - c) / v3;
        // ν enters twice, through the factor ν + 1 and through c; ν − 3 is ∂ν/∂θ₂.
        out.dw_dtheta(i, 1) =
            a * (v * (nu - 3.0) * (c - u2) + (nu + 1.0) * sigma2 * (nu - 3.0) * (3.0 * u2 - c)) / v3;
        // The link is the identity, so ∂/∂η = ∂/∂μ = −∂/∂u, which makes the sign positive.
        out.dw_deta[i] = a * 2.0 * (nu + 1.0) * u * (3.0 * c - u2) / v3;
    }
    return out;
}

ShapeDerivatives TDist::level1_shape_derivatives(const FamVec& y, const FamVec& mu,
                                                 const std::optional<Eigen::VectorXd>& prior_weights) const {
    const Eigen::Index n = y.size();
    require_length(mu, n, "TDist::level1_shape_derivatives: mu shorter than y");
    require_weights(prior_weights, n, "TDist::level1_shape_derivatives: weights shorter than y");
    ShapeDerivatives out{Eigen::VectorXd(n), Eigen::MatrixXd(n, 2), Eigen::MatrixXd(n, 2), Eigen::MatrixXd(n, 2)};
    const double c = nu * sigma2;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = prior_weight(prior_weights, i);
        const double u = y[i] - mu[i];
        const double u2 = u * u;
        const double v = c + u2;
        const double v2 = v * v;
        const double v3 = v2 * v;
        // d″ is twice the observed weight, so d3 and d2_theta are twice the dw_deta and dw_dtheta
        // of weight_shape_derivatives; change both together.
        out.d3[i] = a * (4.0 * (nu + 1.0) * u * (3.0 * c - u2) / v3);
        // Guards the division when σ² has underflowed to 0.
        const double log_term = c > 0.0 ? std::log(1.0 + u2 / c) : 0.0;
        out.d_theta(i, 0) = a * (-(nu + 1.0) * u2 / v);
        out.d_theta(i, 1) = a * ((nu - 3.0) * (log_term - (nu + 1.0) * u2 / (nu * v)));
        out.d1_theta(i, 0) = a * (2.0 * (nu + 1.0) * c * u / v2);
        out.d1_theta(i, 1) = a * (-2.0 * u * ((nu - 3.0) * v - (nu + 1.0) * sigma2 * (nu - 3.0)) / v2);
        out.d2_theta(i, 0) = a * (2.0 * (nu + 1.0) * c * (3.0 * u2 - c) / v3);
        out.d2_theta(i, 1) =
            a * (2.0 * ((nu - 3.0) * v * (c - u2) + (nu + 1.0) * sigma2 * (nu - 3.0) * (3.0 * u2 - c)) / v3);
    }
    return out;
}

std::array<double, 2> TDist::log_norm_shape_gradient(std::size_t n,
                                                     const std::optional<Eigen::VectorXd>& prior_weights) const {
    double s = static_cast<double>(n);
    if (prior_weights) {
        s = 0.0;
        for (Eigen::Index i = 0; i < prior_weights->size(); ++i) s += (*prior_weights)[i];
    }
    // This is (ν − 3)·∂ln K/∂ν; the last term comes from −½ ln ν in ln K.
    const double dnu = (nu - 3.0) / 2.0 * (digamma((nu + 1.0) / 2.0) - digamma(nu / 2.0)) - (nu - 3.0) / (2.0 * nu);
    return {-s / 2.0, s * dnu};
}

}  // namespace zolvi
