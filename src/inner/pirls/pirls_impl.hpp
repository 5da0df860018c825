// Definition of the PIRLS templates. Included only by the per-family instantiation files; every
// other user includes pirls.hpp and links the one instance of its family.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

#include "common/format.hpp"
#include "inner/pirls/pirls.hpp"
#include "inner/pirls/tdist_extras.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/fma_kernels.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"

namespace zolvi::pirls_detail {

// Halving slack (|P_old| + 0.1)·10·2⁻²⁶: a rise of the penalised deviance within rounding of the
// previous value is not worth a halving.
inline double halving_tolerance(double pdev_old) { return (std::fabs(pdev_old) + 0.1) * 10.0 * 0x1p-26; }

// Families whose deviance is Σ w_i d(y_i, μ_i) in row order, so that a pass over the rows can
// sum it as it goes and a finite sum vouches for every unit deviance.
template <typename F>
concept UnitSumDevianceFamily = std::same_as<F, Poisson> || std::same_as<F, QuasiPoisson> ||
                                std::same_as<F, Bernoulli> || std::same_as<F, QuasiBinomial>;

// Where η's domain has an edge, an accepted η stands at least this fraction of Σ_j |x_ij β_j| clear
// of it. Any way of forming X β (another order, FMA or not, the coefficients turned back to the
// design's own basis) rounds within p·ε of that sum times the turn's conditioning, far inside
// this; and only a mean 10⁸ times what its terms alone would give is held back by it.
inline constexpr double kEtaEdgeMargin = 1e-8;

// Every η of X b clear of the family's edge by the margin; true for families without an edge.
template <PirlsFamily F>
bool clear_of_eta_edge(const DesignMatrix& x, const Eigen::VectorXd& b, const Eigen::VectorXd& eta,
                       Eigen::VectorXd& magnitude) {
    if constexpr (has_eta_edge<F>) {
        magnitude.resize(eta.size());
        x.magnitude_times(b, magnitude);
        for (Eigen::Index i = 0; i < eta.size(); ++i)
            if (!(eta[i] >= kEtaEdgeMargin * magnitude[i])) return false;
    }
    return true;
}

template <PirlsFamily F>
Result<InnerFit> solve(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda, const Eigen::VectorXd* beta_start,
                       const PirlsStart* from) {
    using Eigen::MatrixXd;
    using Eigen::VectorXd;
    const F& fam = problem.family;
    const DesignMatrix& x = problem.x;
    const VectorXd& y = problem.y;
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    const VectorXd w = problem.prior_weights ? *problem.prior_weights : VectorXd::Ones(n);

    constexpr bool fused = UnitSumDevianceFamily<F>;
    WeightedGram gram(x);
    VectorXd ww(n), z(n), rhs(p), beta_t(p), eta_t(n), mu_t(n), s_beta(p);

    // η = X β into `eta`, then per row μ, the deviance and, with `next`, the working weight and
    // response at the new μ, all while the rows are in cache; with `next` the Gram of those weights
    // comes out of the same read of X. True when every η and μ is inside the family's domain. The
    // Gram is null when not asked for or when a weight had no root.
    const MatrixXd* next_gram = nullptr;
    MatrixXd scratch;
    const auto row_pass = [&](const VectorXd& b, VectorXd& e, VectorXd& m, double& dev_out, bool next) {
        double sum = 0.0;
        bool finite = true;
        const auto fill = [&](Eigen::Index r0, Eigen::Index nb) {
            x.times_rows(b, r0, e.segment(r0, nb));
            if constexpr (fused) {
                // The exponentials one by one (μ must stay exactly the inverse link of η), the
                // panel's logarithms in one call, the rest in loops without branches or calls (so
                // in vector registers), then the sum in row order.
                if (scratch.rows() < nb) scratch.resize(nb, 2);
                double* t = scratch.col(0).data();
                double* la = scratch.col(1).data();
                const double* ep = e.data() + r0;
                const double* yp = y.data() + r0;
                double* mp = m.data() + r0;
                for (Eigen::Index i = 0; i < nb; ++i) t[i] = std::exp(fam.exp_argument(ep[i]));
                for (Eigen::Index i = 0; i < nb; ++i) {
                    const double mi = fam.inverse_link_from_exp(ep[i], t[i]);
                    mp[i] = mi;
                    la[i] = fam.deviance_log_argument(yp[i], mi);
                }
                // Apart, so that the loop above stays in vector registers.
                bool bad = false;
                for (Eigen::Index i = 0; i < nb; ++i) bad |= !row_in_domain<F>(ep[i], mp[i]);
                finite = finite && !bad;
                log_in_place(la, nb);
                for (Eigen::Index i = 0; i < nb; ++i) sum += w[r0 + i] * fam.unit_deviance_from_log(yp[i], mp[i], la[i]);
            } else {
                for (Eigen::Index i = r0; i < r0 + nb; ++i) {
                    const double mi = fam.inverse_link(e[i]);
                    m[i] = mi;
                    finite = finite && row_in_domain<F>(e[i], mi);
                    sum += w[i] * fam.unit_deviance(y[i], mi);
                }
            }
            if (next) {
                const double* ep = e.data() + r0;
                const double* yp = y.data() + r0;
                const double* mp = m.data() + r0;
                const double* wp = w.data() + r0;
                double* wwp = ww.data() + r0;
                double* zp = z.data() + r0;
                for (Eigen::Index i = 0; i < nb; ++i) {
                    const WorkingPair pair = fam.working_pair(yp[i], mp[i], ep[i], wp[i]);
                    wwp[i] = pair.weight;
                    zp[i] = pair.response;
                }
            }
        };
        next_gram = nullptr;
        if (next) {
            next_gram = gram.form_filled(ww, z, rhs, fill);
        } else {
            for (Eigen::Index r0 = 0; r0 < n; r0 += 4096) fill(r0, std::min<Eigen::Index>(4096, n - r0));
        }
        dev_out = sum;
        return finite;
    };

    VectorXd eta(n);
    VectorXd mu(n);
    VectorXd magnitude;
    double dev = 0.0;
    // β starts at zero even with β_s, which shapes only η (so β and η disagree until an accept).
    VectorXd beta = VectorXd::Zero(p);
    // From a fit, β is an accepted iterate whose Gram and deviance are known; its η and μ are made
    // only if no step from it stands.
    const bool from_fit = from != nullptr;
    bool eta_of_beta = !from_fit;
    if (from_fit) {
        beta = from->beta;
        dev = from->deviance;
    } else {
        // Start: eta_start, else X β_s, else the link of the start mean. A β_s whose means leave
        // the domain (a warm start extrapolated too far) would give working weights of no fit: the
        // start mean instead.
        bool started = false;
        if (beta_start && !problem.eta_start) {
            if constexpr (fused) {
                // The first iteration's Gram comes with the start.
                started = row_pass(*beta_start, eta, mu, dev, true);
                if (!started) next_gram = nullptr;
            } else {
                x.times(*beta_start, eta);
                for (Eigen::Index i = 0; i < n; ++i) mu(i) = fam.inverse_link(eta(i));
                started = fit_in_domain<F>(eta, mu) && clear_of_eta_edge<F>(x, *beta_start, eta, magnitude);
                if (started) dev = fam.deviance(y, mu, w);
            }
        }
        if (!started) {
            if (!problem.eta_start) {
                const VectorXd mu0 = fam.start_mean(y);
                for (Eigen::Index i = 0; i < n; ++i) eta(i) = fam.link(mu0(i));
            } else {
                const VectorXd& es = *problem.eta_start;
                if (es.size() == 1) {
                    eta.setConstant(es(0));
                } else {
                    eta = es;
                }
            }
            for (Eigen::Index i = 0; i < n; ++i) mu(i) = fam.inverse_link(eta(i));
            dev = fam.deviance(y, mu, w);
        }
    }
    double pdev = from_fit ? dev + beta.dot(matvec(s_lambda, beta)) : dev;

    double dev_t = 0.0;
    double pdev_t = 0.0;
    bool trial_in_domain = true;
    bool trial_clear = true;
    const auto evaluate_trial = [&] {
        x.times(beta_t, eta_t);
        for (Eigen::Index i = 0; i < n; ++i) mu_t(i) = fam.inverse_link(eta_t(i));
        dev_t = fam.deviance(y, mu_t, w);
        s_beta = matvec(s_lambda, beta_t);
        pdev_t = dev_t + beta_t.dot(s_beta);
        trial_clear = clear_of_eta_edge<F>(x, beta_t, eta_t, magnitude);
    };

    // Where the first iteration's halvings head. It has no accepted β: β = 0 matches no start η,
    // and its η = 0 is no fit at all for the inverse link. The intercept alone (column 0) at the
    // link of the weighted mean of y is a fit of every family, where it passes the halving test;
    // otherwise β = 0 as later iterations would.
    const auto first_anchor = [&]() -> VectorXd {
        VectorXd b = VectorXd::Zero(p);
        if (p == 0) return b;
        double sw = 0.0;
        double swy = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            sw += w(i);
            swy += w(i) * y(i);
        }
        b(0) = fam.link(swy / sw);
        VectorXd e(n);
        VectorXd m(n);
        x.times(b, e);
        for (Eigen::Index i = 0; i < n; ++i) m(i) = fam.inverse_link(e(i));
        const double pd = fam.deviance(y, m, w) + b.dot(matvec(s_lambda, b));
        if (pirls_halving_needed(fam, y, pd, e, m, HalvingContext{true, pd, 0.0})) b.setZero();
        return b;
    };

