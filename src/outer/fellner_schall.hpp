// Generalised Fellner-Schall updates of the log smoothing parameters: per pass one penalised
// least-squares step of the coefficients from the current η, then a multiplicative update of
// every λ_j from that step's coefficients and inverse Hessian. No criterion is evaluated. Serves
// every PIRLS family without shape parameters; its constants are fixed and no tuning applies.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "design/fitted_gam.hpp"
#include "family/family.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/design_matrix.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi {

// The box of the passes around their start (rho_start): λ from 1e-9 to 1e7 times the weight of
// the data on the penalty's columns, near enough.
inline constexpr double kFellnerSchallRhoMin = -20.72326583694641;  // ln 1e-9
inline constexpr double kFellnerSchallRhoMax = 16.11809565095832;   // ln 1e7
inline constexpr std::uint64_t kFellnerSchallMaxPasses = 200;

// One pass's update of every ρ_j from the same β, H⁻¹ and starting ρ:
//   ρ_j' = ρ_j + clamp(ln(φ · max(g_j/λ_j − t_j, 1e-10 g_j/λ_j) / max(β'S_jβ, 1e-10 φ g_j/λ_j)), ±3),
// kept in [centre_j + ln 1e-9, centre_j + ln 1e7] (centre: the start), with g_j = ∂log|S_λ|₊/∂ρ_j =
// λ_j tr(S_λ⁺S_j) (the rank r_j of a penalty alone on its columns). The floors are in the units of
// what they floor, so that they mean the same for data in any units: either alone gives the
// largest step down or up, both together no move (0/0 without rank: none). φ is the scale the family's
// criterion uses (1 for a fixed scale), so that a fixed point is where the criterion's gradient
// vanishes. Returns the new ρ and the largest |ρ_j' − ρ_j| (0 when there are no penalties).
std::pair<Eigen::VectorXd, double> fellner_schall_update(const Eigen::Ref<const Eigen::VectorXd>& rho,
                                                         const Eigen::Ref<const Eigen::VectorXd>& beta,
                                                         const Eigen::Ref<const Eigen::MatrixXd>& h_inv,
                                                         const std::vector<Eigen::MatrixXd>& penalties,
                                                         const Eigen::Ref<const Eigen::VectorXd>& log_det_gradient,
                                                         double scale,
                                                         const Eigen::Ref<const Eigen::VectorXd>& centre);

// What the passes read; all borrowed from the driver's context.
struct FellnerSchallData {
    const DesignMatrix& x;
    const Eigen::VectorXd& y;
    const std::optional<Eigen::VectorXd>& prior_weights;
    const std::vector<Eigen::MatrixXd>& penalties;
    const std::vector<std::uint64_t>& ranks;
    const std::vector<double>& log_dets;
    const PenaltyGroups& groups;
    std::uint64_t null_space_dim;
    const Eigen::VectorXd& start;  // and the centre of the box
};

