#include "gamlss/shash/reml_newton.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "gamlss/shash/likelihood.hpp"
#include "gamlss/shash/third_derivatives.hpp"
#include "linalg/linalg.hpp"
#include "outer/newton.hpp"

namespace zolvi {

namespace {

// What ρ_j does to the fit: the coefficients move by dβ = −H⁻¹ u along it, the linear predictors
// by v = X dβ, and H by Ḣ.
struct BlockChange {
    std::size_t k = 0;  // predictor
    Eigen::Index offset = 0, size = 0;
    double lambda = 0.0;
    double q = 0.0;   // β̂_kᵀ S_k β̂_k
    double t1 = 0.0;  // tr(H⁻¹ λ S_k)
    Eigen::VectorXd u, dbeta;
    Eigen::MatrixXd v;
};

Eigen::VectorXd solve_factor(const Eigen::Ref<const Eigen::MatrixXd>& factor,
                             const Eigen::Ref<const Eigen::VectorXd>& b) {
    return solve_upper_triangular(factor, solve_lower_triangular(factor, b));
}

// The packed fourth-derivative index of two packed pairs, and the third-derivative index of a pair
// and a single index, looked up n times per evaluation.
struct ContractionIndex {
    std::array<std::array<int, 10>, 10> quad{};
    std::array<std::array<int, 4>, 10> triple{};
};

const ContractionIndex& contraction_index() {
    static const ContractionIndex index = [] {
        ContractionIndex t;
        for (const auto [a, b] : kShashPairs) {
            const int ab = shash_pair_index(a, b);
            for (int c = 0; c < 4; ++c) t.triple[ab][c] = shash_triple_index(a, b, c);
            for (const auto [c, d] : kShashPairs) t.quad[ab][shash_pair_index(c, d)] = shash_quad_index(a, b, c, d);
        }
        return t;
    }();
    return index;
}

// The ρ box reaches this far either side of the reference: λ from e⁻³⁰ to e³⁰ times the weight of
// the data on the penalty's columns, far past where a smooth is either free or in its null space.
constexpr double kRhoReach = 30.0;

// Where the search starts, from the reference: half a unit of ρ below it took the fewest iterations
// over the test data and the data compared with mgcv.
constexpr double kStartFromReference = -0.5;

// Where a search starts again after one that did not converge.
constexpr std::array<double, 2> kRestartsFromReference = {2.0, -2.0};

// A component of the step at least this long, in the direction V rises, is on an exponential tail
// of V in ρ (there the Newton step is about 1) or far from its optimum.
constexpr double kTailStep = 0.5;

// The largest change of one ρ in one step: a Newton model of a criterion that is flat towards
// either end of ρ (a smooth free, or in its null space) says little about where a long step lands.
constexpr double kMaxRhoStep = 5.0;

// A gain of the criterion (log-likelihood units) that no search needs to chase: a stalled search
// whose Newton model promises less is at a stationary point.
constexpr double kStationaryGain = 1e-6;

// A solve the criterion can be read at: a finite value and an edf within [0, P]. edf = tr(H⁻¹ I),
// with I the likelihood's curvature, a sum of each direction's share of the penalised curvature H, each at
// most 1; it falls below 0 only where the likelihood curves down in some direction that the penalty
// alone holds up, by more than all the others add. As ρ moves towards a fold of the branch of inner
// optima, that share runs to −∞ and −½ log|H| to +∞: the Laplace approximation has a pole there that
// every ascent climbs, and no optimum.
bool admissible(const ShashInnerFit& fit, Eigen::Index p) {
    return std::isfinite(fit.laml) && fit.edf >= 0.0 && fit.edf <= static_cast<double>(p);
}

// The box of the search, and its steps: those of the other outer paths, taken on −V. Components
// whose slope is below kActiveGradient sit out (a smooth in its null space, where V is flat, is not
// sent along its flat direction), the Hessian's eigenvalues are mirrored and floored where V is not
// concave, and no ρ moves by more than kMaxRhoStep.
NewtonPolicy rho_search_policy(const Eigen::VectorXd& reference) {
    NewtonPolicy policy;
    policy.active_set = ActiveSetRule::GradientOnly;
    policy.lower = reference.array() - kRhoReach;
    policy.upper = reference.array() + kRhoReach;
    policy.max_step = kMaxRhoStep;
    return policy;
}

// Every component held at a bound has |g| < tol: the search's test is on each slope, where the
// other outer paths test a decrement.
bool held_within(const Eigen::VectorXd& g, const std::vector<bool>& held, double tol) {
    for (Eigen::Index a = 0; a < g.size(); ++a)
        if (held[static_cast<std::size_t>(a)] && !(std::fabs(g(a)) < tol)) return false;
    return true;
}

// ½ g'N⁻¹g over the free components, N = −H: what a Newton step there would gain, in the
// criterion's own units. Infinite where N is not positive definite, since then no gain is bounded.
double free_newton_gain(const Eigen::VectorXd& g, const Eigen::MatrixXd& h, const std::vector<bool>& held) {
    std::vector<Eigen::Index> idx;
    for (Eigen::Index a = 0; a < g.size(); ++a)
        if (!held[static_cast<std::size_t>(a)]) idx.push_back(a);
    if (idx.empty()) return 0.0;
    Result<Eigen::MatrixXd> f = cholesky(-h(idx, idx));
    if (!f) return std::numeric_limits<double>::infinity();
    const Eigen::VectorXd g_free = g(idx);
    return 0.5 * solve_lower_triangular(*f, g_free).squaredNorm();
}

// Which components of the ascent step s are on a tail (kTailStep).
Eigen::Array<bool, Eigen::Dynamic, 1> tail_components(const Eigen::VectorXd& s, const Eigen::VectorXd& g) {
    Eigen::Array<bool, Eigen::Dynamic, 1> tail(s.size());
    for (Eigen::Index a = 0; a < s.size(); ++a) tail(a) = std::fabs(s(a)) >= kTailStep && s(a) * g(a) > 0.0;
    return tail;
}

}  // namespace

ShashRemlDerivatives shash_reml_derivatives(const ShashProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                            const Eigen::Ref<const Eigen::VectorXd>& beta_hat,
                                            const Eigen::Ref<const Eigen::MatrixXd>& factor, bool with_hessian) {
    const Eigen::Index m = rho.size();
    ShashRemlDerivatives out{Eigen::VectorXd(m), with_hessian ? Eigen::MatrixXd(m, m) : Eigen::MatrixXd()};
    if (m == 0) return out;
    const ShashDesignRefs designs = problem.designs();
    const ShashSizes sizes = problem.sizes();
    const ShashSizes offsets = shash_offsets(sizes);
    const Eigen::MatrixXd eta = shash_linear_predictors(designs, beta_hat);
    const Eigen::Index n = eta.rows();

    const Eigen::MatrixXd h_inv = cholesky_inverse(factor);

    // A change of the negative Hessian of the form Σ_i Σ_ab w_i,ab x_a,i x_b,iᵀ has the trace
    // tr(H⁻¹ ·) = Σ_i Σ_ab w_i,ab K_i,ab with K_i,ab = x_a,iᵀ (H⁻¹)_ab x_b,i: one n·P² pass gives
    // every such trace in n·16 more. Contracted with the third derivatives, K gives κ_i,c, the trace
    // per unit change of η_c; with the fourth, Ω_i,cd, per unit change of η_c and η_d together.
    Eigen::MatrixXd k_obs(n, 10);
    for (const auto [a, b] : kShashPairs) {
        const Eigen::MatrixXd xh = *designs[a] * h_inv.block(static_cast<Eigen::Index>(offsets[a]),
                                                            static_cast<Eigen::Index>(offsets[b]), designs[a]->cols(),
                                                            designs[b]->cols());
        k_obs.col(shash_pair_index(a, b)) = xh.cwiseProduct(*designs[b]).rowwise().sum();
    }
    // The fourth derivatives are used here only, so they are contracted row by row, not kept.
    const ContractionIndex& index = contraction_index();
    Eigen::MatrixXd third(n, 20);
    Eigen::MatrixXd kappa = Eigen::MatrixXd::Zero(n, 4);
    Eigen::MatrixXd omega = Eigen::MatrixXd::Zero(with_hessian ? n : 0, 10);
    for (Eigen::Index i = 0; i < n; ++i) {
        const ShashObsJet jet = shash_obs_jet(problem.y(i), {eta(i, 0), eta(i, 1), eta(i, 2), eta(i, 3)}, problem.b);
        for (int q = 0; q < 20; ++q) third(i, q) = jet.third[q];
        for (int ab = 0; ab < 10; ++ab) {
            // Ordered pairs: an off-diagonal (a, b) stands for (b, a) too.
            const double kab = (kShashPairs[ab].a == kShashPairs[ab].b ? 1.0 : 2.0) * k_obs(i, ab);
            for (int c = 0; c < 4; ++c) kappa(i, c) += kab * jet.third[index.triple[ab][c]];
            if (with_hessian)
                for (int cd = 0; cd < 10; ++cd) omega(i, cd) += kab * jet.fourth[index.quad[ab][cd]];
        }
    }

    std::vector<BlockChange> blocks;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& penalty = problem.penalty(k);
        if (!penalty) continue;
        BlockChange c;
        c.k = k;
        c.offset = static_cast<Eigen::Index>(offsets[k]);
        c.size = static_cast<Eigen::Index>(sizes[k]);
        c.lambda = std::exp(rho(static_cast<Eigen::Index>(blocks.size())));
        const auto bk = beta_hat.segment(c.offset, c.size);
        const Eigen::VectorXd s_beta = penalty->matrix * bk;
        c.q = bk.dot(s_beta);
        c.t1 = c.lambda *
               (h_inv.block(c.offset, c.offset, c.size, c.size).cwiseProduct(penalty->matrix.transpose())).sum();
        c.u = Eigen::VectorXd::Zero(beta_hat.size());
        c.u.segment(c.offset, c.size) = c.lambda * s_beta;
        c.dbeta = -solve_factor(factor, c.u);
        c.v = shash_linear_predictors(designs, c.dbeta);
        // tr(H⁻¹ Ḣ) = t1 + t2, t2 from the log-density's Hessian changing as β̂ moves.
        const double t2 = -kappa.cwiseProduct(c.v).sum();
        const auto r = static_cast<double>(penalty->rank);
        out.gradient(static_cast<Eigen::Index>(blocks.size())) = 0.5 * r - 0.5 * c.lambda * c.q - 0.5 * (c.t1 + t2);
        blocks.push_back(std::move(c));
    }
    if (!with_hessian) return out;

