/*
 * Builds one smooth term of several covariates from the data matrix. The arguments are checked
 * first, then k rows of x are copied out as knots, and the symmetric knot-to-knot radial matrix is
 * eigendecomposed. That one decomposition yields both the rotation and the diagonal penalty, so
 * column j of the basis and penalty entry j belong together. Bad arguments and a failed eigensolve
 * come back as errors, not as a partial term.
 */
#include "design/tps.hpp"

#include <cmath>
#include <numeric>

#include "basis/tps.hpp"
#include "common/format.hpp"
#include "linalg/lapack.hpp"

namespace zolvi {

Result<TpsTerm> build_tps_term(const Eigen::Ref<const Eigen::MatrixXd>& x, const std::vector<std::uint64_t>& cols,
                               std::uint64_t k) {
    const std::size_t d = cols.size();
    const auto n = static_cast<std::uint64_t>(x.rows());
    if (d < 2) return ZolviError::invalid_parameter(format("tps term needs at least 2 input dims (got {})", d));
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = i + 1; j < d; ++j) {
            if (cols[i] == cols[j]) {
                return ZolviError::invalid_parameter(
                    format("tps term must have distinct cols (cols[{}] == cols[{}] == {})", i, j, cols[i]));
            }
        }
    }
    // With d = 2, k = 3 is refused and k = 4 is the smallest accepted.
    if (k <= d + 1) return ZolviError::invalid_parameter(format("tps term needs k > d+1 (got k={}, d={})", k, d));
    if (k > n) return ZolviError::invalid_parameter(format("tps term k={} cannot exceed n={}", k, n));

    const auto kk = static_cast<Eigen::Index>(k);
    const auto dd = static_cast<Eigen::Index>(d);
    TpsTerm term;
    term.cols = cols;
    term.knots.resize(kk, dd);
    const std::vector<Eigen::Index> rows = tps_knot_rows(x.rows(), kk);
    for (Eigen::Index i = 0; i < kk; ++i) {
        for (Eigen::Index l = 0; l < dd; ++l) {
            term.knots(i, l) = x(rows[static_cast<std::size_t>(i)], static_cast<Eigen::Index>(cols[static_cast<std::size_t>(l)]));
        }
    }

    // The knots matrix holds only the term's own covariates, so cols = {4, 7} is addressed there
    // as {0, 1}; x itself still needs the original numbers.
    std::vector<std::uint64_t> own_cols(d);
    std::iota(own_cols.begin(), own_cols.end(), std::uint64_t{0});
    Eigen::MatrixXd ekk = tps_radial_basis(own_cols, term.knots, term.knots);
    // Averaging the mirrored entries removes rounding differences, so the eigensolver gets an
    // exactly symmetric matrix.
    for (Eigen::Index i = 0; i < kk; ++i) {
        for (Eigen::Index j = i + 1; j < kk; ++j) {
            const double s = 0.5 * (ekk(i, j) + ekk(j, i));
            ekk(i, j) = s;
            ekk(j, i) = s;
        }
    }

    lapack::SymEigen eig;
    int info = 0;
    if (!lapack::syev(std::move(ekk), eig, info)) {
        return ZolviError::linalg(format("eigh failed in tps build: {}", lapack::failure_text(info)));
    }
    TpsRotation rot = tps_rotation(eig.values, eig.vectors);
    term.v_rot = std::move(rot.v_rot);
    term.penalty = rot.weights.asDiagonal();

    term.basis.noalias() = tps_radial_basis(cols, term.knots, x) * term.v_rot;
    return term;
}

}  // namespace zolvi
