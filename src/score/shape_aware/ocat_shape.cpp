// Ordered-categorical shape-aware criterion.
#include "score/shape_aware/ocat_shape.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "inner/ocat/ocat_newton.hpp"
#include "inner/problem.hpp"
#include "linalg/linalg.hpp"
#include "score/shape_aware/shape_detail.hpp"

namespace zolvi {

namespace {

using shape_detail::leverages;
using shape_detail::penalty_count;
using shape_detail::require_penalty_vectors;
using shape_detail::solve_factor;

// Solves, scores and differentiates the ordered-categorical criterion at one point of log
// smoothing parameters followed by thresholds. The main path refits once, then forms the value,
// the gradient and the Hessian from that fit's coefficients, η and Cholesky factor. Only the refit
// writes to the context, advancing its counters and η cache; scoring and differentiation read it.
// Second-order work needs partials of the unit deviance up to order four, summed over set
// partitions tabulated at compile time. A fit must therefore be paired with the ρ and family it
// was made at. Wrong vector lengths throw, while a solver failure comes back as a Result.
void require_params(const ShapeContext<Ocat>& ctx, const ShapeVecRef& params, const char* what) {
    if (params.size() != penalty_count(ctx) + static_cast<Eigen::Index>(ctx.family.n_shape_params()))
        throw ProgrammingError(std::string(what) + ": params must hold M + n_cats - 2 entries");
}

// The partitions of {0, …, n − 1} for n ≤ 4 (Bell numbers 1, 2, 5, 15), each block a bit mask;
// the list of n ends at the first entry without blocks.
struct SetPartition {
    int n_blocks = 0;
    // Bit e stands for element e, and entries from n_blocks on stay zero. Splitting three elements
    // into {0, 2} and {1} gives masks 5 and 2.
    std::array<int, 4> masks{};
};
using PartitionList = std::array<SetPartition, 15>;

// Enumerates 4^n codes and keeps one labelling per partition. For n = 2, code 0 puts both elements
// in block 0 (mask 3) and code 4 puts element 1 in block 1 (masks 1 and 2); the other 14 codes are
// rejected.
constexpr PartitionList partitions_of(int n) {
    PartitionList out{};
    std::size_t count = 0;
    // Every assignment of the n elements to blocks as a restricted growth string: element 0 in
    // block 0, element i in a block at most one past the largest so far.
    int total = 1;
    for (int i = 0; i < n; ++i) total *= 4;
    for (int code = 0; code < total; ++code) {
        std::array<int, 4> block{};
        int c = code;
        for (int i = 0; i < n; ++i) {
            // The base-4 digits of the code are the block labels, lowest digit first, so element 0
            // takes the least significant one.
            block[static_cast<std::size_t>(i)] = c % 4;
            c /= 4;
        }
        int largest = -1;
        bool growth = true;
        for (int i = 0; i < n && growth; ++i) {
            const int b = block[static_cast<std::size_t>(i)];
            // Rejecting a label that skips ahead stops the same partition from being listed again
            // under renamed blocks. With largest starting at −1, element 0 can only take block 0.
            growth = b <= largest + 1;
            if (b > largest) largest = b;
        }
        if (!growth) continue;
        SetPartition part;
        part.n_blocks = largest + 1;
        for (int i = 0; i < n; ++i) part.masks[static_cast<std::size_t>(block[static_cast<std::size_t>(i)])] |= 1 << i;
        out[count++] = part;
    }
    return out;
}

// Indexed by the number of variables. Constant evaluation also guards the table size: a write past
// the fifteenth entry would not compile.
constexpr std::array<PartitionList, 5> kPartitions{partitions_of(0), partitions_of(1), partitions_of(2),
                                                   partitions_of(3), partitions_of(4)};

// Partials of the unit deviance −2 ln P of one observation, P = F(b) − F(a) with a = c_{k−1} − η
// and b = c_k − η. Variable 0 is η, variable j + 1 the threshold θ_j. A partial of ln P of any order
// is a sum over the partitions of its variables (Faà di Bruno), so only P's own partials are
// written out; they follow from ∂a/∂η = ∂b/∂η = −1, ∂a/∂θ_j = δa_j and ∂²a/∂θ_j∂θ_l = [j = l] δa_j.
class OcatUnitPartials {
public:
    // da and db are kept by reference, so both vectors must outlive the object and hold this
    // observation's shifts when it is called. p is passed in rather than recomputed from a and b,
    // which lets the caller floor it.
    OcatUnitPartials(double a, double b, double p, const Eigen::VectorXd& da, const Eigen::VectorXd& db)
        : fa_(logistic_derivatives(a)), fb_(logistic_derivatives(b)), p_(p), da_(da), db_(db) {}

