#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/format.hpp"
#include "inner/pirls/pirls.hpp"
#include "penalty/penalty.hpp"
#include "test_inner_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr Eigen::Index kPirlsN = 200;
constexpr Eigen::Index kPirlsP = 5;

// A linear predictor of moderate range over the shared design.
VectorXd true_eta(const MatrixXd& x, double centre, double spread) {
    VectorXd b = VectorXd::LinSpaced(x.cols(), spread, -spread);
    b(0) = centre;
    return x * b;
}

template <typename F>
InnerProblem<F> make_problem(F fam, VectorXd y, bool weighted, std::uint64_t max_iter = 200, double tol = 1e-14) {
    InnerProblem<F> prob;
    prob.family = fam;
    prob.x = share(small_design(kPirlsN, kPirlsP));
    prob.y = std::move(y);
    if (weighted) prob.prior_weights = uniform_weights(kPirlsN, 0.5, 2.0, 17);
    prob.max_iter = max_iter;
    prob.tol = tol;
    prob.penalties = {ridge_penalty(kPirlsP)};
    return prob;
}

// −½ ∂d/∂η per observation: w (y − μ)/(g′V) for the quasi-likelihood deviances, the t score for TDist.
template <typename F>
VectorXd half_score(const F& fam, const VectorXd& y, const VectorXd& mu, const VectorXd& w) {
    VectorXd s(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if constexpr (std::same_as<F, TDist>) {
            const double u = y(i) - mu(i);
            s(i) = w(i) * (fam.nu + 1.0) * u / (fam.nu * fam.sigma2 + u * u);
        } else {
            s(i) = w(i) * (y(i) - mu(i)) / (fam.link_deriv(mu(i)) * fam.variance(mu(i)));
        }
    }
    return s;
}

// X' diag(w/(g′V)) (y − μ) = S_λ β at convergence, relative to the size of the terms that cancel.
template <typename F>
void expect_penalised_score(const F& fam, const VectorXd& y, const std::string& name) {
    for (const bool weighted : {false, true}) {
        for (const double lambda : {0.0, 2.0}) {
            SCOPED_TRACE(name + (weighted ? " weighted" : "") + " lambda " + std::to_string(lambda));
            const InnerProblem<F> prob = make_problem(fam, y, weighted);
            const MatrixXd s = lambda * prob.penalties[0];
            auto r = pirls_fit(prob, s);
            ASSERT_TRUE(r.ok()) << r.error().fmt_display();
            const InnerFit& f = *r;
            EXPECT_TRUE(f.converged);
            EXPECT_GE(f.iterations, 2u);
            const MatrixXd& x = prob.x.dense();
            const VectorXd w = weighted ? *prob.prior_weights : VectorXd::Ones(kPirlsN);
            const VectorXd sc = half_score(fam, y, f.mu, w);
            const VectorXd lhs = x.transpose() * sc;
            const double scale = (x.cwiseAbs().transpose() * sc.cwiseAbs()).maxCoeff();
            EXPECT_LT((lhs - s * f.beta).cwiseAbs().maxCoeff() / scale, 1e-8);

            // The record around the fit.
            EXPECT_LT(rel_diff(f.eta, x * f.beta), 1e-14);
            for (Eigen::Index i = 0; i < kPirlsN; ++i) EXPECT_EQ(f.mu(i), fam.inverse_link(f.eta(i)));
            EXPECT_EQ(f.deviance, fam.deviance(y, f.mu, w));
            ASSERT_TRUE(f.x.has_value());
            EXPECT_EQ(&f.x->dense(), &prob.x.dense());
            ASSERT_TRUE(f.dw_deta.has_value());
            EXPECT_EQ(f.dw_deta->size(), kPirlsN);
            EXPECT_EQ(f.n, static_cast<std::uint64_t>(kPirlsN));
            EXPECT_EQ(f.p, static_cast<std::uint64_t>(kPirlsP));
            if constexpr (!std::same_as<F, TDist>) {
                EXPECT_EQ(f.factor_weights, f.working_weights);
                EXPECT_FALSE(f.expected_information.has_value());
            }
            double rss = 0.0;
            for (Eigen::Index i = 0; i < kPirlsN; ++i) {
                const WorkingPair wp = fam.working_pair(y(i), f.mu(i), f.eta(i), w(i));
                EXPECT_EQ(f.working_weights(i), wp.weight);
                EXPECT_EQ(f.working_response(i), wp.response);
                rss += wp.weight * ((wp.response - f.eta(i)) * (wp.response - f.eta(i)));
            }
            EXPECT_NEAR(f.working_rss, rss, 1e-12 * rss);
        }
    }
}

