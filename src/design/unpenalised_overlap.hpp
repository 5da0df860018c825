// Whether the parts of an additive model that no penalty reaches are linearly dependent on the
// data: the intercept, the linear terms and the null space of each term's penalties. A function in
// two of them (the line in x0 of cr(x0) and of te(x0, x1), say) has no penalty to say which term
// carries it; the fit would then rest on rounding (a singular system, or a covariance with
// eigenvalues of both signs and edf that count the function twice). Such designs are refused.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "design/term_spec.hpp"

namespace zolvi {

// The functions of one term that none of its penalties touches: as products of covariates where the
// term's basis makes them known (`functions`), else as coefficients of its columns (`basis`).
struct UnpenalisedPart {
    std::size_t term = 0;        // position in the term list
    Eigen::Index first = 0;      // the term's first column in the dense design
    Eigen::MatrixXd basis;       // width × d, d the dimension of the null space; empty with `functions`
    // Each function the product of the covariates listed; with the intercept they span what the
    // basis would.
    std::vector<std::vector<std::uint64_t>> functions;
    Eigen::Index dim() const { return functions.empty() ? basis.cols() : static_cast<Eigen::Index>(functions.size()); }
};

// What a term's penalties leave alone, as functions of its covariates, where its basis fixes it:
// the line of a cr or cr_stable smooth (its second-derivative penalty reaches no linear function),
// the products of the margins' lines of a te or te_multi (x_a, x_b, x_a·x_b for te), a linear
// term's column. Nothing for other terms. Taken from the covariates, the check reads a few columns
// instead of every column of the terms, and is exact where the null-space vectors of a penalty
// are good only to its conditioning.
std::optional<std::vector<std::vector<std::uint64_t>>> unpenalised_functions(const TermSpec& spec);

// The null space of the sum of a term's penalties (each width × width), whose rank is `rank` by
// the rule the design counts penalty ranks with: the eigenvectors of its width − rank smallest
// eigenvalues. The sum, not each penalty: a function that one margin of a tensor product leaves
// alone the other still penalises. No penalties (a linear term) leaves the whole term.
Result<Eigen::MatrixXd> unpenalised_basis(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index width,
                                          std::uint64_t rank);

// Refuses with a message naming the terms when the intercept and the parts' columns (the products
// of the covariates `x`, or dense.middleCols(part.first, width) · part.basis) are linearly
// dependent. Where a strided sample of the rows is well clear of dependence, so is the whole (a
// dependence of all rows holds on every sample, and a bound of the columns' spread on all rows,
// from the covariates' ranges, bounds how far the sample can understate them): one pass of min
// and max over the covariates read and a factor of the sample. Otherwise the rows are folded into a triangular factor of the columns, all of them:
// n·2d² flops more, d = 1 + Σ dims. Terms without a part (re, tp, ti) cost nothing.
Status refuse_overlapping_unpenalised_parts(const std::vector<TermSpec>& terms,
                                            const Eigen::Ref<const Eigen::MatrixXd>& x,
                                            const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                            const std::vector<UnpenalisedPart>& parts);

}  // namespace zolvi
