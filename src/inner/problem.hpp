// What the PIRLS and ordered-categorical solvers read. Built by the outer drivers, shape-aware
// refits and fit entries; the solvers never change it and do not check its lengths.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "linalg/design_matrix.hpp"

namespace zolvi {

template <typename F>
struct InnerProblem {
    // S_1 … S_M. PIRLS gets S_λ from its caller and ignores these.
    std::vector<Eigen::MatrixXd> penalties{};
    std::uint64_t max_iter = 50;
    // PIRLS: relative change of the unpenalised deviance; ordered categorical: largest change of β.
    double tol = 1e-9;
    // Replaces the start linear predictor; a length-1 vector applies to every row.
    std::optional<Eigen::VectorXd> eta_start{};
    // Asks the scaled-t solve for the Fisher-information factor as well.
    bool expected_info = false;
    // n × p design, column 0 the intercept; its storage is shared with every fit made from it.
    DesignMatrix x{};
    Eigen::VectorXd y{};
    // Absent means all ones.
    std::optional<Eigen::VectorXd> prior_weights{};
    // The family value with its parameters.
    F family{};
};

}  // namespace zolvi
