/*
 * Tests the pieces that a sinh-arcsinh fit is assembled from, each on small inputs with known
 * answers. Term lists become one design per predictor, the four coefficient blocks are laid end to
 * end in a single vector, and each block's penalty is scaled by its own exp(ρ). The remaining
 * tests cover the diagonal shift that makes a matrix factorable and the least-squares start
 * values. Refused input comes back as an error Result with a fixed kind, whereas a ρ of the wrong
 * length throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gamlss/shash/designs.hpp"
#include "gamlss/shash/problem.hpp"
#include "gamlss/shash/start_values.hpp"
#include "test_shash_support.hpp"

using namespace zolvi;

TEST(ShashDesigns, ShapesPenaltiesAndPredictors) {
    const auto d = zolvi::testing::shash_data(50, 1);
    // p counts the intercept. A cr smooth of size k adds k − 1 columns and a penalty of rank k −
    // 2: k = 6 gives 1 + 5 = 6 columns and rank 4, and a linear term with k = 5 gives 1 + 1 + 4 =
    // 6 columns and rank 3.
    const struct {
        std::vector<TermSpec> terms;
        Eigen::Index p;
        bool penalty;
        bool predictor;
        std::uint64_t rank;
    } cases[] = {
        {{}, 1, false, false, 0},
        {{TermSpec::Parametric{0}, TermSpec::Parametric{1}}, 3, false, true, 0},
        {zolvi::testing::cr_terms(0, 6), 6, true, true, 4},
        {{TermSpec::Parametric{1}, TermSpec::Cr{0, 5, std::nullopt}}, 6, true, true, 3},
    };
    for (const auto& c : cases) {
        const ShashPredictorDesign des = build_shash_predictor_design(c.terms, d.x, "mu").value();
        EXPECT_EQ(des.x.rows(), 50);
        EXPECT_EQ(des.x.cols(), c.p);
        EXPECT_TRUE((des.x.col(0).array() == 1.0).all());
        EXPECT_EQ(des.penalty.has_value(), c.penalty);
        EXPECT_EQ(des.predictor.has_value(), c.predictor);
        // The penalty spans the whole block, unpenalised intercept and linear columns included, so
        // its size is p while its rank is smaller.
        if (des.penalty) {
            EXPECT_EQ(des.penalty->matrix.rows(), c.p);
            EXPECT_EQ(des.penalty->rank, c.rank);
        }
    }
}

TEST(ShashDesigns, RefusesMoreThanOneSmooth) {
    const auto d = zolvi::testing::shash_data(40, 1);
    const struct {
        std::vector<TermSpec> terms;
        const char* name;
        const char* message;
    } cases[] = {
        {{TermSpec::Cr{0, 5, std::nullopt}, TermSpec::Cr{1, 5, std::nullopt}}, "tau",
         "fit_shash: the tau predictor has 2 smooths; v1 supports at most one smooth per predictor "
         "(multi-smooth-per-predictor is a documented follow-up)"},
        // ti, not te: te's unpenalised part holds the line in x1 again, which the design refuses.
        {{TermSpec::Parametric{1}, TermSpec::Ti{{0, 1}, {4, 4}, {BasisKind::cr, BasisKind::cr}}}, "mu",
         "fit_shash: term 1 of the mu predictor is a tensor product with 2 penalties; v1 supports at most one "
         "penalty per predictor"},
        // Smooths are counted, not penalties: the tensor product is one of the two.
        {{TermSpec::Ti{{0, 1}, {4, 4}, {BasisKind::cr, BasisKind::cr}}, TermSpec::Cr{0, 5, std::nullopt}}, "phi",
         "fit_shash: the phi predictor has 2 smooths; v1 supports at most one smooth per predictor "
         "(multi-smooth-per-predictor is a documented follow-up)"},
        {{TermSpec::Cr{5, 5, std::nullopt}}, "eps", "Additive term 0 reads column 5 but x has only 2 columns"},
    };
    // Messages are compared whole, so the predictor's name and the zero-based term index are part
    // of what callers can rely on.
    for (const auto& c : cases) {
        auto r = build_shash_predictor_design(c.terms, d.x, c.name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(ShashDesigns, JointLayout) {
    // Each offset is the sum of the sizes before it: 0, 0 + 4, 4 + 1, 5 + 1.
    EXPECT_EQ(shash_offsets({4, 1, 1, 4}), (ShashSizes{0, 4, 5, 6}));
    // Each coefficient equals its own index, so a block read from the wrong offset shows up in the
    // values: τ must be 4 and ε must be 5.
    Eigen::VectorXd beta = Eigen::VectorXd::LinSpaced(10, 0.0, 9.0);
    const ShashBlock blk = make_shash_block(beta, {0, 4, 5, 6}, {4, 1, 1, 4}, 3, std::nullopt);
    EXPECT_EQ(blk.beta, beta.tail(4));

    const Eigen::MatrixXd xm = Eigen::MatrixXd::Random(7, 4), xp = Eigen::MatrixXd::Random(7, 4);
    const Eigen::MatrixXd one = Eigen::MatrixXd::Ones(7, 1);
    const Eigen::MatrixXd eta = shash_linear_predictors({&xm, &one, &one, &xp}, beta);
    EXPECT_LT((eta.col(0) - xm * beta.head(4)).norm(), 1e-12);
    EXPECT_TRUE((eta.col(1).array() == 4.0).all());
    EXPECT_TRUE((eta.col(2).array() == 5.0).all());
    EXPECT_LT((eta.col(3) - xp * beta.tail(4)).norm(), 1e-12);
}

TEST(ShashPenaltyMatrix, ScalesPenalisedBlocksInOrder) {
    const auto d = zolvi::testing::shash_data(40, 2);
    const ShashProblem none = zolvi::testing::shash_problem(d, {});
    EXPECT_EQ(count_penalised_blocks(none), 0u);
    // An unpenalised predictor still gets a zero block of its own width, so there are four blocks
    // whatever the length of ρ.
    for (const auto& blk : shash_penalty_matrix(none, Eigen::VectorXd(0))) {
        EXPECT_EQ(blk.rows(), 1);
        EXPECT_EQ(blk(0, 0), 0.0);
    }

    const ShashProblem two =
        zolvi::testing::shash_problem(d, {{{}, zolvi::testing::cr_terms(0, 5), {}, zolvi::testing::cr_terms(1, 4)}});
    EXPECT_EQ(count_penalised_blocks(two), 2u);
    // ρ has entries for penalised blocks only, in predictor order: ρ(0) = 1 scales τ by about
    // 2.718 and ρ(1) = −2 scales φ by about 0.135, with μ and ε skipped.
    Eigen::VectorXd rho(2);
    rho << 1.0, -2.0;
    const auto blocks = shash_penalty_matrix(two, rho);
    EXPECT_EQ(blocks[0].rows(), 1);
    EXPECT_EQ(blocks[1], std::exp(1.0) * two.penalty_tau->matrix);
    EXPECT_EQ(blocks[2].rows(), 1);
    EXPECT_EQ(blocks[3], std::exp(-2.0) * two.penalty_phi->matrix);

    try {
        (void)shash_penalty_matrix(two, Eigen::VectorXd::Zero(3));
        FAIL() << "a rho of the wrong length was accepted";
    } catch (const ProgrammingError& e) {
        EXPECT_STREQ(e.what(), "rho length 3 must equal the number of penalised blocks 2");
    }
}

TEST(StabiliseSpd, ShiftSchedule) {
    Eigen::MatrixXd spd(2, 2);
    spd << 2.0, 0.5, 0.5, 1.0;
    const StabilisedFactor f = stabilise_spd(spd, 2).value();
    // A matrix that factors as given must come back unshifted, or the result would be perturbed
    // for no reason.
    EXPECT_EQ(f.shift, 0.0);
    EXPECT_LT((f.factor * f.factor.transpose() - spd).norm(), 1e-14);

    // Unit diagonal, smallest eigenvalue −0.005: 1e-8 … 1e-3 fail, 1e-2 is the first that works.
    Eigen::MatrixXd indefinite(3, 3);
    indefinite << 1.0, 1.005, 0.0, 1.005, 1.0, 0.0, 0.0, 0.0, 1.0;
    const StabilisedFactor g = stabilise_spd(indefinite, 3).value();
    // A shift of 1e-3 leaves the smallest eigenvalue at −0.004; 1e-2 lifts it to 0.005.
    EXPECT_NEAR(g.shift, 1e-2, 1e-15);
    Eigen::MatrixXd shifted = indefinite + g.shift * Eigen::MatrixXd::Identity(3, 3);
    EXPECT_LT((g.factor * g.factor.transpose() - shifted).norm(), 1e-12);
}

TEST(StabiliseSpd, FailureMessage) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Identity(3, 3);
    // NaN plus any shift is still NaN, so every step of the schedule fails and the final error is
    // reached.
    m(1, 1) = std::nan("");
    auto r = stabilise_spd(m, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
    const std::string expected =
        "shash REML: \xE2\x88\x92Hess (Hp) could not be stabilised to SPD even with a large diagonal perturbation";
    EXPECT_EQ(r.error().message(), expected);
    // size() counts bytes: the minus sign takes three in UTF-8, so 93 characters make 95.
    EXPECT_EQ(r.error().message().size(), 95u);
}

TEST(ShashStartValues, InterceptOnlyAndExactFits) {
    const auto d = zolvi::testing::shash_data(80, 3);
    const Eigen::MatrixXd ones = Eigen::MatrixXd::Ones(80, 1);
    // On a column of ones least squares gives the mean, so μ starts at the mean of y and τ at the
    // mean log absolute residual. The counts 3 and 2 only set the lengths of the zero starts for ε
    // and φ.
    const ShashStartValues s = shash_start_values(ones, ones, 3, 2, d.y).value();
    EXPECT_NEAR(s.beta_mu(0), d.y.mean(), 1e-12);
    double log_abs = 0.0;
    for (Eigen::Index i = 0; i < 80; ++i) log_abs += std::log(std::fabs(d.y(i) - s.beta_mu(0)));
    EXPECT_NEAR(s.beta_tau(0), log_abs / 80.0, 1e-12);
    EXPECT_EQ(s.beta_eps, Eigen::VectorXd::Zero(3));
    EXPECT_EQ(s.beta_phi, Eigen::VectorXd::Zero(2));

    // Every residual is zero here and log(0) is −∞; the start for τ must nevertheless be finite.
    const ShashStartValues z = shash_start_values(ones, ones, 1, 1, Eigen::VectorXd::Zero(80)).value();
    EXPECT_EQ(z.beta_mu(0), 0.0);
    EXPECT_NEAR(z.beta_tau(0), -708.3964185322641, 1e-10);
}

TEST(ShashStartValues, RankDeficientDesignIsRefused) {
    Eigen::MatrixXd twin(20, 2);
    // Two identical columns make every entry of the cross-product 20, so its second Cholesky pivot
    // is 20 − 20²/20 = 0.
    twin.setOnes();
    auto r = shash_start_values(twin, Eigen::MatrixXd::Ones(20, 1), 1, 1, Eigen::VectorXd::LinSpaced(20, 0.0, 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
    // rfind from position 0 tests the prefix alone, leaving the rest of the message free.
    EXPECT_EQ(r.error().message().rfind("Cholesky failed: ", 0), 0u);
}
