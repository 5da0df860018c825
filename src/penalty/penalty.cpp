/*
 * Combines penalty matrices under their smoothing parameters, finds the log λ at which a penalty
 * balances the data, and measures a single penalty's rank, log-determinant and nonzero block. The
 * matrix form of the reference ρ only extracts diagonals; the diagonal form does the arithmetic.
 */
#include "penalty/penalty.hpp"

#include <algorithm>
#include <cmath>

#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"

namespace zolvi {

Eigen::MatrixXd penalty_sum(const std::vector<Eigen::MatrixXd>& penalties, const Eigen::Ref<const Eigen::VectorXd>& rho,
                            Eigen::Index p) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(p, p);
    for (std::size_t k = 0; k < penalties.size(); ++k) {
        const double lambda = std::exp(rho(static_cast<Eigen::Index>(k)));
        // Each penalty must be at least p × p, and rho needs an entry for each; further entries of
        // rho are ignored.
        out.noalias() += lambda * penalties[k].topLeftCorner(p, p);
    }
    return out;
}

Eigen::VectorXd penalty_reference_rho(const Eigen::Ref<const Eigen::VectorXd>& gram_diagonal,
                                      const std::vector<Eigen::MatrixXd>& penalties) {
    std::vector<Eigen::VectorXd> diagonals;
    diagonals.reserve(penalties.size());
    for (const Eigen::MatrixXd& s : penalties) {
        const Eigen::Index p = std::min(s.rows(), s.cols());
        diagonals.push_back(s.diagonal().head(p));
    }
    return penalty_reference_rho_of_diagonals(gram_diagonal, diagonals);
}

Eigen::VectorXd penalty_reference_rho_of_diagonals(const Eigen::Ref<const Eigen::VectorXd>& gram_diagonal,
                                                   const std::vector<Eigen::VectorXd>& penalty_diagonals) {
    Eigen::VectorXd rho(static_cast<Eigen::Index>(penalty_diagonals.size()));
    for (std::size_t k = 0; k < penalty_diagonals.size(); ++k) {
        const Eigen::VectorXd& s = penalty_diagonals[k];
        const Eigen::Index p = std::min(s.size(), gram_diagonal.size());
        double data = 0.0;
        double pen = 0.0;
        for (Eigen::Index j = 0; j < p; ++j) {
            // Columns the penalty leaves free are kept out of both sums, so they cannot inflate
            // the data's share.
            if (s(j) > 0.0) {
                data += gram_diagonal(j);
                pen += s(j);
            }
        }
        // Data diagonal [8, 4, 6] against penalty diagonal [0, 1, 2] gives ln(10/3) ≈ 1.20. With
        // no positive penalty entry the ratio is 0/0, and ρ becomes 0.
        const double r = std::log(data / pen);
        rho(static_cast<Eigen::Index>(k)) = std::isfinite(r) ? r : 0.0;
    }
    return rho;
}

Result<PenaltyRankLogDet> penalty_rank_log_det(const Eigen::MatrixXd& s) {
    Eigen::VectorXd values;
    int info = 0;
    if (!symmetric_eigenvalues(s, values, info)) {
        return ZolviError::linalg("penalty eigendecomposition failed: " + lapack::failure_text(info));
    }
    double largest = 0.0;
    for (double v : values) largest = std::fmax(largest, v);
    // The cut is relative for large penalties and absolute below 1: eigenvalues 5000, 2 and 1e-8
    // give a threshold of 5e-7, hence rank 2 and log-determinant ln 10000.
    const double threshold = 1e-10 * std::fmax(1.0, largest);
    PenaltyRankLogDet out{0, 0.0};
    for (double v : values) {
        if (v > threshold) {
            ++out.rank;
            out.log_det += std::log(v);
        }
    }
    return out;
}

PenaltyRange penalty_nonzero_range(const Eigen::MatrixXd& s, Eigen::Index limit) {
    const Eigen::Index r = std::min({limit, s.rows(), s.cols()});
    Eigen::Index lo = r;
    Eigen::Index hi = -1;
    for (Eigen::Index j = 0; j < r; ++j) {
        for (Eigen::Index i = 0; i < r; ++i) {
            // Row and column both widen the range, so it spans a square diagonal block: entries at
            // (2, 4) and (4, 2) alone give start 2, length 3. NaN counts as nonzero.
            if (s(i, j) != 0.0 || s(i, j) != s(i, j)) {
                lo = std::min({lo, i, j});
                hi = std::max({hi, i, j});
            }
        }
    }
    if (hi < 0) return {0, 0};
    return {lo, hi - lo + 1};
}

}  // namespace zolvi