struct Sim {
    std::mt19937 rng{2024};
    const MatrixXd x = small_design(kPirlsN, kPirlsP);

    VectorXd counts(double centre, double theta = 0.0) {
        const VectorXd eta = true_eta(x, centre, 0.4);
        VectorXd y(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) {
            double m = std::exp(eta(i));
            if (theta > 0.0) m *= std::gamma_distribution<double>(theta, 1.0 / theta)(rng);
            y(i) = static_cast<double>(std::poisson_distribution<int>(m)(rng));
        }
        return y;
    }
    VectorXd binary(bool proportions) {
        const VectorXd eta = true_eta(x, 0.2, 0.8);
        VectorXd y(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) {
            const double m = 1.0 / (1.0 + std::exp(-eta(i)));
            y(i) = proportions ? std::binomial_distribution<int>(5, m)(rng) / 5.0
                               : static_cast<double>(std::bernoulli_distribution(m)(rng));
        }
        return y;
    }
    // Positive responses around the given means, gamma noise of shape 4.
    VectorXd positive(const VectorXd& mean) {
        VectorXd y(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) y(i) = mean(i) * std::gamma_distribution<double>(4.0, 0.25)(rng);
        return y;
    }
    VectorXd heavy_tailed() {
        const VectorXd eta = true_eta(x, 1.0, 0.5);
        std::student_t_distribution<double> t(3.0);
        VectorXd y(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) y(i) = eta(i) + 0.5 * t(rng);
        return y;
    }
};

}  // namespace

TEST(Pirls, PenalisedScoreEquationForEveryInstance) {
    Sim sim;
    const VectorXd log_means = true_eta(sim.x, 0.5, 0.4).array().exp();
    const VectorXd inv_means = true_eta(sim.x, 1.0, 0.15).cwiseInverse();
    expect_penalised_score(poisson_log(), sim.counts(1.0), "Poisson");
    expect_penalised_score(quasipoisson_log(), sim.counts(1.0), "QuasiPoisson");
    expect_penalised_score(negbin_log(2.0), sim.counts(1.0, 2.0), "NegBin");
    expect_penalised_score(tweedie_log(1.5, 1.0, false), sim.counts(0.3) * 0.7, "Tweedie");
    expect_penalised_score(bernoulli_logit(), sim.binary(false), "Bernoulli");
    expect_penalised_score(quasibinomial_logit(), sim.binary(true), "QuasiBinomial");
    expect_penalised_score(gamma_log(), sim.positive(log_means), "Gamma log");
    expect_penalised_score(gamma_inverse(), sim.positive(inv_means), "Gamma inverse");
    expect_penalised_score(inverse_gaussian_log(), sim.positive(log_means), "InverseGaussian");
    expect_penalised_score(tdist_identity(5.0, 0.3), sim.heavy_tailed(), "TDist");
}