    // Sums, over partitions, the outer derivative of order n_blocks times one partial of P per
    // block. For {0, 0} this is −2 P″/P + 2 (P′/P)². With b = 0 and the terms in a vanishing, P =
    // 0.5, P′ = −0.25 and P″ = 0, which gives 0.5.
    double operator()(std::initializer_list<int> vars) const {
        const int n = static_cast<int>(vars.size());
        if (n < 1 || n > 4) throw ProgrammingError("OcatUnitPartials: one to four variables");
        const int* v = vars.begin();
        // P's partial over every non-empty subset of the variables, by bit mask.
        std::array<double, 16> sub{};
        // Bits select positions in the argument list, not distinct variables, so a repeated
        // variable counts once for each time it is listed.
        for (int mask = 1; mask < (1 << n); ++mask) sub[static_cast<std::size_t>(mask)] = prob(v, n, mask);
        // The k-th derivative of −2 ln P in P: −2 (−1)^(k−1) (k − 1)! / P^k.
        const double inv = 1.0 / p_;
        const std::array<double, 5> g{0.0, -2.0 * inv, 2.0 * inv * inv, -4.0 * inv * inv * inv,
                                      12.0 * inv * inv * inv * inv};
        double total = 0.0;
        for (const SetPartition& part : kPartitions[static_cast<std::size_t>(n)]) {
            if (part.n_blocks == 0) break;
            double prod = g[static_cast<std::size_t>(part.n_blocks)];
            for (int b = 0; b < part.n_blocks; ++b)
                prod *= sub[static_cast<std::size_t>(part.masks[static_cast<std::size_t>(b)])];
            total += prod;
        }
        return total;
    }

private:
    // F^(r) for r = 1 … 4 (index r): the logistic density and its first three derivatives.
    static std::array<double, 5> logistic_derivatives(double x) {
        return {0.0, logistic_density(x), logistic_density_d1(x), logistic_density_d2(x), logistic_density_d3(x)};
    }

    // ∂P over the variables of `mask`: m of them η, at most two thresholds.
    double prob(const int* v, int n, int mask) const {
        int m = 0;
        std::array<Eigen::Index, 2> th{};
        int q = 0;
        for (int e = 0; e < n; ++e) {
            if (!(mask & (1 << e))) continue;
            if (v[e] == 0) {
                ++m;
            } else {
                // A third threshold would need further product terms that the formulas below do
                // not hold. With at most four variables, the highest index read is 4, the last
                // entry of fa_ and fb_.
                if (q == 2) throw ProgrammingError("OcatUnitPartials: more than two threshold variables");
                th[static_cast<std::size_t>(q++)] = v[e] - 1;
            }
        }
        const double sign = m % 2 == 0 ? 1.0 : -1.0;
        const auto r = static_cast<std::size_t>(m);
        if (q == 0) return m == 0 ? p_ : sign * (fb_[r] - fa_[r]);
        const Eigen::Index j = th[0];
        const double first = fb_[r + 1] * db_[j] - fa_[r + 1] * da_[j];
        if (q == 1) return sign * first;
        const Eigen::Index l = th[1];
        const double second = fb_[r + 2] * db_[j] * db_[l] - fa_[r + 2] * da_[j] * da_[l];
        // Differentiating twice in the same threshold also differentiates the shift, which
        // reproduces itself, so the lower-order term is added. For {0, 0, vj, vj} the upper end
        // gives F⁗(b) δb_j² + F‴(b) δb_j.
        return sign * (j == l ? second + first : second);
    }

