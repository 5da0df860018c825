/*
 * Checks that a predictor record stored with a design can evaluate that design again on new
 * covariates. A builder yields the training matrix and the record, lpmatrix turns the record and a
 * covariate matrix into an intercept column followed by the term blocks, and the two matrices are
 * compared. The later tests damage the record or narrow the covariates, and expect an
 * InvalidParameter error instead of a matrix. Several of them copy one good additive design and
 * change the copy, so that the damage from one case cannot reach the next.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/predictor_width.hpp"
#include "design/single_smooth.hpp"
#include "design/tensor.hpp"
#include "design/tps.hpp"
#include "test_design_support.hpp"

using namespace zolvi;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using zolvi::testing::covariates;

namespace {

// A shape mismatch is reported here and also returned as 1e300, so the caller's bound fails too
// and the subtraction is never tried on unequal shapes. Empty matrices give 0 because maxCoeff
// needs at least one coefficient.
double max_abs_diff(const MatrixXd& a, const MatrixXd& b) {
    EXPECT_EQ(a.rows(), b.rows());
    EXPECT_EQ(a.cols(), b.cols());
    if (a.rows() != b.rows() || a.cols() != b.cols()) return 1e300;
    return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff();
}

// covariates() and six more uniform columns (5 to 10), on which the terms whose unpenalised parts
// would repeat another's (the lines of te and te_multi, a linear term) have columns of their own.
MatrixXd wide_covariates(Eigen::Index n, unsigned seed) {
    MatrixXd x(n, 11);
    // This assignment needs covariates() to return exactly five columns; they stay identical to
    // what the same seed gives elsewhere.
    x.leftCols(5) = covariates(n, seed);
    std::mt19937 gen(seed + 1000);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (Eigen::Index j = 5; j < x.cols(); ++j)
        for (Eigen::Index i = 0; i < n; ++i) x(i, j) = u(gen);
    return x;
}

// The order is part of the contract: MalformedRecordsAreRefused picks terms by their position here
// and casts them to a particular record type. Inserting a term in the middle shifts those
// positions, so add new ones at the end or update that test.
std::vector<TermSpec> every_kind() {
    return {
        TermSpec::Cr{0, 8, std::nullopt},
        TermSpec::Cr{1, 6, 0.25},
        TermSpec::CrStable{2, 7, std::nullopt},
        TermSpec::CrStable{4, 5, -1.0},  // a point outside the knots
        TermSpec::Re{3},
        TermSpec::Tensor{5, 6, 5, 4},
        TermSpec::TensorMulti{{9, 7, 8}, {3, 4, 3}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}},
        TermSpec::Ti{{1, 2}, {5, 4}, {BasisKind::cr, BasisKind::cr}},
        TermSpec::Tps{{0, 1}, 12},
        TermSpec::Tps{{2, 4, 0}, 10},
        TermSpec::Parametric{10},
    };
}

ModelDesign additive(const std::vector<TermSpec>& terms, const MatrixXd& x) {
    auto r = build_additive_design(terms, x);
    // The ASSERT macros need a function returning void, so this helper throws instead; the test
    // framework reports the exception as a failure of the calling test.
    if (!r.ok()) throw std::runtime_error(r.error().fmt_display());
    return std::move(r).value();
}

}  // namespace

// The stored record rebuilds the training design on the training covariates; rows are evaluated
// independently, so the rows of any other x (here reversed, and empty) follow the same recipe.
TEST(Lpmatrix, RoundTripForEveryTermKind) {
    const MatrixXd x = wide_covariates(150, 1);
    std::vector<std::pair<std::string, ModelDesign>> designs;
    designs.emplace_back("cr single", setup_cr_design(9, x).value());
    designs.emplace_back("cr_stable single", setup_cr_stable_design(6, x).value());
    designs.emplace_back("re single", setup_re_design(x.middleCols(3, 2)).value());
    const auto kinds = every_kind();
    // Each kind is built alone first and then all of them together, so a fault in one term's block
    // can be told apart from one in how the blocks are placed side by side.
    for (std::size_t t = 0; t < kinds.size(); ++t) designs.emplace_back("term " + std::to_string(t), additive({kinds[t]}, x));
    designs.emplace_back("all terms", additive(kinds, x));
    for (const auto& [name, d] : designs) {
        // The random-effect design was built from columns 3 and 4 alone, so it must be evaluated
        // on that same pair. The conditional yields a temporary matrix in both cases, and binding
        // it to a const reference keeps it alive for the loop body.
        const MatrixXd& xin = name == "re single" ? MatrixXd(x.middleCols(3, 2)) : x;
        auto m = d.predictor.lpmatrix(xin);
        ASSERT_TRUE(m.ok()) << name << ": " << m.error().fmt_display();
        const MatrixXd dx = d.x.to_matrix();
        EXPECT_LE(max_abs_diff(*m, dx), 1e-12) << name;
        // Reversing the rows must reverse the result and change nothing else, which fails if a
        // value depends on a row's position or on its neighbours.
        const MatrixXd rev = xin.colwise().reverse();
        auto mr = d.predictor.lpmatrix(rev);
        ASSERT_TRUE(mr.ok()) << name;
        EXPECT_LE(max_abs_diff(*mr, dx.colwise().reverse()), 1e-12) << name;
        // With no rows the width must still be the training width, since it comes from the record
        // and not from the data.
        auto empty = d.predictor.lpmatrix(MatrixXd(0, xin.cols()));
        ASSERT_TRUE(empty.ok()) << name;
        EXPECT_EQ(empty->rows(), 0);
        EXPECT_EQ(empty->cols(), d.x.cols()) << name;
    }
}

// A term's own record at the top level gives [1 | block].
TEST(Lpmatrix, MultiColumnRecordsOnTheirOwn) {
    const MatrixXd x = covariates(50, 2);
    TensorTerm te = build_tensor_term(x, 2, 0, 4, 5).value();
    const MatrixXd te_block = te.basis;
    Predictor tensor = TensorPredictor{te.col_a, te.col_b, te.bs_a, te.bs_b, te.knots_a, te.knots_b, te.xp_a, te.xp_b, te.centring};
    TensorMultiTerm ti = build_tensor_multi_term(x, {0, 4}, {4, 4}, 2, true).value();
    Predictor multi = TensorMultiPredictor{ti.cols, ti.knots, ti.margin_centrings, ti.centring};
    TpsTerm tp = build_tps_term(x, {1, 4}, 8).value();
    Predictor tps = TpsPredictor{tp.cols, tp.knots, tp.v_rot};
    // The table holds pointers, so the records and blocks above must outlive the loop.
    const struct { const Predictor* p; const MatrixXd* block; } cases[] = {{&tensor, &te_block}, {&multi, &ti.basis}, {&tps, &tp.basis}};
    for (const auto& c : cases) {
        auto m = c.p->lpmatrix(x);
        ASSERT_TRUE(m.ok()) << m.error().fmt_display();
        // The tolerance is zero: the intercept column must be exactly 1, not the result of
        // arithmetic that comes close.
        EXPECT_TRUE(m->col(0).isOnes(0.0));
        EXPECT_LE(max_abs_diff(m->rightCols(m->cols() - 1), *c.block), 1e-12);
    }

    // The margin transforms are applied at evaluation: doubling one margin doubles the product block.
    tensor.get<TensorPredictor>().xp_a *= 2.0;
    auto doubled = tensor.lpmatrix(x);
    ASSERT_TRUE(doubled.ok());
    EXPECT_LE(max_abs_diff(doubled->rightCols(te_block.cols()), 2.0 * te_block), 1e-12);
    // A narrower first margin with a centring of matching height is a valid record.
    auto& rec = tensor.get<TensorPredictor>();
    rec.xp_a = MatrixXd::Identity(4, 3);
    // The first margin now has 3 columns and the second 5, so their product has 15, which is the
    // row count the centring needs. Its 14 columns plus the intercept give the 15 checked below.
    rec.centring = MatrixXd::Identity(15, 14);
    auto narrow = tensor.lpmatrix(x);
    ASSERT_TRUE(narrow.ok()) << narrow.error().fmt_display();
    EXPECT_EQ(narrow->cols(), 15);
}

TEST(Lpmatrix, SingleSmoothReadsOnlyColumnZero) {
    const MatrixXd x = covariates(30, 3);
    const ModelDesign d = setup_cr_design(6, x.leftCols(1)).value();
    MatrixXd wider = x;
    // The columns that training never saw are filled with a value far outside the data, so reading
    // any of them would show up as a large difference.
    wider.rightCols(4).setConstant(1e6);
    auto m = d.predictor.lpmatrix(wider);
    ASSERT_TRUE(m.ok());
    EXPECT_LE(max_abs_diff(*m, d.x.to_matrix()), 1e-12);
}

TEST(Lpmatrix, UnseenLevelsGiveZeroRows) {
    const MatrixXd x = covariates(20, 4);
    // The columns are the intercept at 0, the spline's four at 1 to 4 (five knots less one for
    // centring) and the level indicators from 5 on.
    const ModelDesign d = additive({TermSpec::Cr{0, 5, std::nullopt}, TermSpec::Re{3}}, x);
    MatrixXd fresh = x.topRows(3);
    // Rows 0 and 1 get levels absent from training while row 2 keeps its own. An unknown level is
    // not an error: its indicators are all zero, so the term adds nothing for that row.
    fresh(0, 3) = 7.0;
    fresh(1, 3) = -0.0;  // bitwise different from the level 0.0
    auto m = d.predictor.lpmatrix(fresh);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->block(0, 5, 2, 4).isZero(0.0));
    // Exact equality is expected because row 2 is the same data as in training.
    EXPECT_EQ(m->row(2), d.x.to_matrix().row(2));
}

TEST(Lpmatrix, ColumnMessages) {
    const MatrixXd x = covariates(40, 5);
    // The records below were built on wider data and read column 3 or 4, so three columns, with 2
    // as the last valid index, are too few for them.
    const MatrixXd three = x.leftCols(3);
    const ModelDesign cr_tps = additive({TermSpec::Cr{3, 5, std::nullopt}, TermSpec::Tps{{0, 1}, 6}}, x);
    TensorTerm te = build_tensor_term(x, 0, 4, 4, 4).value();
    const Predictor tensor = TensorPredictor{te.col_a, te.col_b, te.bs_a, te.bs_b, te.knots_a, te.knots_b, te.xp_a, te.xp_b, te.centring};
    TensorMultiTerm tm = build_tensor_multi_term(x, {1, 3, 0}, {3, 3, 3}, 3, false).value();
    const Predictor multi = TensorMultiPredictor{tm.cols, tm.knots, tm.margin_centrings, tm.centring};
    TpsTerm tp = build_tps_term(x, {0, 4, 1}, 8).value();
    const Predictor tps = TpsPredictor{tp.cols, tp.knots, tp.v_rot};
    // The messages differ in what they name. The additive record gives the term's number and the
    // column, the two-margin tensor gives both of its columns, and the other two give just the
    // first column out of range: 3 from the list (1, 3, 0) and 4 from (0, 4, 1).
    const struct { const Predictor* p; std::string msg; } cases[] = {
        {&cr_tps.predictor, "AdditivePredictor: term 0 expects column 3 but x has only 3 columns"},
        {&tensor, "TensorPredictor: term reads columns (0, 4) but x has only 3 columns"},
        {&multi, "TensorMultiPredictor: term reads column 3 but x has only 3 columns"},
        {&tps, "TpsPredictor: term reads column 4 but x has only 3 columns"},
    };
    for (const auto& c : cases) {
        auto m = c.p->lpmatrix(three);
        ASSERT_FALSE(m.ok()) << c.msg;
        EXPECT_EQ(m.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(m.error().message(), c.msg);
    }
    // Inside an additive predictor the stored column lists are checked first.
    const ModelDesign te_add = additive({TermSpec::Tensor{0, 4, 4, 4}}, x);
    auto m = te_add.predictor.lpmatrix(three);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "AdditivePredictor: term 0 expects column 4 but x has only 3 columns");
}

// Stored records come back from files: a record no builder would make is refused, never read out of bounds.
TEST(Lpmatrix, MalformedRecordsAreRefused) {
    const MatrixXd x = wide_covariates(150, 6);
    const ModelDesign base = additive(every_kind(), x);
    // Term numbers in every_kind(): 0 Cr, 2 CrStable, 4 Re, 5 Tensor, 6 TensorMulti, 7 Ti, 8 Tps, 10 Parametric.
    using Mutate = std::function<void(AdditivePredictor&)>;
    // The return type is spelled out because a plain lambda would deduce a value and return a
    // copy, and the mutations below would then be lost.
    auto term = [](AdditivePredictor& a, std::size_t t) -> Predictor& { return a.term_predictors[t]; };
    // Each entry breaks one rule of a valid record, and an empty message means that only the error
    // kind is checked. Many break a shape that two fields must agree on: the tensor term has
    // margins of 5 and 4, so its centring needs 20 rows and 19 is refused; the three-margin term
    // needs 3·4·3 = 36 and 35 is refused. In the extra-margin case the three lists grow together,
    // so they agree with one another, but the product no longer fits the stored centring.
    const struct { std::string name; Mutate mutate; std::string msg; } cases[] = {
        {"cr centring rows", [&](AdditivePredictor& a) { auto& c = term(a, 0).get<CrPredictor>().centring; c.conservativeResize(c.rows() - 1, Eigen::NoChange); }, ""},
        {"cr knots", [&](AdditivePredictor& a) { term(a, 0).get<CrPredictor>().knots(1) = -5.0; }, "CR spline knots must be strictly increasing"},
        {"cr too few knots", [&](AdditivePredictor& a) { term(a, 0).get<CrPredictor>().knots.resize(2); }, "CR spline needs k ≥ 3 (got 2)"},
        {"cr_stable reparam rows", [&](AdditivePredictor& a) { term(a, 2).get<CrStablePredictor>().reparam_v = MatrixXd::Identity(3, 3); }, ""},
        {"empty cols_used", [&](AdditivePredictor& a) { a.cols_used[4].clear(); }, ""},
        {"empty cols_used parametric", [&](AdditivePredictor& a) { a.cols_used[10].clear(); }, ""},
        {"short cols_used", [&](AdditivePredictor& a) { a.cols_used.pop_back(); }, ""},
        {"tensor knots_a", [&](AdditivePredictor& a) { term(a, 5).get<TensorPredictor>().knots_a.setZero(); }, "invalid stored knots_a"},
        {"tensor knots_b", [&](AdditivePredictor& a) { term(a, 5).get<TensorPredictor>().knots_b.resize(1); }, "invalid stored knots_b"},
        {"tensor xp_a rows", [&](AdditivePredictor& a) { term(a, 5).get<TensorPredictor>().xp_a = MatrixXd::Identity(7, 7); }, ""},
        {"tensor xp_b rows", [&](AdditivePredictor& a) { term(a, 5).get<TensorPredictor>().xp_b.resize(0, 4); }, ""},
        {"tensor centring rows", [&](AdditivePredictor& a) { term(a, 5).get<TensorPredictor>().centring = MatrixXd::Identity(19, 19); }, ""},
        {"multi no margins", [&](AdditivePredictor& a) { term(a, 6).get<TensorMultiPredictor>().cols.clear(); }, "tensor must have >= 1 margin"},
        {"multi missing knots", [&](AdditivePredictor& a) { term(a, 6).get<TensorMultiPredictor>().knots.pop_back(); }, ""},
        {"multi invalid knots", [&](AdditivePredictor& a) { term(a, 6).get<TensorMultiPredictor>().knots[2](0) = 1e9; }, "invalid stored knots"},
        {"multi missing margin centring", [&](AdditivePredictor& a) { term(a, 7).get<TensorMultiPredictor>().margin_centrings.pop_back(); }, ""},
        {"multi margin centring rows", [&](AdditivePredictor& a) { term(a, 7).get<TensorMultiPredictor>().margin_centrings[1] = MatrixXd::Identity(3, 3); }, ""},
        {"multi centring rows", [&](AdditivePredictor& a) { term(a, 6).get<TensorMultiPredictor>().centring.resize(35, 35); }, ""},
        {"multi extra margin", [&](AdditivePredictor& a) { auto& m = term(a, 6).get<TensorMultiPredictor>(); m.cols.push_back(1); m.knots.push_back(m.knots[0]); m.margin_centrings.emplace_back(); }, ""},
        {"tps knot columns", [&](AdditivePredictor& a) { auto& k = term(a, 9).get<TpsPredictor>().knots; k.conservativeResize(Eigen::NoChange, 2); }, ""},
        {"tps v_rot rows", [&](AdditivePredictor& a) { auto& v = term(a, 8).get<TpsPredictor>().v_rot; v.conservativeResize(v.rows() - 1, Eigen::NoChange); }, ""},
        {"tps v_rot cols", [&](AdditivePredictor& a) { auto& v = term(a, 8).get<TpsPredictor>().v_rot; v.conservativeResize(Eigen::NoChange, v.cols() + 1); }, ""},
        {"nested additive", [&](AdditivePredictor& a) { a.term_predictors[3] = AdditivePredictor{}; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so the changes do not pile up and a refusal can be put down
        // to this case's mutation alone.
        Predictor p = base.predictor;
        c.mutate(p.get<AdditivePredictor>());
        auto m = p.lpmatrix(x);
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_EQ(m.error().kind(), ZolviError::Kind::InvalidParameter) << c.name;
        if (!c.msg.empty()) {
            EXPECT_EQ(m.error().message(), c.msg) << c.name;
        }
    }

    // A univariate record needs a column to read, unless there are no rows.
    const Predictor cr = setup_cr_design(5, x).value().predictor;
    auto m = cr.lpmatrix(MatrixXd(3, 0));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ZolviError::Kind::InvalidParameter);
    auto none = cr.lpmatrix(MatrixXd(0, 0));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->cols(), 5);
    // No terms: the intercept alone.
    auto bare = Predictor(AdditivePredictor{}).lpmatrix(x);
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(*bare, MatrixXd::Ones(150, 1));
}

// Zero-row matrices cost nothing in memory but claim any number of columns, so a record built in
// memory can claim widths whose sum or product passes the largest index: refused, never summed
// past it.
TEST(Lpmatrix, WidthsThatOverflowAreRefused) {
    const MatrixXd x = covariates(6, 2);
    constexpr Eigen::Index kMax = std::numeric_limits<Eigen::Index>::max();
    // This is 2⁶², so a single such width fits the signed index, but two of them already sum to
    // 2⁶³, one past the largest value.
    constexpr auto kHuge = std::uint64_t{1} << 62;
    auto wide_tensor = [&x](Eigen::Index width) {
        TensorTerm te = build_tensor_term(x, 0, 1, 4, 4).value();
        TensorPredictor t{te.col_a, te.col_b, te.bs_a, te.bs_b, te.knots_a, te.knots_b, te.xp_a, te.xp_b, te.centring};
        // With no columns in the first margin the product basis has width 0, which agrees with a
        // centring of 0 rows. The record is therefore consistent in shape, and a centring of 0 ×
        // width claims that width without storing any entry.
        t.xp_a.resize(t.xp_a.rows(), 0);
        t.centring.resize(0, width);
        return t;
    };
    TensorMultiTerm tm = build_tensor_multi_term(x, {0, 1, 2, 4}, {3, 3, 3, 3}, 4, false).value();
    TensorMultiPredictor multi{tm.cols, tm.knots, tm.margin_centrings, tm.centring};
    // Four margins of 2¹⁶ columns multiply to 2⁶⁴, which wraps to exactly 0 in 64-bit unsigned
    // arithmetic. A check made on the finished product would see a harmless width, so the overflow
    // has to be caught while multiplying.
    for (auto& z : multi.margin_centrings) z = MatrixXd::Zero(3, Eigen::Index{1} << 16);

    const TensorPredictor huge = wide_tensor(static_cast<Eigen::Index>(kHuge));
    // The three cases overflow at different places: adding up the term widths, adding the
    // intercept to a block that is already at the maximum, and multiplying the margins. The
    // message shows which of the three refused.
    const struct { const char* name; Predictor p; std::string msg; } cases[] = {
        {"additive sum", AdditivePredictor{{huge, huge, huge}, {{0, 1}, {0, 1}, {0, 1}}, {}},
         "AdditivePredictor: design width overflows"},
        {"intercept", wide_tensor(kMax), "Predictor: design width overflows"},
        {"margin product", multi, "TensorMultiPredictor: product basis width overflows"},
    };
    for (const auto& c : cases) {
        auto m = c.p.lpmatrix(x);
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_EQ(m.error().kind(), ZolviError::Kind::InvalidParameter) << c.name;
        EXPECT_EQ(m.error().message(), c.msg) << c.name;
    }
    // One below the largest index, intercept included, is a width like any other.
    auto w = evaluation_width(wide_tensor(kMax - 1), 5);
    // Only the width is requested, because a matrix this wide could not be allocated for even one
    // row. The block claims the maximum less one and the intercept brings it to the maximum
    // itself.
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, static_cast<std::uint64_t>(kMax));
}

// Random shapes in every stored matrix, vector and column list: each evaluation either succeeds
// with one row per data row or is refused; the sanitizer build checks that nothing is read or
// written out of bounds on the way.
TEST(Lpmatrix, ShapeFuzz) {
    // Built on enough rows for every term, evaluated on a few of them.
    const ModelDesign base = additive(every_kind(), wide_covariates(120, 7));
    const MatrixXd x = wide_covariates(12, 7);
    // The seed is fixed so that a failing iteration comes up again when the test is rerun with the
    // same standard library.
    std::mt19937 gen(11);
    // Both ends are included, so pick(4) has five outcomes, 0 to 4, and an index into a list must
    // be drawn with its size less one.
    auto pick = [&gen](int hi) { return std::uniform_int_distribution<int>(0, hi)(gen); };
    int refused = 0, accepted = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        Predictor p = base.predictor;
        auto& add = p.get<AdditivePredictor>();
        // These three lists gather pointers into this iteration's copy, sorted by the kind of edit
        // that applies. They stay valid only while the containers holding the targets keep their
        // size, so changes to those containers come before the pointers are taken.
        std::vector<MatrixXd*> mats;
        std::vector<VectorXd*> vecs;
        std::vector<std::vector<std::uint64_t>*> lists;
        for (auto& l : add.cols_used) lists.push_back(&l);
        for (auto& t : add.term_predictors) {
            std::visit(
                [&](auto& r) {
                    using R = std::decay_t<decltype(r)>;
                    // The branch is chosen at compile time, since each record type has different
                    // fields. A type without a branch offers nothing to edit, apart from its
                    // column list, which was already collected above.
                    if constexpr (std::is_same_v<R, CrPredictor>) {
                        vecs.push_back(&r.knots); mats.push_back(&r.centring);
                    } else if constexpr (std::is_same_v<R, CrStablePredictor>) {
                        vecs.push_back(&r.knots); mats.push_back(&r.centring); mats.push_back(&r.reparam_v);
                    } else if constexpr (std::is_same_v<R, TensorPredictor>) {
                        vecs.push_back(&r.knots_a); vecs.push_back(&r.knots_b);
                        mats.push_back(&r.xp_a); mats.push_back(&r.xp_b); mats.push_back(&r.centring);
                    } else if constexpr (std::is_same_v<R, TensorMultiPredictor>) {
                        // Lists change length before any pointer into them is taken.
                        if (pick(5) == 0) r.knots.resize(static_cast<std::size_t>(pick(4)), VectorXd::LinSpaced(4, 0, 1));
                        if (pick(5) == 0) r.margin_centrings.resize(static_cast<std::size_t>(pick(4)));
                        lists.push_back(&r.cols);
                        for (auto& k : r.knots) vecs.push_back(&k);
                        for (auto& z : r.margin_centrings) {
                            // A margin centring is optional, and one that is not set has no matrix
                            // to point to.
                            if (z) mats.push_back(&*z);
                        }
                        mats.push_back(&r.centring);
                    } else if constexpr (std::is_same_v<R, TpsPredictor>) {
                        lists.push_back(&r.cols); mats.push_back(&r.knots); mats.push_back(&r.v_rot);
                    } else if constexpr (std::is_same_v<R, RePredictor>) {
                        // This happens in every iteration and not as one of the drawn edits.
                        // Levels are cut off or repeated with the value 1, leaving 0 to 6 of them,
                        // so the term's width varies as well.
                        r.levels.resize(static_cast<std::size_t>(pick(6)), 1.0);
                    }
                },
                t.value);
        }
        // One to three edits are made, and the same field may be drawn more than once.
        const int edits = 1 + pick(2);
        for (int e = 0; e < edits; ++e) {
            switch (pick(2)) {
                case 0: {
                    MatrixXd* m = mats[static_cast<std::size_t>(pick(static_cast<int>(mats.size()) - 1))];
                    // Each dimension moves by −2 to +2 and is held at zero: one row with a draw of
                    // 0 would give −1 and becomes 0. Small steps keep many shapes close to valid,
                    // where a missing comparison is most likely to matter.
                    m->conservativeResize(std::max<Eigen::Index>(0, m->rows() + pick(4) - 2),
                                          std::max<Eigen::Index>(0, m->cols() + pick(4) - 2));
                    // A conservative resize leaves added entries uninitialised, so the whole
                    // matrix is filled to keep the outcome dependent on the shape alone.
                    m->setConstant(0.5);
                    break;
                }
                case 1: {
                    // The replacement has 0 to 7 points that increase from −1 to 2, so with two or
                    // more of them the order is valid and the length is what varies.
                    VectorXd* v = vecs[static_cast<std::size_t>(pick(static_cast<int>(vecs.size()) - 1))];
                    *v = VectorXd::LinSpaced(pick(7), -1.0, 2.0);
                    break;
                }
                default: {
                    auto* l = lists[static_cast<std::size_t>(pick(static_cast<int>(lists.size()) - 1))];
                    l->resize(static_cast<std::size_t>(pick(4)));
                    // The entries run from 0 to 8 and x has eleven columns, so these edits test
                    // the length of the list, and its agreement with the other fields, rather than
                    // columns that do not exist.
                    for (auto& c : *l) c = static_cast<std::uint64_t>(pick(8));
                    break;
                }
            }
        }
        auto m = p.lpmatrix(x);
        if (m.ok()) {
            ++accepted;
            EXPECT_EQ(m->rows(), 12);
        } else {
            ++refused;
            EXPECT_EQ(m.error().kind(), ZolviError::Kind::InvalidParameter);
        }
    }
    // Both outcomes must occur: if everything were refused the evaluation itself would go
    // untested, and if everything were accepted so would the checks.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}