// With a log link and V = μ^k, y·s has the fit of y with the intercept moved by ln s, under λ·s^(2−k)
// (the penalised deviance carries s^(2−k)). The solver reaches that same fixed point: the ridge of
// its solve damps steps, it does not pull β (whose intercept holds ln s) toward zero.
template <typename F>
void expect_rescaled_fixed_point(const F& fam, const VectorXd& y, double k, const std::string& name) {
    SCOPED_TRACE(name);
    const InnerProblem<F> prob = make_problem(fam, y, true);
    auto base = pirls_fit(prob, 2.0 * prob.penalties[0]);
    ASSERT_TRUE(base.ok());
    for (const double s : {0x1p-40, 0x1p+30}) {
        const InnerProblem<F> scaled = make_problem(fam, VectorXd(y * s), true);
        auto r = pirls_fit(scaled, 2.0 * std::pow(s, 2.0 - k) * scaled.penalties[0]);
        ASSERT_TRUE(r.ok());
        EXPECT_NEAR(r->deviance / std::pow(s, 2.0 - k), base->deviance, 1e-11 * base->deviance);
        EXPECT_NEAR(r->beta(0) - std::log(s), base->beta(0), 1e-11);
        EXPECT_LT((r->beta.tail(kPirlsP - 1) - base->beta.tail(kPirlsP - 1)).cwiseAbs().maxCoeff(), 1e-11);
    }
}

TEST(Pirls, RescaledResponseReachesTheRescaledFixedPoint) {
    Sim sim;
    const VectorXd log_means = true_eta(sim.x, 0.5, 0.4).array().exp();
    expect_rescaled_fixed_point(quasipoisson_log(), sim.counts(1.0), 1.0, "QuasiPoisson");
    expect_rescaled_fixed_point(tweedie_log(1.5, 1.0, false), sim.counts(0.3) * 0.7, 1.5, "Tweedie");
    expect_rescaled_fixed_point(gamma_log(), sim.positive(log_means), 2.0, "Gamma log");
    expect_rescaled_fixed_point(inverse_gaussian_log(), sim.positive(log_means), 3.0, "InverseGaussian");
}

namespace {

class PoissonPirls : public ::testing::Test {
protected:
    PoissonPirls() : prob(make_problem(poisson_log(), Sim().counts(1.0), true, 50, 1e-9)) {
        s = 0.5 * prob.penalties[0];
        w = *prob.prior_weights;
    }
    // Start η from the start mean, as the solver forms it.
    VectorXd start_eta() const {
        const VectorXd mu0 = Poisson::start_mean(prob.y);
        return mu0.array().max(1e-300).log();
    }
    // X' W X + S at the working weights of the means a fit returned: the matrix its factor must be of.
    MatrixXd hessian_at(const VectorXd& mu, const VectorXd& eta) const {
        const MatrixXd& x = prob.x.dense();
        VectorXd ww(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) ww(i) = Poisson::working_pair(prob.y(i), mu(i), eta(i), w(i)).weight;
        return x.transpose() * ww.asDiagonal() * x + s;
    }
    InnerProblem<Poisson> prob;
    MatrixXd s;
    VectorXd w;
};

}  // namespace

TEST_F(PoissonPirls, MaxIterZeroReturnsStartValuesAndTheirFactor) {
    prob.max_iter = 0;
    const VectorXd beta_s = VectorXd::Constant(kPirlsP, 0.1);
    const struct { const char* name; std::optional<VectorXd> beta_start; VectorXd eta; } cases[] = {
        {"start mean", std::nullopt, start_eta()},
        {"start coefficients", beta_s, prob.x.dense() * beta_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pirls_fit(prob, s, c.beta_start);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->beta.isZero(0.0));  // β = 0 even with start coefficients
        EXPECT_LT(rel_diff(r->eta, c.eta), 1e-15);
        VectorXd mu(kPirlsN);
        for (Eigen::Index i = 0; i < kPirlsN; ++i) mu(i) = std::exp(r->eta(i));
        EXPECT_EQ(r->mu, mu);
        EXPECT_EQ(r->deviance, Poisson::deviance(prob.y, mu, w));
        EXPECT_EQ(r->iterations, 0u);
        EXPECT_FALSE(r->converged);
        EXPECT_LT(rel_diff(r->factor * r->factor.transpose(), hessian_at(r->mu, r->eta)), 1e-13);
    }
}

