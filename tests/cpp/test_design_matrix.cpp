// A design that keeps random-effect terms as level indices against the same design written out:
// every product it offers, the weighted Gram matrix, and whole fits of every family without shape
// parameters.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/design_matrix.hpp"
#include "outer/settings.hpp"
#include "test_design_support.hpp"
#include "test_util.hpp"

using namespace zolvi;
using zolvi::testing::normal_matrix;
using zolvi::testing::rel_norm_diff;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The shared covariates and a second factor in column 5 (levels 0..6).
MatrixXd covariates_with_factor(Eigen::Index n, unsigned seed) {
    // The shared helper fills columns 0 to 4 only, so column 5 is added here and the other design
    // tests keep their covariates.
    const MatrixXd base = zolvi::testing::covariates(n, seed);
    MatrixXd x(n, 6);
    x.leftCols(5) = base;
    // As 3 and 7 share no factor, this runs through all seven levels in the order 0, 3, 6, 2, 5,
    // 1, 4. Column 3 repeats every four rows, so each pair of levels occurs once in 28 rows.
    for (Eigen::Index i = 0; i < n; ++i) x(i, 5) = static_cast<double>((i * 3) % 7);
    return x;
}

// The name is more than a trace label: the product test compares it with "dense only" to decide
// whether a design must report level columns.
struct NamedDesign {
    std::string name;
    DesignMatrix x;
};

std::vector<NamedDesign> named_designs() {
    const MatrixXd x = covariates_with_factor(300, 4);
    using T = TermSpec;
    std::vector<NamedDesign> out;
    const auto additive = [&](std::vector<TermSpec> terms) { return build_additive_design(terms, x).value(); };
    out.push_back({"dense only", additive({T::Cr{0, 6, std::nullopt}, T::Cr{1, 5, std::nullopt}}).x});
    out.push_back({"re between smooths", additive({T::Cr{0, 6, std::nullopt}, T::Re{3}, T::Cr{1, 5, std::nullopt}}).x});
    out.push_back({"two re terms", additive({T::Re{3}, T::Cr{0, 5, std::nullopt}, T::Re{5}}).x});
    out.push_back({"single-smooth re", setup_re_design(x.col(5)).value().x});
    // New data: an unseen level and a NaN give rows without a level.
    const ModelDesign d = additive({T::Cr{0, 6, std::nullopt}, T::Re{3}, T::Re{5}});
    // The design was built with levels 0 to 3 in column 3, so 17 matches none of them. Such rows
    // must still agree with the written-out matrix in each product.
    MatrixXd fresh = covariates_with_factor(40, 9);
    fresh(0, 3) = 17.0;
    fresh(1, 5) = std::numeric_limits<double>::quiet_NaN();
    fresh(2, 3) = -0.0;  // not bitwise the level 0.0
    out.push_back({"evaluated on new rows", d.predictor.design_matrix(fresh).value()});
    return out;
}

}  // namespace

