// Penalised iteratively re-weighted least squares at fixed smoothing parameters: the inner fit of
// every family but Gaussian, ordered categorical and ELF. Written once over the family type; each
// family's instance is compiled once, in its own translation unit (pirls_<family>.cpp).
#pragma once

#include <Eigen/Dense>
#include <optional>

#include "common/error.hpp"
#include "family/families.hpp"
#include "inner/inner_fit.hpp"
#include "inner/problem.hpp"

namespace zolvi {

// A fit to start from, as a fit ends: its coefficients, X'WX and X'Wz at their working weights, and
// their deviance. The Gram does not depend on λ, so the first iteration at another λ needs no pass
// over X for it: the Gram that makes one fit's criterion exact is the next fit's first.
struct PirlsStart {
    const Eigen::VectorXd& beta;
    const Eigen::MatrixXd& gram;
    const Eigen::VectorXd& cross;
    double deviance = 0.0;
};

// Fit at the summed penalty S_λ (p × p, taken over), starting from the family's start mean (or
// the problem's eta_start).
template <PirlsFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda);

// The same with optional start coefficients, for the families that take them: they shape only
// the start linear predictor η = X β_s (eta_start still wins); the iterate itself starts at zero.
template <StartCoefficientFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda,
                           const std::optional<Eigen::VectorXd>& beta_start);

// The same from a fit of the same problem at another λ: its first iteration is a Newton step from
// that fit's β, with the halving rules of every later iteration.
template <StartCoefficientFamily F>
Result<InnerFit> pirls_fit(const InnerProblem<F>& problem, Eigen::MatrixXd s_lambda, const PirlsStart& start);

#define ZOLVI_PIRLS_DECLARE(F) \
    extern template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd);
#define ZOLVI_PIRLS_DECLARE_START(F)                                                           \
    ZOLVI_PIRLS_DECLARE(F)                                                                     \
    extern template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd, \
                                                  const std::optional<Eigen::VectorXd>&);   \
    extern template Result<InnerFit> pirls_fit<F>(const InnerProblem<F>&, Eigen::MatrixXd, const PirlsStart&);

ZOLVI_PIRLS_DECLARE(InverseGaussian)
ZOLVI_PIRLS_DECLARE_START(GammaInverse)
ZOLVI_PIRLS_DECLARE_START(GammaLog)
ZOLVI_PIRLS_DECLARE(QuasiPoisson)
ZOLVI_PIRLS_DECLARE(QuasiBinomial)
ZOLVI_PIRLS_DECLARE(TDist)
ZOLVI_PIRLS_DECLARE(NegBin)
ZOLVI_PIRLS_DECLARE_START(Poisson)
ZOLVI_PIRLS_DECLARE(Tweedie)
ZOLVI_PIRLS_DECLARE_START(Bernoulli)

#undef ZOLVI_PIRLS_DECLARE_START
#undef ZOLVI_PIRLS_DECLARE

}  // namespace zolvi
