// The score formula on hand-computed fixtures, the fallback record, the saturated
// log-likelihoods and the Gamma scale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/special_functions.hpp"
#include "inner/pirls/pirls.hpp"
#include "linalg/linalg.hpp"
#include "penalty/penalty.hpp"
#include "score/gamma_scale.hpp"
#include "score/reml_score.hpp"
#include "score/saturated.hpp"
#include "score/scale_floor.hpp"
#include "test_score_support.hpp"
#include "test_util.hpp"

using namespace zolvi::testing;

namespace zolvi {
namespace {

// p = 2, M = 1: H = L L' = [[4, 1], [1, 2.5]], |H| = 9, H⁻¹ = [[2.5, −1], [−1, 4]]/9,
// S = diag(0, 2), β = (0.3, −0.7): q = 0.98, t = 8/9.
struct HandFixture {
    // Rank 1 with a one-dimensional null space, which is where the default `rank` and `mp` of
    // `context` come from. Its only nonzero eigenvalue is 2, so log|S|₊ = ln 2.
    Eigen::MatrixXd s{{0.0, 0.0}, {0.0, 2.0}};
    Eigen::VectorXd y{{0.0, 1.0, 2.0, 3.0, 1.0}};
    InnerFit fit;
    double rho = 0.4;
    HandFixture() {
        // q = β'Sβ = 2 · 0.7² = 0.98; the first coefficient lies in the null space of S and adds
        // nothing.
        fit.beta = Eigen::Vector2d(0.3, -0.7);
        // The lower Cholesky factor L, not H itself. t = tr(H⁻¹S) = 2 · 4/9 = 8/9 follows from it.
        fit.factor = Eigen::Matrix2d{{2.0, 0.0}, {0.5, 1.5}};
        fit.deviance = 3.5;
        fit.n = 5;
        fit.p = 2;
        fit.mu = Eigen::VectorXd::Constant(5, 1.5);
    }
    // Builds a context around the current `s`, so a test must change `s` before calling this. The
    // log-determinant passed stays ln 2 whatever `s` holds. The expected values in these tests
    // come from β, the factor, the deviance and y; the design of ones enters none of them.
    template <typename F>
    ScoreContext<F> context(std::uint64_t rank = 1, std::uint64_t mp = 1) const {
        ScoreProblem<F> prob;
        prob.penalties = {s};
        prob.x = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Ones(5, 2));
        prob.y = y;
        return make_score_context<F>(std::move(prob), {rank}, {std::log(2.0)}, mp);
    }
};

// With φ fixed at 1 the criterion is ½ log|H| + ½(λq + D) − ½ Mp ln 2π − ½ log|λS|₊ − ls, and each
// term is rebuilt here by hand.
TEST(RemlScore, HandComputedKnownScale) {
    const HandFixture hf;
    const auto ctx = hf.context<Poisson>();
    const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, hf.rho);
    auto s = reml_score(ctx, rho, hf.fit);
    ASSERT_TRUE(s.ok());
    const double lam = std::exp(hf.rho);
    const double q = 0.98;
    const double t = 8.0 / 9.0;
    // Sum of y ln y − y over y = (0, 1, 2, 3, 1): the terms are 0, −1, 2 ln 2 − 2, 3 ln 3 − 3 and
    // −1. The ln y! part is left out, as it is in Poisson's own saturated term.
    const double ls = -1.0 + (2.0 * std::log(2.0) - 2.0) + (3.0 * std::log(3.0) - 3.0) - 1.0;
    // ½ log|λS|₊ = ½(rank · ρ + log|S|₊) with rank 1, which is also where the −0.5 in the gradient
    // comes from.
    const double pen = 0.5 * (hf.rho + std::log(2.0));
    const double v = 0.5 * std::log(9.0) + 0.5 * (lam * q + 3.5) - 0.5 * std::log(2.0 * std::numbers::pi) - pen - ls;
    EXPECT_NEAR(s->score, v, 1e-13);
    EXPECT_NEAR(s->gradient[0], 0.5 * lam * q + 0.5 * lam * t - 0.5, 1e-14);
    EXPECT_NEAR(s->bsb[0], q, 1e-15);
    EXPECT_NEAR(s->traces[0], t, 1e-15);
    EXPECT_EQ(s->scale, 1.0);
    // A known scale still reports a derivative, a zero vector. An absent one marks the fallback
    // record, so the two must stay distinct.
    ASSERT_TRUE(s->dscale_drho.has_value());
    EXPECT_EQ(*s->dscale_drho, Eigen::VectorXd::Zero(1));
    const Eigen::Matrix2d hinv = Eigen::Matrix2d{{2.5, -1.0}, {-1.0, 4.0}} / 9.0;
    EXPECT_LT((s->h_inv - hinv).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_FALSE(s->observed_hessian);
}

// Here φ is profiled out as Dp/(n − Mp), with n − Mp = 5 − 1 = 4, and then put back into the
// criterion.
TEST(RemlScore, HandComputedProfiledScale) {
    const HandFixture hf;
    const auto ctx = hf.context<Gaussian>();
    const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, hf.rho);
    auto s = reml_score(ctx, rho, hf.fit);
    ASSERT_TRUE(s.ok());
    const double lam = std::exp(hf.rho);
    const double dp = 3.5 + lam * 0.98;
    const double phi = dp / 4.0;
    const double pen = 0.5 * (hf.rho + std::log(2.0));
    // Dp/(2φ) = 2 and (n − Mp)/2 = 2 copies of ln(2πφ).
    const double v = 0.5 * std::log(9.0) + 2.0 + 2.0 * std::log(2.0 * std::numbers::pi * phi) - pen;
    EXPECT_NEAR(s->score, v, 1e-13);
    // No dφ/dρ term appears: φ minimises Dp/(2φ) + (n − Mp)/2 · ln(2πφ), so the criterion is flat
    // in φ at this point and only the explicit dependence on ρ is left.
    EXPECT_NEAR(s->gradient[0], lam * 0.98 / (2.0 * phi) + 0.5 * lam * 8.0 / 9.0 - 0.5, 1e-14);
    EXPECT_NEAR(s->scale, phi, 1e-15);
    ASSERT_TRUE(s->dscale_drho.has_value());
    // From φ = (D + λq)/4 with the fit held fixed, dφ/dρ = λq/4, because dλ/dρ = λ.
    EXPECT_NEAR((*s->dscale_drho)[0], lam * 0.98 / 4.0, 1e-15);
}

