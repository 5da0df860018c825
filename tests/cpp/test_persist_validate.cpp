/*
 * Checks which fitted-model records validation accepts and which it refuses, and that the binary
 * and JSON loaders decide the same way. Small builders make valid predictors, a table of cases
 * damages one aspect of a record at a time, and a second table holds unusual records that must
 * still load. Each damaged record goes first to the validator and then through a serialise and
 * load round trip, where the same reason must come back behind the loader's own prefix. Accepted
 * records are compared as binary frames, so a changed bit in any stored value shows up. Non-finite
 * values go through the binary form alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "fit/persistence/binary.hpp"
#include "fit/persistence/json.hpp"
#include "fit/persistence/validate.hpp"
#include "test_persist_records.hpp"

using namespace zolvi;
using namespace persist_test;
using zolvi::testing::kInf;
using zolvi::testing::kNaN;

namespace {

// A record around a lone predictor whose beta and vcov claim `p` columns.
FittedGam around(Predictor pred, std::uint64_t p = 2) {
    // The seed is fixed, so a case sees the same coefficients on each run. `p` is not derived from
    // the predictor: a caller passes 1 + the block width to keep beta and vcov in step, or another
    // value to break them. The default 2 suits a block one column wide.
    std::mt19937_64 rng(3);
    return gam_around(std::move(pred), p, 1, rng);
}

// The row count is separate from the number of knots so that a case can make them disagree. With 2
// centring columns the matching `p` is 3.
CrPredictor cr(VectorXd k, Eigen::Index centring_rows) {
    return CrPredictor{std::move(k), MatrixXd::Ones(centring_rows, 2)};
}

// Two margins of 3 columns give a product basis of 9, which the centring reduces to 8, so callers
// pass `p` = 9.
TensorPredictor tensor() {
    return TensorPredictor{0, 1, BasisKind::cr, BasisKind::cr, vec({0, 1, 2}), vec({0, 1, 2}),
                           MatrixXd::Identity(3, 3), MatrixXd::Identity(3, 3), MatrixXd::Ones(9, 8)};
}

// Margin 0 is uncentred with 3 columns and margin 1 is centred from 4 to 3, so the product is
// again 9 columns, reduced to 8. Only `margin_centrings[1]` holds a matrix.
TensorMultiPredictor tensor_multi() {
    return TensorMultiPredictor{{0, 1}, {vec({0, 1, 2}), vec({0, 1, 2, 3})}, {std::nullopt, MatrixXd::Ones(4, 3)},
                                MatrixXd::Ones(9, 8)};
}

// The parametric term takes column 1 and the spline columns 2 and 3, so a consistent record around
// this has `p` = 4.
AdditivePredictor additive() {
    return AdditivePredictor{{ParametricPredictor{0}, cr(vec({0, 1, 2}), 3)}, {{0}, {1}}, {{1, 2}, {2, 4}}};
}

struct InconsistentCase {
    const char* name;
    // Called inside the test loop, so a record is built only when its case runs.
    std::function<FittedGam()> make;
    // The whole message without a loader's prefix; it is compared for equality, so a change of
    // wording or number format in the validator has to be repeated here.
    std::string reason;
    // False where the damage is a NaN or an infinity, which the text form cannot hold.
    bool in_json = true;
};

// The minimal record with one field changed.
FittedGam minimal_with(void (*change)(FittedGam&)) {
    // Starts from the two-column record, since the plain minimal one would already be refused for
    // the length of beta. `change` is a plain function pointer, so the lambdas passed in cannot
    // capture.
    FittedGam g = consistent_minimal_gam();
    change(g);
    return g;
}

// A random-effect term alone: p = 1 + the number of levels, one penalty.
FittedGam re_around(std::vector<double> levels) {
    // Has to be read before `levels` is moved from on the next line.
    const std::uint64_t p = 1 + levels.size();
    return around(RePredictor{std::move(levels)}, p);
}

// One block of this width still fits a signed 64-bit `Eigen::Index`, but two of them reach 2^63,
// one past its largest value.
const std::uint64_t kHuge = std::uint64_t{1} << 62;

std::vector<InconsistentCase> inconsistent_cases() {
    return {
        {"rho and lambda lengths",
         [] {
             // The base record has no penalties, so all three vectors are set here to give lengths
             // 2, 1 and 1.
             FittedGam g = consistent_minimal_gam();
             g.rho = vec({1, 2});
             g.lambda = vec({1});
             g.edf_per_term = vec({1});
             return g;
         },
         "rho, lambda and edf_per_term must have one length; got 2, 1 and 1"},
        {"edf_per_term length",
         [] {
             // Lengthening this vector alone shows that it is compared too, even where rho and
             // lambda agree at 0.
             FittedGam g = consistent_minimal_gam();
             g.edf_per_term = vec({1});
             return g;
         },
         "rho, lambda and edf_per_term must have one length; got 0, 0 and 1"},
        {"beta too long", [] { return around(ParametricPredictor{0}, 3); },
         "beta has 3 coefficients but the predictor produces 2 columns"},
        {"vcov not square",
         [] {
             FittedGam g = consistent_minimal_gam();
             g.vcov = MatrixXd::Zero(2, 3);
             return g;
         },
         "vcov must be 2 × 2 (one row and column per coefficient); got 2 × 3"},
        {"cr knots not increasing", [] { return around(cr(vec({0, 2, 1}), 3), 3); },
         "CrPredictor: knots: CR spline knots must be strictly increasing"},
        {"cr with two knots", [] { return around(cr(vec({0, 1}), 2), 3); },
         "CrPredictor: knots: CR spline needs k ≥ 3 (got 2)"},
        {"cr centring rows", [] { return around(cr(vec({0, 1, 2}), 4), 3); },
         "CrPredictor: centring has 4 rows but there are 3 knots"},
        {"cr_stable reparam rows",
         [] { return around(CrStablePredictor{vec({0, 1, 2}), MatrixXd::Ones(3, 2), MatrixXd::Ones(3, 2)}, 3); },
         "CrStablePredictor: reparam_v has 3 rows but the centred basis has 2 columns"},
        {"tensor knots repeated",
         [] {
             // Makes the knots 0, 0, 2: equal neighbours are refused as well as decreasing ones.
             TensorPredictor t = tensor();
             t.knots_b(1) = 0.0;
             return around(t, 9);
         },
         "TensorPredictor: knots_b: CR spline knots must be strictly increasing"},
        {"tensor xp rows",
         [] {
             // Only the rows are wrong; 3 columns keep the product basis at 9, so the centring
             // still fits.
             TensorPredictor t = tensor();
             t.xp_b = MatrixXd::Identity(2, 3);
             return around(t, 9);
         },
         "TensorPredictor: xp_a and xp_b need 3 and 3 rows (one per knot); got 3 and 2"},
        {"tensor centring rows",
         [] {
             // The 8 columns stay, so `p` = 9 remains right and the row count is the single
             // mismatch.
             TensorPredictor t = tensor();
             t.centring = MatrixXd::Ones(8, 8);
             return around(t, 9);
         },
         "TensorPredictor: centring has 8 rows but the product basis has 9 columns"},
        {"tensor_multi without margins",
         [] { return around(TensorMultiPredictor{{}, {}, {}, MatrixXd::Ones(1, 1)}); },
         "TensorMultiPredictor: tensor must have >= 1 margin"},
        {"tensor_multi missing knots",
         [] {
             // Shortens the knots but not the margin centrings, giving the counts 2, 1 and 2 of
             // the message.
             TensorMultiPredictor t = tensor_multi();
             t.knots.pop_back();
             return around(t, 9);
         },
         "TensorMultiPredictor: 2 margins but 1 knot vectors and 2 margin centrings"},
        {"tensor_multi margin centring rows",
         [] {
             // Three columns keep the product at 9, which leaves the 3 rows against 4 knots as the
             // only disagreement.
             TensorMultiPredictor t = tensor_multi();
             t.margin_centrings[1] = MatrixXd::Ones(3, 3);
             return around(t, 9);
         },
         "TensorMultiPredictor: margin centring 1 has 3 rows but the margin has 4 knots"},
        {"tensor_multi centring rows",
         [] {
             // 12 is 3 × 4, the product of the raw knot counts. The right number is 3 × 3 = 9,
             // because margin 1 is centred down to 3 columns first.
             TensorMultiPredictor t = tensor_multi();
             t.centring = MatrixXd::Ones(12, 11);
             return around(t, 12);
         },
         "TensorMultiPredictor: centring has 12 rows but the product basis has 9 columns"},
        {"tps knot columns", [] { return around(TpsPredictor{{0, 1, 2}, MatrixXd::Ones(4, 2), MatrixXd::Ones(4, 4)}, 5); },
         "TpsPredictor: knots have 2 columns but the term reads 3"},
        {"tps v_rot shape", [] { return around(TpsPredictor{{0, 1}, MatrixXd::Ones(4, 2), MatrixXd::Ones(4, 3)}, 5); },
         "TpsPredictor: v_rot must be 4 × 4 (one row and column per knot); got 4 × 3"},
        {"additive cols_used count",
         [] {
             AdditivePredictor a = additive();
             a.cols_used.pop_back();
             return around(a, 4);
         },
         "AdditivePredictor: 2 term predictors but 1 cols_used entries and 2 term_col_ranges"},
        {"additive empty cols_used",
         [] {
             // Clearing the entry instead of removing it keeps the number of entries right, so the
             // count check passes and the empty list is what gets reported.
             AdditivePredictor a = additive();
             a.cols_used[1].clear();
             return around(a, 4);
         },
         "AdditivePredictor: term 1 has no column in cols_used"},
        {"additive ranges",
         [] {
             // The range and `p` = 5 agree with each other, yet the spline block is 2 columns wide
             // and so ends at 4.
             AdditivePredictor a = additive();
             a.term_col_ranges[1] = {2, 5};
             return around(a, 5);
         },
         "AdditivePredictor: term 1 is stored at columns (2, 5) but its block takes columns (2, 4)"},
        {"additive width overflow",
         [] {
             // Zero-row matrices cost nothing in memory but claim any number of columns.
             TensorPredictor t = tensor();
             // With no columns in `xp_a` the product basis has 0 × 3 = 0 columns, which matches
             // the zero rows of the centring below, so each tensor passes its own checks.
             t.xp_a = MatrixXd::Zero(3, 0);
             t.centring.resize(0, static_cast<Eigen::Index>(kHuge));
             // The first two ranges are the true running sums, 1 to 1 + 2^62 and on to 1 + 2^63,
             // so no range mismatch is reported ahead of the overflow.
             AdditivePredictor a{{t, t, t}, {{0, 1}, {0, 1}, {0, 1}}, {{1, 1 + kHuge}, {1 + kHuge, 1 + 2 * kHuge}, {1, 1}}};
             return around(a, 2);
         },
         "AdditivePredictor: design width overflows"},
        // Records that decode and fit together but that no fit writes.
        {"re levels decreasing", [] { return re_around({0.0, 2.0, 1.0}); },
         "RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got 1 after 2 at index 2"},
        {"re level repeated", [] { return re_around({-1.0, 3.0, 3.0}); },
         "RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got 3 after 3 at index 2"},
        {"re zero repeated after its pair", [] { return re_around({-0.0, 0.0, 0.0}); },
         "RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got 0 after 0 at index 2"},
        {"re level NaN", [] { return re_around({0.0, kNaN}); },
         "RePredictor: levels must be finite; got NaN at index 1", false},
        {"re level infinite", [] { return re_around({-kInf, 0.0}); },
         "RePredictor: levels must be finite; got -inf at index 0", false},
        {"re levels of an additive term",
         [] {
             // Shows that the checks of a predictor also run when it is a term. The ranges and `p`
             // = 4 are right, and index 1 in the message counts levels, not terms.
             AdditivePredictor a{{ParametricPredictor{0}, RePredictor{{2.0, 1.0}}}, {{0}, {1}}, {{1, 2}, {2, 4}}};
             return around(a, 4);
         },
         "RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got 1 after 2 at index 1"},
        {"cols_used of a cr term with two columns",
         [] {
             // The spline reads a single column, so a second entry is refused rather than ignored.
             AdditivePredictor a = additive();
             a.cols_used[1] = {1, 2};
             return around(a, 4);
         },
         "AdditivePredictor: cols_used of term 1 lists 2 columns; the term reads 1"},
        {"cols_used of a tensor term with one column",
         [] {
             // The tensor block is 8 wide and fills columns 2 to 9, so the ranges and `p` are
             // right and only the short `cols_used` entry is wrong.
             return around(AdditivePredictor{{ParametricPredictor{0}, tensor()}, {{0}, {1}}, {{1, 2}, {2, 10}}}, 10);
         },
         "AdditivePredictor: cols_used of term 1 lists 1 columns; the term reads 2"},
        {"cols_used of a tensor_multi term with three columns",
         [] { return around(AdditivePredictor{{tensor_multi()}, {{0, 1, 2}}, {{1, 9}}}, 9); },
         "AdditivePredictor: cols_used of term 0 lists 3 columns; the term reads 2"},
        {"cols_used of a tps term with one column",
         [] {
             // The number of columns a thin-plate term reads comes from its own list, here `{0,
             // 1}`, which the single entry in `cols_used` does not match.
             const TpsPredictor tps{{0, 1}, MatrixXd::Ones(4, 2), MatrixXd::Ones(4, 4)};
             return around(AdditivePredictor{{tps}, {{0}}, {{1, 5}}}, 5);
         },
         "AdditivePredictor: cols_used of term 0 lists 1 columns; the term reads 2"},
        // Knots, centring and rotation matrices that no fit writes non-finite.
        {"cr knot infinite", [] { return around(cr(vec({-kInf, 1, 2}), 3), 3); },
         "CrPredictor: knots must be finite; got -inf at index 0", false},
        {"cr centring NaN",
         [] {
             // The NaN goes into the last entry of a 3 × 2 matrix, so a scan that stops early
             // would miss it; positions in messages count from 0.
             CrPredictor c = cr(vec({0, 1, 2}), 3);
             c.centring(2, 1) = kNaN;
             return around(c, 3);
         },
         "CrPredictor: centring must be finite; got NaN at row 2, column 1", false},
        {"cr_stable reparam_v infinite",
         [] {
             // The rotation is 2 × 2 to match the 2 centred columns, so its shape passes and the
             // infinity is the only damage.
             CrStablePredictor c{vec({0, 1, 2}), MatrixXd::Ones(3, 2), MatrixXd::Identity(2, 2)};
             c.reparam_v(0, 1) = kInf;
             return around(c, 3);
         },
         "CrStablePredictor: reparam_v must be finite; got inf at row 0, column 1", false},
        {"tensor xp_b NaN",
         [] {
             TensorPredictor t = tensor();
             t.xp_b(1, 1) = kNaN;
             return around(t, 9);
         },
         "TensorPredictor: xp_b must be finite; got NaN at row 1, column 1", false},
        {"tensor knots_b infinite",
         [] {
             // The knots 0, 1, inf are still strictly increasing, so the ordering check alone
             // would let them through.
             TensorPredictor t = tensor();
             t.knots_b(2) = kInf;
             return around(t, 9);
         },
         "TensorPredictor: knots_b must be finite; got inf at index 2", false},
        {"tensor_multi margin centring NaN",
         [] {
             // The damage has to go into margin 1: margin 0 holds `std::nullopt`, and
             // dereferencing that is undefined.
             TensorMultiPredictor t = tensor_multi();
             (*t.margin_centrings[1])(3, 0) = kNaN;
             return around(t, 9);
         },
         "TensorMultiPredictor: margin centring 1 must be finite; got NaN at row 3, column 0", false},
        {"tensor_multi centring of an additive term infinite",
         [] {
             // Places the infinity in the last column of a centring that sits inside a term, so
             // the scan has to reach both.
             TensorMultiPredictor t = tensor_multi();
             t.centring(4, 7) = -kInf;
             return around(AdditivePredictor{{ParametricPredictor{0}, t}, {{0}, {1, 2}}, {{1, 2}, {2, 10}}}, 10);
         },
         "TensorMultiPredictor: centring must be finite; got -inf at row 4, column 7", false},
        {"tps knots NaN",
         [] {
             // `v_rot` is a valid 4 × 4 here, which leaves the knots as the only fault.
             TpsPredictor t{{0, 1}, MatrixXd::Ones(4, 2), MatrixXd::Identity(4, 4)};
             t.knots(3, 0) = kNaN;
             return around(t, 5);
         },
         "TpsPredictor: knots must be finite; got NaN at row 3, column 0", false},
        {"tps v_rot infinite",
         [] {
             TpsPredictor t{{0, 1}, MatrixXd::Ones(4, 2), MatrixXd::Identity(4, 4)};
             t.v_rot(1, 2) = kInf;
             return around(t, 5);
         },
         "TpsPredictor: v_rot must be finite; got inf at row 1, column 2", false},
        {"vcov off its diagonal NaN between finite variances",
         [] { return minimal_with([](FittedGam& g) { g.vcov(1, 0) = kNaN; }); },
         "vcov must be finite off its diagonal where the variances of its row and column are finite; got NaN at row "
         "1, column 0",
         false},
        {"beta NaN", [] { return minimal_with([](FittedGam& g) { g.beta(1) = kNaN; }); },
         "beta must be finite; got NaN at index 1", false},
        {"beta infinite", [] { return minimal_with([](FittedGam& g) { g.beta(0) = -kInf; }); },
         "beta must be finite; got -inf at index 0", false},
        {"lambda negative",
         [] {
             // Needs a record with a penalty, because lambda is empty in the minimal one and has
             // no index 0.
             FittedGam g = re_around({0.0, 1.0});
             g.lambda(0) = -2.0;
             return g;
         },
         "lambda must not be negative; got -2 at index 0"},
        {"scale negative with the log link",
         [] {
             // The link matters: under the Identity link a negative scale can load, as the first
             // case of `written_by_fits()` shows, while under Log it is refused whatever the
             // covariance holds.
             return minimal_with([](FittedGam& g) {
                 g.link_kind = LinkKind::Log;
                 g.scale = -1.5;
             });
         },
         "scale must not be negative; got -1.5"},
        {"scale negative with a positive vcov diagonal",
         [] { return minimal_with([](FittedGam& g) { g.scale = -0.5; }); },
         "the diagonal of vcov must not be positive when scale is negative (-0.5); got 0.5 at index 0"},
        {"vcov diagonal negative", [] { return minimal_with([](FittedGam& g) { g.vcov(1, 1) = -0.25; }); },
         "the diagonal of vcov must not be negative; got -0.25 at index 1"},
        {"edf_total negative", [] { return minimal_with([](FittedGam& g) { g.edf_total = -3.0; }); },
         "edf_total must not be negative; got -3"},
        {"edf_per_term negative with the logit link",
         [] {
             // The record comes with the Log link and two shape parameters. They are cleared
             // because Logit allows none, and their presence would be a second fault beside the
             // negative value under test.
             FittedGam g = re_around({0.0, 1.0});
             g.link_kind = LinkKind::Logit;
             g.shape_params.resize(0);
             g.edf_per_term(0) = -0.5;
             return g;
         },
         "edf_per_term must not be negative; got -0.5 at index 0"},
        {"shape_params with the logit link",
         [] {
             return minimal_with([](FittedGam& g) {
                 g.link_kind = LinkKind::Logit;
                 g.shape_params = vec({0.5});
             });
         },
         "shape_params: a model with the Logit link has at most 0 shape parameters; got 1"},
        {"shape_params with the inverse link",
         [] {
             return minimal_with([](FittedGam& g) {
                 g.link_kind = LinkKind::Inverse;
                 g.shape_params = vec({0.5, 1.0});
             });
         },
         "shape_params: a model with the Inverse link has at most 0 shape parameters; got 2"},
        {"three shape_params with the log link",
         [] {
             // Two is the limit for Log, and `gam_around()` already fills it, so three is the
             // smallest count that fails.
             return minimal_with([](FittedGam& g) {
                 g.link_kind = LinkKind::Log;
                 g.shape_params = vec({0.5, 1.0, -1.0});
             });
         },
         "shape_params: a model with the Log link has at most 2 shape parameters; got 3"},
    };
}

// Records that look odd but that fits do write, each of which must load.
std::vector<std::pair<const char*, std::function<FittedGam()>>> written_by_fits() {
    // Several entries are the accepted side of a rule tested above: a negative scale or edf under
    // the Identity link, two zeros of opposite sign as separate levels, and fewer shape parameters
    // than the Log link's limit.
    return {
        // A Gaussian fit of a response its model reproduces exactly, as earlier builds stored it:
        // the profiled scale rounded below zero and the covariance that scale times H⁻¹.
        {"gaussian scale rounded below zero",
         [] {
             return minimal_with([](FittedGam& g) {
                 g.scale = -1.5e-17;
                 // Relies on the scale set just before: 0.25 × -1.5e-17 = -3.75e-18, so no
                 // variance is positive, as a negative scale requires.
                 g.vcov *= g.scale;
                 // Negative zero is neither above nor below zero, so the diagonal check accepts
                 // it. Its sign bit also has to survive both round trips, since the frames are
                 // compared byte for byte.
                 g.vcov(0, 0) = -0.0;
             });
         }},
        // A scaled-t fit whose observed information of a random-effect block is negative.
        {"scaled t edf_per_term below zero",
         [] {
             FittedGam g = re_around({0.0, 1.0});
             // The same negative edf would be refused under Logit, so this assignment is what
             // makes the record acceptable.
             g.link_kind = LinkKind::Identity;
             g.edf_per_term(0) = -1181.05;
             return g;
         }},
        {"levels -0 then 0", [] { return re_around({-2.0, -0.0, 0.0, 1.0}); }},
        {"levels 0 then -0", [] { return re_around({0.0, -0.0, 0.5}); }},
        {"ordered categories, six of them",
         [] { return minimal_with([](FittedGam& g) { g.shape_params = vec({0, 1, 2, 3}); }); }},
        {"tweedie with a fixed power",
         [] {
             // One shape parameter is below the Log link's maximum of two; the limit is an upper
             // bound, not a required count.
             return minimal_with([](FittedGam& g) {
                 g.link_kind = LinkKind::Log;
                 g.shape_params = vec({0.3});
             });
         }},
        {"every term kind", [] { return rich_gam(); }},
    };
}

}  // namespace

// Compares the width computed from the stored matrices with the widths written by hand in
// `every_term_kind()`, so both the validator and the shared records are checked.
TEST(PersistValidate, WidthOfEveryPredictorKind) {
    std::mt19937_64 rng(1);
    for (Term& t : every_term_kind(rng)) {
        auto w = predictor_width(t.predictor);
        // The message after `<<` is evaluated only when the assertion fails, so `error()` is not
        // called on a successful result.
        ASSERT_TRUE(w.ok()) << w.error().message();
        EXPECT_EQ(*w, 1 + t.width);
        // Evaluation walks the same checks; with every column present it sees the same width.
        auto e = evaluation_width(t.predictor, std::numeric_limits<std::uint64_t>::max());
        ASSERT_TRUE(e.ok()) << e.error().message();
        EXPECT_EQ(*e, *w);
    }
    // An additive model without terms still has column 0, hence a width of 1.
    EXPECT_EQ(*predictor_width(AdditivePredictor{}), 1u);
    // 1 + 2 + 3 + 3 + 8 + 8 + 3 + 1 = 29, the sum over one term of each kind.
    EXPECT_EQ(*predictor_width(rich_gam().predictor), 29u);
    // Guards the shared record itself: other tests can rely on it only while it validates.
    EXPECT_TRUE(validate_fitted_gam(rich_gam()).ok());
}

// Relies on the serialisers writing a damaged record as it stands, so that the refusal comes from
// the loader.
TEST(PersistValidate, InconsistentRecordsAreRefusedByBothLoaders) {
    for (const auto& c : inconsistent_cases()) {
        // Built once and kept const, so the validator and both loaders judge the same record.
        const FittedGam g = c.make();
        const Status direct = validate_fitted_gam(g);
        // A fatal assertion, because the next line reads the error. It ends the whole test, so the
        // cases after a wrongly accepted record do not run.
        ASSERT_FALSE(direct.ok()) << c.name;
        EXPECT_EQ(direct.error().message(), c.reason) << c.name;

        auto b = deserialize_fitted_gam(serialize_fitted_gam(g));
        ASSERT_FALSE(b.ok()) << c.name;
        // The prefix tells which loader refused, while the shared remainder shows that both give
        // the validator's reason.
        EXPECT_EQ(b.error().message(), "FittedGam::deserialize: inconsistent record: " + c.reason) << c.name;

        // The binary check above has already run, so a non-finite case skips only the text form.
        if (!c.in_json) continue;
        auto j = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
        ASSERT_FALSE(j.ok()) << c.name;
        EXPECT_EQ(j.error().message(), "FittedGam::deserialize_json: inconsistent record: " + c.reason) << c.name;
    }
}

TEST(PersistValidate, RecordsThatFitsWriteLoadByBothLoaders) {
    for (const auto& [name, make] : written_by_fits()) {
        const FittedGam g = make();
        // Serves as the reference for both loaders. Comparing bytes tells -0.0 from 0.0, which
        // comparing doubles would not.
        const auto frame = serialize_fitted_gam(g);
        auto b = deserialize_fitted_gam(frame);
        ASSERT_TRUE(b.ok()) << name << ": " << b.error().message();
        EXPECT_EQ(serialize_fitted_gam(*b), frame) << name;
        auto j = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
        ASSERT_TRUE(j.ok()) << name << ": " << j.error().message();
        // Re-encoding the record read from JSON in binary form shows that the text kept every
        // stored value to the last bit, such as the scale -1.5e-17.
        EXPECT_EQ(serialize_fitted_gam(*j), frame) << name;
    }
    // The binary form alone carries what fits write non-finite.
    const std::pair<const char*, void (*)(FittedGam&)> non_finite[] = {
        // n ≤ Mp: the scale is NaN and the covariance H⁻¹ unscaled.
        {"NaN scale", [](FittedGam& g) { g.scale = kNaN; }},
        // A response near the largest doubles: the scale overflows and every entry of the
        // covariance with it (NaN where H⁻¹ holds an exact zero).
        {"scale overflowed",
         [](FittedGam& g) {
             g.scale = kInf;
             // Both variances are infinite, so the NaN beside them is accepted; the same NaN
             // between finite variances is one of the refused cases.
             g.vcov << kInf, kNaN, -kInf, kInf;
         }},
        // A column in units near the smallest doubles: H⁻¹ overflows on its variance alone.
        {"one variance overflowed",
         [](FittedGam& g) {
             g.vcov(1, 1) = kInf;
             // The off-diagonal entries are huge but finite, so the infinite variance is the only
             // non-finite value in this record.
             g.vcov(0, 1) = g.vcov(1, 0) = -1.65e158;
         }},
    };
    for (const auto& [name, change] : non_finite) {
        // Checks only that these records load; unlike the loop above, it does not compare the
        // frames afterwards.
        auto b = deserialize_fitted_gam(serialize_fitted_gam(minimal_with(change)));
        EXPECT_TRUE(b.ok()) << name << ": " << b.error().message();
    }
}
