// Cubic regression terms: one covariate column to a centred cr block with its scaled penalty, and
// the "cr_stable" variant rotated onto the eigenvectors of that penalty.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "basis/cr.hpp"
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
    Eigen::MatrixXd basis;      // B·(Z·V)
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

// Everything of a cr or cr_stable term but its columns, from one pass over the covariate: the
// knots, the centring, the scaled centred penalty (rotated for cr_stable) and the k × (k−1) map
// from a row of the basis to a row of the block (Z, or Z·V for cr_stable).
struct CrPlan {
    CrBasis basis;
    Eigen::MatrixXd centring;
    std::optional<Eigen::MatrixXd> reparam_v;
    Eigen::MatrixXd penalty;
    Eigen::MatrixXd block_map;
};

// col must be a column of x (callers check it). Errors are those of the knot placement and, for
// cr_stable, of the rotation.
Result<CrPlan> plan_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                            std::optional<double> constraint_point, bool stable);

// The block B(v)·map for the values v, written straight into `out` (n × map.cols(), any
// column-major view such as the term's columns of a design). Training and prediction both build
// their blocks here, so a stored term rebuilds its training columns exactly.
void fill_cr_block(const CrBasis& basis, const Eigen::Ref<const Eigen::MatrixXd>& map,
                   const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::MatrixXd> out);

Result<CrTerm> build_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                             std::optional<double> constraint_point);
Result<CrStableTerm> build_cr_stable_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col,
                                          std::uint64_t k, std::optional<double> constraint_point);

}  // namespace zolvi
