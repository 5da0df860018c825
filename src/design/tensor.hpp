// Tensor-product terms over cubic regression margins: te (two margins), te_multi (d margins) and
// ti (d margins, each centred first, so the term holds the pure interaction).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

#include "basis/cr.hpp"
#include "common/error.hpp"
#include "design/records.hpp"

namespace zolvi {

struct TensorTerm {
    // The `TensorPredictor` fields.
    std::uint64_t col_a = 0;
    std::uint64_t col_b = 0;
    BasisKind bs_a = BasisKind::cr;
    BasisKind bs_b = BasisKind::cr;
    Eigen::VectorXd knots_a;
    Eigen::VectorXd knots_b;
    Eigen::MatrixXd xp_a;      // identity k_a × k_a
    Eigen::MatrixXd xp_b;      // identity k_b × k_b
    Eigen::MatrixXd centring;  // (k_a·k_b) × (k_a·k_b − 1)
    Eigen::MatrixXd basis;     // n × (k_a·k_b − 1)
    std::vector<Eigen::MatrixXd> penalties;  // first margin, then second
};

struct TensorMultiTerm {
    std::vector<Eigen::MatrixXd> penalties;  // one per margin, in margin order
    // The `TensorMultiPredictor` fields.
    std::vector<std::uint64_t> cols;
    std::vector<Eigen::VectorXd> knots;
    std::vector<std::optional<Eigen::MatrixXd>> margin_centrings;
    Eigen::MatrixXd centring;  // W × (W − 1)
    Eigen::MatrixXd basis;     // n × (W − 1)
};

// Row-wise (face-splitting) product: out[i][a·m2 + b] = A[i][a]·B[i][b] for the rows of A; B needs
// at least as many rows as A.
Eigen::MatrixXd row_kronecker(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b);

// S divided by its largest eigenvalue, or unchanged when no eigenvalue is positive.
Result<Eigen::MatrixXd> rescale_tensor_penalty(Eigen::MatrixXd s);

// Z′·S_j·Z for each S_j, in order.
std::vector<Eigen::MatrixXd> transform_penalties(const std::vector<Eigen::MatrixXd>& penalties,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& z);

// I(left) ⊗ S ⊗ I(right), filled from the non-zero entries of S only.
Eigen::MatrixXd expand_margin_penalty(const Eigen::Ref<const Eigen::MatrixXd>& s, Eigen::Index left, Eigen::Index right);

// A te term before its columns are written: every field of the term but `basis`, the margin bases
// and the column sums of the product basis (its sum-to-zero constraint), from one pass over the
// two covariates.
struct TensorPlan {
    TensorTerm term;
    CrBasis basis_a;
    CrBasis basis_b;
    Eigen::VectorXd sums;
};

// The columns must be columns of x (callers check them).
Result<TensorPlan> plan_tensor_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col_a,
                                    std::uint64_t col_b, std::uint64_t k_a, std::uint64_t k_b);
// The centred product basis at the rows of x, written straight into `out` (n × (k_a·k_b − 1)).
void fill_tensor_block(const TensorPlan& plan, const Eigen::Ref<const Eigen::MatrixXd>& x,
                       Eigen::Ref<Eigen::MatrixXd> out);

// The columns must be columns of x (callers check them).
Result<TensorTerm> build_tensor_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col_a,
                                     std::uint64_t col_b, std::uint64_t k_a, std::uint64_t k_b);

// te_multi (interaction_only = false) and ti (true). n_bs is the number of margin basis entries,
// of which only the count is checked.
Result<TensorMultiTerm> build_tensor_multi_term(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                                const std::vector<std::uint64_t>& cols,
                                                const std::vector<std::uint64_t>& k, std::uint64_t n_bs,
                                                bool interaction_only);

}  // namespace zolvi