    std::array<double, 5> fa_;
    std::array<double, 5> fb_;
    double p_;
    const Eigen::VectorXd& da_;
    const Eigen::VectorXd& db_;
};

}  // namespace

// Builds the partials one observation at a time, scaling each by its prior weight. Pairs of
// thresholds are stored once, with j ≤ l, so three thresholds need six columns. Extra entries of
// eta or the weights beyond the length of y are ignored.
OcatSecondOrder ocat_second_order_derivatives(const Ocat& family, const FamVec& y, const FamVec& eta,
                                              const std::optional<Eigen::VectorXd>& prior_weights) {
    const Eigen::Index n = y.size();
    const Eigen::Index t = static_cast<Eigen::Index>(family.n_shape_params());
    const Eigen::Index pairs = t * (t + 1) / 2;
    if (eta.size() < n || (prior_weights && prior_weights->size() < n))
        throw ProgrammingError("ocat_second_order_derivatives: eta or prior weights shorter than y");
    const Eigen::VectorXd cuts = family.cut_points();
    const Eigen::VectorXd et = family.thresholds().array().exp().matrix();

    OcatSecondOrder out;
    out.terms = ShapeHessianTerms{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::MatrixXd::Zero(t, t)};
    Level2ShapeDerivatives& l2 = out.level2;
    l2.d4_mu.resize(n);
    l2.d4_mu3_theta = Eigen::MatrixXd::Zero(n, t);
    l2.d2_theta2 = Eigen::MatrixXd::Zero(n, pairs);
    l2.d3_mu_theta2 = Eigen::MatrixXd::Zero(n, pairs);
    l2.d4_mu2_theta2 = Eigen::MatrixXd::Zero(n, pairs);
    Eigen::VectorXd da(t), db(t);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double w = prior_weights ? (*prior_weights)[i] : 1.0;
        const std::int64_t k = family.category(y[i]);
        // Refills the shared shift vectors for this observation's category before the partials
        // object below refers to them.
        for (Eigen::Index j = 0; j < t; ++j) std::tie(da[j], db[j]) = family.interval_shift(k, j, et[j]);
        // The floor bounds the divisor of the reciprocal powers when the category is nearly
        // impossible at this η. The densities still come from the unfloored interval ends. fmax
        // also returns the floor when the probability is NaN.
        const double p = std::fmax(Ocat::category_probability(cuts, k, eta[i]), kOcatProbFloor);
        const OcatUnitPartials d(cuts[k - 1] - eta[i], cuts[k] - eta[i], p, da, db);
        out.terms.d1[i] = w * d({0});
        out.terms.d2[i] = w * d({0, 0});
        l2.d4_mu[i] = w * d({0, 0, 0, 0});
        for (Eigen::Index j = 0; j < t; ++j) {
            // Every term of a partial in θ_j carries δa_j or δb_j, so when both are zero the
            // partial is exactly zero and the matrices keep their initial zeros.
            if (da[j] == 0.0 && db[j] == 0.0) continue;
            const int vj = static_cast<int>(j) + 1;
            l2.d4_mu3_theta(i, j) = w * d({0, 0, 0, vj});
            for (Eigen::Index l = j; l < t; ++l) {
                if (da[l] == 0.0 && db[l] == 0.0) continue;
                const int vl = static_cast<int>(l) + 1;
                const Eigen::Index c = shape_pair_index(j, l);
                l2.d2_theta2(i, c) = w * d({vj, vl});
                l2.d3_mu_theta2(i, c) = w * d({0, vj, vl});
                l2.d4_mu2_theta2(i, c) = w * d({0, 0, vj, vl});
            }
        }
    }
    return out;
}

ShapeContext<Ocat> ocat_shape_context(const Ocat& family) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    return ShapeContext<Ocat>{.family = family};
#pragma GCC diagnostic pop
}