TEST_F(PoissonPirls, EtaStartTakesPrecedence) {
    prob.max_iter = 0;
    const VectorXd beta_s = VectorXd::Constant(kPirlsP, 0.1);
    const VectorXd full = VectorXd::LinSpaced(kPirlsN, -0.5, 0.5);
    const struct { VectorXd eta_start; VectorXd expected; } cases[] = {
        {full, full},
        {VectorXd::Constant(1, 0.25), VectorXd::Constant(kPirlsN, 0.25)},  // length 1 applies to every row
    };
    for (const auto& c : cases) {
        prob.eta_start = c.eta_start;
        for (const bool with_start : {false, true}) {
            auto r = with_start ? pirls_fit(prob, s, beta_s) : pirls_fit(prob, s);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->eta, c.expected);
            EXPECT_TRUE(r->beta.isZero(0.0));
        }
    }
}

TEST_F(PoissonPirls, IterationLimitsAndTolerance) {
    const struct { std::uint64_t max_iter; double tol; std::uint64_t iterations; bool converged; } cases[] = {
        {1, 1e-9, 1, false},   // never converged after one iteration
        {6, 0.0, 6, false},    // the strict test never passes with tol 0
        {50, 1e-9, 0, true},   // converges somewhere in between (iterations checked below)
    };
    for (const auto& c : cases) {
        prob.max_iter = c.max_iter;
        prob.tol = c.tol;
        auto r = pirls_fit(prob, s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->converged, c.converged);
        if (c.iterations) EXPECT_EQ(r->iterations, c.iterations);
        else EXPECT_LT(r->iterations, 50u);
    }
}

// log|H|, its derivatives and the edf read the factor: it must be that of the coefficients returned,
// at their own working weights, after one iteration as at convergence, and the Gram kept with it
// must be its matrix without the penalty.
TEST_F(PoissonPirls, FactorBelongsToTheReturnedCoefficients) {
    for (const std::uint64_t max_iter : {1u, 50u}) {
        SCOPED_TRACE(max_iter);
        prob.max_iter = max_iter;
        auto r = pirls_fit(prob, s);
        ASSERT_TRUE(r.ok());
        const MatrixXd h = hessian_at(r->mu, r->eta);
        EXPECT_LT(rel_diff(r->factor * r->factor.transpose(), h), 1e-13);
        EXPECT_LT(rel_diff(r->gram + s, h), 1e-13);
        EXPECT_LT(rel_diff(r->factor_weights, r->working_weights), 1e-15);
        const VectorXd xtwz = prob.x.dense().transpose() * r->working_weights.cwiseProduct(r->working_response);
        EXPECT_LT(rel_diff(r->gram_cross, xtwz), 1e-13);
    }
}

// A fit started from another fit's coefficients and Gram ends where a cold fit does, with the
// same factor; started from the optimum it needs one iteration.
TEST_F(PoissonPirls, StartFromAFitMeetsTheColdFit) {
    auto cold = pirls_fit(prob, s);
    ASSERT_TRUE(cold.ok());
    auto other = pirls_fit(prob, 40.0 * s);
    ASSERT_TRUE(other.ok());
    const struct { const char* name; const InnerFit* from; } cases[] = {{"at the optimum", &*cold}, {"at another λ", &*other}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PirlsStart start{c.from->beta, c.from->gram, c.from->gram_cross, c.from->deviance};
        auto warm = pirls_fit(prob, s, start);
        ASSERT_TRUE(warm.ok());
        EXPECT_TRUE(warm->converged);
        EXPECT_LT(rel_diff(warm->beta, cold->beta), 1e-7);
        EXPECT_LT(rel_diff(warm->factor * warm->factor.transpose(), cold->factor * cold->factor.transpose()), 1e-7);
        if (c.from == &*cold) {
            EXPECT_EQ(warm->iterations, 1u);
        }
    }
}

