// The fitted single-predictor model: what the drivers build, persistence stores and prediction
// reads. It lives beside the design records because its predictor is one of them.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "common/fit_records.hpp"
#include "design/records.hpp"
#include "family/family.hpp"

namespace zolvi {

// Field order is the persisted order.
struct FittedGam {
    Eigen::VectorXd beta;          // p, intercept first
    Eigen::VectorXd rho;           // M
    Eigen::VectorXd lambda;        // M, exp(rho)
    double scale = 1.0;            // NaN when it cannot be estimated
    double edf_total = 0.0;
    Eigen::VectorXd edf_per_term;  // M
    std::uint64_t n = 0;
    std::uint64_t n_iters = 0;
    bool converged = false;
    double reml_value = 0.0;
    Predictor predictor;
    Eigen::MatrixXd vcov;          // p × p
    LinkKind link_kind = LinkKind::Identity;
    Eigen::VectorXd shape_params;  // empty for families without shape parameters
    FitStatsSnapshot stats;
};

}  // namespace zolvi
