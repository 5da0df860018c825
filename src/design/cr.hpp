// Cubic regression terms: one covariate column to a centred cr block with its scaled penalty, and
// the "cr_stable" variant rotated onto the eigenvectors of that penalty.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace zolvi {

struct CrTerm {
    Eigen::VectorXd knots;
    Eigen::MatrixXd centring;  // Z, k × (k−1)
    Eigen::MatrixXd basis;     // B·Z, n × (k−1)
    Eigen::MatrixXd penalty;   // Z′(fS)Z, (k−1) × (k−1)
};

struct CrStableTerm {
    Eigen::VectorXd knots;
    Eigen::MatrixXd centring;   // Z, k × (k−1)
    Eigen::MatrixXd reparam_v;  // V, (k−1) × (k−1)
    Eigen::MatrixXd basis;      // (B·Z)·V
    Eigen::MatrixXd penalty;    // V′PV, diagonal up to rounding, decreasing
};

// The rotation onto the eigenvectors of a centred penalty P (`inner_penalty`), columns ordered by
// decreasing eigenvalue.
struct StableReparam {
    Eigen::MatrixXd v;

    // m is the expected order of P. Errors: InvalidParameter when P is not m × m, Linalg when the
    // eigendecomposition fails.
    static Result<StableReparam> create(const Eigen::MatrixXd& inner_penalty, Eigen::Index m);
};

// col must be a column of x (callers check it). Errors are those of the knot placement.
Result<CrTerm> build_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                             std::optional<double> constraint_point);
Result<CrStableTerm> build_cr_stable_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col,
                                          std::uint64_t k, std::optional<double> constraint_point);

}  // namespace zolvi