TEST(DesignMatrix, ProductsMatchTheWrittenOutMatrix) {
    for (const NamedDesign& c : named_designs()) {
        SCOPED_TRACE(c.name);
        const DesignMatrix& x = c.x;
        const MatrixXd dense = x.to_matrix();
        // A wrong shape has to stop the test here, because the Eigen products below need matching
        // sizes.
        ASSERT_EQ(dense.rows(), x.rows());
        ASSERT_EQ(dense.cols(), x.cols());
        const Eigen::Index p = x.cols();
        if (c.name != "dense only") {
            EXPECT_TRUE(x.has_levels());
        }
        // Entries are compared exactly. The products further down get a relative tolerance, since
        // summing in another order rounds differently.
        EXPECT_EQ(x.row_block(3, 5), dense.middleRows(3, 5));
        EXPECT_EQ(*x.shared_matrix(), dense);
        EXPECT_NEAR(x.squared_norm(), dense.squaredNorm(), 1e-12 * dense.squaredNorm());

        const VectorXd beta = normal_matrix(p, 1, 1);
        const VectorXd xb = x.times(beta);
        EXPECT_LT(rel_norm_diff(xb, dense * beta), 1e-14);
        // Any stretch of rows, bit for bit the whole product's.
        for (const auto& [first, count] : {std::pair<Eigen::Index, Eigen::Index>{0, x.rows()}, {3, 5}, {x.rows() - 1, 1}}) {
            // The caller sizes the output, and times_rows fills it from row first on. The three
            // stretches are all rows, rows 3 to 7, and the last row alone.
            VectorXd part(count);
            x.times_rows(beta, first, part);
            EXPECT_EQ(part, xb.segment(first, count));
        }
        const VectorXd v = normal_matrix(x.rows(), 1, 2);
        EXPECT_LT(rel_norm_diff(x.transpose_times(v), dense.transpose() * v), 1e-14);
        const VectorXd w = v.cwiseAbs();
        // Entry j is the sum over rows of w_i x_ij², which is the diagonal of X'WX; the reference
        // forms the full product and keeps only that diagonal.
        EXPECT_LT(rel_norm_diff(x.weighted_column_squares(w), (dense.transpose() * w.asDiagonal() * dense).diagonal()),
                  1e-14);

        const MatrixXd a = normal_matrix(p, p, 3);
        const MatrixXd m = a * a.transpose();
        // Entry i is x_i' M x_i: multiply X by M, then sum each row of the elementwise product
        // with X. This avoids the n by n matrix X M X'.
        const VectorXd want = (dense * m).cwiseProduct(dense).rowwise().sum();
        EXPECT_LT(rel_norm_diff(x.row_quadratic_forms(m), want), 1e-13);
        // M given as factors A·(S A') with a symmetric S of lower order.
        const MatrixXd f = normal_matrix(p, 4, 4);
        const MatrixXd s = normal_matrix(4, 4, 5);
        const MatrixXd ss = s + s.transpose();
        const MatrixXd right = ss * f.transpose();
        const VectorXd want_f = (dense * (f * right)).cwiseProduct(dense).rowwise().sum();
        EXPECT_LT(rel_norm_diff(x.row_quadratic_forms(f, right), want_f), 1e-13);
    }
}

TEST(DesignMatrix, WeightedGramMatchesTheWrittenOutMatrix) {
    for (const NamedDesign& c : named_designs()) {
        SCOPED_TRACE(c.name);
        const MatrixXd dense = c.x.to_matrix();
        const Eigen::Index n = dense.rows();
        for (bool some_negative : {false, true}) {
            SCOPED_TRACE(some_negative);
            VectorXd w = normal_matrix(n, 1, 6).array().exp();
            // Rows 3, 10, 17 and so on get a negative weight, so a method that took square roots
            // of the weights would yield NaN here.
            if (some_negative)
                for (Eigen::Index i = 3; i < n; i += 7) w(i) = -w(i);
            const VectorXd z = normal_matrix(n, 1, 7);
            // form has to run first: it takes the weights and fills cross with X'Wz, while
            // weighted_square and weighted_cross are given no weights and answer for those of that
            // call.
            WeightedGram gram(c.x);
            VectorXd cross(c.x.cols());
            const MatrixXd got = gram.form(w, z, cross);
            const MatrixXd want = dense.transpose() * w.asDiagonal() * dense;
            EXPECT_LT(rel_norm_diff(got, want), 1e-13);
            EXPECT_EQ(got, got.transpose());
            EXPECT_LT(rel_norm_diff(cross, dense.transpose() * w.asDiagonal() * z), 1e-13);
            // With mixed signs z'Wz can cancel to nearly zero, so the tolerance scales with |z|²
            // max|w|, which bounds its size, and not with the value itself.
            EXPECT_NEAR(gram.weighted_square(), z.dot(w.asDiagonal() * z), 1e-12 * z.squaredNorm() * w.cwiseAbs().maxCoeff());
            VectorXd cross2(c.x.cols());
            gram.weighted_cross(z, cross2);
            EXPECT_LT(rel_norm_diff(cross2, cross), 1e-13);
        }
    }
}

