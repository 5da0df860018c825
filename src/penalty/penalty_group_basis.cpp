#include "penalty/penalty_group_basis.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"

namespace zolvi {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Relative to the members' sum, whose eigenvalues on its range are 1 here: eigenvalues of one
// member closer than this are one eigenvalue (the repeated values of a tensor product meet to
// rounding, about 1e-12), and a joint basis leaves off-diagonal entries below it or is not one.
constexpr double kSameEigenvalue = 1e-9;
// A member's entry this small is its null space, which its rank says the size of.
constexpr double kNullEntry = 1e-8;

MatrixXd symmetric_part(const MatrixXd& a) { return 0.5 * (a + a.transpose()); }

bool eigen(const MatrixXd& a, lapack::SymEigen& out) {
    int info = 0;
    return lapack::syev(a, out, info);
}

// An orthonormal w with every w'M_kw diagonal, refined member by member inside the eigenspaces the
// earlier members leave; nothing when the members do not commute.
std::optional<MatrixXd> joint_eigenvectors(const std::vector<MatrixXd>& m) {
    const Index r = m.front().rows();
    MatrixXd w = MatrixXd::Identity(r, r);
    std::vector<std::pair<Index, Index>> spaces{{0, r}};
    for (const MatrixXd& mk : m) {
        std::vector<std::pair<Index, Index>> split;
        for (const auto& [first, size] : spaces) {
            if (size == 1) {
                split.push_back({first, size});
                continue;
            }
            const MatrixXd part = w.middleCols(first, size);
            lapack::SymEigen eig;
            if (!eigen(symmetric_part(multiply(multiply(MatrixXd(part.transpose()), mk), part)), eig)) return std::nullopt;
            w.middleCols(first, size) = multiply(part, eig.vectors);
            Index from = 0;
            for (Index j = 1; j <= size; ++j) {
                if (j == size || eig.values(j) - eig.values(j - 1) > kSameEigenvalue) {
                    split.push_back({first + from, j - from});
                    from = j;
                }
            }
        }
        spaces = std::move(split);
    }
    for (const MatrixXd& mk : m) {
        MatrixXd e = multiply(multiply(MatrixXd(w.transpose()), mk), w);
        e.diagonal().setZero();
        if (!(e.cwiseAbs().maxCoeff() <= kSameEigenvalue)) return std::nullopt;
    }
    return w;
}

}  // namespace

std::optional<PenaltyGroupBasis> penalty_group_basis(const std::vector<MatrixXd>& blocks,
                                                     const std::vector<std::uint64_t>& ranks, std::size_t group_rank) {
    if (blocks.empty() || ranks.size() != blocks.size()) return std::nullopt;
    const Index q = blocks.front().rows();
    const Index r = static_cast<Index>(group_rank);
    if (r <= 0 || r > q) return std::nullopt;
    const std::size_t count = blocks.size();
    std::vector<MatrixXd> unit(count);
    std::vector<double> norm(count);
    MatrixXd sum = MatrixXd::Zero(q, q);
    for (std::size_t k = 0; k < count; ++k) {
        if (blocks[k].rows() != q || blocks[k].cols() != q) return std::nullopt;
        const MatrixXd s = symmetric_part(blocks[k]);
        norm[k] = s.norm();
        if (!std::isfinite(norm[k]) || !(norm[k] > 0.0)) return std::nullopt;
        unit[k] = s / norm[k];
        sum += unit[k];
    }
    lapack::SymEigen sum_eig;
    if (!eigen(sum, sum_eig) || !(sum_eig.values(q - r) > 0.0)) return std::nullopt;
    const MatrixXd null = sum_eig.vectors.leftCols(q - r);
    const MatrixXd range = sum_eig.vectors.rightCols(r);

    PenaltyGroupBasis out;
    out.t.resize(q, q);
    out.t.leftCols(q - r) = null;
    out.turned.assign(count, MatrixXd::Zero(q, q));

    // Relative to the sum on its range (G'ΣA_kG = I), the members of a tensor product commute.
    const MatrixXd g = range * sum_eig.values.tail(r).cwiseSqrt().cwiseInverse().asDiagonal();
    const MatrixXd g_t = g.transpose();
    std::vector<MatrixXd> relative(count);
    for (std::size_t k = 0; k < count; ++k) relative[k] = symmetric_part(multiply(multiply(g_t, unit[k]), g));
    if (const std::optional<MatrixXd> w = joint_eigenvectors(relative)) {
        MatrixXd t_range = multiply(g, *w);
        // Unit columns, so that the data's cross products keep their scale.
        const VectorXd length = t_range.colwise().norm().transpose();
        t_range = t_range * length.cwiseInverse().asDiagonal();
        std::vector<VectorXd> entries(count);
        bool exact = true;
        for (std::size_t k = 0; k < count && exact; ++k) {
            VectorXd e = multiply(multiply(MatrixXd(w->transpose()), relative[k]), *w).diagonal();
            // The member's null space inside the range: its smallest r − rank_k entries, rounding of 0.
            const Index zeros = r - std::min<Index>(r, static_cast<Index>(ranks[k]));
            std::vector<Index> order(static_cast<std::size_t>(r));
            for (Index j = 0; j < r; ++j) order[static_cast<std::size_t>(j)] = j;
            std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return e(a) < e(b); });
            for (Index j = 0; j < r; ++j) {
                const Index at = order[static_cast<std::size_t>(j)];
                if (j < zeros) {
                    exact = exact && std::fabs(e(at)) <= kNullEntry;
                    e(at) = 0.0;
                } else {
                    exact = exact && e(at) > kNullEntry;
                }
            }
            entries[k] = norm[k] * e.cwiseQuotient(length.cwiseAbs2());
        }
        if (exact) {
            out.t.rightCols(r) = t_range;
            for (std::size_t k = 0; k < count; ++k) out.turned[k].diagonal().tail(r) = entries[k];
            out.diagonal = true;
            return out;
        }
    }
    // Members that do not commute: the sum's eigenbasis, exact on the shared null space alone.
    out.t.rightCols(r) = range;
    const MatrixXd range_t = range.transpose();
    for (std::size_t k = 0; k < count; ++k)
        out.turned[k].bottomRightCorner(r, r) = norm[k] * symmetric_part(multiply(multiply(range_t, unit[k]), range));
    return out;
}

}  // namespace zolvi