    // ∂²V/∂ρ_j∂ρ_l = −½ [j = l] λ_j q_j − u_jᵀ dβ_l − ½ tr(H⁻¹ Ḧ_jl) + ½ tr(H⁻¹ Ḣ_l H⁻¹ Ḣ_j), with
    // Ḣ_j = λ_j S_j + Σ_i (−Σ_c T_i,abc v_i,c) x_a,i x_b,iᵀ formed once per block.
    const Eigen::Index total = beta_hat.size();
    std::vector<Eigen::MatrixXd> h_dot(blocks.size()), h_inv_h_dot(blocks.size());
    Eigen::MatrixXd w(n, 10);
    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const BlockChange& c = blocks[j];
        for (const auto [a, b] : kShashPairs) {
            auto col = w.col(shash_pair_index(a, b));
            col.setZero();
            for (int e = 0; e < 4; ++e) col -= third.col(shash_triple_index(a, b, e)).cwiseProduct(c.v.col(e));
        }
        h_dot[j] = Eigen::MatrixXd::Zero(total, total);
        add_shash_block_crossprods(designs, w, h_dot[j]);
        h_dot[j].block(c.offset, c.offset, c.size, c.size) += c.lambda * problem.penalty(c.k)->matrix;
        h_inv_h_dot[j].noalias() = h_inv * h_dot[j];
    }

    for (std::size_t j = 0; j < blocks.size(); ++j) {
        const BlockChange& cj = blocks[j];
        const Eigen::MatrixXd& s_j = problem.penalty(cj.k)->matrix;
        for (std::size_t l = j; l < blocks.size(); ++l) {
            const BlockChange& cl = blocks[l];
            const bool same = j == l;
            // d²β̂/dρ_j dρ_l = −H⁻¹ (Ḣ_l dβ_j + [j = l] u_j + λ_j S_j dβ_l).
            Eigen::VectorXd rhs = h_dot[l] * cj.dbeta;
            if (same) rhs += cj.u;
            rhs.segment(cj.offset, cj.size) += cj.lambda * (s_j * cl.dbeta.segment(cj.offset, cj.size));
            const Eigen::MatrixXd v2 = shash_linear_predictors(designs, -solve_factor(factor, rhs));
            // tr(H⁻¹ Ḧ_jl): the penalty's own second change, the fourth derivatives along both
            // directions, and the third along the second-order change of β̂.
            double along_both = 0.0;
            for (const auto [c, d] : kShashPairs) {
                const auto om = omega.col(shash_pair_index(c, d));
                along_both += om.cwiseProduct(cj.v.col(c)).dot(cl.v.col(d));
                if (c != d) along_both += om.cwiseProduct(cj.v.col(d)).dot(cl.v.col(c));
            }
            const double tr_ddot = (same ? cj.t1 : 0.0) - along_both - kappa.cwiseProduct(v2).sum();
            const double tr_prod = h_inv_h_dot[l].cwiseProduct(h_inv_h_dot[j].transpose()).sum();
            const double value = (same ? -0.5 * cj.lambda * cj.q : 0.0) - cj.u.dot(cl.dbeta) - 0.5 * tr_ddot +
                                 0.5 * tr_prod;
            const auto jj = static_cast<Eigen::Index>(j), ll = static_cast<Eigen::Index>(l);
            out.hessian(jj, ll) = value;
            out.hessian(ll, jj) = value;
        }
    }
    return out;
}

