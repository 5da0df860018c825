// The four predictors of the sinh-arcsinh model (mu, tau, eps, phi, always in this order): their
// designs, the layout of their coefficient blocks in one joint vector, and the fitted blocks.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "design/records.hpp"
#include "design/term_spec.hpp"

namespace zolvi {

inline constexpr std::array<const char*, 4> kShashPredictorNames = {"mu", "tau", "eps", "phi"};

struct ShashPenalty {
    Eigen::MatrixXd matrix;  // p_k × p_k, zero outside the smooth's columns
    std::uint64_t rank = 0;
};

struct ShashPredictorDesign {
    Eigen::MatrixXd x;  // n × p_k, column 0 the predictor's intercept
    std::optional<ShashPenalty> penalty;
    std::optional<Predictor> predictor;  // absent: intercept only
};

struct ShashBlock {
    std::optional<Predictor> predictor;
    Eigen::VectorXd beta;
};

// Column counts of the four designs, and where each block starts in the joint vector.
using ShashSizes = std::array<std::uint64_t, 4>;
ShashSizes shash_offsets(const ShashSizes& sizes);

// The four design matrices, borrowed, in predictor order.
using ShashDesignRefs = std::array<const Eigen::MatrixXd*, 4>;

// An empty term list gives an intercept-only design; at most one penalty per predictor.
Result<ShashPredictorDesign> build_shash_predictor_design(const std::vector<TermSpec>& terms,
                                                          const Eigen::Ref<const Eigen::MatrixXd>& x,
                                                          std::string_view name);

// n × 4, column k = X_k β_k.
Eigen::MatrixXd shash_linear_predictors(const ShashDesignRefs& designs, const Eigen::Ref<const Eigen::VectorXd>& beta);

ShashBlock make_shash_block(const Eigen::Ref<const Eigen::VectorXd>& beta, const ShashSizes& offsets,
                            const ShashSizes& sizes, std::size_t k, std::optional<Predictor> predictor);

}  // namespace zolvi
