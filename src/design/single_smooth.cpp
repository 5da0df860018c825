/*
 * Assembles a fit-ready design from an intercept and one smooth of column 0. Each setup function
 * checks its input, works out the term (a cr plan, or the list of levels), builds the design
 * matrix and passes it with the term's penalty to single_penalty_design. That step is shared by
 * all three and fills in the embedded penalty, its rank, its log-determinant and the null space
 * dimension. The cr designs are stored dense, while the random effect keeps one level index per
 * row.
 */
#include "design/single_smooth.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/allocation.hpp"
#include "common/format.hpp"
#include "design/cr.hpp"
#include "design/input_checks.hpp"
#include "design/re.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

// Runs before anything touches x.col(0), which needs at least one column. `op` puts the caller's
// name in the message.
Status require_column(const Eigen::Ref<const Eigen::MatrixXd>& x, const char* op) {
    if (x.cols() == 0) return ZolviError::invalid_parameter(std::string(op) + ": x has no columns");
    return ok_status();
}

// A cr smooth of k knots has k coefficients with the intercept. Checked, with the values of
// column 0, before anything is allocated; a k below 3 is left to the basis, which refuses it.
Status check_cr_smooth(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t k, const char* op) {
    if (k < 3) return ok_status();
    const auto n = static_cast<std::uint64_t>(x.rows());
    if (k > n) {
        return ZolviError::invalid_parameter(format("{}: basis dimension k={} but x has only {} rows", op, k, n));
    }
    return require_finite_columns(x, {0});
}

// One penalty on columns 1..p−1 of a p × p matrix, the intercept unpenalised, with its rank and
// log pseudo-determinant.
Result<ModelDesign> single_penalty_design(Predictor predictor, DesignMatrix x, const Eigen::MatrixXd& penalty) {
    ModelDesign d;
    // p is read before x is moved into the design. The penalty must be (p−1) × (p−1) to fit the
    // corner it is assigned to.
    const Eigen::Index p = x.cols();
    Eigen::MatrixXd s_emb = Eigen::MatrixXd::Zero(p, p);
    s_emb.bottomRightCorner(p - 1, p - 1) = penalty;
    // The embedding adds only a zero eigenvalue.
    ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(penalty));
    const auto pu = static_cast<std::uint64_t>(p);
    d.x = std::move(x);
    d.predictor = std::move(predictor);
    d.penalties.push_back(std::move(s_emb));
    d.penalty_ranks.push_back(rl.rank);
    d.penalty_log_dets.push_back(rl.log_det);
    // Counts the intercept as unpenalised: p = 10 with a penalty of rank 8 gives 2. The comparison
    // keeps the unsigned subtraction from wrapping.
    d.null_space_dim = pu > rl.rank ? pu - rl.rank : 0;
    return d;
}

// [1 | B(x)·map] in one allocation.
DesignMatrix cr_design_matrix(const CrPlan& plan, const Eigen::Ref<const Eigen::VectorXd>& column) {
    // The intercept and the block share one matrix, and fill_cr_block writes straight into its
    // right-hand columns, so no second n-row copy of the block is made.
    Eigen::MatrixXd x(column.size(), plan.block_map.cols() + 1);
    x.col(0).setOnes();
    fill_cr_block(plan.basis, plan.block_map, column, x.rightCols(plan.block_map.cols()));
    return DesignMatrix(std::move(x));
}

}  // namespace

Eigen::MatrixXd prepend_intercept(const Eigen::Ref<const Eigen::MatrixXd>& m) {
    Eigen::MatrixXd out(m.rows(), m.cols() + 1);
    out.col(0).setOnes();
    out.rightCols(m.cols()) = m;
    return out;
}

Result<ModelDesign> setup_cr_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_cr_design"));
    ZOLVI_CHECK(check_cr_smooth(x, k, "setup_cr_design"));
    ZOLVI_TRY(CrPlan plan, plan_cr_term(x, 0, k, std::nullopt, false));
    DesignMatrix dm = allocating(format("the cr smooth of k={} over {} rows", k, x.rows()),
                                 [&] { return cr_design_matrix(plan, x.col(0)); });
    // The matrix is already built when the centring is moved out of the plan here. The penalty is
    // a separate member and is still intact when it is read.
    return single_penalty_design(CrPredictor{plan.basis.knots(), std::move(plan.centring)}, std::move(dm),
                                 plan.penalty);
}

Result<ModelDesign> setup_cr_stable_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_cr_stable_design"));
    ZOLVI_CHECK(check_cr_smooth(x, k, "setup_cr_stable_design"));
    // The last argument is true here, and the plan's reparam_v is dereferenced further down; the
    // plain cr setup passes false and never reads it.
    ZOLVI_TRY(CrPlan plan, plan_cr_term(x, 0, k, std::nullopt, true));
    DesignMatrix dm = allocating(format("the cr_stable smooth of k={} over {} rows", k, x.rows()),
                                 [&] { return cr_design_matrix(plan, x.col(0)); });
    return single_penalty_design(
        CrStablePredictor{plan.basis.knots(), std::move(plan.centring), std::move(*plan.reparam_v)}, std::move(dm),
        plan.penalty);
}

Result<ModelDesign> setup_re_design(const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_re_design"));
    const auto n = static_cast<std::uint64_t>(x.rows());
    // An empty column is left to the term, which refuses it.
    if (n > 0) {
        ZOLVI_CHECK(require_finite_columns(x, {0}));
        // One column per level plus the intercept. Twelve rows with twelve distinct values would
        // need 13 columns and are refused, so at least one value must repeat.
        const std::uint64_t p = re_levels(x.col(0)).size() + 1;
        if (p > n) {
            return ZolviError::invalid_parameter(format(
                "setup_re_design: the design has {} columns (the intercept and one per level) but x has only {} rows",
                p, n));
        }
    }
    if (n == 0) return ZolviError::invalid_parameter("Re basis: x is empty");
    std::vector<double> levels = re_levels(x.col(0));
    const auto n_levels = static_cast<Eigen::Index>(levels.size());
    // The block starts at column 1, after the intercept. The levels come from this same column and
    // NaN was refused above, so every row finds its level and no index is −1. The indices must be
    // computed before `levels` is moved into the record.
    std::vector<LevelColumns> blocks{LevelColumns{1, n_levels, re_level_index(x.col(0), levels)}};
    DesignMatrix dm(Eigen::MatrixXd::Ones(x.rows(), 1), std::move(blocks));
    // The identity has full rank, so only the intercept is left unpenalised and null_space_dim
    // comes out as 1.
    return single_penalty_design(RePredictor{std::move(levels)}, std::move(dm),
                                 Eigen::MatrixXd::Identity(n_levels, n_levels));
}

}  // namespace zolvi
