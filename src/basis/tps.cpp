/*
 * Computes radial functions of the distance between data rows and knots, and orders and scales the
 * eigen-directions of a knot matrix. tps_knot_rows picks row indices, tps_radial_basis applies
 * tps_kernel to each pair of row and knot, and tps_rotation combines max_abs with
 * argsort_by_magnitude_desc. The caller connects these steps, including the eigendecomposition
 * that tps_rotation starts from.
 */
#include "basis/tps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/error.hpp"
#include "common/numeric.hpp"

namespace zolvi {

double tps_kernel(double r, std::size_t d) {
    if (r < 1e-12) return 0.0;
    switch (d) {
        case 0:
        case 1:
            return r * r * r / 12.0;
        case 2:
            return (r * r * std::log(r)) / 25.132741228718345;
        case 3:
            return -r / 8.0;
        default:
            // For more than three dimensions the value is negative below r = 1 and zero at it.
            return std::log(r);
    }
}

Eigen::MatrixXd tps_radial_basis(const std::vector<std::uint64_t>& cols, const Eigen::Ref<const Eigen::MatrixXd>& knots,
                                 const Eigen::Ref<const Eigen::MatrixXd>& x) {
    const Eigen::Index n = x.rows();
    const Eigen::Index k = knots.rows();
    const std::size_t d = cols.size();
    Eigen::MatrixXd e(n, k);
    Eigen::VectorXd sq(n);
    // One knot at a time: the squared distances of all rows accumulate column by column, which
    // keeps the per-row sum in column order and reads x along its storage.
    for (Eigen::Index j = 0; j < k; ++j) {
        sq.setZero();
        for (std::size_t l = 0; l < d; ++l) {
            // Knot columns are numbered by position in cols, data columns by the value found
            // there: with cols = {4, 1}, knot column 0 is compared with x column 4.
            const double kv = knots(j, static_cast<Eigen::Index>(l));
            const auto col = x.col(static_cast<Eigen::Index>(cols[l]));
            for (Eigen::Index i = 0; i < n; ++i) {
                const double t = col(i) - kv;
                sq(i) += t * t;
            }
        }
        for (Eigen::Index i = 0; i < n; ++i) e(i, j) = tps_kernel(std::sqrt(sq(i)), d);
    }
    return e;
}

std::vector<Eigen::Index> tps_knot_rows(Eigen::Index n, Eigen::Index k) {
    // k - 1 is a divisor below, and with k above n some rows would be picked twice.
    if (k < 2 || k > n) throw ProgrammingError("tps_knot_rows: need 2 <= k <= n");
    std::vector<Eigen::Index> rows(static_cast<std::size_t>(k));
    if (k == n) {
        for (Eigen::Index i = 0; i < k; ++i) rows[static_cast<std::size_t>(i)] = i;
        return rows;
    }
    for (Eigen::Index i = 0; i < k; ++i) {
        // With n = 8 and k = 3 the positions 0, 3.5 and 7 give rows 0, 4 and 7.
        const double pos = (static_cast<double>(i) / static_cast<double>(k - 1)) * static_cast<double>(n - 1);
        rows[static_cast<std::size_t>(i)] = std::min<Eigen::Index>(round_to_i64(pos), n - 1);
    }
    return rows;
}

double max_abs(const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& v) {
    double m = 0.0;
    // fmax returns the other operand when one is NaN, which is how NaN entries drop out.
    for (Eigen::Index i = 0; i < v.size(); ++i) m = std::fmax(m, std::fabs(v(i)));
    return m;
}

std::vector<std::size_t> argsort_by_magnitude_desc(std::vector<std::size_t> indices,
                                                   const Eigen::Ref<const Eigen::VectorXd>& v) {
    for (std::size_t i : indices) {
        if (i >= static_cast<std::size_t>(v.size())) throw ProgrammingError("argsort_by_magnitude_desc: index out of range");
    }
    // "Greater, NaN last" is a strict weak order, so the stable sort is well defined with NaN.
    std::stable_sort(indices.begin(), indices.end(), [&v](std::size_t a, std::size_t b) {
        // Negating the magnitudes makes the ascending order a descending one: v = (1, -3, 2)
        // orders the indices 0, 1, 2 as 1, 2, 0.
        return less_nan_last(-std::fabs(v(static_cast<Eigen::Index>(a))), -std::fabs(v(static_cast<Eigen::Index>(b))));
    });
    return indices;
}

// Column j of v_rot and entry j of weights belong to the same direction. Values (2, -8, 0) give
// source columns 1, 0, 2 and weights 1, 0.25 and 1e-4.
TpsRotation tps_rotation(const Eigen::Ref<const Eigen::VectorXd>& values, const Eigen::Ref<const Eigen::MatrixXd>& vectors) {
    const Eigen::Index k = values.size();
    const double m = max_abs(values);
    std::vector<std::size_t> order(static_cast<std::size_t>(k));
    std::iota(order.begin(), order.end(), std::size_t{0});
    order = argsort_by_magnitude_desc(std::move(order), values);
    TpsRotation out{Eigen::MatrixXd(vectors.rows(), k), Eigen::VectorXd(k)};
    for (Eigen::Index j = 0; j < k; ++j) {
        const auto src = static_cast<Eigen::Index>(order[static_cast<std::size_t>(j)]);
        out.v_rot.col(j) = vectors.col(src);
        double w = std::fabs(values(src));
        // When all values are zero or NaN, m is 0; skipping the division leaves every weight at
        // the floor.
        if (m > 0.0) w /= m;
        // A NaN weight becomes the floor.
        out.weights(j) = std::fmax(w, 1e-4);
    }
    return out;
}

}  // namespace zolvi