// With an empty ρ the per-penalty vectors have length zero, but the scale derivative is still
// present, so the result is not mistaken for the fallback. Dp is then the bare deviance, hence
// 3.5/4.
TEST(RemlScore, NoPenalties) {
    HandFixture hf;
    ScoreProblem<Gaussian> prob;
    prob.x = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Ones(5, 2));
    prob.y = hf.y;
    const auto ctx = make_score_context<Gaussian>(std::move(prob), {}, {}, 1);
    auto s = reml_score(ctx, Eigen::VectorXd(0), hf.fit);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->gradient.size(), 0);
    EXPECT_EQ(s->bsb.size(), 0);
    ASSERT_TRUE(s->dscale_drho.has_value());
    EXPECT_EQ(s->dscale_drho->size(), 0);
    EXPECT_NEAR(s->scale, 3.5 / 4.0, 1e-15);
}

// Every estimated-scale instance returns the same record for each degenerate case.
TEST(RemlScore, FallbackRecordPerTrigger) {
    struct Case {
        const char* name;
        double deviance;
        // With s22 = −2, q = −0.98 and λ = e^0.4 ≈ 1.49, so Dp ≈ 0.5 − 1.46 = −0.96 although the
        // deviance itself is positive.
        double s22;  // penalty entry; negative makes Dp ≤ 0 with a positive deviance
        std::uint64_t n;
        std::uint64_t mp;
        double rho;
    };
    // Each row is meant to trip one condition. For the edf row, λ = e^−30 leaves the two
    // coefficients almost unpenalised, so edf is about 2 against n = 1; Mp = 0 keeps n above Mp
    // there, so the last row's condition is not met as well.
    const Case cases[] = {
        {"zero deviance", 0.0, 2.0, 5, 1, 0.4},
        {"negative deviance", -1.0, 2.0, 5, 1, 0.4},
        {"penalised deviance not positive", 0.5, -2.0, 5, 1, 0.4},
        {"edf reaches n", 3.5, 2.0, 1, 0, -30.0},
        {"n not above Mp", 3.5, 2.0, 5, 5, 0.4},
    };
    auto check = [](const RemlScore& s, double rho, const char* name, const char* fam) {
        SCOPED_TRACE(std::string(name) + " / " + fam);
        // The other tests use `score < 1e11` to tell a real score from this sentinel, so the two
        // numbers have to be changed together.
        EXPECT_EQ(s.score, 1000000000000.0);
        EXPECT_EQ(s.gradient, Eigen::VectorXd::Zero(1));
        EXPECT_EQ(s.bsb, Eigen::VectorXd::Zero(1));
        EXPECT_EQ(s.traces, Eigen::VectorXd::Zero(1));
        EXPECT_FALSE(s.dscale_drho.has_value());
        EXPECT_EQ(s.h_inv.rows(), 0);
        EXPECT_EQ(s.h_inv.cols(), 0);
        EXPECT_EQ(s.scale, 1.0);
        EXPECT_FALSE(s.observed_hessian);
        // The smoothing parameters are the one part of the record that still follows the input.
        EXPECT_EQ(s.lambdas[0], std::exp(rho));
    };
    for (const Case& c : cases) {
        HandFixture hf;
        hf.s(1, 1) = c.s22;
        hf.fit.deviance = c.deviance;
        hf.fit.n = c.n;
        const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, c.rho);
        check(*reml_score(hf.context<Gaussian>(1, c.mp), rho, hf.fit), c.rho, c.name, "Gaussian");
        check(*reml_score(hf.context<QuasiPoisson>(1, c.mp), rho, hf.fit), c.rho, c.name, "QuasiPoisson");
        check(*reml_score(hf.context<QuasiBinomial>(1, c.mp), rho, hf.fit), c.rho, c.name, "QuasiBinomial");
        check(*reml_score(hf.context<GammaLog>(1, c.mp), rho, hf.fit), c.rho, c.name, "GammaLog");
        check(*reml_score(hf.context<GammaInverse>(1, c.mp), rho, hf.fit), c.rho, c.name, "GammaInverse");
        check(*reml_score(hf.context<InverseGaussian>(1, c.mp), rho, hf.fit), c.rho, c.name, "InverseGaussian");
    }
    // A NaN deviance passes every test and is scored.
    HandFixture hf;
    // Ordered comparisons with NaN are false, so a check of the form "deviance ≤ 0" does not fire.
    // The NaN has to reach the score, where the caller can see it.
    hf.fit.deviance = kNaN;
    auto s = reml_score(hf.context<Gaussian>(), Eigen::VectorXd::Constant(1, 0.4), hf.fit);
    EXPECT_TRUE(s->dscale_drho.has_value());
    EXPECT_TRUE(std::isnan(s->score));
}

