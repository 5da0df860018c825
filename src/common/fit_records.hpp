// Records of a fit that the criterion, the outer drivers and persistence all read: the fit
// counters and the outer loop's outcome.
#pragma once

#include <Eigen/Dense>
#include <cstdint>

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

}  // namespace zolvi
