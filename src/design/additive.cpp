/*
 * Turns a list of term specifications and a data matrix into one model design: its columns, its
 * penalties with their ranks and log-determinants, the dimension left unpenalised and the record
 * needed for prediction. build_additive_design checks column indices, then sizes and values, then
 * plans each term, and lets assemble write the columns once the total width is known. Column 0 is
 * the intercept and the terms follow in list order, which the penalties and predictors keep too.
 * The order of the checks matters, because later steps index x and subtract from basis sizes
 * without testing them again.
 */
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
#include "design/unpenalised_overlap.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

// Merges several lambdas into one visitor for std::visit. Where a visitor also has a generic
// lambda, as in block_width, the lambda that names the exact type wins and the generic one takes
// the remaining kinds.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// A term checked and measured before any design column exists: what it needs to write its
// columns, its penalties (of the term's own width) and its stored record.
struct PlannedTerm {
    // The number of columns the term adds to the design; each of its penalties is width x width.
    Eigen::Index width = 0;
    std::vector<Eigen::MatrixXd> penalties;
    Predictor predictor;
    // Terms with several covariates leave this at 0. assemble still forms a view of that column
    // for them, but does not use it.
    std::uint64_t col = 0;             // the covariate of a univariate term
    // assemble picks the way to write a term by testing is_re, cr, tensor and parametric in that
    // order. A term with none of them set must therefore have its columns ready in block.
    std::optional<CrPlan> cr;          // cr, cr_stable
    std::optional<TensorPlan> tensor;  // te
    std::vector<double> levels;        // re: its columns are level indices
    bool is_re = false;
    bool parametric = false;
    Eigen::MatrixXd block;             // te_multi, ti, tp: built whole, copied in
};

}  // namespace

// Columns come back in the order of the specification with repeats kept. The result serves the
// bounds check and the finiteness check and is then stored in the predictor as cols_used.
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

// Shared by te_multi and ti, which differ here only in interaction_only. The basis is built in
// full at this point, so its memory is held beside the design matrix until assemble has copied it.
Result<PlannedTerm> plan_multi(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& cols,
                               const std::vector<std::uint64_t>& k, std::size_t n_bs, bool interaction_only) {
    ZOLVI_TRY(TensorMultiTerm t, build_tensor_multi_term(x, cols, k, n_bs, interaction_only));
    PlannedTerm out;
    // Read before the basis is moved out on the next line.
    out.width = t.basis.cols();
    out.block = std::move(t.basis);
    out.penalties = std::move(t.penalties);
    out.predictor = TensorMultiPredictor{std::move(t.cols), std::move(t.knots), std::move(t.margin_centrings),
                                         std::move(t.centring)};
    return out;
}

// Plans a cubic term without writing its columns: assemble later fills them from the basis and
// block_map kept in out.cr. With stable set, the plan must carry reparam_v, which is dereferenced
// for the predictor.
Result<PlannedTerm> plan_cr(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                            std::optional<double> constraint_point, bool stable) {
    ZOLVI_TRY(CrPlan plan, plan_cr_term(x, col, k, constraint_point, stable));
    PlannedTerm out;
    out.width = plan.block_map.cols();
    out.col = col;
    out.penalties.push_back(plan.penalty);
    if (stable) {
        out.predictor = CrStablePredictor{plan.basis.knots(), plan.centring, *plan.reparam_v};
    } else {
        out.predictor = CrPredictor{plan.basis.knots(), plan.centring};
    }
    // Moved last, since the width, the penalty and the predictor above are all read from the plan.
    out.cr = std::move(plan);
    return out;
}

