// Where a smoothing-parameter search starts and what its box is measured from. λ carries the units
// of the working weights (of y, or of the prior weights where they are precisions) and grows with
// n; the reference ρ₀ at which each penalty weighs as much as the data on its columns, with the
// working weights of the fit's start (penalty_reference_rho), takes both out. A search starts one
// below it, where the penalty weighs 1/e of the data: over simulated fits of five families that
// took fewer outer iterations than ρ₀ itself or starts further down. From there a search means the
// same at any n and in any units.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <vector>

#include "family/family.hpp"
#include "linalg/design_matrix.hpp"
#include "outer/newton.hpp"
#include "penalty/penalty.hpp"
#include "penalty/penalty_log_det.hpp"

namespace zolvi {

inline constexpr double kRhoStartBelowReference = 1.0;

// The start with the given working weights (the prior weights, or ones, when absent).
inline Eigen::VectorXd rho_start(const DesignMatrix& x, const std::optional<Eigen::VectorXd>& weights,
                                 const std::vector<Eigen::MatrixXd>& penalties) {
    const Eigen::VectorXd w = weights ? *weights : Eigen::VectorXd::Ones(x.rows());
    return penalty_reference_rho(x.weighted_column_squares(w), penalties).array() - kRhoStartBelowReference;
}

// The start with the family's Fisher weights at its start mean.
template <PirlsFamily F>
Eigen::VectorXd family_rho_start(const F& family, const DesignMatrix& x, const FamVec& y,
                                 const std::optional<Eigen::VectorXd>& prior_weights,
                                 const std::vector<Eigen::MatrixXd>& penalties) {
    const Eigen::VectorXd mu = family.start_mean(y);
    Eigen::VectorXd w(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i)
        w(i) = family.fisher_weight(mu(i), prior_weights ? (*prior_weights)(i) : 1.0);
    return penalty_reference_rho(x.weighted_column_squares(w), penalties).array() - kRhoStartBelowReference;
}

}  // namespace zolvi