// 1e-8 of the null model's Pearson scale, or of the response's size where it is constant; a
// response in other units has the floor in those units.
TEST(ScaleFloor, ShareOfTheDataScale) {
    const Eigen::VectorXd y{{1.0, 2.0, 3.0, 6.0}};  // mean 3, Σ(y − ȳ)²/n = 3.5, Σy²/n = 12.5
    // The zero weight drops y = 6: the mean is (1 + 2 + 2 · 3)/4 = 2.25, and the divisor is Σw =
    // 4, not the number of rows.
    const Eigen::VectorXd w{{1.0, 1.0, 2.0, 0.0}};  // weighted mean 2.25
    // The Gaussian column is a variance, the quasi-Poisson one a variance over the mean. A
    // constant response has no spread, so its size stands in: 0.1² and 0.1. In the overflow row
    // the squares of 1e200 are infinite, and the floor must come out as 0 rather than infinity.
    const struct {
        const char* name;
        Eigen::VectorXd y;
        std::optional<Eigen::VectorXd> w;
        double gaussian;
        double quasi_poisson;
    } cases[] = {
        {"spread", y, std::nullopt, 1e-8 * 3.5, 1e-8 * 3.5 / 3.0},
        {"weighted", y, w, 1e-8 * (1.5625 + 0.0625 + 2.0 * 0.5625) / 4.0, 1e-8 * (2.75 / 4.0) / 2.25},
        {"constant", Eigen::VectorXd::Constant(5, 0.1), std::nullopt, 1e-8 * 0.1 * 0.1, 1e-8 * 0.1},
        {"zero", Eigen::VectorXd::Zero(3), std::nullopt, 0.0, 0.0},
        {"overflow", Eigen::VectorXd{{-1e200, 1e200}}, std::nullopt, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is relative, so the rows that expect 0 demand exactly 0.
        EXPECT_NEAR(profiled_scale_floor<Gaussian>(c.y, c.w), c.gaussian, 1e-14 * c.gaussian);
        EXPECT_NEAR(profiled_scale_floor<QuasiPoisson>(c.y, c.w), c.quasi_poisson, 1e-14 * c.quasi_poisson);
        // Scaling by a power of two is exact in binary floating point here, which lets the
        // comparison be exact. The Gaussian floor scales as s², the quasi-Poisson floor as s.
        for (const double s : {0x1p-40, 0x1p+40}) {
            const Eigen::VectorXd ys = c.y * s;
            EXPECT_EQ(profiled_scale_floor<Gaussian>(ys, c.w), profiled_scale_floor<Gaussian>(c.y, c.w) * s * s);
            EXPECT_EQ(profiled_scale_floor<QuasiPoisson>(ys, c.w), profiled_scale_floor<QuasiPoisson>(c.y, c.w) * s);
        }
    }
}

// A profiled score below the floor takes the floor: a fit that reproduces y exactly.
TEST(RemlScore, ProfiledScaleTakesTheContextFloor) {
    HandFixture hf;
    // A positive deviance, so the fallback is not taken. With the penalty zeroed below, Dp/(n −
    // Mp) = 2.5e-31, while the floor for this y is 1e-8 · 1.04.
    hf.fit.deviance = 1e-30;
    hf.s(1, 1) = 0.0;
    const auto ctx = hf.context<Gaussian>();
    auto s = reml_score(ctx, Eigen::VectorXd::Constant(1, 0.4), hf.fit);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(ctx.scale_floor, profiled_scale_floor<Gaussian>(hf.y, std::nullopt));
    EXPECT_EQ(s->scale, ctx.scale_floor);
}

// The scale of Bernoulli is not estimated, so a zero deviance is no reason to fall back: the score
// is an ordinary one and H⁻¹ is filled in.
TEST(RemlScore, KnownScaleIsScoredWhateverTheDeviance) {
    HandFixture hf;
    hf.fit.deviance = 0.0;
    auto s = reml_score(hf.context<Bernoulli>(), Eigen::VectorXd::Constant(1, 0.4), hf.fit);
    EXPECT_LT(s->score, 1e11);
    EXPECT_EQ(s->h_inv.rows(), 2);
}

TEST(SaturatedLoglik, Table) {
    const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(4);
    const double pz = Poisson::saturated_loglik(zeros);
    EXPECT_EQ(pz, 0.0);
    // −0.0 compares equal to 0.0, so the equality above cannot see the sign; this line pins it.
    EXPECT_TRUE(std::signbit(pz));
    // Only y = 1 contributes, 1 · ln 1 − 1 = −1; the negative and the NaN entries add nothing.
    EXPECT_EQ(Poisson::saturated_loglik(Eigen::Vector3d(1.0, -2.0, kNaN)), -1.0);
    EXPECT_DOUBLE_EQ(Poisson::saturated_loglik(Eigen::Vector2d(2.0, 0.0)), 2.0 * std::log(2.0) - 2.0);

    const double b01 = Bernoulli::saturated_loglik(Eigen::Vector4d(0.0, 1.0, 1.0, 0.0));
    EXPECT_EQ(b01, 0.0);
    EXPECT_TRUE(std::signbit(b01));
    // y = 0.5 gives ½ ln ½ + ½ ln ½ = ln ½. The value above 1 and the NaN add nothing.
    EXPECT_EQ(Bernoulli::saturated_loglik(Eigen::Vector3d(0.5, 1.5, kNaN)), std::log(0.5));

    const ELF elf = elf_identity(0.5, 1.0, 1.0);
    // For these parameters the constant per row equals −ln 2π; the score test for ELF below relies
    // on the same number.
    EXPECT_EQ(elf.saturated_loglik(Eigen::VectorXd::Zero(1), std::nullopt), -1.8378770664093453);
    EXPECT_NEAR(elf.saturated_loglik(Eigen::VectorXd::Zero(3), std::nullopt), 3.0 * -1.8378770664093453, 1e-14);
    EXPECT_TRUE(std::signbit(elf_identity(kNaN, kNaN, kNaN).saturated_loglik(Eigen::VectorXd(0), std::nullopt)));

    // The profiled term depends on φ and the count only.
    EXPECT_NEAR(profiled_saturated_loglik(4, 0.7), -2.0 * std::log(2.0 * std::numbers::pi * 0.7), 1e-14);
    EXPECT_TRUE(std::signbit(profiled_saturated_loglik(0, 0.7)));
    // At φ = 1 each row gives −1 − ln y. For y = 0 the logarithm is taken at 1e-300 instead, so
    // the sum stays finite at about 688.8.
    EXPECT_NEAR(gamma_saturated_loglik(Eigen::Vector2d(1.0, 0.0), 1.0), 2.0 * -1.0 - std::log(1e-300), 1e-9);
    // The row term is −½ ln(2πφy³). This φ cancels 2π and y = e leaves −½ · 3.
    EXPECT_NEAR(inverse_gaussian_saturated_loglik(Eigen::VectorXd::Constant(1, std::exp(1.0)), 1.0 / (2.0 * std::numbers::pi)),
                -1.5, 1e-15);
}

TEST(RemlScore, ElfScoreSubtractsItsConstantPerRow) {
    HandFixture hf;
    ScoreProblem<ELF> prob;
    prob.penalties = {hf.s};
    prob.y = hf.y;
    prob.tau = 0.5;
    prob.sigma = 1.0;
    prob.lambda = 1.0;
    const auto ctx = make_score_context<ELF>(std::move(prob), {1}, {std::log(2.0)}, 1);
    const auto pois = hf.context<Poisson>();
    const Eigen::VectorXd rho = Eigen::VectorXd::Constant(1, hf.rho);
    const double ls_pois = Poisson::saturated_loglik(hf.y);
    // Both scores read the same fit, so the log-determinant, penalty and deviance terms cancel and
    // the difference is the Poisson saturated term minus ELF's, which is five times its row
    // constant.
    const double diff = reml_score(ctx, rho, hf.fit)->score - reml_score(pois, rho, hf.fit)->score;
    EXPECT_NEAR(diff, ls_pois - 5.0 * -1.8378770664093453, 1e-12);
}

TEST(GammaScale, PsiAndTrigamma) {
    struct Case {
        double x, psi, trigamma;
    };
    // Reference values: at x = 1 they are −γ and π²/6, at x = ½ they are −γ − 2 ln 2 and π²/2.
    const Case cases[] = {
        {1.0, -0.5772156649015329, 1.6449340668482264},
        {0.5, -1.9635100260214235, 4.934802200544679},
        {0.1, -10.423754940411076, 101.43329915079275},
        {6.0, 1.7061176684318005, 0.18132295573711532},
        {10.0, 2.251752589066721, 0.10516633568168575},
        {250.0, 5.519459584531046, 0.004008010666632534}};
    for (const Case& c : cases) {
        EXPECT_NEAR(gamma_psi(c.x), c.psi, 1e-9) << c.x;
        EXPECT_NEAR(gamma_psi_prime(c.x), c.trigamma, 1e-9) << c.x;
    }
    EXPECT_TRUE(std::isnan(gamma_psi(kNaN)));
}

TEST(GammaScale, NewtonRoot) {
    const auto phi = gamma_scale_newton(10.0, 2.0, 5.0, 50, 2);
    ASSERT_TRUE(phi.has_value());
    // Exact equality pins the last iterate, so a changed start, step rule or stopping test can
    // fail here even if the root is still right.
    EXPECT_EQ(*phi, 0.2400518349926762);
    // It is the root of the scale equation.
    const double f = 2.0 * *phi + 12.0 + 100.0 * (std::log(*phi) + gamma_psi(1.0 / *phi));
    EXPECT_LT(std::fabs(f), 1e-8);

    // The refusals mirror the fallback triggers: zero deviance, Dp = 1 − 2 below zero, the third
    // argument reaching n = 50, and n not above Mp.
    EXPECT_FALSE(gamma_scale_newton(0.0, 2.0, 5.0, 50, 2));
    EXPECT_FALSE(gamma_scale_newton(1.0, -2.0, 5.0, 50, 2));
    EXPECT_FALSE(gamma_scale_newton(10.0, 2.0, 50.0, 50, 2));
    EXPECT_FALSE(gamma_scale_newton(10.0, 2.0, 5.0, 50, 50));
    // A NaN deviance passes the tests; the NaN steps are cut to 0.1 φ and the floor holds.
    const auto nan_phi = gamma_scale_newton(kNaN, 2.0, 5.0, 50, 2);
    ASSERT_TRUE(nan_phi.has_value());
}

TEST(GammaScale, DerivativeInRho) {
    const double phi = 0.2400518349926762;
    // Σλq is 3.125 here, not the 2.0 behind φ, and need not match: Dp enters the scale equation as
    // an added term, so dφ/dDp depends on φ, n and Mp alone.
    const Eigen::Vector2d q(1.5, 0.5);
    const Eigen::Vector2d lam(2.0, 0.25);
    const auto d = gamma_scale_drho(phi, 50, q, lam, 2);
    ASSERT_TRUE(d.has_value());
    // Implicit derivative against a difference of the root in Σλq.
    const double h = 1e-6;
    const double dphi_dsum = (*gamma_scale_newton(10.0, 2.0 + h, 5.0, 50, 2) - *gamma_scale_newton(10.0, 2.0 - h, 5.0, 50, 2)) /
                             (2.0 * h);
    // Chain rule: ρ_k moves the root only through λ_k q_k, whose derivative in ρ_k is λ_k q_k
    // itself, 2 · 1.5 = 3 for the first entry.
    EXPECT_NEAR((*d)[0], dphi_dsum * lam[0] * q[0], 1e-7);
    EXPECT_NEAR((*d)[1], dphi_dsum * lam[1] * q[1], 1e-7);
    EXPECT_FALSE(gamma_scale_drho(phi, 2, q, lam, 2).has_value());
    // No penalties gives an empty vector, not an absent one; absence is kept for n not above Mp,
    // as in the line before.
    EXPECT_EQ(gamma_scale_drho(phi, 50, Eigen::VectorXd(0), Eigen::VectorXd(0), 2)->size(), 0);
}

// A prior weight w makes its row a Gamma observation of shape w/φ: the root is where the weighted
// criterion is flat in φ, and its ρ-derivative follows the weighted equation.
TEST(GammaScale, PriorWeightsAreShapes) {
    const Eigen::VectorXd y = (Eigen::VectorXd(6) << 0.5, 1.2, 3.0, 0.8, 2.2, 1.0).finished();
    const Eigen::VectorXd w = (Eigen::VectorXd(6) << 2.0, 0.5, 2.0, 0.0, 1.5, 2.0).finished();
    const GammaWeightClasses classes = gamma_weight_classes(y, w);
    // Rows are grouped by distinct weight in ascending order, and the zero-weight row is left out,
    // so the counts sum to 5 and not 6.
    EXPECT_EQ(classes.weight, (std::vector<double>{0.5, 1.5, 2.0}));
    EXPECT_EQ(classes.count, (std::vector<double>{1.0, 1.0, 3.0}));

    // The saturated term is the sum of the rows' log-densities at μ = y.
    const double phi0 = 0.7;
    double by_rows = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // A zero weight means shape 0, where ν ln ν would be 0 · −∞ = NaN.
        if (w[i] == 0.0) continue;
        const double nu = w[i] / phi0;
        by_rows += nu * std::log(nu) - nu - std::log(y[i]) - std::lgamma(nu);
    }
    EXPECT_NEAR(gamma_saturated_loglik(phi0, classes), by_rows, 1e-12);

    const double dev = 1.3, slq = 0.4, mp = 1.0;
    const auto phi = gamma_scale_newton(dev, slq, 2.5, 6, 1, &classes);
    ASSERT_TRUE(phi.has_value());
    // The part of the criterion that depends on φ. The log-determinant and penalty terms are
    // constant in φ and would not change the slope tested below.
    const auto v = [&](double f) {
        return (dev + slq) / (2.0 * f) - 0.5 * mp * std::log(2.0 * std::numbers::pi * f) -
               gamma_saturated_loglik(f, classes);
    };
    // A step proportional to φ keeps both evaluation points positive.
    const double h = 1e-6 * *phi;
    EXPECT_NEAR((v(*phi + h) - v(*phi - h)) / (2.0 * h), 0.0, 1e-6);

    const Eigen::Vector2d q(1.5, 0.5), lam(0.2, 0.1);
    const auto d = gamma_scale_drho(*phi, 6, q, lam, 1, &classes);
    ASSERT_TRUE(d.has_value());
    const double e = 1e-6;
    const double dphi = (*gamma_scale_newton(dev, slq + e, 2.5, 6, 1, &classes) -
                         *gamma_scale_newton(dev, slq - e, 2.5, 6, 1, &classes)) / (2.0 * e);
    EXPECT_NEAR((*d)[0], dphi * lam[0] * q[0], 1e-7);

    // Weights of one are no weights.
    const GammaWeightClasses ones = gamma_weight_classes(Eigen::VectorXd::Ones(50), Eigen::VectorXd::Ones(50));
    // The unweighted root from `NewtonRoot` must return, up to rounding, when the 50 rows form a
    // single class of weight 1.
    EXPECT_NEAR(*gamma_scale_newton(10.0, 2.0, 5.0, 50, 2, &ones), 0.2400518349926762, 1e-15);
}