// Has one case per kind of term, each giving the width, the penalties and the predictor. Column
// indices must have been checked against x already, because they are used here directly.
Result<PlannedTerm> plan_term(const TermSpec& spec, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    return std::visit(
        Overloaded{
            [&](const TermSpec::Cr& t) { return plan_cr(x, t.col, t.k, t.constraint_point, false); },
            [&](const TermSpec::CrStable& t) { return plan_cr(x, t.col, t.k, t.constraint_point, true); },
            [&](const TermSpec::Re& t) -> Result<PlannedTerm> {
                if (x.rows() == 0) return ZolviError::invalid_parameter("Re basis: x is empty");
                std::vector<double> levels = re_levels(x.col(static_cast<Eigen::Index>(t.col)));
                PlannedTerm out;
                // One column per distinct level with an identity penalty, so four levels give
                // width 4 and a 4 x 4 identity. The predictor is given the levels before they are
                // moved into the plan.
                out.width = static_cast<Eigen::Index>(levels.size());
                out.col = t.col;
                out.is_re = true;
                out.penalties.push_back(Eigen::MatrixXd::Identity(out.width, out.width));
                out.predictor = RePredictor{levels};
                out.levels = std::move(levels);
                return out;
            },
            [&](const TermSpec::Tensor& t) -> Result<PlannedTerm> {
                ZOLVI_TRY(TensorPlan plan, plan_tensor_term(x, t.col_a, t.col_b, t.k_a, t.k_b));
                // A reference into plan, so plan may be moved into out.tensor only after the last
                // use of term.
                const TensorTerm& term = plan.term;
                PlannedTerm out;
                // One less than the number of sums, for the direction that centring removes.
                out.width = plan.sums.size() - 1;
                out.penalties = term.penalties;
                out.predictor = TensorPredictor{term.col_a,  term.col_b,  term.bs_a, term.bs_b,    term.knots_a,
                                                term.knots_b, term.xp_a, term.xp_b, term.centring};
                out.tensor = std::move(plan);
                return out;
            },
            [&](const TermSpec::TensorMulti& t) { return plan_multi(x, t.cols, t.k, t.bs.size(), false); },
            [&](const TermSpec::Ti& t) { return plan_multi(x, t.cols, t.k, t.bs.size(), true); },
            [&](const TermSpec::Tps& t) -> Result<PlannedTerm> {
                ZOLVI_TRY(TpsTerm term, build_tps_term(x, t.cols, t.k));
                PlannedTerm out;
                out.width = term.basis.cols();
                out.block = std::move(term.basis);
                out.penalties.push_back(std::move(term.penalty));
                out.predictor = TpsPredictor{std::move(term.cols), std::move(term.knots), std::move(term.v_rot)};
                return out;
            },
            [&](const TermSpec::Parametric& t) -> Result<PlannedTerm> {
                PlannedTerm out;
                out.width = 1;
                out.col = t.col;
                out.parametric = true;
                out.predictor = ParametricPredictor{t.col};
                return out;
            },
        },
        spec.value);
}

// Compares each pair, so repeats need not be adjacent: {2, 0, 2} is found as well as {2, 2}.
bool has_repeated(const std::vector<std::uint64_t>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
        for (std::size_t j = i + 1; j < cols.size(); ++j) {
            if (cols[i] == cols[j]) return true;
        }
    }
    return false;
}

// Needs at least two distinct covariates, one basis size and one basis type for each, and no size
// below 3. Covariates {0, 1} with sizes {5, 4} and two types pass; {0, 0} or sizes {5, 2} do not.
bool multi_refused(const std::vector<std::uint64_t>& cols, const std::vector<std::uint64_t>& k, std::size_t n_bs) {
    const std::size_t d = cols.size();
    return d < 2 || k.size() != d || n_bs != d || has_repeated(cols) ||
           std::any_of(k.begin(), k.end(), [](std::uint64_t kj) { return kj < 3; });
}

