// Cubic regression spline basis: knots, the cardinal natural cubic splines through them (a
// coefficient is the smooth's value at its knot), and the matching ∫ f″² penalty.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

// A validated knot set: k >= 3 strictly increasing knots. Obtainable only through `create`.
class CrBasis {
public:
    // "CR spline needs k ≥ 3 (got {})" when there are fewer than 3 knots (checked first), then
    // "CR spline knots must be strictly increasing" when a neighbour pair is equal, decreasing or NaN.
    static Result<CrBasis> create(Eigen::VectorXd knots);

    const Eigen::VectorXd& knots() const { return knots_; }
    std::uint64_t k() const { return static_cast<std::uint64_t>(knots_.size()); }

private:
    explicit CrBasis(Eigen::VectorXd knots) : knots_(std::move(knots)) {}
    Eigen::VectorXd knots_;
};

// k knots at equally spaced quantiles of the distinct column values (values within 1e-12 of the
// last kept one count as the same), or equally spaced over the range when there are fewer than k
// distinct values ([0, 1] for an empty column). k < 3, and a k beyond the index range, are refused
// before anything is placed.
Result<CrBasis> place_cr_knots(const Eigen::Ref<const Eigen::VectorXd>& column, std::uint64_t k);

// The k basis functions at one value at a time: the rows of cr_basis_matrix, for callers that
// write them straight into their own storage.
class CrRowEvaluator {
public:
    explicit CrRowEvaluator(const CrBasis& basis);

    Eigen::Index k() const { return knots_.size(); }
    // out[0 .. k): the basis at v; linear beyond the end knots, NaN for NaN.
    void row(double v, double* out) const;

private:
    Eigen::VectorXd knots_;
    // Piece i of function j is a(j,i) + b(j,i)·t + c(j,i)·t² + d(j,i)·t³: one column per piece.
    Eigen::MatrixXd a_, b_, c_, d_;
    Eigen::VectorXd left_slope_, right_slope_;
};

// n × k: row r holds the k basis functions at x_r; linear beyond the end knots, a NaN row for NaN.
Eigen::MatrixXd cr_basis_matrix(const CrBasis& basis, const Eigen::Ref<const Eigen::VectorXd>& x);

// The one k × k penalty S = D′B⁻¹D, as a list of one matrix.
std::vector<Eigen::MatrixXd> cr_penalty_matrix(const CrBasis& basis);

}  // namespace zolvi
