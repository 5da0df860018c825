// The records that leave the outer optimisation: the fit counters and the fitted model.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "design/records.hpp"
#include "family/family.hpp"

namespace zolvi {

// Six counters of one fit, in their persisted order.
struct FitStatsSnapshot {
    std::uint64_t outer_iterations = 0;
    std::uint64_t line_search_trials = 0;
    std::uint64_t no_refresh_attempts = 0;
    std::uint64_t no_refresh_hits = 0;
    std::uint64_t inner_pirls_calls = 0;
    std::uint64_t inner_pirls_iterations_total = 0;
    bool operator==(const FitStatsSnapshot&) const = default;
};

// The live counters inside a fit's context; frozen into the fitted model at the end.
using FitStats = FitStatsSnapshot;

// Hand-over from the outer loop to the final stage of a driver.
struct OuterOutcome {
    Eigen::VectorXd rho;
    double reml_value = 0.0;
    double grad_norm = 0.0;
    std::uint64_t iterations = 0;
    bool converged = false;
};

// The fitted single-predictor model. Field order is the persisted order.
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
