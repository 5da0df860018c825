/*
 * Evaluates closed-form derivatives of the scaled-t criterion in the transformed shape parameters,
 * where σ² = e^θ₁ and ν = 3 + e^θ₂. The normaliser functions depend on the shape parameters alone,
 * while the level-2 bundle takes one pass over the observations and builds its entries from a few
 * shared ratios of the residual u = y − η. Nothing is kept between calls.
 */
#include "score/shape_aware/tdist_shape.hpp"

#include <cmath>
#include <numbers>

#include "common/special_functions.hpp"

namespace zolvi {

// Works with log-gammas because Γ itself overflows a double near an argument of 171.6. Both ν and
// σ² must be positive.
double tdist_log_normaliser(double nu, double sigma2) {
    return ln_gamma((nu + 1.0) / 2.0) - ln_gamma(nu / 2.0) - 0.5 * std::log(nu * std::numbers::pi * sigma2);
}

// Here b = ν − 3 is both the first and the second derivative of ν in θ₂, so the result is b² c_νν
// + b c_ν. At ν = 5, b is 2 and the two terms without gamma functions are 0.08 and −0.2.
double tdist_log_normaliser_theta2_curvature(double nu) {
    const double b = nu - 3.0;
    const double x1 = (nu + 1.0) / 2.0;
    const double x2 = nu / 2.0;
    return b / nu * (b / (2.0 * nu)) + 0.25 * (b * b) * (gamma_psi_prime(x1) - gamma_psi_prime(x2)) +
           0.5 * b * (digamma(x1) - digamma(x2)) - b / (2.0 * nu);
}

Level2ShapeDerivatives tdist_level2_shape_derivatives(const TDist& f, const FamVec& y, const FamVec& eta,
                                                      const std::optional<Eigen::VectorXd>& prior_weights,
                                                      const Level1ShapeDerivatives& level1) {
    const Eigen::Index n = y.size();
    require_length(eta, n, "tdist_level2_shape_derivatives: eta shorter than y");
    if (prior_weights && prior_weights->size() < n)
        throw ProgrammingError("tdist_level2_shape_derivatives: weights shorter than y");
    Level2ShapeDerivatives out;
    out.level1 = &level1;
    out.d4_mu.resize(n);
    out.d4_mu3_theta.resize(n, 2);
    out.d2_theta2.resize(n, 3);
    out.d3_mu_theta2.resize(n, 3);
    out.d4_mu2_theta2.resize(n, 3);

    const double nu = f.nu;
    const double s2 = f.sigma2;
    const double c = nu * s2;
    const double a = nu + 1.0;
    const double b = nu - 3.0;
    const double r1 = (nu + 1.0) / nu;
    const double r3 = (nu - 3.0) / nu;
    // The part of the last θ₂θ₂ brackets that remains at u = 0, with opposite signs in the third
    // and fourth derivatives. At ν = 5 it is 0.04.
    const double k = r1 + (2.0 * r3 - 2.0 * r1 * r3 - 1.0);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double w = prior_weights ? (*prior_weights)[i] : 1.0;
        const double u = y[i] - eta[i];
        const double u2 = u * u;
        const double v = c + u2;
        const double vn = s2 * (u2 / c + 1.0);
        // Ratios shared by the entries below. With ν = 5, σ² = 0.2 and u = 1, c is 1, v is 2, vn
        // is 0.4, E is 3 and F is 0.5, so at unit weight the (θ₁,θ₁) entry is 1.5 and the (θ₁,θ₂)
        // entry −0.4.
        const double aa = a * u / v;  // A
        const double bb = u / v;      // B
        const double g = a / v;       // G
        const double e = u * aa;      // E
        const double ff = u * bb;     // F
        const double ell = std::log(1.0 + u2 / c);
        const double b2 = bb * bb;
        const double pp = 11.0 * a * b2;
        const double qq = 22.0 * a * b2 * ff;
        const double rr = 12.0 * a * b2 * (ff * ff);

        out.d4_mu[i] = 12.0 * w * (8.0 * aa * bb / v - g / v - 8.0 * aa * (b2 * bb));

        out.d4_mu3_theta(i, 0) = 24.0 * w * aa * (3.0 * b2 - 1.0 / v - 2.0 * b2 * ff);
        out.d4_mu3_theta(i, 1) = 4.0 * w * r3 *
                                 (3.0 * bb / vn - 6.0 * aa / v + 18.0 * aa * b2 - 4.0 * bb * ff / vn -
                                  12.0 * a * u * (b2 * b2));

        out.d2_theta2(i, 0) = w * e * (1.0 - ff);
        out.d2_theta2(i, 1) = w * r3 * (e - u2 / vn - e * ff);
        out.d2_theta2(i, 2) = w * (b * ell + r3 * u2 * (-2.0 * b - a + 2.0 * a * r3 - a * r3 * ff) / v);

        out.d3_mu_theta2(i, 0) = 2.0 * w * aa * (3.0 * ff - 1.0 - 2.0 * ff * ff);
        out.d3_mu_theta2(i, 1) =
            2.0 * w * r3 * (u / vn - aa + 3.0 * bb * e - ff * u / vn - 2.0 * ff * bb * e);
        out.d3_mu_theta2(i, 2) =
            2.0 * w * b * bb * (k - 2.0 * r3 * ff + 4.0 * r3 * e / nu - e / nu - 2.0 * r3 * e * ff / nu);

        out.d4_mu2_theta2(i, 0) = 2.0 * w * (g - pp + qq - rr);
        out.d4_mu2_theta2(i, 1) =
            2.0 * w * r3 * (qq + 5.0 * ff / vn + g - 1.0 / vn - pp - 4.0 * ff * ff / vn - rr);
        out.d4_mu2_theta2(i, 2) =
            2.0 * w * b *
            (26.0 * r3 * e * ff / nu + 5.0 * r1 * ff + 10.0 * r3 * ff - k - 16.0 * r3 * e / nu - 2.0 * ff -
             8.0 * r3 * ff * ff - 4.0 * r1 * ff * ff - 12.0 * r1 * r3 * ff * ff * ff) /
            v;
    }
    return out;
}

}  // namespace zolvi
