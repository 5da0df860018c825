#include "design/additive.hpp"

#include <cstdint>
#include <utility>

#include "common/format.hpp"
#include "design/cr.hpp"
#include "design/re.hpp"
#include "design/tensor.hpp"
#include "design/tps.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

struct BuiltTerm {
    Eigen::MatrixXd block;
    std::vector<Eigen::MatrixXd> penalties;
    Predictor predictor;
};

}  // namespace

std::vector<std::uint64_t> columns_read(const TermSpec& spec) {
    return std::visit(Overloaded{
                          [](const TermSpec::Cr& t) { return std::vector<std::uint64_t>{t.col}; },
                          [](const TermSpec::CrStable& t) { return std::vector<std::uint64_t>{t.col}; },
                          [](const TermSpec::Re& t) { return std::vector<std::uint64_t>{t.col}; },
                          [](const TermSpec::Tensor& t) { return std::vector<std::uint64_t>{t.col_a, t.col_b}; },
                          [](const TermSpec::TensorMulti& t) { return t.cols; },
                          [](const TermSpec::Ti& t) { return t.cols; },
                          [](const TermSpec::Tps& t) { return t.cols; },
                          [](const TermSpec::Parametric& t) { return std::vector<std::uint64_t>{t.col}; },
                      },
                      spec.value);
}

namespace {

Result<BuiltTerm> build_multi(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& cols,
                              const std::vector<std::uint64_t>& k, std::size_t n_bs, bool interaction_only) {
    ZOLVI_TRY(TensorMultiTerm t, build_tensor_multi_term(x, cols, k, n_bs, interaction_only));
    return BuiltTerm{std::move(t.basis), std::move(t.penalties),
                     TensorMultiPredictor{std::move(t.cols), std::move(t.knots), std::move(t.margin_centrings),
                                          std::move(t.centring)}};
}

Result<BuiltTerm> build_term(const TermSpec& spec, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    return std::visit(
        Overloaded{
            [&](const TermSpec::Cr& t) -> Result<BuiltTerm> {
                ZOLVI_TRY(CrTerm term, build_cr_term(x, t.col, t.k, t.constraint_point));
                std::vector<Eigen::MatrixXd> penalties{std::move(term.penalty)};
                return BuiltTerm{std::move(term.basis), std::move(penalties),
                                 CrPredictor{std::move(term.knots), std::move(term.centring)}};
            },
            [&](const TermSpec::CrStable& t) -> Result<BuiltTerm> {
                ZOLVI_TRY(CrStableTerm term, build_cr_stable_term(x, t.col, t.k, t.constraint_point));
                std::vector<Eigen::MatrixXd> penalties{std::move(term.penalty)};
                return BuiltTerm{std::move(term.basis), std::move(penalties),
                                 CrStablePredictor{std::move(term.knots), std::move(term.centring),
                                                   std::move(term.reparam_v)}};
            },
            [&](const TermSpec::Re& t) -> Result<BuiltTerm> {
                ZOLVI_TRY(ReTerm term, build_re_term(x, t.col));
                const auto levels = static_cast<Eigen::Index>(term.levels.size());
                std::vector<Eigen::MatrixXd> penalties{Eigen::MatrixXd::Identity(levels, levels)};
                return BuiltTerm{std::move(term.basis), std::move(penalties), RePredictor{std::move(term.levels)}};
            },
            [&](const TermSpec::Tensor& t) -> Result<BuiltTerm> {
                ZOLVI_TRY(TensorTerm term, build_tensor_term(x, t.col_a, t.col_b, t.k_a, t.k_b));
                return BuiltTerm{std::move(term.basis), std::move(term.penalties),
                                 TensorPredictor{term.col_a, term.col_b, term.bs_a, term.bs_b, std::move(term.knots_a),
                                                 std::move(term.knots_b), std::move(term.xp_a), std::move(term.xp_b),
                                                 std::move(term.centring)}};
            },
            [&](const TermSpec::TensorMulti& t) { return build_multi(x, t.cols, t.k, t.bs.size(), false); },
            [&](const TermSpec::Ti& t) { return build_multi(x, t.cols, t.k, t.bs.size(), true); },
            [&](const TermSpec::Tps& t) -> Result<BuiltTerm> {
                ZOLVI_TRY(TpsTerm term, build_tps_term(x, t.cols, t.k));
                std::vector<Eigen::MatrixXd> penalties{std::move(term.penalty)};
                return BuiltTerm{std::move(term.basis), std::move(penalties),
                                 TpsPredictor{std::move(term.cols), std::move(term.knots), std::move(term.v_rot)}};
            },
            [&](const TermSpec::Parametric& t) -> Result<BuiltTerm> {
                Eigen::MatrixXd block = x.col(static_cast<Eigen::Index>(t.col));
                return BuiltTerm{std::move(block), {}, ParametricPredictor{t.col}};
            },
        },
        spec.value);
}

}  // namespace

Result<ModelDesign> build_additive_design(const std::vector<TermSpec>& terms, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    if (terms.empty()) return ZolviError::invalid_parameter("Additive: terms list must be non-empty");

    const auto n_cols = static_cast<std::uint64_t>(x.cols());
    std::vector<std::vector<std::uint64_t>> cols_used;
    cols_used.reserve(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
        cols_used.push_back(columns_read(terms[t]));
        for (std::uint64_t c : cols_used.back()) {
            if (c >= n_cols) {
                return ZolviError::invalid_parameter(
                    format("Additive term {} reads column {} but x has only {} columns", t, c, n_cols));
            }
        }
    }

    std::vector<BuiltTerm> built;
    built.reserve(terms.size());
    Eigen::Index p = 1;
    for (const auto& spec : terms) {
        ZOLVI_TRY(BuiltTerm term, build_term(spec, x));
        p += term.block.cols();
        built.push_back(std::move(term));
    }

    ModelDesign design;
    design.x = Eigen::MatrixXd::Zero(x.rows(), p);
    design.x.col(0).setOnes();
    AdditivePredictor predictor;
    predictor.term_col_ranges.reserve(built.size());
    predictor.term_predictors.reserve(built.size());
    Eigen::Index offset = 1;
    std::uint64_t rank_sum = 0;
    for (auto& term : built) {
        const Eigen::Index width = term.block.cols();
        design.x.middleCols(offset, width) = term.block;
        term.block.resize(0, 0);
        for (const auto& s : term.penalties) {
            Eigen::MatrixXd embedded = Eigen::MatrixXd::Zero(p, p);
            embedded.block(offset, offset, width, width) = s;
            ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(embedded));
            design.penalties.push_back(std::move(embedded));
            design.penalty_ranks.push_back(rl.rank);
            design.penalty_log_dets.push_back(rl.log_det);
            rank_sum += rl.rank;
        }
        predictor.term_col_ranges.emplace_back(static_cast<std::uint64_t>(offset),
                                               static_cast<std::uint64_t>(offset + width));
        predictor.term_predictors.push_back(std::move(term.predictor));
        offset += width;
    }
    predictor.cols_used = std::move(cols_used);
    const auto p_u = static_cast<std::uint64_t>(p);
    design.null_space_dim = rank_sum > p_u ? 0 : p_u - rank_sum;
    design.predictor = std::move(predictor);
    return design;
}

}  // namespace zolvi
