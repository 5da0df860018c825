#include "score/gamma_scale.hpp"

#include <algorithm>
#include <cmath>

#include "common/special_functions.hpp"

namespace zolvi {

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
