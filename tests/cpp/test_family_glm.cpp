// The exponential-family types: links, variances, deviances, start values, response checks,
// working weights and the step-halving test, on the worked values of their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "family/families.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::VectorXd;

namespace {

// Gives a successful status a visible text, so that a check that wrongly passes shows up as a
// string mismatch and error() is not called on a status without an error.
std::string error_message(const Status& s) { return s.ok() ? std::string("<ok>") : s.error().message(); }

}  // namespace

TEST(LinkKind, IndicesAndNames) {
    // The numbers are pinned as well as the names, so inserting or reordering enumerators fails
    // here.
    EXPECT_EQ(static_cast<std::uint32_t>(LinkKind::Identity), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(LinkKind::Log), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(LinkKind::Logit), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(LinkKind::Inverse), 3u);
    EXPECT_EQ(link_kind_name(LinkKind::Logit), "Logit");
    EXPECT_EQ(link_kind_name(LinkKind::Inverse), "Inverse");
}

TEST(FamilyTable, TraitsOfTheThirteenTypes) {
    EXPECT_EQ(Gaussian::link_kind, LinkKind::Identity);
    EXPECT_EQ(Gaussian::scale_mode, ScaleMode::Profiled);
    EXPECT_EQ(Bernoulli::link_kind, LinkKind::Logit);
    EXPECT_EQ(Bernoulli::scale_mode, ScaleMode::Fixed);
    EXPECT_EQ(QuasiBinomial::scale_mode, ScaleMode::Profiled);
    EXPECT_EQ(Poisson::scale_mode, ScaleMode::Fixed);
    EXPECT_EQ(QuasiPoisson::scale_mode, ScaleMode::Profiled);
    EXPECT_EQ(GammaInverse::link_kind, LinkKind::Inverse);
    EXPECT_EQ(GammaLog::link_kind, LinkKind::Log);
    EXPECT_EQ(GammaLog::scale_mode, ScaleMode::MaximumLikelihood);
    EXPECT_EQ(InverseGaussian::scale_mode, ScaleMode::OwnLikelihood);
    EXPECT_EQ(NegBin::scale_mode, ScaleMode::Fixed);
    EXPECT_EQ(TDist::scale_mode, ScaleMode::ShapeParameter);
    EXPECT_EQ(Tweedie::scale_mode, ScaleMode::ShapeParameter);
    EXPECT_EQ(Tweedie::link_kind, LinkKind::Log);
    EXPECT_EQ(Ocat::scale_mode, ScaleMode::Fixed);
    EXPECT_EQ(ELF::link_kind, LinkKind::Identity);

    EXPECT_EQ(Poisson{}.n_shape_params(), 0u);
    EXPECT_EQ(GammaInverse{}.n_shape_params(), 0u);
    EXPECT_EQ(negbin_log().n_shape_params(), 1u);
    // The count can depend on the object and not only on its type: the last argument of
    // tweedie_log adds a second parameter when true, and ocat_identity(5) has 3.
    EXPECT_EQ(tdist_identity(5, 1).n_shape_params(), 2u);
    EXPECT_EQ(tweedie_log(1.5, 1, true).n_shape_params(), 2u);
    EXPECT_EQ(tweedie_log(1.5, 1, false).n_shape_params(), 1u);
    EXPECT_EQ(ocat_identity(5)->n_shape_params(), 3u);

    // Both Gamma types share one display name, so a message built from it does not tell which link
    // was used.
    EXPECT_EQ(GammaInverse::display_name(), "Gamma");
    EXPECT_EQ(GammaLog::display_name(), "Gamma");
    EXPECT_EQ(InverseGaussian::display_name(), "InverseGaussian");
    EXPECT_EQ(QuasiPoisson::display_name(), "QuasiPoisson");
    EXPECT_EQ(QuasiBinomial::display_name(), "QuasiBinomial");
    EXPECT_EQ(NegBin::display_name(), "NegBin");
    EXPECT_EQ(Tweedie::display_name(), "Tweedie");
    EXPECT_EQ(ELF::display_name(), "ELF");
}

