// Small pieces every family's shape-aware criterion uses: counts and precondition checks of the
// parameter vector, the leverages and factor solves, and the inner problem of a refit.
#pragma once

#include <Eigen/Dense>
#include <string>

#include "common/error.hpp"
#include "inner/problem.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty_log_det.hpp"
#include "score/shape_aware/shape_context.hpp"

namespace zolvi::shape_detail {

template <typename F>
Eigen::Index penalty_count(const ShapeContext<F>& ctx) {
    return static_cast<Eigen::Index>(ctx.penalties.size());
}

template <typename F>
Eigen::Index shape_count(const ShapeContext<F>& ctx) {
    return static_cast<Eigen::Index>(ctx.family.n_shape_params());
}

template <typename F>
void require_params(const ShapeContext<F>& ctx, const ShapeVecRef& params, const char* what) {
    if (params.size() < penalty_count(ctx) + shape_count(ctx))
        throw ProgrammingError(std::string(what) + ": params shorter than M + n_shape_params");
}

template <typename F>
void require_penalty_vectors(const ShapeContext<F>& ctx, Eigen::Index rho, Eigen::Index q, Eigen::Index t,
                             const char* what) {
    const Eigen::Index m = penalty_count(ctx);
    if (rho < m || q < m || t < m || static_cast<Eigen::Index>(ctx.penalty_ranks.size()) < m ||
        static_cast<Eigen::Index>(ctx.penalty_log_dets.size()) < m)
        throw ProgrammingError(std::string(what) + ": a per-penalty vector is shorter than M");
}

// log|S_λ|₊ at ρ (its first M entries) with its ρ-derivatives, a lone penalty's rank counted by `rule`.
template <typename F>
PenaltyLogDet penalty_log_det_of(const ShapeContext<F>& ctx, const Eigen::Ref<const Eigen::VectorXd>& rho,
                                 LoneRank rule) {
    return penalty_log_det(ctx.penalty_groups, ctx.penalties, ctx.penalty_ranks, ctx.penalty_log_dets, rho, rule);
}

// h_i = x_i' H⁻¹ x_i for every row.
inline Eigen::VectorXd leverages(const Eigen::MatrixXd& x, const Eigen::MatrixXd& h_inv) {
    const Eigen::MatrixXd xh = x * h_inv;
    return x.cwiseProduct(xh).rowwise().sum();
}

// H⁻¹ v through the fit's triangular factor.
inline Eigen::VectorXd solve_factor(const Eigen::MatrixXd& l, const Eigen::VectorXd& v) {
    return solve_upper_triangular(l, solve_lower_triangular(l, v));
}

// The inner problem of a refit with `family`: the context's penalties, settings and data, started
// from the fixed η when there is one, else from the η of the last refit.
template <typename F>
InnerProblem<F> refit_problem(const ShapeContext<F>& ctx, const F& family) {
    InnerProblem<F> problem{.family = family};
    problem.penalties = ctx.penalties;
    problem.max_iter = ctx.max_iter;
    problem.tol = ctx.tol;
    if (ctx.eta_start) {
        problem.eta_start = ctx.eta_start;
    } else if (ctx.eta_cache && ctx.eta_cache->size() == ctx.y.size()) {
        problem.eta_start = ctx.eta_cache;
    }
    problem.expected_info = ctx.expected_info;
    problem.x = ctx.x;
    problem.y = ctx.y;
    problem.prior_weights = ctx.prior_weights;
    return problem;
}

}  // namespace zolvi::shape_detail