// The scale the criterion would use at a pass's coefficients: called as
// scale(deviance, Σ λ_j β'S_jβ, p − Σ λ_j t_j, n, Mp) → φ, or nothing when the criterion would
// find the fit degenerate (the update then uses φ = 1). Unused for families with a fixed scale.
template <PirlsFamily F, typename ScaleOf>
Result<OuterOutcome> fellner_schall(const F& family, const FellnerSchallData& d, FitStats& stats, ScaleOf scale_of) {
    const Eigen::Index n = d.x.rows();
    const Eigen::Index p = d.x.cols();
    const Eigen::Index m = static_cast<Eigen::Index>(d.penalties.size());
    if (d.start.size() != m) throw ProgrammingError("fellner_schall: one start per penalty");
    const Eigen::VectorXd w0 = d.prior_weights ? *d.prior_weights : Eigen::VectorXd::Ones(n);

    Eigen::VectorXd rho = d.start;
    std::optional<Eigen::VectorXd> beta_prev;
    Eigen::VectorXd eta(n), mu(n), ww(n), z(n);
    WeightedGram gram(d.x);
    Eigen::VectorXd b(p);
    std::uint64_t passes = 0;
    for (;;) {
        ++stats.outer_iterations;
        const Eigen::MatrixXd s_lambda = penalty_sum(d.penalties, rho, p);

        if (beta_prev) {
            d.x.times(*beta_prev, eta);
            for (Eigen::Index i = 0; i < n; ++i) mu(i) = family.inverse_link(eta(i));
        } else {
            mu = family.start_mean(d.y);
            for (Eigen::Index i = 0; i < n; ++i) eta(i) = family.link(mu(i));
        }
        // Fisher weights and working response; no observed-information factor.
        for (Eigen::Index i = 0; i < n; ++i) {
            const double gp = family.link_deriv(mu(i));
            ww(i) = w0(i) / (gp * gp * family.variance(mu(i)));
            z(i) = eta(i) + gp * (d.y(i) - mu(i));
        }
        const Eigen::MatrixXd h = gram.form(ww, z, b) + s_lambda;
        // The step from the previous β, as in PIRLS: the ridge then leaves the fixed point alone.
        if (beta_prev) b -= matvec(h, *beta_prev);
        auto solved = solve_spd_with_ridge(h, b);
        if (!solved.ok()) {
            const ZolviError& e = solved.error();
            if (e.kind() == ZolviError::Kind::SingularSystem)
                return ZolviError::singular_system(format("PIRLS single-step factor: {}", e.message()));
            return std::move(solved).error();
        }
        const Eigen::MatrixXd& l = solved.value().first;
        Eigen::VectorXd& beta = solved.value().second;
        if (beta_prev) beta += *beta_prev;
        ++stats.inner_pirls_calls;
        ++stats.inner_pirls_iterations_total;

        const Eigen::MatrixXd h_inv = cholesky_inverse(l);
        double scale = 1.0;
        if constexpr (F::scale_mode != ScaleMode::Fixed) {
            Eigen::VectorXd mu_new(n);
            d.x.times(beta, eta);
            for (Eigen::Index i = 0; i < n; ++i) mu_new(i) = family.inverse_link(eta(i));
            const double dev = family.deviance(d.y, mu_new, w0);
            double sum_lq = 0.0, sum_lt = 0.0;
            for (Eigen::Index j = 0; j < m; ++j) {
                const Eigen::MatrixXd& s = d.penalties[static_cast<std::size_t>(j)];
                const double lam = std::exp(rho(j));
                sum_lq += lam * beta.dot(matvec(s.topLeftCorner(p, p), beta));
                double t = 0.0;
                for (Eigen::Index a = 0; a < p; ++a)
                    for (Eigen::Index b = 0; b < p; ++b) t += h_inv(a, b) * s(b, a);
                sum_lt += lam * t;
            }
            const std::optional<double> phi =
                scale_of(dev, sum_lq, static_cast<double>(p) - sum_lt, static_cast<std::uint64_t>(n), d.null_space_dim);
            if (phi && std::isfinite(*phi) && *phi > 0.0) scale = *phi;
        }
        const PenaltyLogDet log_det = penalty_log_det(d.groups, d.penalties, d.ranks, d.log_dets, rho, LoneRank::AsIs);
        auto [rho_new, change] = fellner_schall_update(rho, beta, h_inv, d.penalties, log_det.gradient, scale, d.start);
        rho = std::move(rho_new);
        beta_prev = beta;
        ++passes;

        if (change < 1e-6) {
            OuterOutcome out{std::move(rho), 0.0, change, passes, true};
            return out;
        }
        if (passes == kFellnerSchallMaxPasses) {
            OuterOutcome out{std::move(rho), 0.0, std::nan(""), passes, false};
            return out;
        }
    }
}

}  // namespace zolvi
