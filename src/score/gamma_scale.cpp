#include "score/gamma_scale.hpp"

#include <algorithm>
#include <cmath>

namespace zolvi {

double gamma_psi(double x) {
    double s = 0.0;
    double z = x;
    while (z < 6.0) {
        s -= 1.0 / z;
        z += 1.0;
    }
    const double w = 1.0 / z;
    const double w2 = w * w;
    const double w4 = w2 * w2;
    const double w6 = w4 * w2;
    const double w8 = w4 * w4;
    return ((((s + (std::log(z) - 0.5 * w)) - w2 / 12.0) + w4 / 120.0) - w6 / 252.0) + w8 / 240.0;
}

double gamma_psi_prime(double x) {
    double s = 0.0;
    double z = x;
    while (z < 6.0) {
        s += 1.0 / (z * z);
        z += 1.0;
    }
    const double w = 1.0 / z;
    const double w2 = w * w;
    const double w3 = w2 * w;
    const double w5 = w3 * w2;
    const double w7 = w5 * w2;
    const double w9 = w7 * w2;
    return ((((s + (w + 0.5 * w2)) + w3 / 6.0) - w5 / 30.0) + w7 / 42.0) - w9 / 30.0;
}

std::optional<double> gamma_scale_newton(double deviance, double sum_lambda_bsb, double edf, std::uint64_t n,
                                         std::uint64_t null_space_dim) {
    const double nd = static_cast<double>(n);
    const double mp = static_cast<double>(null_space_dim);
    if (deviance <= 0.0) return std::nullopt;
    const double dp = deviance + sum_lambda_bsb;
    if (dp <= 0.0 || edf >= nd) return std::nullopt;
    if (nd - mp <= 0.0) return std::nullopt;

    double phi = std::fmax(dp / (nd - mp), 1e-8);
    const double tol_f = (std::fabs(dp) + mp + 1.0) * 1e-10;
    const double two_n = 2.0 * nd;
    for (int updates = 0;;) {
        const double x = 1.0 / phi;
        const double f = mp * phi + (dp + two_n * (std::log(phi) + gamma_psi(x)));
        if (std::fabs(f) < tol_f) break;
        const double fp = mp + (two_n / phi) * (1.0 - x * gamma_psi_prime(x));
        if (std::fabs(fp) < 1e-15) break;
        // fmax/fmin take the other operand on NaN, so a NaN step becomes 0.1 φ.
        double cand = phi - f / fp;
        cand = std::fmax(cand, 0.1 * phi);
        cand = std::fmin(cand, 10.0 * phi);
        cand = std::fmax(cand, 1e-8);
        if (!std::isfinite(cand)) break;
        const double old = phi;
        phi = cand;
        ++updates;
        if (std::fabs(cand - old) < 1e-12 * old || updates == 30) break;
    }
    return std::fmax(phi, 1e-8);
}

std::optional<Eigen::VectorXd> gamma_scale_drho(double phi, std::uint64_t n, const Eigen::Ref<const Eigen::VectorXd>& bsb,
                                                const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                                                std::uint64_t null_space_dim) {
    if (n <= null_space_dim) return std::nullopt;
    const double nd = static_cast<double>(n);
    const double mp = static_cast<double>(null_space_dim);
    const double ph = std::fmax(phi, 1e-8);
    const double x = 1.0 / ph;
    const double u = (2.0 * nd / ph) * (1.0 - x * gamma_psi_prime(x)) + mp;
    if (std::fabs(u) < 1e-15) return Eigen::VectorXd::Zero(bsb.size());
    const Eigen::Index m = std::min(bsb.size(), lambdas.size());
    Eigen::VectorXd out(m);
    for (Eigen::Index k = 0; k < m; ++k) out[k] = bsb[k] * ((-1.0 / u) * lambdas[k]);
    return out;
}

}  // namespace zolvi