TEST_F(PoissonPirls, DwDetaIsDifferenceOfFisherWeight) {
    auto r = pirls_fit(prob, s);
    ASSERT_TRUE(r.ok());
    // The Poisson Fisher weight as a function of η is w·e^η.
    for (Eigen::Index i = 0; i < kPirlsN; ++i) {
        const double eta = r->eta(i);
        const double h = 1e-5;
        const double cd = (w(i) * std::exp(eta + h) - w(i) * std::exp(eta - h)) / (2.0 * h);
        EXPECT_NEAR((*r->dw_deta)(i), cd, 1e-7 * cd);
    }
}

TEST_F(PoissonPirls, NoValidFirstStepIsAnError) {
    // A NaN response makes every trial NaN, wherever its halvings head: nothing valid is ever
    // reached, and the start (whose η no β gives) is no fit to report.
    prob.y(3) = std::numeric_limits<double>::quiet_NaN();
    auto r = pirls_fit(prob, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::NotConverged);
    EXPECT_EQ(r.error().iters(), 1u);
}

TEST_F(PoissonPirls, FactorisationFailures) {
    const MatrixXd negative = -1e4 * MatrixXd::Identity(kPirlsP, kPirlsP);
    MatrixXd x = prob.x.dense();
    x.col(2).setZero();
    const auto rank_deficient = share(x);
    const struct { const char* name; std::uint64_t max_iter; bool zero_column; std::string display; } cases[] = {
        {"iteration solve", 5, true,
         "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3"},
        {"factor of the start", 0, false,
         "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InnerProblem<Poisson> p = prob;
        p.max_iter = c.max_iter;
        if (c.zero_column) p.x = rank_deficient;
        auto r = pirls_fit(p, c.zero_column ? MatrixXd::Zero(kPirlsP, kPirlsP) : negative);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ZolviError::Kind::SingularSystem);
        EXPECT_EQ(r.error().fmt_display(), c.display);
    }
}