TEST(PoissonFamily, WorkedValues) {
    const Poisson f;
    // The mean is floored at 1e-300 before the logarithm, and log(1e-300) = -690.78. NaN ends at
    // the same floor. The inverse link is a plain exponential with no bounds, so it underflows to
    // 0 at -800 and overflows at 710.
    EXPECT_EQ(f.link(0.0), -690.7755278982137);
    EXPECT_EQ(f.link(0.1), -2.3025850929940455);
    EXPECT_EQ(f.link(kNaN), -690.7755278982137);
    EXPECT_EQ(f.inverse_link(-800.0), 0.0);
    EXPECT_EQ(f.inverse_link(710.0), kInf);

    // Start values are the responses raised to at least 0.1, because a zero count would otherwise
    // start at the link's floor. 0.05 is raised, 3 is kept, and NaN becomes 0.1.
    const VectorXd m = f.start_mean(vec({0, 0.05, 0.1, 3, kNaN}));
    EXPECT_EQ(m, vec({0.1, 0.1, 0.1, 3, 0.1}));
    EXPECT_EQ(f.start_mean(VectorXd(0)).size(), 0);
    // Counts have units, quasi-Poisson responses do not: its floor is 0.1 of the mean.
    EXPECT_EQ(f.start_mean(vec({0, 3e-9})), vec({0.1, 0.1}));
    const QuasiPoisson q;
    // The mean of 0, 0.5 and 2.5 is 1, so the floor is 0.1. Scaling by a power of two is exact in
    // binary, which allows the next line to ask for equality. For all-zero data a tenth of the
    // mean would be 0, and the floor falls back to 0.1.
    EXPECT_EQ(q.start_mean(vec({0, 0.5, 2.5})), vec({0.1, 0.5, 2.5}));
    EXPECT_EQ(q.start_mean(vec({0, 0.5, 2.5}) * 0x1p-40), vec({0.1, 0.5, 2.5}) * 0x1p-40);
    EXPECT_EQ(q.start_mean(vec({0, 0})), vec({0.1, 0.1}));

    // The value is 2(y log(y/μ) - (y - μ)) with μ floored at 1e-300. For y=1, μ=2 this is 2(1 -
    // log 2) = 0.6137; for y=5, μ=0 it is 2(5 log(5e300) - 5), about 6913.85, large but finite.
    const struct { double y, mu, d; } units[] = {
        {0, 2, 4}, {0, 0, 2e-300}, {3, 3, 0}, {1, 2, 0.6137056388801094}, {2, 1, 0.7725887222397811},
        {5, 0, 6913.849658106478},
    };
    for (const auto& c : units) {
        SCOPED_TRACE(format("y={} mu={}", c.y, c.mu));
        EXPECT_NEAR(f.unit_deviance(c.y, c.mu), c.d, 1e-15 * (1 + c.d));
        EXPECT_NEAR(QuasiPoisson{}.unit_deviance(c.y, c.mu), c.d, 1e-15 * (1 + c.d));
    }
    // The loop's absolute tolerance cannot tell 2e-300 from 0, so the floored case is repeated as
    // an exact comparison.
    EXPECT_EQ(f.unit_deviance(0, 0), 2e-300);

    // Prior weights multiply the unit deviances: 1 * 2 + 2 * 0 + 1 * 0.7726 = 2.7726.
    EXPECT_NEAR(f.deviance(vec({0, 1, 2}), vec({1, 1, 1}), vec({1, 2, 1})), 2.772588722239781, 1e-15);
    EXPECT_EQ(f.deviance(VectorXd(0), VectorXd(0), VectorXd(0)), 0.0);

    const double eta2 = std::log(2.0);
    // The weight is 1/(g′² V); with g′ = 1/μ and V = μ this is μ itself, here 1/(0.25 * 2) = 2.
    EXPECT_NEAR(f.working_pair(3, 2, eta2, 1).weight, 2.0, 1e-15);
    // At a mean of 0 the floor keeps both parts usable: the weight is about 1e-300 and not 0, and
    // the response, η + (y - μ)g′, is about 3 * 1e300, which is still finite.
    const WorkingPair at0 = f.working_pair(3, 0, -800, 1);
    EXPECT_EQ(at0.weight, 1.0000000000000002e-300);
    EXPECT_EQ(f.link_deriv(0.0), 9.999999999999999e+299);
    EXPECT_TRUE(std::isfinite(at0.response));
    EXPECT_GT(at0.response, 1e299);

    // The sum of y log y - y, with 0 for y = 0: 0 - 1 + (2 log 2 - 2) = -1.6137. The log y! term
    // is not part of it, so the value is not the full Poisson log-likelihood.
    EXPECT_NEAR(Poisson::saturated_loglik(vec({0, 1, 2})), -1.6137056388801094, 1e-15);
    EXPECT_EQ(Poisson::saturated_loglik(vec({0, 0, 0})), 0.0);
}

