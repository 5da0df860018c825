/*
 * Solves the Gamma fit's scale equation f(φ) = 0 and differentiates its root in ρ. Prior weights
 * are first condensed into classes of equal value with row counts, so a pass over the data happens
 * once and each evaluation costs one digamma and one trigamma call per distinct weight. Newton's
 * method and the derivative both read f and f′ from the same helper, so the slope belongs to the
 * equation that was solved. Both must therefore be given the same classes, or both none.
 */
#include "score/gamma_scale.hpp"

#include <algorithm>
#include <cmath>

#include "common/special_functions.hpp"
#include "family/link.hpp"

namespace zolvi {

namespace {

// f(φ) − Mp φ − Dp and f′(φ) − Mp. Unweighted in the grouping the equation is written in, so that
// a fit without weights keeps its bits.
struct RowTerms {
    double f;
    double fp;
};
// A class contributes count·w·(ln(φ/w) + ψ(w/φ)) to f/2, and f′ is the exact φ-derivative of that
// sum, so a change to one needs the matching change to the other. Since ψ(x) < ln x and xψ′(x) > 1
// for x > 0, both results are negative for positive φ and weights.
RowTerms row_terms(double phi, double nd, const GammaWeightClasses* weights) {
    if (weights == nullptr) {
        const double x = 1.0 / phi;
        return {2.0 * (nd * (std::log(phi) + gamma_psi(x))), (2.0 * nd / phi) * (1.0 - x * gamma_psi_prime(x))};
    }
    double s = 0.0, t = 0.0;
    for (std::size_t c = 0; c < weights->weight.size(); ++c) {
        const double w = weights->weight[c];
        const double cw = weights->count[c] * w;
        const double x = w / phi;
        s += cw * (std::log(phi / w) + gamma_psi(x));
        t += cw * (1.0 - x * gamma_psi_prime(x));
    }
    return {2.0 * s, (2.0 / phi) * t};
}

}  // namespace

GammaWeightClasses gamma_weight_classes(const Eigen::Ref<const Eigen::VectorXd>& y,
                                        const Eigen::Ref<const Eigen::VectorXd>& prior_weights) {
    GammaWeightClasses out;
    std::vector<double> w;
    w.reserve(static_cast<std::size_t>(prior_weights.size()));
    for (Eigen::Index i = 0; i < std::min(y.size(), prior_weights.size()); ++i) {
        // Written as a negated test so that a NaN weight is skipped along with zero and negative
        // ones.
        if (!(prior_weights[i] > 0.0)) continue;
        w.push_back(prior_weights[i]);
        out.log_y_sum += std::log(std::fmax(y[i], kMeanFloor));
    }
    // Sorting puts equal weights side by side for the run count below: {2, 1, 2} becomes {1, 2, 2}
    // and gives weights {1, 2} with counts {1, 2}.
    std::sort(w.begin(), w.end());
    for (std::size_t i = 0; i < w.size();) {
        std::size_t j = i;
        while (j < w.size() && w[j] == w[i]) ++j;
        out.weight.push_back(w[i]);
        out.count.push_back(static_cast<double>(j - i));
        i = j;
    }
    return out;
}

std::optional<double> gamma_scale_newton(double deviance, double sum_lambda_bsb, double edf, std::uint64_t n,
                                         std::uint64_t null_space_dim, const GammaWeightClasses* weights,
                                         double floor) {
    const double nd = static_cast<double>(n);
    const double mp = static_cast<double>(null_space_dim);
    if (deviance <= 0.0) return std::nullopt;
    const double dp = deviance + sum_lambda_bsb;
    if (dp <= 0.0 || edf >= nd) return std::nullopt;
    if (nd - mp <= 0.0) return std::nullopt;

    // For small φ, ln φ + ψ(1/φ) ≈ −φ/2, which turns f = 0 into Dp = (n − Mp) φ. With Dp = 20, n =
    // 12 and Mp = 2 the search starts at φ = 2. The test above keeps the divisor positive.
    double phi = std::fmax(dp / (nd - mp), floor);
    // f is in Dp's units, which are φ's: a tolerance of fixed size would end the search at once for
    // prior weights in small units.
    const double tol_f = (std::fabs(dp) + (mp + 1.0) * phi) * 1e-10;
    for (int updates = 0;;) {
        const RowTerms r = row_terms(phi, nd, weights);
        const double f = mp * phi + (dp + r.f);
        if (std::fabs(f) < tol_f) break;
        const double fp = mp + r.fp;
        if (std::fabs(fp) < 1e-15) break;
        // fmax/fmin take the other operand on NaN, so a NaN step becomes 0.1 φ.
        double cand = phi - f / fp;
        // From φ = 2 the next value stays in [0.2, 20], which keeps it positive when a raw Newton
        // step would cross zero.
        cand = std::fmax(cand, 0.1 * phi);
        cand = std::fmin(cand, 10.0 * phi);
        cand = std::fmax(cand, floor);
        if (!std::isfinite(cand)) break;
        const double old = phi;
        phi = cand;
        ++updates;
        // A step held at the floor twice running moves by 0 and ends the search here.
        if (std::fabs(cand - old) < 1e-12 * old || updates == 30) break;
    }
    return std::fmax(phi, floor);
}

std::optional<Eigen::VectorXd> gamma_scale_drho(double phi, std::uint64_t n, const Eigen::Ref<const Eigen::VectorXd>& bsb,
                                                const Eigen::Ref<const Eigen::VectorXd>& lambdas,
                                                std::uint64_t null_space_dim, const GammaWeightClasses* weights) {
    if (n <= null_space_dim) return std::nullopt;
    const double nd = static_cast<double>(n);
    const double mp = static_cast<double>(null_space_dim);
    // This is f′(φ). For small φ it nears Mp − n, and the slope then nears λ_k q_k / (n − Mp), the
    // form used for a profiled scale.
    const double u = row_terms(phi, nd, weights).fp + mp;
    if (std::fabs(u) < 1e-15) return Eigen::VectorXd::Zero(bsb.size());
    const Eigen::Index m = std::min(bsb.size(), lambdas.size());
    Eigen::VectorXd out(m);
    // With q = 3, λ = 2 and f′ = −4 the slope is 3 · (0.25 · 2) = 1.5.
    for (Eigen::Index k = 0; k < m; ++k) out[k] = bsb[k] * ((-1.0 / u) * lambdas[k]);
    return out;
}

}  // namespace zolvi
