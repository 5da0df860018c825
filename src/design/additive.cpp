#include "design/additive.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/allocation.hpp"
#include "common/format.hpp"
#include "common/numeric.hpp"
#include "design/cr.hpp"
#include "design/input_checks.hpp"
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

bool has_repeated(const std::vector<std::uint64_t>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
        for (std::size_t j = i + 1; j < cols.size(); ++j) {
            if (cols[i] == cols[j]) return true;
        }
    }
    return false;
}

bool multi_refused(const std::vector<std::uint64_t>& cols, const std::vector<std::uint64_t>& k, std::size_t n_bs) {
    const std::size_t d = cols.size();
    return d < 2 || k.size() != d || n_bs != d || has_repeated(cols) ||
           std::any_of(k.begin(), k.end(), [](std::uint64_t kj) { return kj < 3; });
}

// Whether the term's builder refuses its arguments before it reads a data value. Such a term is
// left to its builder, so that the builder's message, in its place among the terms, is reported.
bool builder_refuses(const TermSpec& spec, std::uint64_t n) {
    return std::visit(Overloaded{
                          [](const TermSpec::Cr& t) { return t.k < 3; },
                          [](const TermSpec::CrStable& t) { return t.k < 3; },
                          [&](const TermSpec::Re&) { return n == 0; },
                          [](const TermSpec::Tensor& t) { return t.col_a == t.col_b || t.k_a < 3 || t.k_b < 3; },
                          [](const TermSpec::TensorMulti& t) { return multi_refused(t.cols, t.k, t.bs.size()); },
                          [](const TermSpec::Ti& t) { return multi_refused(t.cols, t.k, t.bs.size()); },
                          [&](const TermSpec::Tps& t) {
                              return t.cols.size() < 2 || has_repeated(t.cols) || t.k <= t.cols.size() + 1 || t.k > n;
                          },
                          [](const TermSpec::Parametric&) { return false; },
                      },
                      spec.value);
}

// The dimension of the term's basis before centring, as the factors whose product it is; none for
// a random effect, whose levels come from the data and never outnumber the rows.
std::vector<std::uint64_t> basis_factors(const TermSpec& spec) {
    using Factors = std::vector<std::uint64_t>;
    return std::visit(Overloaded{
                          [](const TermSpec::Cr& t) { return Factors{t.k}; },
                          [](const TermSpec::CrStable& t) { return Factors{t.k}; },
                          [](const TermSpec::Re&) { return Factors{}; },
                          [](const TermSpec::Tensor& t) { return Factors{t.k_a, t.k_b}; },
                          [](const TermSpec::TensorMulti& t) { return t.k; },
                          [](const TermSpec::Ti& t) {
                              Factors f;
                              for (std::uint64_t kj : t.k) f.push_back(kj - 1);
                              return f;
                          },
                          [](const TermSpec::Tps& t) { return Factors{t.k}; },
                          [](const TermSpec::Parametric&) { return Factors{1}; },
                      },
                      spec.value);
}

std::uint64_t product(const std::vector<std::uint64_t>& factors) {
    std::uint64_t p = 1;
    for (std::uint64_t f : factors) p = saturating_mul(p, f);
    return p;
}

// The product for a message: exact while it fits 64 bits, else its nearest double.
std::string product_text(const std::vector<std::uint64_t>& factors) {
    std::uint64_t exact = 1;
    double approx = 1.0;
    bool overflow = false;
    for (std::uint64_t f : factors) {
        overflow = overflow || __builtin_mul_overflow(exact, f, &exact);
        approx *= static_cast<double>(f);
    }
    return overflow ? format("{}", approx) : format("{}", exact);
}

// Columns the term adds to the design: its basis less the centring constraint, the levels of a
// random effect, the radial functions of a thin-plate term.
std::uint64_t block_width(const TermSpec& spec, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    return std::visit(Overloaded{
                          [&](const TermSpec::Re& t) -> std::uint64_t {
                              return re_levels(x.col(static_cast<Eigen::Index>(t.col))).size();
                          },
                          [](const TermSpec::Tps& t) -> std::uint64_t { return t.k; },
                          [](const TermSpec::Parametric&) -> std::uint64_t { return 1; },
                          [&](const auto&) -> std::uint64_t { return product(basis_factors(spec)) - 1; },
                      },
                      spec.value);
}

std::size_t penalty_count(const std::vector<BuiltTerm>& built) {
    std::size_t m = 0;
    for (const auto& term : built) m += term.penalties.size();
    return m;
}

Result<ModelDesign> assemble(std::vector<BuiltTerm> built, std::vector<std::vector<std::uint64_t>> cols_used,
                             Eigen::Index n, Eigen::Index p) {
    ModelDesign design;
    design.x = Eigen::MatrixXd::Zero(n, p);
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
            if (term.penalties.size() == 1) rank_sum += rl.rank;
        }
        // The margins of a tensor term share its columns: what the term leaves unpenalised is the
        // null space of their sum, not what their ranks add up to.
        if (term.penalties.size() > 1) {
            Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(width, width);
            for (const auto& s : term.penalties) sum += s;
            ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(sum));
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

// Sizes and values are checked before anything is allocated: a term tuple of a few bytes can ask
// for more memory than the machine has. Terms are visited in order; one that its builder will
// refuse ends the checks, and the builders report it.
Status check_terms_before_building(const std::vector<TermSpec>& terms,
                                   const std::vector<std::vector<std::uint64_t>>& cols_used,
                                   const Eigen::Ref<const Eigen::MatrixXd>& x) {
    const auto n = static_cast<std::uint64_t>(x.rows());
    std::set<std::uint64_t> read;
    std::size_t checked = 0;
    for (; checked < terms.size() && !builder_refuses(terms[checked], n); ++checked) {
        const std::vector<std::uint64_t> factors = basis_factors(terms[checked]);
        if (product(factors) > n) {
            return ZolviError::invalid_parameter(format("Additive term {} has basis dimension {} but x has only {} rows",
                                                        checked, product_text(factors), n));
        }
        read.insert(cols_used[checked].begin(), cols_used[checked].end());
    }
    ZOLVI_CHECK(require_finite_columns(x, std::vector<std::uint64_t>(read.begin(), read.end())));
    if (checked < terms.size()) return ok_status();

    std::uint64_t p = 1;
    std::optional<std::size_t> first_over;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        p = saturating_add(p, block_width(terms[t], x));
        if (p > n && !first_over) first_over = t;
    }
    if (first_over) {
        return ZolviError::invalid_parameter(
            format("Additive design has {} columns but x has only {} rows (more columns than rows from term {} on)", p,
                   n, *first_over));
    }
    return ok_status();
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

    ZOLVI_CHECK(check_terms_before_building(terms, cols_used, x));

    std::vector<BuiltTerm> built;
    built.reserve(terms.size());
    Eigen::Index p = 1;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        ZOLVI_TRY(BuiltTerm term, allocating(format("the basis of additive term {} over {} rows", t, x.rows()),
                                             [&] { return build_term(terms[t], x); }));
        p += term.block.cols();
        built.push_back(std::move(term));
    }

    return allocating(format("the {} x {} design matrix and its {} penalties of {} x {}", x.rows(), p,
                             penalty_count(built), p, p),
                      [&] { return assemble(std::move(built), std::move(cols_used), x.rows(), p); });
}

}  // namespace zolvi