// Gamma with the inverse link on a design of local (hat) columns, where a full step easily takes
// some η below 0: a negative mean, whose floored deviance is finite. Every step the solve accepts
// stays inside η > 0, the first one too (halved toward the intercept-only fit, since β = 0 is
// η = 0, no fit), and the solve still reaches its fixed point.
// Under prior weights that span 1e24, X'WX is conditioned beyond 1/ε: the last bits of the BLAS
// kernels decide whether the solve reaches the optimum or stops where the weights of a mean near the
// edge no longer factor (one case does either, by kernel). What holds for every rounding is asserted:
// every accepted step inside the domain, with η = Xβ and the penalised deviance no higher than the
// step before it; `converged` only where going on from the fit gains nothing; and a converged solve
// where the weights are moderate.
TEST(Pirls, GammaInverseStepsStayInsideTheDomain) {
    constexpr Eigen::Index n = 200;
    constexpr Eigen::Index p = 12;
    const struct {
        unsigned seed;
        double shape;  // of the gamma noise; 0.1 puts many responses far below their means
        bool spread_weights;  // prior weights from 1e-12 to 1e12
        double lambda;
    } cases[] = {{1, 0.1, false, 1e-6}, {1, 0.1, false, 1.0}, {3, 0.1, true, 1.0}, {4, 4.0, true, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(format("seed {} shape {} spread weights {} lambda {:.3e}", c.seed, c.shape, c.spread_weights,
                            c.lambda));
        std::mt19937 rng(c.seed + 100);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        MatrixXd x = MatrixXd::Zero(n, p);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double t = u(rng) * static_cast<double>(p - 2);
            x(i, 0) = 1.0;
            for (Eigen::Index j = 1; j < p; ++j) x(i, j) = std::fmax(0.0, 1.0 - std::fabs(t - static_cast<double>(j - 1)));
        }
        VectorXd b = VectorXd::LinSpaced(p, 0.15, -0.15);
        b(0) = 1.0;
        const VectorXd means = (x * b).cwiseInverse();
        rng.seed(c.seed);
        VectorXd y(n);
        for (Eigen::Index i = 0; i < n; ++i) y(i) = means(i) * std::gamma_distribution<double>(c.shape, 1.0 / c.shape)(rng);

        InnerProblem<GammaInverse> prob;
        prob.family = gamma_inverse();
        prob.x = share(x);
        prob.y = y;
        prob.max_iter = 200;
        prob.tol = 1e-10;
        prob.penalties = {ridge_penalty(p)};
        if (c.spread_weights) {
            VectorXd w(n);
            for (Eigen::Index i = 0; i < n; ++i) w(i) = std::pow(10.0, -12.0 + 24.0 * static_cast<double>(i) / (n - 1.0));
            prob.prior_weights = w;
        }
        const MatrixXd s = c.lambda * prob.penalties[0];
        const auto penalised = [&](const InnerFit& f) { return f.deviance + f.beta.dot(s * f.beta); };
        auto r = pirls_fit(prob, s);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        if (!c.spread_weights) {
            EXPECT_TRUE(r->converged);
        }

        // The solve cut short after k iterations ends at its k-th accepted step.
        double previous = std::numeric_limits<double>::infinity();
        for (std::uint64_t k = 1; k <= r->iterations; ++k) {
            SCOPED_TRACE(format("step {}", k));
            InnerProblem<GammaInverse> upto = prob;
            upto.max_iter = k;
            auto step = pirls_fit(upto, s);
            ASSERT_TRUE(step.ok()) << step.error().fmt_display();
            EXPECT_TRUE(fit_in_domain<GammaInverse>(step->eta, step->mu)) << "least eta " << step->eta.minCoeff();
            EXPECT_LT(rel_diff(step->eta, x * step->beta), 1e-12);
            // The halving slack, 1.5e-7 of the value, and no more.
            EXPECT_LE(penalised(*step), previous + 2e-7 * std::fabs(previous)) << "a step that rose";
            previous = penalised(*step);
        }
        EXPECT_TRUE(fit_in_domain<GammaInverse>(r->eta, r->mu)) << "least eta " << r->eta.minCoeff();

        if (r->converged) {
            // A fixed point: a solve started from it ends no lower (the tolerance is 1e-10).
            auto more = pirls_fit(prob, s, std::optional<VectorXd>(r->beta));
            ASSERT_TRUE(more.ok()) << more.error().fmt_display();
            EXPECT_GE(penalised(*more), penalised(*r) * (1.0 - 1e-8))
                << "converged at " << penalised(*r) << ", going on reaches " << penalised(*more);
        }
    }
}

TEST(Pirls, StartCoefficientsOnlyShapeTheStartForGamma) {
    // A warm start from a converged fit lands on the same fit.
    Sim sim;
    const VectorXd y = sim.positive(true_eta(sim.x, 0.5, 0.4).array().exp());
    InnerProblem<GammaLog> prob = make_problem(gamma_log(), y, false, 100, 1e-12);
    const MatrixXd s = prob.penalties[0];
    auto cold = pirls_fit(prob, s);
    ASSERT_TRUE(cold.ok());
    auto warm = pirls_fit(prob, s, cold->beta);
    ASSERT_TRUE(warm.ok());
    EXPECT_TRUE(warm->converged);
    EXPECT_LT(rel_diff(warm->beta, cold->beta), 1e-8);
    EXPECT_LE(warm->iterations, cold->iterations);
}

namespace {
template <typename F>
constexpr bool takes_start_coefficients = requires(const InnerProblem<F>& p, MatrixXd s, std::optional<VectorXd> b) {
    pirls_fit(p, std::move(s), b);
};
}  // namespace

// Start coefficients are part of the signature for exactly four instances.
static_assert(takes_start_coefficients<Poisson> && takes_start_coefficients<Bernoulli> &&
              takes_start_coefficients<GammaInverse> && takes_start_coefficients<GammaLog>);
static_assert(!takes_start_coefficients<QuasiPoisson> && !takes_start_coefficients<QuasiBinomial> &&
              !takes_start_coefficients<InverseGaussian> && !takes_start_coefficients<NegBin> &&
              !takes_start_coefficients<TDist> && !takes_start_coefficients<Tweedie>);
