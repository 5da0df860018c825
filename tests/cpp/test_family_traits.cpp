/*
 * Checks at compile time which capability concepts each family type satisfies, so a mismatch stops
 * the build instead of failing a test run. The negated checks pin absences: a family that starts
 * to satisfy one of those concepts breaks the build here as well.
 */
#include <gtest/gtest.h>

#include "family/families.hpp"

using namespace zolvi;

// What each family supports is a property of its type.
static_assert(PirlsFamily<Poisson> && PirlsFamily<QuasiPoisson> && PirlsFamily<Bernoulli> &&
              PirlsFamily<QuasiBinomial> && PirlsFamily<GammaInverse> && PirlsFamily<GammaLog> &&
              PirlsFamily<InverseGaussian> && PirlsFamily<NegBin> && PirlsFamily<TDist> && PirlsFamily<Tweedie>);
// These three still satisfy ResponseFamily, asserted at the end.
static_assert(!PirlsFamily<Gaussian> && !PirlsFamily<Ocat> && !PirlsFamily<ELF>);
static_assert(StartCoefficientFamily<GammaInverse> && StartCoefficientFamily<GammaLog> &&
              StartCoefficientFamily<Poisson> && StartCoefficientFamily<Bernoulli>);
// All six pass the PIRLS check above, so that concept does not imply this one.
static_assert(!StartCoefficientFamily<QuasiPoisson> && !StartCoefficientFamily<QuasiBinomial> &&
              !StartCoefficientFamily<InverseGaussian> && !StartCoefficientFamily<NegBin> &&
              !StartCoefficientFamily<TDist> && !StartCoefficientFamily<Tweedie>);
static_assert(NewtonWeightFamily<InverseGaussian> && NewtonWeightFamily<NegBin> && !NewtonWeightFamily<Poisson>);
// Sharing a mean model is not enough: Poisson has a saturated log-likelihood, QuasiPoisson does
// not.
static_assert(SaturatedLoglikFamily<Poisson> && SaturatedLoglikFamily<Bernoulli> && SaturatedLoglikFamily<NegBin> &&
              SaturatedLoglikFamily<Tweedie> && !SaturatedLoglikFamily<QuasiPoisson> &&
              !SaturatedLoglikFamily<GammaLog>);
static_assert(ShapeFamily<NegBin> && ShapeFamily<TDist> && ShapeFamily<Tweedie> && ShapeFamily<Ocat> &&
              !ShapeFamily<Poisson> && !ShapeFamily<ELF>);
static_assert(AnalyticShapeGradFamily<Tweedie> && !AnalyticShapeGradFamily<TDist>);
// Having shape parameters does not settle the gradient route: Tweedie is analytic, TDist and Ocat
// take this one, and NegBin is excluded from it.
static_assert(IftShapeGradFamily<TDist> && IftShapeGradFamily<Ocat> && !IftShapeGradFamily<Tweedie> &&
              !IftShapeGradFamily<NegBin>);
static_assert(ResponseCheckedFamily<Poisson> && ResponseCheckedFamily<Ocat> && !ResponseCheckedFamily<Gaussian> &&
              !ResponseCheckedFamily<TDist> && !ResponseCheckedFamily<ELF>);
static_assert(NamedFamily<GammaLog> && NamedFamily<ELF> && !NamedFamily<Gaussian> && !NamedFamily<TDist> &&
              !NamedFamily<Ocat>);
static_assert(ResponseFamily<Gaussian> && ResponseFamily<ELF> && ResponseFamily<Ocat> && DevianceFamily<Gaussian>);