// The thresholds in params go into a new family that is returned with the fit; ctx.family keeps
// its own. Later steps must use the returned family to match the fit.
Result<ShapeRefit<Ocat>> shape_refit(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    require_params(ctx, params, "shape_refit");
    const Eigen::Index m = penalty_count(ctx);
    const Ocat family = ctx.family.set_shape_params(params.tail(params.size() - m));

    InnerProblem<Ocat> problem = shape_detail::refit_problem(ctx, family);

    ZOLVI_TRY(InnerFit fit, ocat_newton_fit(problem, params.head(m)));
    // Reached only after a successful solve, because ZOLVI_TRY returns the error first. The η
    // cache must be filled before the return statement moves fit away.
    ctx.stats.inner_pirls_iterations_total += fit.iterations;
    ctx.stats.inner_pirls_calls += 1;
    ctx.eta_cache.reset();
    ctx.eta_cache = fit.eta;
    return ShapeRefit<Ocat>{std::move(fit), family};
}

// Works from the stored fit without solving. The penalty sum weights each q_k by exp(ρ_k), while
// bsb keeps the unweighted values.
LamlParts shape_score_parts(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), m, m, "shape_score_from_fit");
    LamlParts parts;
    parts.bsb.resize(m);
    double pen = 0.0;
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const Eigen::VectorXd sb = ctx.penalties[ku] * fit.beta;
        const double q = fit.beta.dot(sb);
        parts.bsb[k] = q;
        pen += q * std::exp(rho[k]);
    }
    const double g = shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).value;
    double log_diag = 0.0;
    // The factor is the Cholesky factor of H, so log|H| is twice the sum of the logs of its
    // diagonal, which must be positive. Diagonal entries 2 and 3 give 2 (ln 2 + ln 3) = ln 36.
    // Summing logs avoids overflow in the product.
    for (Eigen::Index i = 0; i < fit.factor.rows(); ++i) log_diag += std::log(fit.factor(i, i));
    const double half_log_det = (log_diag + log_diag) * 0.5;
    const double mp = static_cast<double>(ctx.null_space_dim);
    parts.penalty = pen;
    parts.log_det_h = log_diag + log_diag;
    parts.log_det_penalty = g;
    // The numeric constant is −ln 2π, applied once per dimension of the penalty null space and
    // halved.
    parts.value = half_log_det + (0.5 * (pen + fit.deviance) + (mp * 0.5) * (-1.8378770664093453)) - 0.5 * g;
    return parts;
}

double shape_score_from_fit(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const ShapeVecRef& rho) {
    return shape_score_parts(ctx, fit, rho).value;
}

Result<double> shape_score(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    ZOLVI_TRY(ShapeRefit<Ocat> r, shape_refit(ctx, params));
    return shape_score_from_fit(ctx, r.fit, params.head(penalty_count(ctx)));
}

// The penalised deviance is stationary at β̂, so its derivative in ρ_k is just λ_k q_k. The motion
// of β̂ enters only through the weights inside log|H|.
Eigen::VectorXd rho_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit, const Ocat& family,
                                     const ShapeVecRef& rho, const ShapeVecRef& q, const ShapeVecRef& t) {
    const Eigen::Index m = penalty_count(ctx);
    require_penalty_vectors(ctx, rho.size(), q.size(), t.size(), "rho_grad_frozen_beta");
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;

    // The weights are half the second η-derivative of the deviance, so their slope is half the
    // third.
    const Eigen::VectorXd dw_deta =
        0.5 * family.level1_shape_derivatives(ctx.y, fit.eta, ctx.prior_weights).d3;
    const Eigen::VectorXd h = leverages(x, cholesky_inverse(l));
    const Eigen::VectorXd log_det_grad =
        shape_detail::penalty_log_det_of(ctx, rho, LoneRank::AtLeastOne).gradient;

    Eigen::VectorXd g(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const double lambda = std::exp(rho[k]);
        // Differentiating the optimum condition gives ∂β̂/∂ρ_k = −H⁻¹ λ_k S_k β̂, solved with the
        // factor already at hand.
        const Eigen::VectorXd beta_k = solve_factor(l, -lambda * (ctx.penalties[ku] * fit.beta));
        const Eigen::VectorXd eta_k = x * beta_k;
        double w_k = 0.0;
        for (Eigen::Index i = 0; i < eta_k.size(); ++i) w_k += (dw_deta(i) * eta_k(i)) * h(i);
        // Half the trace from the moving weights, half of λ(q + t), less half the penalty
        // determinant's slope. With w_k = 0.1, λ = 2, q = 3, t = 0.4 and a slope of 1 this is 0.05
        // + 3.4 − 0.5 = 2.95.
        g(k) = 0.5 * w_k + ((lambda * q[k]) * 0.5 + (lambda * 0.5) * t[k]) - log_det_grad[k] * 0.5;
    }
    return g;
}