namespace {

// One search from (rho, beta) in the eigenbasis problem; the result's β stays in that basis.
Result<ShashRemlFit> search_from(const ShashProblem& problem, const NewtonPolicy& policy, Eigen::VectorXd rho,
                                 const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings) {
    const Eigen::Index m = rho.size();
    // The solve at the current ρ: the first one, then each accepted trial, which is an inner solve
    // at the new ρ warm-started from the last optimum; solving again from its result would repeat it.
    ZOLVI_TRY(ShashInnerFit at, shash_inner_newton(problem, rho, beta0, settings));

    std::uint64_t iterations = 0;
    bool converged = false;
    while (settings.outer_max_iter > 0) {
        if (!at.converged) {
            ZOLVI_TRY(at, shash_inner_newton(problem, rho, at.beta, settings));
        }
        const double v0 = at.laml;
        const bool readable = admissible(at, at.beta.size());

        const ShashEvalContext ctx{problem.designs(), shash_penalty_matrix(problem, rho), problem.b};
        auto derivs = shash_obs_derivatives(ctx, at.beta, problem.y);
        ZOLVI_TRY(const StabilisedFactor stab, stabilise_spd(-derivs.second, at.beta.size()));

        ++iterations;
        const ShashRemlDerivatives d = shash_reml_derivatives(problem, rho, at.beta, stab.factor, true);
        const Eigen::VectorXd& g = d.gradient;
        // A gradient that is not finite gives no direction and no stationary point: stop without
        // claiming convergence. Nor is a criterion that is not finite ever called converged.
        if (!g.allFinite()) break;
        // A ρ at its bound whose gradient points further out (V still rising beyond it) can take no
        // step. The search ascends, so −g is the slope held_at_box reads.
        const std::vector<bool> held = held_at_box(rho, -g, policy);
        // A ρ held at a bound is where the fit is at its limit only when what V still gains on the
        // way out, |g| for the exponential tails of V in ρ, is within the tolerance.
        const bool held_at_limit = held_within(g, held, settings.outer_grad_tol);
        if (projected_gradient_max(rho, -g, policy) < settings.outer_grad_tol) {
            converged = held_at_limit && readable;
            break;
        }
        // A search that can no longer move (its line search failed, or its step fell below the step
        // tolerance) is at a stationary point only where its Newton model, exact here, has nothing
        // left to gain: less than kStationaryGain, or less than the line search can resolve in the
        // criterion, a sum over n rows. Anywhere else it has stalled, not converged.
        const bool near_stationary = held_at_limit &&
                                     free_newton_gain(g, d.hessian, held) <
                                         std::fmax(kStationaryGain, shash_value_resolution(v0, problem.y.size()));
        const Eigen::VectorXd s = newton_step_off_held(-g, -d.hessian, held, policy);

        double alpha = 1.0;
        bool accepted = false;
        Eigen::VectorXd trial_rho(m);
        ShashInnerFit trial;
        for (std::uint64_t t = 0; t <= settings.outer_max_halvings; ++t) {
            trial_rho = clamp_into_box(rho + alpha * s, policy);
            ZOLVI_TRY(trial, shash_inner_newton(problem, trial_rho, at.beta, settings));
            if (admissible(trial, trial.beta.size()) && trial.laml > v0) {
                accepted = true;
                break;
            }
            alpha *= 0.5;
        }
        if (!accepted) {
            converged = near_stationary && readable;
            break;
        }
        // V rose by more than its quadratic model promised for the full step: the model underrates
        // how far V goes on rising, as on the exponential tails of V in ρ (a smooth heading for its
        // null space or its unpenalised end), where every Newton step is about 1 and the gradient
        // falls by e per step. The tail components' share of the step is doubled, each up to
        // kMaxRhoStep, for as long as V goes on rising.
        Eigen::VectorXd taken = alpha * s;
        const Eigen::Array<bool, Eigen::Dynamic, 1> tail = tail_components(s, g);
        if (alpha == 1.0 && tail.any() && trial.laml - v0 > g.dot(s) + 0.5 * s.dot(d.hessian * s)) {
            for (double factor = 2.0;; factor *= 2.0) {
                Eigen::VectorXd longer_step = s;
                for (Eigen::Index a = 0; a < m; ++a)
                    if (tail(a)) longer_step(a) = std::clamp(factor * s(a), -kMaxRhoStep, kMaxRhoStep);
                if (longer_step == taken) break;
                const Eigen::VectorXd longer_rho = clamp_into_box(rho + longer_step, policy);
                ZOLVI_TRY(ShashInnerFit further, shash_inner_newton(problem, longer_rho, trial.beta, settings));
                if (!(admissible(further, further.beta.size()) && further.laml > trial.laml)) break;
                taken = longer_step;
                trial_rho = longer_rho;
                trial = std::move(further);
            }
        }
        const double step = shash_max_abs(taken);
        rho = trial_rho;
        at = std::move(trial);
        if (step < settings.outer_step_tol) {
            converged = near_stationary;
            break;
        }
        if (iterations == settings.outer_max_iter) break;
    }

    if (!at.converged) {
        ZOLVI_TRY(at, shash_inner_newton(problem, rho, at.beta, settings));
    }
    converged = converged && admissible(at, at.beta.size());
    return ShashRemlFit{std::move(rho), iterations, std::move(at), converged};
}

}  // namespace