TEST(BernoulliFamily, WorkedValues) {
    const Bernoulli f;
    // Probabilities are clamped to [1e-15, kProbHigh] before the logit. The two ends are not
    // mirror images, because doubles near 1 are too coarse to hold 1 - 1e-15 exactly: the gap is
    // 9.992e-16, which makes the upper value slightly larger. NaN passes through, unlike in the
    // Poisson link.
    EXPECT_EQ(f.link(0.0), -34.538776394910684);
    EXPECT_EQ(f.link(1.0), 34.53957599234088);
    EXPECT_TRUE(std::isnan(f.link(kNaN)));
    EXPECT_EQ(1.0 - kProbHigh, 9.992007221626409e-16);

    // These are -2 log of the clamped probability of the observed outcome, so a completely wrong
    // mean costs about 69 and not infinity. The small difference between the two comes from the
    // uneven clamp ends.
    EXPECT_NEAR(f.unit_deviance(1, 0), 69.07755278982137, 1e-13);
    EXPECT_NEAR(f.unit_deviance(0, 1), 69.07915198468176, 1e-13);
    EXPECT_NEAR(f.unit_deviance(0.3, 0.5), 0.16456575701010356, 1e-16);
    for (double y : {1e-10, 0.2, 0.5, 0.9}) EXPECT_NEAR(f.unit_deviance(y, y), 0.0, 1e-15);

    // Start means are (y + 0.5)/2, which moves 0 and 1 to 0.25 and 0.75. The first linear
    // predictor then lies between -log 3 and log 3 instead of at the clamp.
    const VectorXd m = f.start_mean(vec({0, 0.5, 1}));
    EXPECT_EQ(m, vec({0.25, 0.5, 0.75}));
    EXPECT_NEAR(f.link(m[0]), -1.0986122886681098, 1e-16);
    EXPECT_EQ(f.link(m[1]), 0.0);
    EXPECT_NEAR(f.link(m[2]), std::log(3.0), 1e-15);

    EXPECT_EQ(f.inverse_link(0), 0.5);
    // exp(-40) is about 4e-18, less than half the spacing of doubles at 1, so the result rounds to
    // exactly 1. Means at the ends do arise from finite predictors.
    EXPECT_EQ(f.inverse_link(40), 1.0);
    EXPECT_EQ(f.inverse_link(-800), 0.0);
    EXPECT_TRUE(std::isnan(f.inverse_link(kNaN)));

    EXPECT_EQ(f.working_pair(1, 0.5, 0, 1).weight, 0.25);
    // A mean that rounds to 0 or 1 weighs what the clamped mean does, μ̃(1 − μ̃), as the means
    // next to it do: the variance and the link derivative are taken at the same mean. (Taken at
    // the unclamped one, a mean of exactly 1 gave a weight of 1e270.)
    for (const double mu : {1.0, 0.0, 1e-20}) {
        const double m = clamp_probability(mu);
        // The prior weight of 2 is a plain factor. Dividing by the expected weight makes the check
        // relative, since an absolute tolerance of 1e-12 would accept anything near these tiny
        // values.
        EXPECT_NEAR(f.working_pair(1, mu, 40, 2).weight / (2 * m * (1 - m)), 1.0, 1e-12) << mu;
        EXPECT_NEAR(f.fisher_weight(mu, 2) / (2 * m * (1 - m)), 1.0, 1e-12) << mu;
    }
    EXPECT_LT(f.working_pair(1, 1.0, 40, 1).weight, 1e-14);

    EXPECT_EQ(Bernoulli::saturated_loglik(vec({0, 1, 1, 0})), 0.0);
    // Responses of 0 and 1 contribute nothing, and 0.5 gives 0.5 log 0.5 + 0.5 log 0.5 = -0.6931.
    EXPECT_NEAR(Bernoulli::saturated_loglik(vec({0, 0.5, 1})), -0.6931471805599453, 1e-16);

    EXPECT_NEAR(f.deviance(vec({0.3, 1}), vec({0.5, 0.5}), vec({2, 1})), 2 * 0.16456575701010356 + 2 * std::log(2.0),
                1e-14);
}

TEST(GammaFamilies, WorkedValues) {
    const GammaInverse gi;
    const GammaLog gl;
    const InverseGaussian ig;
    // The floor is 0.001 of the mean, so that a rescaled y starts at the rescaled mean.
    EXPECT_EQ(gi.start_mean(vec({0.0005, 2.9995, 0})), vec({0.001, 2.9995, 0.001}));
    EXPECT_EQ(gi.start_mean(vec({0.0005, 2.9995, 0}) * 0x1p-40), vec({0.001, 2.9995, 0.001}) * 0x1p-40);
    // A mean of NaN or 0 gives no usable scale, so the floor is then the absolute 0.001.
    EXPECT_EQ(ig.start_mean(vec({kNaN})), vec({0.001}));
    EXPECT_EQ(ig.start_mean(vec({0})), vec({0.001}));
    for (double y : {0.1, 2.0, 30.0}) {
        EXPECT_NEAR(gi.unit_deviance(y, y), 0.0, 1e-15);
        EXPECT_NEAR(ig.unit_deviance(y, y), 0.0, 1e-15);
    }
    // The Gamma value is 2((y - μ)/μ - log(y/μ)), here 2(1 - log 2). The inverse Gaussian below
    // uses (y - μ)²/(μ² y) = 1/2. At y = 0 the logarithm's argument is floored at 1e-300, so the
    // result is 1379.55 and not infinite.
    EXPECT_NEAR(gl.unit_deviance(2, 1), 2 * (1 - std::log(2.0)), 1e-15);
    EXPECT_NEAR(gl.unit_deviance(2, 1), 0.6137, 1e-4);
    EXPECT_EQ(ig.unit_deviance(2, 1), 0.5);
    EXPECT_NEAR(gi.unit_deviance(0, 1), 2 * (-1 + std::log(1e300)), 1e-10);
    EXPECT_NEAR(gi.unit_deviance(0, 1), 1379.55, 0.01);

    // Either zero maps to +1e300, while -0.5 keeps its sign and gives -2. A negative predictor
    // therefore yields a negative mean, which the domain checks have to catch because the link
    // does not.
    EXPECT_DOUBLE_EQ(gi.inverse_link(0), 1e300);
    EXPECT_DOUBLE_EQ(gi.inverse_link(-0.0), 1e300);
    EXPECT_EQ(gi.inverse_link(-0.5), -2.0);
    EXPECT_EQ(gi.inverse_link(4), 0.25);
    EXPECT_EQ(gi.link(4), 0.25);
    EXPECT_EQ(gi.link_deriv(0.5), -4.0);
    EXPECT_EQ(gl.inverse_link(std::log(3.0)), std::exp(std::log(3.0)));

    // Negative means of the inverse link: floored in the deviance, positive weights.
    EXPECT_TRUE(std::isfinite(gi.unit_deviance(1, -2)));
    // A negative weight would spoil the weighted least squares step, so the weight has to stay
    // positive even while the mean is outside the domain.
    EXPECT_GT(gi.working_pair(1, -2, -0.5, 1).weight, 0.0);

    // The second observation has y = μ and adds nothing, so each total is 3 times the first unit
    // deviance.
    EXPECT_NEAR(gi.deviance(vec({2, 1}), vec({1, 1}), vec({3, 1})), 3 * 0.6137056388801094, 1e-14);
    EXPECT_NEAR(ig.deviance(vec({2, 1}), vec({1, 1}), vec({3, 1})), 1.5, 1e-15);
    // Log link: the Fisher weight is the prior weight.
    EXPECT_NEAR(gl.working_pair(5, 2, std::log(2.0), 3).weight, 3.0, 1e-15);
    // For the inverse link g′ = -1/μ² = -0.25 and V = μ² = 4, so 1/(g′² V) = 4, which is μ².
    EXPECT_NEAR(gi.working_pair(5, 2, 0.5, 1).weight, 4.0, 1e-15);
}