// The penalty does not depend on θ, so only the deviance and log|H| contribute. The deviance needs
// just its direct θ-derivative, again because β̂ is stationary.
Eigen::VectorXd shape_grad_frozen_beta(const ShapeContext<Ocat>& ctx, const InnerFit& fit,
                                       const Level1ShapeDerivatives& level1) {
    const Eigen::MatrixXd& x = *ctx.x;
    const Eigen::MatrixXd& l = fit.factor;
    const Eigen::Index t = level1.d_theta.cols();
    const Eigen::VectorXd h = leverages(x, cholesky_inverse(l));
    Eigen::VectorXd g(t);
    for (Eigen::Index j = 0; j < t; ++j) {
        const Eigen::VectorXd rhs = (x.transpose() * level1.d1_theta.col(j)) * 0.5;
        // A threshold shifts the score by half of X′ ∂D′/∂θ_j, and β̂ moves by −H⁻¹ times that to
        // restore the optimum.
        const Eigen::VectorXd beta_j = -solve_factor(l, rhs);
        const Eigen::VectorXd eta_j = x * beta_j;
        double dsum = 0.0;
        double wsum = 0.0;
        for (Eigen::Index i = 0; i < eta_j.size(); ++i) {
            dsum += level1.d_theta(i, j);
            // Total change of the weight: the direct effect of θ_j plus the effect of η moving
            // with β̂. Dropping the second part would give the gradient at fixed coefficients.
            const double dw = 0.5 * (level1.d2_theta(i, j) + level1.d3(i) * eta_j(i));
            wsum += dw * h(i);
        }
        g(j) = dsum * 0.5 + wsum * 0.5;
    }
    return g;
}

Result<CriterionEval> shape_aware_evaluate(ShapeContext<Ocat>& ctx, const ShapeVecRef& params) {
    require_params(ctx, params, "shape_aware_evaluate");
    ZOLVI_TRY(ShapeRefit<Ocat> r, shape_refit(ctx, params));
    const Eigen::Index m = penalty_count(ctx);
    const Eigen::VectorXd rho = params.head(m);
    const double value = shape_score_from_fit(ctx, r.fit, rho);
    const Level1ShapeDerivatives level1 = r.family.level1_shape_derivatives(ctx.y, r.fit.eta, ctx.prior_weights);

    Eigen::VectorXd q(m);
    Eigen::VectorXd tr(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        const Eigen::MatrixXd& s = ctx.penalties[static_cast<std::size_t>(k)];
        q(k) = r.fit.beta.dot(s * r.fit.beta);
        // Computes tr(H⁻¹S_k) from the factor; the ρ gradient needs it for the direct effect of
        // λ_k on log|H|.
        tr(k) = trace_inverse_product(r.fit.factor, s);
    }
    const Eigen::Index kk = params.size();
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(kk);
    // The order must match params: ρ in the first M entries, thresholds after them.
    gradient.head(m) = rho_grad_frozen_beta(ctx, r.fit, r.family, rho, q, tr);
    gradient.tail(kk - m) = shape_grad_frozen_beta(ctx, r.fit, level1);

    // Uses the refit's family and η, as level1 does, so both derivative bundles and the factor
    // describe the same point when the Hessian combines them.
    const OcatSecondOrder second = ocat_second_order_derivatives(r.family, ctx.y, r.fit.eta, ctx.prior_weights);
    Eigen::MatrixXd hess = analytic_shape_hessian(ctx, params, r.fit, level1, second.level2, second.terms);
    return CriterionEval{std::move(gradient), value, std::move(hess)};
}

}  // namespace zolvi
