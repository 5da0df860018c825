// Whether the parts of an additive model that no penalty reaches are linearly dependent on the
// data: the intercept, the linear terms and the null space of each term's penalties. A function in
// two of them (the line in x0 of cr(x0) and of te(x0, x1), say) has no penalty to say which term
// carries it; the fit would then rest on rounding (a singular system, or a covariance with
// eigenvalues of both signs and edf that count the function twice). Such designs are refused.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "design/term_spec.hpp"

namespace zolvi {

// The functions of one term that none of its penalties touches, as coefficients of its columns.
struct UnpenalisedPart {
    std::size_t term = 0;        // position in the term list
    Eigen::Index first = 0;      // the term's first column in the dense design
    Eigen::MatrixXd basis;       // width × d, d the dimension of the null space
};

// The null space of the sum of a term's penalties (each width × width), whose rank is `rank` by
// the rule the design counts penalty ranks with: the eigenvectors of its width − rank smallest
// eigenvalues. The sum, not each penalty: a function that one margin of a tensor product leaves
// alone the other still penalises. No penalties (a linear term) leaves the whole term.
Result<Eigen::MatrixXd> unpenalised_basis(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index width,
                                          std::uint64_t rank);

// Refuses with a message naming the terms when the intercept (column 0 of `dense`) and the
// columns dense.middleCols(part.first, width) · part.basis of the parts are linearly dependent.
// One pass over the rows, folding them into a triangular factor of the unpenalised columns:
// n·(Σ width·dim + 2d²) flops and a panel of rows in memory, d = 1 + Σ dims of the parts. Terms
// without a part (full-rank penalties: re, tp, ti) cost nothing.
Status refuse_overlapping_unpenalised_parts(const std::vector<TermSpec>& terms,
                                            const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                            const std::vector<UnpenalisedPart>& parts);

}  // namespace zolvi