    double last_change = std::numeric_limits<double>::infinity();
    std::uint64_t iterations = 0;
    std::uint64_t accepted = 0;
    bool converged = false;
    for (std::uint64_t k = 1; k <= problem.max_iter; ++k) {
        // From the second iteration on, or from a fit, β is an accepted iterate.
        const bool has_beta = k > 1 || from_fit;
        MatrixXd a;
        if (k == 1 && from_fit) {
            a = from->gram;
            rhs = from->cross;
        } else if (next_gram) {
            // ww, z and rhs came with the pass that made the current μ.
            a = *next_gram;
            next_gram = nullptr;
        } else {
            working_weights(fam, y, mu, eta, w, ww, z);
            a = gram.form(ww, z, rhs);
        }
        a += s_lambda;
        // Solved for the step from the accepted β, so that the ridge damps the step and leaves the
        // fixed point alone: a ridge on β itself pulls it toward 0 by an amount that grows with |β|,
        // and with a log link the intercept carries ln of y's units. The first iteration from a
        // start has no β (zero, while η may come from a start): one step of refinement from its
        // solution instead, so that a start at the optimum is still met by the second iteration.
        if (has_beta) rhs -= matvec(a, beta);
        auto solved = solve_spd_with_ridge(a, rhs);
        if (solved.ok() && !has_beta) {
            const VectorXd first = std::move(solved->second);
            solved = solve_spd_with_ridge(a, rhs - matvec(a, first));
            if (solved.ok()) solved->second += first;
        }
        if (!solved.ok()) {
            const ZolviError& e = solved.error();
            // Once a step stood, the iterate is a fit: a factor that fails at its weights (those of
            // a mean heading for the edge of the domain outgrow double precision) ends the solve
            // unconverged there, as a step that no halving rescues does.
            if (has_beta && e.kind() == ZolviError::Kind::SingularSystem) break;
            if (e.kind() == ZolviError::Kind::SingularSystem) {
                return ZolviError::singular_system(format("PIRLS factor: {}", e.message()));
            }
            return e;
        }
        iterations = k;
        beta_t = solved->second;
        if (has_beta) beta_t += beta;
        const HalvingContext ctx{!has_beta, pdev, halving_tolerance(pdev)};
        const auto needs_halving = [&] {
            return !trial_clear || pirls_halving_needed(fam, y, pdev_t, eta_t, mu_t, ctx);
        };
        bool halve = false;
        if constexpr (fused) {
            // The Gram at the trial's μ is the next iteration's, or, where the solve ends there, the
            // one the fit's factor is made of: asked for in every pass.
            trial_in_domain = row_pass(beta_t, eta_t, mu_t, dev_t, true);
            s_beta = matvec(s_lambda, beta_t);
            pdev_t = dev_t + beta_t.dot(s_beta);
            // A finite sum has every unit deviance finite: the rest of the test without its walk.
            halve = !std::isfinite(pdev_t) || !trial_in_domain ||
                    (!ctx.first_iteration && pdev_t - ctx.previous_pdev > ctx.tol_h);
            if (halve) next_gram = nullptr;
        } else {
            evaluate_trial();
            // One test per trial: it walks every row's unit deviance.
            halve = needs_halving();
        }
        const bool halved = halve;
        const VectorXd anchor = halve && !has_beta ? first_anchor() : VectorXd();
        const VectorXd& toward = has_beta ? beta : anchor;
        for (int h = 0; h < 100 && halve; ++h) {
            beta_t = (beta_t + toward) * 0.5;
            evaluate_trial();
            halve = needs_halving();
        }
        if (halve) {
            // Nothing valid was ever reached: no fit to report, converged or not (and no gradient).
            if (!has_beta) return ZolviError::not_converged(1, std::numeric_limits<double>::quiet_NaN());
            break;  // the trial is discarded and the solve ends unconverged at the last accepted β
        }

        const double dev_old = dev;
        std::swap(beta, beta_t);
        std::swap(eta, eta_t);
        std::swap(mu, mu_t);
        eta_of_beta = true;
        ++accepted;
        dev = dev_t;
        pdev = pdev_t;
        last_change = std::fabs(dev_old - dev) / (std::fabs(dev_old) + 1e-30);
        if (has_beta && last_change < problem.tol) {
            // A full step that changes nothing is a fixed point. A halved one that changes nothing is a
            // solve that cannot progress (held at the edge of the domain, or by a rise that no halving
            // within rounding resolves): it ends there, not converged, rather than crawl on.
            converged = !halved;
            break;
        }
    }