// Whether the term's builder refuses its arguments before it reads a data value. Such a term is
// left to its builder, so that the builder's message, in its place among the terms, is reported.
bool builder_refuses(const TermSpec& spec, std::uint64_t n) {
    // These conditions also protect the size arithmetic that follows: basis_factors and
    // block_width subtract one from values that are known to be large enough only because such
    // terms were stopped here.
    return std::visit(Overloaded{
                          [](const TermSpec::Cr& t) { return t.k < 3; },
                          [](const TermSpec::CrStable& t) { return t.k < 3; },
                          [&](const TermSpec::Re&) { return n == 0; },
                          [](const TermSpec::Tensor& t) { return t.col_a == t.col_b || t.k_a < 3 || t.k_b < 3; },
                          [](const TermSpec::TensorMulti& t) { return multi_refused(t.cols, t.k, t.bs.size()); },
                          [](const TermSpec::Ti& t) { return multi_refused(t.cols, t.k, t.bs.size()); },
                          [&](const TermSpec::Tps& t) {
                              // With two covariates k must be at least 4, and it may not exceed
                              // the number of rows.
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
                              // Each margin of an interaction loses one dimension: sizes {5, 4}
                              // give factors {4, 3}, a product of 12. A size of 0 would wrap
                              // around here, but sizes below 3 are refused beforehand.
                              Factors f;
                              for (std::uint64_t kj : t.k) f.push_back(kj - 1);
                              return f;
                          },
                          [](const TermSpec::Tps& t) { return Factors{t.k}; },
                          [](const TermSpec::Parametric&) { return Factors{1}; },
                      },
                      spec.value);
}

// Saturates so that a huge request still compares as larger than the row count: 2^32 times 2^32
// would wrap to 0 and pass. No factors give 1, which lets a random effect through whenever there
// is a row.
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
        // After the first overflow `exact` holds a wrapped value and is multiplied no further,
        // while `approx` goes on through the remaining factors and is what gets printed.
        overflow = overflow || __builtin_mul_overflow(exact, f, &exact);
        approx *= static_cast<double>(f);
    }
    return overflow ? format("{}", approx) : format("{}", exact);
}