Result<ShashRemlFit> shash_reml_newton(ShashProblem problem_in,
                                       const Eigen::Ref<const Eigen::VectorXd>& rho_reference,
                                       const Eigen::Ref<const Eigen::VectorXd>& beta0, const ShashSettings& settings) {
    const std::uint64_t m_blocks = count_penalised_blocks(problem_in);
    if (static_cast<std::uint64_t>(rho_reference.size()) != m_blocks) {
        throw ProgrammingError(format("rho_reference length {} must equal the number of penalised blocks {}",
                                      rho_reference.size(), m_blocks));
    }
    ZOLVI_TRY(const ShashEigenbasis basis, shash_penalty_eigenbasis(std::move(problem_in)));
    const ShashProblem& problem = basis.problem;
    const NewtonPolicy policy = rho_search_policy(rho_reference);
    const Eigen::VectorXd beta_start = basis.turned(beta0);
    ZOLVI_TRY(ShashRemlFit fit,
              search_from(problem, policy, rho_reference.array() + kStartFromReference, beta_start, settings));
    // A search that did not converge has mostly climbed towards a fold of the inner optima (see
    // admissible), where V has a pole and no optimum. It starts again from the start values at
    // heavier smoothing, where the penalty's curvature keeps the inner optimum far from any fold,
    // then at lighter, and a converged search is taken.
    for (const double restart : kRestartsFromReference) {
        if (fit.converged) break;
        ZOLVI_TRY(ShashRemlFit again,
                  search_from(problem, policy, rho_reference.array() + restart, beta_start, settings));
        again.iterations += fit.iterations;
        if (again.converged) {
            fit = std::move(again);
        } else {
            fit.iterations = again.iterations;
        }
    }
    fit.inner.beta = basis.original(fit.inner.beta);
    return fit;
}

}  // namespace zolvi