    // The trial vectors are done with; at a million rows each is eight megabytes of the peak.
    VectorXd().swap(eta_t);
    VectorXd().swap(mu_t);

    InnerFit fit;
    if (!eta_of_beta) {
        // No step from the start fit stood: its η and μ, which it came without.
        double d = 0.0;
        row_pass(beta, eta, mu, d, false);
        next_gram = nullptr;
    }
    fit.mu = std::move(mu);
    // The working weights and response at the returned β (a pass that made its Gram made these).
    working_weights(fam, y, fit.mu, eta, w, ww, z);

    // The factor at the returned β's own weights: log|H| in the criterion, its derivatives, the
    // edf and the covariance all belong to β, not to the iterate before it. Where the solve ended on
    // an accepted pass, that pass made the Gram; where it ended at the start fit, the start has it.
    bool factored = false;
    if constexpr (std::same_as<F, TDist>) factored = use_tdist_observed_information(problem, s_lambda, w, gram, fit);
    if (!factored) {
        MatrixXd g;
        if (next_gram) {
            g = *next_gram;
        } else if (accepted == 0 && from_fit) {
            g = from->gram;
            rhs = from->cross;
        } else {
            g = gram.form(ww, z, rhs);
        }
        MatrixXd h = g + s_lambda;
        Result<MatrixXd> l = cholesky(h);
        if (!l.ok()) {
            // Weights of a mean at the edge of the domain can outgrow what a factor resolves: a
            // ridge in the units of H keeps the record whole, and the fit is no optimum to vouch for.
            h.diagonal().array() += 1e-12 * ridge_scale(h);
            l = cholesky(std::move(h));
            if (!l.ok()) return ZolviError::singular_system(format("PIRLS factor: {}", l.error().message()));
            converged = false;
        }
        fit.factor = std::move(l).value();
        fit.gram = std::move(g);
        fit.gram_cross = rhs;
    }