TEST(GammaScale, BothLinksScoreTheSameFitIdentically) {
    const auto d = testing::score_data();
    const Eigen::VectorXd y = testing::simulate_response<GammaLog>(d);
    const auto ctx_log = testing::score_context<GammaLog>(d, y);
    const auto ctx_inv = testing::score_context<GammaInverse>(d, y);
    const Eigen::Vector2d rho(0.5, 2.0);
    auto fit = cold_inner_fit(ctx_log, rho);
    ASSERT_TRUE(fit.ok());
    // The log-link fit is handed to both contexts, so nothing is refitted and the link has no way
    // to enter. That is why bitwise equality can be asked for.
    const RemlScore a = *reml_score(ctx_log, rho, *fit);
    const RemlScore b = *reml_score(ctx_inv, rho, *fit);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.gradient, b.gradient);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(*a.dscale_drho, *b.dscale_drho);
    // Two fallback records would also compare equal, so this shows that a real score was compared.
    EXPECT_LT(a.score, 1e11);
}

TEST(RemlScoreAt, InnerFailureIsReturnedUnchanged) {
    const auto d = testing::score_data();
    const auto ctx = testing::score_context<Poisson>(d, testing::simulate_response<Poisson>(d));
    // A NaN ρ makes λ NaN, so the penalised system cannot be factored. The solver's error kind
    // must come through, not a fallback score.
    auto r = reml_score_at(ctx, Eigen::Vector2d(kNaN, 0.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
}

}  // namespace
}  // namespace zolvi