namespace {

// A response for each family from one linear predictor: a smooth of column 0 and a level effect
// of column 3.
template <typename F>
VectorXd response(const MatrixXd& x, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Eigen::Index n = x.rows();
    VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Column 0 lies in [0, 1), so the sine term adds 0 to 0.6, and the level effect runs from
        // -0.375 to 0.375. eta thus stays between -0.075 and 1.275.
        const double eta = 0.3 + 0.6 * std::sin(3.0 * x(i, 0)) + 0.25 * (x(i, 3) - 1.5);
        const double e = u(gen);
        if constexpr (std::same_as<F, Gaussian>) {
            y(i) = eta + 0.4 * (e - 0.5);
        } else if constexpr (std::same_as<F, Poisson> || std::same_as<F, QuasiPoisson>) {
            y(i) = std::floor(std::exp(eta) * 2.0 * e + 0.5);
        } else if constexpr (std::same_as<F, Bernoulli> || std::same_as<F, QuasiBinomial>) {
            y(i) = e < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        } else if constexpr (std::same_as<F, GammaInverse>) {
            // The denominator is at least 1 - 0.3 * 0.075 = 0.9775, so y stays positive, as the
            // Gamma response check demands.
            y(i) = (0.5 + e) / (1.0 + 0.3 * eta);
        } else {
            y(i) = std::exp(eta) * (0.5 + e);
        }
    }
    return y;
}

// Fits one model twice, with level indices and with the same columns written out, and compares the
// results. The response comes from fixed seeds, so a failure repeats.
template <typename F>
void expect_same_fit(const char* name, bool fellner_schall) {
    SCOPED_TRACE(name);
    SCOPED_TRACE(fellner_schall ? "Fellner-Schall" : "Newton");
    const MatrixXd x = covariates_with_factor(400, 11);
    const std::vector<TermSpec> terms{TermSpec::Cr{0, 6, std::nullopt}, TermSpec::Re{3}};
    ModelDesign levels = build_additive_design(terms, x).value();
    ASSERT_TRUE(levels.x.has_levels());
    // The copy has to come before the std::move below. Only x is replaced, so the two designs
    // differ in nothing but the storage of their columns.
    ModelDesign dense = levels;
    dense.x = DesignMatrix(levels.x.to_matrix());
    const VectorXd y = response<F>(x, 5);
    if (fellner_schall) set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    auto a = fit_family(F{}, std::move(levels), 400, y, std::nullopt);
    auto b = fit_family(F{}, std::move(dense), 400, y, std::nullopt);
    // The override is not tied to one fit, so it is cleared before the ASSERTs: a failing ASSERT
    // returns from this function and would skip the reset.
    set_outer_algorithm_override(std::nullopt);
    ASSERT_TRUE(a.ok()) << a.error().fmt_display();
    ASSERT_TRUE(b.ok()) << b.error().fmt_display();
    // Rounding differs between the two layouts; the optimiser may stop a little apart.
    EXPECT_LT(rel_norm_diff(a->beta, b->beta), 1e-6);
    EXPECT_NEAR(a->edf_total, b->edf_total, 1e-6 * b->edf_total);
    EXPECT_LT(rel_norm_diff(a->edf_per_term, b->edf_per_term), 1e-6);
    EXPECT_LT(rel_norm_diff(a->vcov, b->vcov), 1e-6);
    EXPECT_NEAR(a->scale, b->scale, 1e-6 * std::fabs(b->scale));
    if (!fellner_schall) {
        // The criterion is flat at its optimum, so a small gap between the stopping points changes
        // it only to second order; hence a tighter bound than for the coefficients.
        EXPECT_NEAR(a->reml_value, b->reml_value, 1e-8 * std::fabs(b->reml_value));
    }
}

}  // namespace

TEST(DesignMatrix, LevelColumnsFitAsTheirIndicatorMatrix) {
    expect_same_fit<Gaussian>("gaussian", false);
    for (bool fs : {false, true}) {
        expect_same_fit<Poisson>("poisson", fs);
        expect_same_fit<QuasiPoisson>("quasipoisson", fs);
        expect_same_fit<Bernoulli>("bernoulli", fs);
        expect_same_fit<QuasiBinomial>("quasibinomial", fs);
        expect_same_fit<GammaInverse>("gamma inverse", fs);
        expect_same_fit<GammaLog>("gamma log", fs);
        expect_same_fit<InverseGaussian>("inverse gaussian", fs);
    }
}