    if (!factored) fit.factor_weights = ww;
    if constexpr (std::same_as<F, TDist>) apply_tdist_expected_information(problem, s_lambda, w, gram, fit);

    double rss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double r = z(i) - eta(i);
        rss += ww(i) * (r * r);
    }

    // dW/dη from the prior-weighted Fisher weight, also for the Newton-form families.
    VectorXd dw(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double m = fit.mu(i);
        // A step relative to μ, which has y's units; an absolute least step would swamp a small μ.
        const double h = m != 0.0 ? 1e-6 * std::fabs(m) : 1e-9;
        const double diff = fam.fisher_weight(m + h, w(i)) - fam.fisher_weight(m - h, w(i));
        dw(i) = diff / (2.0 * h) / fam.link_deriv(m);
    }

    fit.beta = std::move(beta);
    fit.eta = std::move(eta);
    fit.working_weights = std::move(ww);
    fit.working_response = std::move(z);
    fit.deviance = dev;
    fit.working_rss = rss;
    fit.n = static_cast<std::uint64_t>(n);
    fit.p = static_cast<std::uint64_t>(p);
    fit.iterations = iterations;
    fit.dw_deta = std::move(dw);
    fit.x = problem.x;
    fit.converged = converged;
    return fit;
}

}  // namespace zolvi::pirls_detail

namespace zolvi {

template <PirlsFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda) {
    return pirls_detail::solve(problem, std::move(s_lambda), nullptr, nullptr);
}

template <StartCoefficientFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda,
                           const std::optional<Eigen::VectorXd>& beta_start) {
    return pirls_detail::solve(problem, std::move(s_lambda), beta_start ? &*beta_start : nullptr, nullptr);
}

template <StartCoefficientFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda, const PirlsStart& start) {
    return pirls_detail::solve(problem, std::move(s_lambda), nullptr, &start);
}

}  // namespace zolvi

// Explicit instantiation, one family per translation unit.
#define ZOLVI_PIRLS_INSTANTIATE(F) \
    template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd);
#define ZOLVI_PIRLS_INSTANTIATE_START(F)                                                         \
    ZOLVI_PIRLS_INSTANTIATE(F)                                                                   \
    template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd, \
                                                  const std::optional<Eigen::VectorXd>&);        \
    template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd, const PirlsStart&);
