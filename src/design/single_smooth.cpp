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
Result<ModelDesign> single_penalty_design(Predictor predictor, const Eigen::MatrixXd& block, const Eigen::MatrixXd& penalty) {
    ModelDesign d;
    d.x = prepend_intercept(block);
    const Eigen::Index p = d.x.cols();
    Eigen::MatrixXd s_emb = Eigen::MatrixXd::Zero(p, p);
    s_emb.bottomRightCorner(p - 1, p - 1) = penalty;
    ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(s_emb));
    const auto pu = static_cast<std::uint64_t>(p);
    d.predictor = std::move(predictor);
    d.penalties.push_back(std::move(s_emb));
    d.penalty_ranks.push_back(rl.rank);
    d.penalty_log_dets.push_back(rl.log_det);
    d.null_space_dim = pu > rl.rank ? pu - rl.rank : 0;
    return d;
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
    ZOLVI_TRY(CrTerm term, allocating(format("the cr smooth of k={} over {} rows", k, x.rows()),
                                      [&] { return build_cr_term(x, 0, k, std::nullopt); }));
    return single_penalty_design(CrPredictor{std::move(term.knots), std::move(term.centring)}, term.basis, term.penalty);
}

Result<ModelDesign> setup_cr_stable_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_cr_stable_design"));
    ZOLVI_CHECK(check_cr_smooth(x, k, "setup_cr_stable_design"));
    ZOLVI_TRY(CrStableTerm term, allocating(format("the cr_stable smooth of k={} over {} rows", k, x.rows()),
                                            [&] { return build_cr_stable_term(x, 0, k, std::nullopt); }));
    return single_penalty_design(
        CrStablePredictor{std::move(term.knots), std::move(term.centring), std::move(term.reparam_v)}, term.basis,
        term.penalty);
}

Result<ModelDesign> setup_re_design(const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_re_design"));
    const auto n = static_cast<std::uint64_t>(x.rows());
    // An empty column is left to the term, which refuses it.
    if (n > 0) {
        ZOLVI_CHECK(require_finite_columns(x, {0}));
        const std::uint64_t p = re_levels(x.col(0)).size() + 1;
        if (p > n) {
            return ZolviError::invalid_parameter(format(
                "setup_re_design: the design has {} columns (the intercept and one per level) but x has only {} rows",
                p, n));
        }
    }
    ZOLVI_TRY(ReTerm term, build_re_term(x, 0));
    const auto levels = static_cast<Eigen::Index>(term.levels.size());
    return single_penalty_design(RePredictor{std::move(term.levels)}, term.basis,
                                 Eigen::MatrixXd::Identity(levels, levels));
}

}  // namespace zolvi