// Every response check names the family, the value and the 0-based row of the first offender.
TEST(ResponseChecks, Messages) {
    // Rows 2 and 3 both fail; the message has to name row 2, the first one.
    const VectorXd pos_bad = vec({1, 2, 0, -1});
    EXPECT_EQ(error_message(GammaInverse{}.validate_response(pos_bad)), "Gamma requires y > 0; got y=0 at row 2");
    EXPECT_EQ(error_message(GammaLog{}.validate_response(pos_bad)), "Gamma requires y > 0; got y=0 at row 2");
    EXPECT_EQ(error_message(InverseGaussian{}.validate_response(vec({1, -3}))),
              "InverseGaussian requires y > 0; got y=-3 at row 1");
    EXPECT_TRUE(GammaLog{}.validate_response(vec({1e-300, 5})).ok());

    // Only values below zero are refused. Fractions, -0.0, infinity and NaN pass this check, so
    // later code cannot rely on it for finite or whole-number responses.
    EXPECT_TRUE(Poisson{}.validate_response(vec({0, -0.0, 2.5, kInf, kNaN})).ok());
    // The expected text is built with format, since -1e-300 written without an exponent runs to
    // 300 decimals.
    EXPECT_EQ(error_message(Poisson{}.validate_response(vec({0, 1, -1e-300, -5}))),
              format("Poisson requires y ≥ 0; got y={} at row 2", -1e-300));
    EXPECT_EQ(error_message(QuasiPoisson{}.validate_response(vec({-2}))),
              "QuasiPoisson requires y ≥ 0; got y=-2 at row 0");
    EXPECT_EQ(error_message(negbin_log().validate_response(vec({1, -1}))), "NegBin requires y ≥ 0; got y=-1 at row 1");
    EXPECT_EQ(error_message(tweedie_log(1.5, 1, false).validate_response(vec({-0.5}))),
              "Tweedie requires y ≥ 0; got y=-0.5 at row 0");

    // Both ends of the interval are allowed, and -0.0 counts as 0. Unlike the check for y ≥ 0,
    // this one refuses NaN.
    EXPECT_TRUE(Bernoulli{}.validate_response(vec({-0.0, 1.0, 0.5})).ok());
    EXPECT_EQ(error_message(Bernoulli{}.validate_response(vec({0, 1, kNaN}))),
              "Bernoulli requires y in [0, 1]; got y=NaN at row 2");
    EXPECT_EQ(error_message(Bernoulli{}.validate_response(vec({1.0000001}))),
              "Bernoulli requires y in [0, 1]; got y=1.0000001 at row 0");
    EXPECT_EQ(error_message(QuasiBinomial{}.validate_response(vec({0.5, -1e-300}))),
              format("QuasiBinomial requires y in [0, 1]; got y={} at row 1", -1e-300));
    const Status st = Bernoulli{}.validate_response(vec({0.5, -1e-300}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ZolviError::Kind::InvalidParameter);
}

TEST(NegBinFamily, WorkedValues) {
    const NegBin f = negbin_log(2.0);
    // With θ = 2 the value is 2(y log(y/μ) - (y + θ) log((y + θ)/(μ + θ))). For y=0, μ=1 only the
    // second part remains: 4 log 1.5 = 1.6219.
    EXPECT_NEAR(f.unit_deviance(0, 1), 1.6218604324326575, 1e-15);
    EXPECT_EQ(f.unit_deviance(3, 3), 0.0);
    EXPECT_NEAR(f.unit_deviance(1, 2), 0.33979807359079484, 1e-15);
    EXPECT_EQ(f.unit_deviance(0, 0), 0.0);
    EXPECT_NEAR(f.unit_deviance(5, 0), 6906.310976547543, 1e-10);
    // As θ grows the family approaches the Poisson, whose unit deviance for the same pair is
    // 0.6137056.
    EXPECT_NEAR(negbin_log(1e8).unit_deviance(1, 2), 0.6137056345207066, 1e-12);
    EXPECT_NEAR(f.deviance(vec({0, 1}), vec({1, 2}), vec({2, 1})), 2 * 1.6218604324326575 + 0.33979807359079484,
                1e-14);

    const double eta = std::log(2.0);
    // At μ = 2 the variance is 4 and g′ is 0.5, so the Fisher weight is 1/(0.25 * 4) = 1. While α
    // is positive the weight is multiplied by α and the residual term (y - μ)g′ divided by it: y=1
    // gives 1.5 and η - 0.5/1.5. At y=4 that division would be by zero, so from α ≤ 0 on the
    // Fisher pair is used.
    const struct { double y, weight, response; } pairs[] = {
        {1, 1.5, eta - 1.0 / 3.0},  // α = 1.5
        {0, 2.0, eta - 0.5},        // α = 2
        {2, 1.0, eta},              // α = 1
        {4, 1.0, eta + 1.0},        // α = 0: Fisher
        {5, 1.0, eta + 1.5},        // α = −0.5: Fisher
    };
    for (const auto& c : pairs) {
        SCOPED_TRACE(format("y={}", c.y));
        const WorkingPair wp = f.working_pair(c.y, 2.0, eta, 1.0);
        EXPECT_NEAR(wp.weight, c.weight, 1e-15);
        EXPECT_NEAR(wp.response, c.response, 1e-15);
    }
    EXPECT_EQ(f.variance_deriv(2.0), 0.0);
    EXPECT_EQ(f.variance(2.0), 4.0);

    EXPECT_NEAR(NegBin::saturated_loglik(vec({0}), 2.0), 0.0, 1e-14);
    // Here the combinatorial term is included, unlike in the Poisson version: for y=1, θ=2 the
    // probability at μ=1 is 2 * (2/3)² * (1/3) = 8/27, whose log is -1.2164.
    EXPECT_NEAR(f.saturated_loglik(vec({1})), -1.2163953243, 1e-10);
    EXPECT_NEAR(f.saturated_loglik(vec({0, 1, 2})), -2.8903717579, 1e-10);
    EXPECT_NEAR(NegBin::saturated_loglik(vec({3}), 1e6), -1.4959241, 1e-6);
    // For a very large θ the result nears the full Poisson log-probability, log 6 being log 3!.
    EXPECT_NEAR(NegBin::saturated_loglik(vec({3}), 1e6), 3 * std::log(3.0) - 3 - std::log(6.0), 1e-5);
    // No data gives -0.0, which compares equal to 0.0; only the sign bit shows the difference.
    EXPECT_TRUE(std::signbit(NegBin::saturated_loglik(VectorXd(0), 2.0)));

    // The shape parameter is passed as log θ, so any real number stands for a positive θ, and 0.0
    // means θ = 1. The result is a new family, f itself being const. A vector without the entry
    // counts as a programming error and throws.
    EXPECT_NEAR(f.set_shape_params(vec({std::log(2.0)})).theta, 2.0, 1e-15);
    EXPECT_EQ(f.set_shape_params(vec({0.0})).theta, 1.0);
    EXPECT_THROW((void)f.set_shape_params(VectorXd(0)), ProgrammingError);
    EXPECT_EQ(f.link(f.start_mean(vec({0}))[0]), -2.3025850929940455);
}

// Newton form with Fisher fallback is chosen per observation: an inverse-Gaussian observation
// with y ≤ μ/2 falls back while its neighbours keep the Newton pair.
TEST(InverseGaussianFamily, NewtonWithPerObservationFallback) {
    const InverseGaussian f;
    const double mu = 2.0, eta = std::log(2.0);
    // With μ = 2, α = 1 + 2(y - μ)/μ is 0.5, 0, -0.2 and 2. Rows 1 and 2 therefore fall back,
    // giving the weights 0.25, 0.5, 0.5 and 1. Row 1 sits exactly on the boundary, where dividing
    // by α would fail.
    const VectorXd y = vec({1.5, 1.0, 0.8, 3.0});
    VectorXd w(4), z(4);
    const VectorXd mus = VectorXd::Constant(4, mu), etas = VectorXd::Constant(4, eta), ones = VectorXd::Ones(4);
    // The caller sizes w and z; the function fills them row by row.
    working_weights(f, y, mus, etas, ones, w, z);
    const double fisher = 1.0 / (0.25 * 8.0);  // 1/(g′² V) at μ = 2
    for (Eigen::Index i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const double alpha = 1.0 + 2.0 * (y[i] - mu) / mu;
        if (y[i] <= mu / 2) {
            EXPECT_NEAR(w[i], fisher, 1e-15);
            EXPECT_NEAR(z[i], eta + (y[i] - mu) / mu, 1e-15);
        } else {
            EXPECT_NEAR(w[i], alpha * fisher, 1e-15);
            EXPECT_NEAR(z[i], eta + (y[i] - mu) / mu / alpha, 1e-15);
        }
    }
    // NaN α (NaN response) falls back as well.
    const WorkingPair nan_pair = f.working_pair(kNaN, mu, eta, 1.0);
    EXPECT_NEAR(nan_pair.weight, fisher, 1e-15);
}

// Newton weights are half the second η-derivative of the unit deviance, and the Newton working
// response is η − d′/d″. For the canonical links (Poisson, Bernoulli, Gamma inverse) the Fisher
// weights the families use are these; for the Gamma log link they are not. The inverse
// Gaussian's Newton branch is checked the same way.
TEST(WorkingWeights, CanonicalLinksGiveNewtonWeights) {
    const auto check = [](const auto& f, double y, double eta, bool expect_newton) {
        SCOPED_TRACE(format("y={} eta={}", y, eta));
        // A step of 1e-4 balances two errors: a larger one adds truncation error, and a smaller
        // one lets rounding, which is divided by h², swamp the second difference.
        const double h = 1e-4;
        const auto d = [&](double e) { return f.unit_deviance(y, f.inverse_link(e)); };
        const double d1 = (d(eta + h) - d(eta - h)) / (2 * h);
        const double d2 = (d(eta + h) - 2 * d(eta) + d(eta - h)) / (h * h);
        const WorkingPair wp = f.working_pair(y, f.inverse_link(eta), eta, 1.0);
        if (expect_newton) {
            EXPECT_NEAR(wp.weight, d2 / 2, 1e-5 * (1 + std::fabs(d2)));
            EXPECT_NEAR(wp.response, eta - d1 / d2, 1e-5 * (1 + std::fabs(eta)));
        } else {
            // For the Gamma log link at y=3, μ=2 half the second derivative is y/μ = 1.5, while
            // the Fisher weight is 1. The gap shows that the finite differences can tell the two
            // apart.
            EXPECT_GT(std::fabs(wp.weight - d2 / 2), 1e-3);
        }
    };
    check(Poisson{}, 3.0, 0.2, true);
    check(Poisson{}, 0.0, -1.0, true);
    check(QuasiPoisson{}, 7.0, 1.5, true);
    check(Bernoulli{}, 1.0, 0.3, true);
    check(QuasiBinomial{}, 0.2, -1.2, true);
    check(GammaInverse{}, 2.0, 0.8, true);
    check(GammaInverse{}, 0.3, 1.1, true);
    // Here y lies above μ/2, with α = 2, so this point is on the Newton branch; a point at or
    // below μ/2 would give the Fisher pair and fail.
    check(InverseGaussian{}, 3.0, std::log(2.0), true);
    check(GammaLog{}, 3.0, std::log(2.0), false);
}

TEST(HalvingTest, GenericRule) {
    const Poisson f;
    const VectorXd y = vec({1, 2});
    const VectorXd eta = vec({0, 0.5});
    const VectorXd mu = eta.array().exp();
    // The fields are a first-iteration flag, the previous deviance and a tolerance. In the first
    // iteration a rise to 1e9 is accepted, since there is no real earlier step to compare with,
    // but a non-finite deviance is not. Later, 10.1 asks for halving while a rise of 1e-7 stays
    // within the tolerance.
    const HalvingContext first{true, 10.0, 1e-6};
    const HalvingContext later{false, 10.0, 1e-6};
    EXPECT_TRUE(pirls_halving_needed(f, y, kInf, eta, mu, first));
    EXPECT_TRUE(pirls_halving_needed(f, y, kNaN, eta, mu, first));
    EXPECT_FALSE(pirls_halving_needed(f, y, 1e9, eta, mu, first));
    EXPECT_TRUE(pirls_halving_needed(f, y, 10.1, eta, mu, later));
    EXPECT_FALSE(pirls_halving_needed(f, y, 10.0 + 1e-7, eta, mu, later));
    // The deviance passed in is finite here, so the means have to be examined themselves. The same
    // holds for η = 710, where exp overflows to infinity.
    const VectorXd mu_nan = vec({1, kNaN});
    EXPECT_TRUE(pirls_halving_needed(f, y, 1.0, eta, mu_nan, first));
    const VectorXd eta_big = vec({0, 710});
    EXPECT_TRUE(pirls_halving_needed(f, y, 1.0, eta_big, eta_big.array().exp().matrix(), first));
    // Gamma: overflowing log-link mean requests a halving.
    EXPECT_TRUE(pirls_halving_needed(GammaLog{}, y, 1.0, eta_big, eta_big.array().exp().matrix(), first));
    // Scaled t: the unit deviance is unfloored, a NaN response asks for halving.
    EXPECT_TRUE(pirls_halving_needed(tdist_identity(5, 1), vec({kNaN, 1}), 1.0, eta, eta, first));
    // Gamma, inverse link: a negative mean, and η = 0 (whose inverse is the floor's 1e300), have a
    // finite deviance through the floors but lie outside the domain, also in the first iteration.
    const GammaInverse g;
    const VectorXd eta_neg = vec({0.5, -0.25});
    const VectorXd mu_neg = vec({2.0, -4.0});
    EXPECT_TRUE(std::isfinite(g.deviance(y, mu_neg, vec({1, 1}))));
    EXPECT_TRUE(pirls_halving_needed(g, y, 1.0, eta_neg, mu_neg, first));
    const VectorXd eta_zero = vec({0.5, 0.0});
    EXPECT_TRUE(pirls_halving_needed(g, y, 1.0, eta_zero, vec({2.0, g.inverse_link(0.0)}), first));
    // The counterpart with both predictors positive is accepted, so the refusals above come from
    // the domain and not from the deviance of 1.0.
    EXPECT_FALSE(pirls_halving_needed(g, y, 1.0, vec({0.5, 0.25}), vec({2.0, 4.0}), first));
}

// Where each family's likelihood has a value, and not where its floors merely keep the formulas
// finite: a mean that rounds to an end of [0, 1], or a zero Poisson mean, is inside; a Gamma mean
// at or below 0 is outside, however finite the floored deviance. Inside, the unit deviance at the
// response given is finite.
TEST(FamilyDomain, MeansAndLinearPredictors) {
    // The checks are held as plain function pointers, so the families can share one table. Where
    // the unit deviance needs shape parameters, a lambda without captures builds the family and
    // converts to the same pointer type.
    struct Case {
        const char* family;
        bool (*in_domain)(double);
        double (*unit_deviance)(double, double);
        double y;
        double mu;
        bool in;
    };
    const auto tdist_dev = [](double y, double mu) { return tdist_identity(5, 1).unit_deviance(y, mu); };
    const auto negbin_dev = [](double y, double mu) { return negbin_log(2.0).unit_deviance(y, mu); };
    const auto tweedie_dev = [](double y, double mu) { return tweedie_log(1.5, 1.0, false).unit_deviance(y, mu); };
    // The cases sit on the edges: 0 and -0.0, the infinities, NaN, and 1 + 2^-52, the next double
    // above 1. The responses are valid for their family, so a non-finite deviance can only come
    // from the mean.
    const Case cases[] = {
        {"Gamma", GammaInverse::mean_in_domain, GammaInverse::unit_deviance, 2.0, 1e-300, true},
        {"Gamma", GammaInverse::mean_in_domain, GammaInverse::unit_deviance, 2.0, 1e308, true},
        {"Gamma", GammaInverse::mean_in_domain, GammaInverse::unit_deviance, 2.0, 0.0, false},
        {"Gamma", GammaInverse::mean_in_domain, GammaInverse::unit_deviance, 2.0, -3.0, false},
        {"Gamma", GammaInverse::mean_in_domain, GammaInverse::unit_deviance, 2.0, kInf, false},
        {"gamma", GammaLog::mean_in_domain, GammaLog::unit_deviance, 2.0, -0.0, false},
        {"gamma", GammaLog::mean_in_domain, GammaLog::unit_deviance, 2.0, kNaN, false},
        {"inverse Gaussian", InverseGaussian::mean_in_domain, InverseGaussian::unit_deviance, 2.0, 1e-100, true},
        {"inverse Gaussian", InverseGaussian::mean_in_domain, InverseGaussian::unit_deviance, 2.0, 0.0, false},
        {"Poisson", Poisson::mean_in_domain, Poisson::unit_deviance, 0.0, 0.0, true},
        {"Poisson", Poisson::mean_in_domain, Poisson::unit_deviance, 3.0, 4.5, true},
        {"Poisson", Poisson::mean_in_domain, Poisson::unit_deviance, 0.0, -1e-300, false},
        {"Poisson", Poisson::mean_in_domain, Poisson::unit_deviance, 0.0, kInf, false},
        {"quasi-Poisson", QuasiPoisson::mean_in_domain, QuasiPoisson::unit_deviance, 0.0, 0.0, true},
        {"quasi-Poisson", QuasiPoisson::mean_in_domain, QuasiPoisson::unit_deviance, 0.0, kNaN, false},
        {"negative binomial", NegBin::mean_in_domain, negbin_dev, 0.0, 0.0, true},
        {"negative binomial", NegBin::mean_in_domain, negbin_dev, 0.0, -1.0, false},
        {"Tweedie", Tweedie::mean_in_domain, tweedie_dev, 0.0, 0.0, true},
        {"Tweedie", Tweedie::mean_in_domain, tweedie_dev, 0.0, -1.0, false},
        {"Bernoulli", Bernoulli::mean_in_domain, Bernoulli::unit_deviance, 0.0, 1.0, true},
        {"Bernoulli", Bernoulli::mean_in_domain, Bernoulli::unit_deviance, 1.0, 0.0, true},
        {"Bernoulli", Bernoulli::mean_in_domain, Bernoulli::unit_deviance, 1.0, 1.0 + 0x1p-52, false},
        {"Bernoulli", Bernoulli::mean_in_domain, Bernoulli::unit_deviance, 1.0, -1e-300, false},
        {"quasi-binomial", QuasiBinomial::mean_in_domain, QuasiBinomial::unit_deviance, 0.5, 1.0, true},
        {"quasi-binomial", QuasiBinomial::mean_in_domain, QuasiBinomial::unit_deviance, 0.5, kNaN, false},
        {"Gaussian", Gaussian::mean_in_domain, Gaussian::unit_deviance, 1.0, -1e150, true},
        {"Gaussian", Gaussian::mean_in_domain, Gaussian::unit_deviance, 1.0, -kInf, false},
        {"scaled t", TDist::mean_in_domain, tdist_dev, 1.0, -1e150, true},
        {"scaled t", TDist::mean_in_domain, tdist_dev, 1.0, kNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("{} mu={:.3e}", c.family, c.mu));
        EXPECT_EQ(c.in_domain(c.mu), c.in);
        // Outside the domain the deviance is not tested, because the floors may still make it
        // finite; only the domain check can reject such a mean.
        if (c.in) {
            EXPECT_TRUE(std::isfinite(c.unit_deviance(c.y, c.mu)));
        }
    }
    // These two accept any finite mean, negative ones included.
    EXPECT_TRUE(ELF::mean_in_domain(-4.0) && !ELF::mean_in_domain(kNaN));
    EXPECT_TRUE(Ocat::mean_in_domain(12.0) && !Ocat::mean_in_domain(kInf));

    // η: any finite value, but only a positive one for the inverse link.
    EXPECT_TRUE(LogLink::eta_in_domain(-1000.0) && LogLink::eta_in_domain(1000.0) && !LogLink::eta_in_domain(kInf));
    EXPECT_TRUE(LogitLink::eta_in_domain(-800.0) && !LogitLink::eta_in_domain(kNaN));
    EXPECT_TRUE(IdentityLink::eta_in_domain(-1e300) && !IdentityLink::eta_in_domain(-kInf));
    EXPECT_TRUE(InverseLink::eta_in_domain(1e-300) && InverseLink::eta_in_domain(1e300));
    EXPECT_FALSE(InverseLink::eta_in_domain(0.0) || InverseLink::eta_in_domain(-0.0) ||
                 InverseLink::eta_in_domain(-2.0) || InverseLink::eta_in_domain(kInf) ||
                 InverseLink::eta_in_domain(kNaN));
    // Takes the linear predictors and the means together, and one bad row is enough to refuse the
    // fit. The Poisson case passes although exp(-800) underflows to 0, as a zero mean is inside
    // that domain.
    EXPECT_FALSE(fit_in_domain<GammaInverse>(vec({0.5, -0.25}), vec({2.0, -4.0})));
    EXPECT_TRUE(fit_in_domain<Poisson>(vec({-800.0, 1.0}), vec({0.0, std::exp(1.0)})));
}

TEST(GaussianFamily, Operations) {
    const Gaussian f = gaussian_identity();
    EXPECT_EQ(f.link(3.5), 3.5);
    EXPECT_EQ(f.inverse_link(-2), -2);
    EXPECT_EQ(f.link_deriv(7), 1.0);
    EXPECT_EQ(f.link_deriv2(7), 0.0);
    EXPECT_EQ(f.variance(9), 1.0);
    EXPECT_EQ(f.unit_deviance(3, 1), 4.0);
    // 0.5 * (3 - 1)² + 2 * (0 - 1)² = 2 + 2 = 4.
    EXPECT_EQ(f.deviance(vec({3, 0}), vec({1, 1}), vec({0.5, 2})), 4.0);
}

TEST(ElfSettings, Checks) {
    EXPECT_TRUE(elf_identity(0.5, 1, 1).check_settings().ok());
    // The interval is open, so 0 itself is refused, and NaN is refused too.
    EXPECT_EQ(error_message(elf_identity(0, 1, 1).check_settings()), "ELF τ must be in (0, 1); got 0");
    EXPECT_EQ(error_message(elf_identity(kNaN, 1, 1).check_settings()),
              "ELF τ must be in (0, 1); got NaN");
    // Both values share one message, which prints them together whichever of them failed.
    EXPECT_EQ(error_message(elf_identity(0.3, 0, -1).check_settings()),
              "ELF σ and λ must be > 0; got σ=0 λ=-1");
    // NaN for σ and λ passes, in contrast to τ, so success here does not mean that these two are
    // usable numbers.
    EXPECT_TRUE(elf_identity(0.3, kNaN, kNaN).check_settings().ok());
}
