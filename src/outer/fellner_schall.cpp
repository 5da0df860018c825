/*
 * Makes one multiplicative update of every smoothing parameter on the log scale and reports the
 * largest move. All entries are computed from the same beta and h_inv, so their order does not
 * matter; refitting and repeating are left to the caller.
 */
#include "outer/fellner_schall.hpp"

#include "linalg/products.hpp"

#include <cmath>
#include <limits>

namespace zolvi {

std::pair<Eigen::VectorXd, double> fellner_schall_update(const Eigen::Ref<const Eigen::VectorXd>& rho,
                                                         const Eigen::Ref<const Eigen::VectorXd>& beta,
                                                         const Eigen::Ref<const Eigen::MatrixXd>& h_inv,
                                                         const std::vector<Eigen::MatrixXd>& penalties,
                                                         const Eigen::Ref<const Eigen::VectorXd>& log_det_gradient,
                                                         double scale,
                                                         const Eigen::Ref<const Eigen::VectorXd>& centre) {
    const Eigen::Index p = beta.size();
    const Eigen::Index m = static_cast<Eigen::Index>(penalties.size());
    Eigen::VectorXd out(m);
    double change = 0.0;
    for (Eigen::Index j = 0; j < m; ++j) {
        const Eigen::MatrixXd& s = penalties[static_cast<std::size_t>(j)];
        const double lambda = std::exp(rho(j));
        double t = 0.0;
        for (Eigen::Index a = 0; a < p; ++a) {
            // tr(H⁻¹S) straight from the entries, p² products instead of a full matrix product.
            for (Eigen::Index b = 0; b < p; ++b) t += h_inv(a, b) * s(b, a);
        }
        const double q = beta.dot(matvec(s.topLeftCorner(p, p), beta));
        const double r = log_det_gradient(j);
        // fmax takes the floor for a NaN operand.
        const double num = std::fmax(r / lambda - t, 1e-10 * (r / lambda));
        // The floor keeps a β that the penalty does not see (q = 0) from dividing by zero. With
        // r/λ = 2.5, t = 1.5, q = 4 and scale = 2, the step is ln(2 · 1 / 4) ≈ −0.69.
        const double den = std::fmax(q, 1e-10 * scale * (r / lambda));
        double step = std::log(scale * num / den);
        // Two ordered comparisons: a NaN step (NaN scale) stays NaN and is caught below.
        if (step < -3.0) step = -3.0;
        // One update changes λ by at most a factor e³ ≈ 20; infinite steps are cut here as well.
        if (step > 3.0) step = 3.0;
        if (std::isnan(step)) step = 0.0;
        double next = rho(j) + step;
        const double lo = centre(j) + kFellnerSchallRhoMin;
        const double hi = centre(j) + kFellnerSchallRhoMax;
        if (next < lo) next = lo;
        if (next > hi) next = hi;
        out(j) = next;
        // Measured after the box is applied, so an entry held at its bound counts as no change.
        change = std::fmax(change, std::fabs(next - rho(j)));
    }
    return {out, change};
}

}  // namespace zolvi
