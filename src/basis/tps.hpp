// Thin-plate radial functions: the kernel, the radial matrix of data rows against knot points,
// and the small helpers that order the knot matrix's eigen-directions.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolvi {

// η_d(r) for a distance r in d dimensions; 0 below 1e-12 so ln 0 is never taken. A NaN distance
// gives NaN.
double tps_kernel(double r, std::size_t d);

// E[i][j] = η_d(distance between row i of x restricted to `cols` and knot row j), d = cols.size().
// The caller guarantees every column is below x.cols() and that knots has at least d columns.
Eigen::MatrixXd tps_radial_basis(const std::vector<std::uint64_t>& cols, const Eigen::Ref<const Eigen::MatrixXd>& knots,
                                 const Eigen::Ref<const Eigen::MatrixXd>& x);

// Data rows used as knots: all rows when k = n, otherwise k rows spread evenly from the first to
// the last (halves rounded away from zero). Requires 2 <= k <= n.
std::vector<Eigen::Index> tps_knot_rows(Eigen::Index n, Eigen::Index k);

// Largest |v_i|, NaN entries skipped, 0 for an empty vector.
double max_abs(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& v);

// `indices` stably reordered by decreasing |v[index]|; NaN magnitudes go last, so the order is
// total whatever the values.
std::vector<std::size_t> argsort_by_magnitude_desc(std::vector<std::size_t> indices,
                                                   const Eigen::Ref<const Eigen::VectorXd>& v);

struct TpsRotation {
    Eigen::MatrixXd v_rot;    // eigenvectors as columns, by decreasing |eigenvalue|
    Eigen::VectorXd weights;  // |eigenvalue| relative to the largest, floored at 1e-4
};
// The rotation and penalty weights of an eigendecomposition of the knot radial matrix.
TpsRotation tps_rotation(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::Ref<const Eigen::MatrixXd>& vectors);

}  // namespace zolvi
