#include "design/single_smooth.hpp"

#include <optional>
#include <string>
#include <utility>

#include "design/cr.hpp"
#include "design/re.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

Status require_column(const Eigen::Ref<const Eigen::MatrixXd>& x, const char* op) {
    if (x.cols() == 0) return ZolviError::invalid_parameter(std::string(op) + ": x has no columns");
    return ok_status();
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
    ZOLVI_TRY(CrTerm term, build_cr_term(x, 0, k, std::nullopt));
    return single_penalty_design(CrPredictor{std::move(term.knots), std::move(term.centring)}, term.basis, term.penalty);
}

Result<ModelDesign> setup_cr_stable_design(std::uint64_t k, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_cr_stable_design"));
    ZOLVI_TRY(CrStableTerm term, build_cr_stable_term(x, 0, k, std::nullopt));
    return single_penalty_design(
        CrStablePredictor{std::move(term.knots), std::move(term.centring), std::move(term.reparam_v)}, term.basis,
        term.penalty);
}

Result<ModelDesign> setup_re_design(const Eigen::Ref<const Eigen::MatrixXd>& x) {
    ZOLVI_CHECK(require_column(x, "setup_re_design"));
    ZOLVI_TRY(ReTerm term, build_re_term(x, 0));
    const auto levels = static_cast<Eigen::Index>(term.levels.size());
    return single_penalty_design(RePredictor{std::move(term.levels)}, term.basis,
                                 Eigen::MatrixXd::Identity(levels, levels));
}

}  // namespace zolvi