// Columns the term adds to the design: its basis less the centring constraint, the levels of a
// random effect, the radial functions of a thin-plate term.
std::uint64_t block_width(const TermSpec& spec, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    // Call it only once builder_refuses and the size and finiteness checks have passed for the
    // term. A univariate basis of size 10 gives 9 columns, and a tensor of 5 by 6 gives 29,
    // because centring is applied once to the product. The levels of a random effect have to be
    // counted from the data.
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

std::size_t penalty_count(const std::vector<PlannedTerm>& planned) {
    std::size_t m = 0;
    for (const auto& term : planned) m += term.penalties.size();
    return m;
}

// One allocation for every dense column; each term writes its block there in place, and a
// random-effect term becomes a block of level indices. A design whose unpenalised parts overlap is
// refused once its columns exist, before a fit sees it.
Result<ModelDesign> assemble(const std::vector<TermSpec>& terms, std::vector<PlannedTerm> planned,
                             std::vector<std::vector<std::uint64_t>> cols_used,
                             const Eigen::Ref<const Eigen::MatrixXd>& x, Eigen::Index p, Eigen::Index p_levels) {
    const Eigen::Index n = x.rows();
    // Holds the intercept and the terms other than random effects, whose columns are stored only
    // as level indices.
    Eigen::MatrixXd dense(n, p - p_levels);
    dense.col(0).setOnes();
    std::vector<LevelColumns> level_blocks;
    ModelDesign design;
    AdditivePredictor predictor;
    predictor.term_col_ranges.reserve(planned.size());
    predictor.term_predictors.reserve(planned.size());
    // offset counts columns of the whole design, dense_offset those of the dense matrix, and they
    // part after a random effect. For a smooth of width 9, a random effect with 4 levels and a
    // parametric term, p is 15 and the dense matrix has 11 columns; the terms start at 1, 10 and
    // 14 in the design, while the parametric column is number 10 of the dense matrix.
    Eigen::Index offset = 1;
    Eigen::Index dense_offset = 1;
    std::uint64_t rank_sum = 0;
    std::vector<UnpenalisedPart> unpenalised;
    for (std::size_t t = 0; t < planned.size(); ++t) {
        PlannedTerm& term = planned[t];
        const Eigen::Index width = term.width;
        const Eigen::Index dense_first = dense_offset;
        const auto column = x.col(static_cast<Eigen::Index>(term.col));
        if (term.is_re) {
            level_blocks.push_back(LevelColumns{offset, width, re_level_index(column, term.levels)});
        } else {
            // A view into dense, so filling or assigning it writes the design matrix itself.
            auto block = dense.middleCols(dense_offset, width);
            if (term.cr) {
                fill_cr_block(term.cr->basis, term.cr->block_map, column, block);
            } else if (term.tensor) {
                fill_tensor_block(*term.tensor, x, block);
            } else if (term.parametric) {
                block = column;
            } else {
                block = term.block;
                // Frees the term's own copy at once, so the blocks already copied do not add to
                // the peak memory.
                term.block.resize(0, 0);
            }
            dense_offset += width;
        }
        // Stays 0 for a term without penalties, such as a parametric one, whose whole width then
        // counts as unpenalised.
        std::uint64_t term_rank = 0;
        for (const auto& s : term.penalties) {
            // Rank and log-determinant of the term's own block: the zeros of the embedding add
            // only zero eigenvalues.
            ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(s));
            // Each penalty is widened to p x p with the term's block on the diagonal at its design
            // offset. Matrices, ranks and log-determinants are pushed together, so one index
            // refers to the same penalty in all three.
            Eigen::MatrixXd embedded = Eigen::MatrixXd::Zero(p, p);
            embedded.block(offset, offset, width, width) = s;
            design.penalties.push_back(std::move(embedded));
            design.penalty_ranks.push_back(rl.rank);
            design.penalty_log_dets.push_back(rl.log_det);
            if (term.penalties.size() == 1) term_rank = rl.rank;
        }
        // The margins of a tensor term share its columns: what the term leaves unpenalised is the
        // null space of their sum, not what their ranks add up to.
        if (term.penalties.size() > 1) {
            Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(width, width);
            for (const auto& s : term.penalties) sum += s;
            ZOLVI_TRY(PenaltyRankLogDet rl, penalty_rank_log_det(sum));
            term_rank = rl.rank;
        }
        rank_sum += term_rank;
        // A random effect's penalty is full rank: its level columns have nothing unpenalised.
        if (!term.is_re && term_rank < static_cast<std::uint64_t>(width)) {
            // Records where the term's columns start in the dense matrix, not in the design, since
            // the overlap check is handed dense.
            UnpenalisedPart part{t, dense_first, {}, {}};
            auto functions = unpenalised_functions(terms[t]);
            // The functions listed for the term are used only if their number equals the dimension
            // its penalties leave free, width minus rank. Otherwise a basis of that space is
            // computed from the penalties.
            if (functions && functions->size() == static_cast<std::size_t>(width) - term_rank) {
                part.functions = std::move(*functions);
            } else {
                ZOLVI_TRY(part.basis, unpenalised_basis(term.penalties, width, term_rank));
            }
            unpenalised.push_back(std::move(part));
        }
        // Half-open range in design columns: a first term of width 9 gets 1 to 10.
        predictor.term_col_ranges.emplace_back(static_cast<std::uint64_t>(offset),
                                               static_cast<std::uint64_t>(offset + width));
        predictor.term_predictors.push_back(std::move(term.predictor));
        offset += width;
    }
    // Has to run before dense is moved into the design below.
    ZOLVI_CHECK(refuse_overlapping_unpenalised_parts(terms, x, dense, unpenalised));
    predictor.cols_used = std::move(cols_used);
    const auto p_u = static_cast<std::uint64_t>(p);
    // The intercept counts here, as p includes it and no penalty covers it. With p = 15, a smooth
    // penalty of rank 8, a random effect of rank 4 and a parametric term, 15 - 12 leaves 3. The
    // test keeps the unsigned difference from wrapping when the ranks add up to more than p.
    design.null_space_dim = rank_sum > p_u ? 0 : p_u - rank_sum;
    design.predictor = std::move(predictor);
    design.x = level_blocks.empty() ? DesignMatrix(std::move(dense)) : DesignMatrix(std::move(dense), std::move(level_blocks));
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
    // builder_refuses is asked first, since basis_factors relies on what it rules out. After the
    // loop, `checked` is the index of the first term to be refused, or the number of terms if
    // there is none.
    for (; checked < terms.size() && !builder_refuses(terms[checked], n); ++checked) {
        const std::vector<std::uint64_t> factors = basis_factors(terms[checked]);
        if (product(factors) > n) {
            return ZolviError::invalid_parameter(format("Additive term {} has basis dimension {} but x has only {} rows",
                                                        checked, product_text(factors), n));
        }
        // A set, so a column shared by several terms is tested once. Columns that no checked term
        // reads may hold NaN without an error.
        read.insert(cols_used[checked].begin(), cols_used[checked].end());
    }
    // Runs after the loop, so a basis that is too large is reported ahead of a non-finite value,
    // even one in an earlier term. It must also come before block_width, which derives levels from
    // the data.
    ZOLVI_CHECK(require_finite_columns(x, std::vector<std::uint64_t>(read.begin(), read.end())));
    // Success here only means that the planning step should go on and reach the term whose builder
    // reports the error.
    if (checked < terms.size()) return ok_status();

    // Starts at 1 for the intercept. The loop goes on past the first excess so that the message
    // can give the full total: with 20 rows and three terms of 9 columns, p goes 10, 19, 28, and
    // the error names 28 columns and term 2.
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

// The terms are planned in list order and the first failure is returned, so an error belongs to
// the earliest term that fails at that stage.
Result<ModelDesign> build_additive_design(const std::vector<TermSpec>& terms, const Eigen::Ref<const Eigen::MatrixXd>& x) {
    if (terms.empty()) return ZolviError::invalid_parameter("Additive: terms list must be non-empty");

    const auto n_cols = static_cast<std::uint64_t>(x.cols());
    std::vector<std::vector<std::uint64_t>> cols_used;
    cols_used.reserve(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
        cols_used.push_back(columns_read(terms[t]));
        for (std::uint64_t c : cols_used.back()) {
            // Comes before everything that calls x.col, where the index is used without another
            // test.
            if (c >= n_cols) {
                return ZolviError::invalid_parameter(
                    format("Additive term {} reads column {} but x has only {} columns", t, c, n_cols));
            }
        }
    }

    ZOLVI_CHECK(check_terms_before_building(terms, cols_used, x));

    std::vector<PlannedTerm> planned;
    planned.reserve(terms.size());
    // Total design width with the intercept, and the part of it made up of random-effect levels.
    // assemble needs both to size the dense matrix in a single allocation.
    Eigen::Index p = 1;
    Eigen::Index p_levels = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        ZOLVI_TRY(PlannedTerm term, allocating(format("the basis of additive term {} over {} rows", t, x.rows()),
                                               [&] { return plan_term(terms[t], x); }));
        p += term.width;
        if (term.is_re) p_levels += term.width;
        planned.push_back(std::move(term));
    }

    // The vectors are moved inside the lambda, which runs only after the message has been
    // formatted, so penalty_count still sees the complete plans.
    return allocating(format("the {} x {} design matrix and its {} penalties of {} x {}", x.rows(), p,
                             penalty_count(planned), p, p),
                      [&] { return assemble(terms, std::move(planned), std::move(cols_used), x, p, p_levels); });
}

}  // namespace zolvi
