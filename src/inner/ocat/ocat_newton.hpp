// Inner fit of the ordered-categorical family at fixed thresholds: full Newton steps on the
// linear predictor from the first two η-derivatives of the unit deviance, step halving on the
// penalised deviance, and a relative ridge only on a Hessian without a Cholesky factor (which
// damps the step but leaves the optimum where it is).
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "family/ocat.hpp"
#include "inner/inner_fit.hpp"
#include "inner/problem.hpp"

namespace zolvi {

// d′ and d″ of the unweighted unit deviance −2 ln P̃_i with respect to η_i.
struct OcatRowDerivs {
    Eigen::VectorXd d1;
    Eigen::VectorXd d2;
};

// One pass over the n = eta.size() observations; the cut points are computed once.
OcatRowDerivs gam_fit5_row_derivs(const InnerProblem<Ocat>& problem, const Eigen::Ref<const Eigen::VectorXd>& eta);

// Fit at log smoothing parameters ρ (one per penalty of the problem).
Result<InnerFit> ocat_newton_fit(const InnerProblem<Ocat>& problem, const Eigen::Ref<const Eigen::VectorXd>& rho);

}  // namespace zolvi
