#include "penalty/penalty_log_det.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/error.hpp"
#include "inner/linalg/lapack.hpp"
#include "inner/linalg/linalg.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

namespace {

// Penalties within this factor of the largest are handled in one stage. Inside a stage the small
// ones lose about ε/kDominance of their relative accuracy; across stages nothing is lost.
constexpr double kDominance = 1e-5;
// An eigenvalue of a stage's unit-norm sum below this fraction of the largest is taken as zero
// (the rule the design uses for one penalty's rank).
constexpr double kRankTol = 1e-10;
// A unit-norm penalty whose restriction to the space left over is this small has nothing there:
// its range lies in the stages already taken.
constexpr double kNegligible = 1e-8;

struct Range {
    Eigen::Index first = 0;
    Eigen::Index size = 0;
};

// The smallest range holding every non-zero (or NaN) entry of the penalty.
Range nonzero_range(const Eigen::MatrixXd& s) {
    const Eigen::Index r = std::min(s.rows(), s.cols());
    Eigen::Index lo = r;
    Eigen::Index hi = -1;
    for (Eigen::Index j = 0; j < r; ++j) {
        for (Eigen::Index i = 0; i < r; ++i) {
            if (s(i, j) != 0.0 || s(i, j) != s(i, j)) {
                lo = std::min({lo, i, j});
                hi = std::max({hi, i, j});
            }
        }
    }
    if (hi < 0) return {0, 0};
    return {lo, hi - lo + 1};
}

bool overlap(Range a, Range b) {
    return a.size > 0 && b.size > 0 && a.first < b.first + b.size && b.first < a.first + a.size;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

double lone_rank(std::uint64_t r, LoneRank rule) {
    switch (rule) {
        case LoneRank::AtLeastOne:
            return std::fmax(static_cast<double>(r), 1.0);
        case LoneRank::LessOneAtLeastOne:
            return std::fmax(static_cast<double>(r) - 1.0, 1.0);
        case LoneRank::AsIs:
            break;
    }
    return static_cast<double>(r);
}

}  // namespace

PenaltyGroups penalty_groups(const std::vector<Eigen::MatrixXd>& penalties) {
    const std::size_t m = penalties.size();
    PenaltyGroups out;
    out.n_penalties = m;
    out.group_of.assign(m, -1);
    std::vector<Range> ranges(m);
    for (std::size_t k = 0; k < m; ++k) ranges[k] = nonzero_range(penalties[k]);
    std::vector<std::size_t> parent(m);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            if (!overlap(ranges[i], ranges[j])) continue;
            // The lower root wins, so that every set's root is its lowest index.
            const std::size_t ri = find_root(parent, i);
            const std::size_t rj = find_root(parent, j);
            parent[std::max(ri, rj)] = std::min(ri, rj);
        }
    }
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t root = find_root(parent, k);
        if (root == k) continue;
        // The root is the lowest index of its set, so its group exists by the time k comes.
        if (out.group_of[root] < 0) {
            out.group_of[root] = static_cast<std::ptrdiff_t>(out.groups.size());
            PenaltyGroup g;
            g.members.push_back(root);
            g.first = ranges[root].first;
            g.size = ranges[root].size;
            out.groups.push_back(std::move(g));
        }
        PenaltyGroup& g = out.groups[static_cast<std::size_t>(out.group_of[root])];
        out.group_of[k] = out.group_of[root];
        g.members.push_back(k);
        const Eigen::Index end = std::max(g.first + g.size, ranges[k].first + ranges[k].size);
        g.first = std::min(g.first, ranges[k].first);
        g.size = end - g.first;
    }
    for (PenaltyGroup& g : out.groups) {
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(g.size, g.size);
        for (std::size_t k : g.members) sum += penalties[k].block(g.first, g.first, g.size, g.size);
        Result<PenaltyRankLogDet> rl = penalty_rank_log_det(sum);
        // Every member was decomposed on its own when the design was built; their finite sum cannot fail.
        if (!rl.ok()) throw ProgrammingError("penalty_groups: " + rl.error().message());
        g.rank = rl.value().rank;
    }
    return out;
}

GroupLogDet group_log_det(const std::vector<Eigen::MatrixXd>& penalties, const PenaltyGroup& group,
                          const Eigen::Ref<const Eigen::VectorXd>& rho) {
    using Eigen::Index;
    using Eigen::MatrixXd;
    const std::size_t m = group.members.size();
    const Index q = group.size;
    const Index rank = static_cast<Index>(group.rank);
    GroupLogDet out;
    out.gradient = Eigen::VectorXd::Zero(static_cast<Index>(m));
    out.hessian = MatrixXd::Zero(static_cast<Index>(m), static_cast<Index>(m));
    if (rank == 0 || q == 0) return out;

    // λ_k S_k = μ_k A_k with ‖A_k‖_F = 1, so that which penalty dominates is read off log μ_k.
    std::vector<MatrixXd> a(m);
    std::vector<double> log_mu(m, -std::numeric_limits<double>::infinity());
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < m; ++i) {
        const MatrixXd& s = penalties[group.members[i]];
        MatrixXd t = s.block(group.first, group.first, q, q);
        t = (0.5 * (t + t.transpose())).eval();
        const double norm = t.norm();
        if (!(norm > 0.0) || !std::isfinite(norm)) continue;
        a[i] = t / norm;
        log_mu[i] = rho[static_cast<Index>(group.members[i])] + std::log(norm);
        live.push_back(i);
    }

    // Stages: the unit-norm sum of the dominant penalties on the space still left splits it into
    // their range, which the stage takes, and their null space, where they vanish and the next
    // stage works with what remains. The stages' ranges make an orthonormal basis B of range(S_λ).
    MatrixXd v = MatrixXd::Identity(q, q);
    MatrixXd basis(q, rank);
    Index filled = 0;
    std::vector<Index> stage_end;
    std::vector<int> last_stage(m, -1);
    for (int stage = 0; filled < rank && !live.empty(); ++stage) {
        const Index left = v.cols();
        std::vector<std::size_t> kept;
        std::vector<MatrixXd> restricted;
        std::vector<double> score;
        for (std::size_t i : live) {
            MatrixXd b = v.transpose() * a[i] * v;
            const double nb = b.norm();
            if (!(nb > kNegligible)) continue;
            kept.push_back(i);
            restricted.push_back(b / nb);
            score.push_back(log_mu[i] + std::log(nb));
        }
        if (kept.empty()) break;
        const double best = *std::max_element(score.begin(), score.end());
        const double cut = best + std::log(kDominance);
        MatrixXd unit = MatrixXd::Zero(left, left);
        std::vector<std::size_t> rest;
        for (std::size_t j = 0; j < kept.size(); ++j) {
            last_stage[kept[j]] = stage;
            if (score[j] >= cut) {
                unit += restricted[j];
            } else {
                rest.push_back(kept[j]);
            }
        }
        lapack::SymEigen eig;
        int info = 0;
        if (!lapack::syev(unit, eig, info)) break;
        const Index need = rank - filled;
        Index take = need;
        if (!rest.empty()) {
            const double top = eig.values[left - 1];
            Index count = 0;
            for (Index j = 0; j < left; ++j) count += eig.values[j] > kRankTol * top ? 1 : 0;
            take = std::min(count, need);
        }
        take = std::min(take, left);
        if (take <= 0) break;
        basis.middleCols(filled, take).noalias() = v * eig.vectors.rightCols(take);
        filled += take;
        stage_end.push_back(filled);
        if (filled >= rank) break;
        v = (v * eig.vectors.leftCols(left - take)).eval();
        live = std::move(rest);
    }
    if (filled == 0) {
        out.value = std::nan("");
        out.gradient.setConstant(std::nan(""));
        out.hessian.setConstant(std::nan(""));
        return out;
    }

    // In B each penalty is zero beyond the last stage it was present in: set exactly, since the
    // rounding of A_k there is of order ε μ_k, which would swamp the smaller penalties' entries.
    const Index r = filled;
    const MatrixXd b = basis.leftCols(r);
    std::vector<Index> support(m, 0);
    std::vector<MatrixXd> t(m);
    MatrixXd total = MatrixXd::Zero(r, r);
    std::vector<double> mu(m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        if (last_stage[i] < 0) continue;
        const Index sup = stage_end[static_cast<std::size_t>(last_stage[i])];
        support[i] = sup;
        const MatrixXd bs = b.leftCols(sup);
        MatrixXd ti = bs.transpose() * a[i] * bs;
        t[i] = (0.5 * (ti + ti.transpose())).eval();
        mu[i] = std::exp(log_mu[i]);
        total.topLeftCorner(sup, sup) += mu[i] * t[i];
    }

    // log|M| = Σ ln M_jj + log|D⁻¹MD⁻¹| with D² = diag(M): the staged basis makes the scaled matrix
    // well conditioned whatever the ratios of the λ_k.
    Eigen::VectorXd d(r);
    double log_diag = 0.0;
    for (Index j = 0; j < r; ++j) {
        const double mjj = total(j, j);
        if (!(mjj > 0.0) || !std::isfinite(mjj)) {
            out.value = std::nan("");
            out.gradient.setConstant(std::nan(""));
            out.hessian.setConstant(std::nan(""));
            return out;
        }
        d[j] = std::sqrt(mjj);
        log_diag += std::log(mjj);
    }
    const Eigen::VectorXd d_inv = d.cwiseInverse();
    const MatrixXd c = d_inv.asDiagonal() * total * d_inv.asDiagonal();
    double log_det_c = 0.0;
    MatrixXd c_inv;
    Result<MatrixXd> l = cholesky(c);
    if (l.ok()) {
        log_det_c = cholesky_log_det(l.value());
        c_inv = cholesky_inverse(l.value());
    } else {
        // Rounding has left the scaled matrix not quite positive definite: |eigenvalues| instead.
        lapack::SymEigen eig;
        int info = 0;
        if (!lapack::syev(c, eig, info)) {
            out.value = std::nan("");
            out.gradient.setConstant(std::nan(""));
            out.hessian.setConstant(std::nan(""));
            return out;
        }
        for (Index j = 0; j < r; ++j) log_det_c += std::log(std::fabs(eig.values[j]));
        c_inv = eig.vectors * eig.values.cwiseInverse().asDiagonal() * eig.vectors.transpose();
    }
    out.value = log_diag + log_det_c;

    // F_k = C⁻¹ μ_k D⁻¹T_kD⁻¹ = D (λ_k S_λ⁺S_k) D⁻¹ in the basis B: its trace and the traces of its
    // products are the derivatives. Only its first support_k columns are non-zero.
    std::vector<MatrixXd> f(m);
    for (std::size_t i = 0; i < m; ++i) {
        const Index sup = support[i];
        if (sup == 0) continue;
        const MatrixXd e = mu[i] * (d_inv.head(sup).asDiagonal() * t[i] * d_inv.head(sup).asDiagonal());
        f[i] = c_inv.leftCols(sup) * e;
        out.gradient[static_cast<Index>(i)] = f[i].topRows(sup).trace();
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i; j < m; ++j) {
            const Index si = support[i];
            const Index sj = support[j];
            double tr = 0.0;
            for (Index col = 0; col < si; ++col) {
                for (Index row = 0; row < sj; ++row) tr += f[i](row, col) * f[j](col, row);
            }
            double h = -tr;
            if (i == j) h += out.gradient[static_cast<Index>(i)];
            out.hessian(static_cast<Index>(i), static_cast<Index>(j)) = h;
            out.hessian(static_cast<Index>(j), static_cast<Index>(i)) = h;
        }
    }
    return out;
}

PenaltyLogDet penalty_log_det(const PenaltyGroups& groups, const std::vector<Eigen::MatrixXd>& penalties,
                              const std::vector<std::uint64_t>& ranks, const std::vector<double>& log_dets,
                              const Eigen::Ref<const Eigen::VectorXd>& rho, LoneRank rule) {
    const std::size_t m = penalties.size();
    // A context built without its groups still gets the exact value.
    PenaltyGroups computed;
    const PenaltyGroups* use = &groups;
    if (groups.n_penalties != m || groups.group_of.size() != m) {
        computed = penalty_groups(penalties);
        use = &computed;
    }
    PenaltyLogDet out;
    out.gradient.resize(static_cast<Eigen::Index>(m));
    if (use->any()) out.hessian = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    double value = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const auto kk = static_cast<Eigen::Index>(k);
        const std::ptrdiff_t gi = use->group_of[k];
        if (gi < 0) {
            const double r = lone_rank(ranks[k], rule);
            value += log_dets[k] + r * rho[kk];
            out.gradient[kk] = r;
            continue;
        }
        const PenaltyGroup& g = use->groups[static_cast<std::size_t>(gi)];
        if (g.members.front() != k) continue;
        const GroupLogDet gl = group_log_det(penalties, g, rho);
        value += gl.value;
        for (std::size_t i = 0; i < g.members.size(); ++i) {
            const auto ki = static_cast<Eigen::Index>(g.members[i]);
            out.gradient[ki] = gl.gradient[static_cast<Eigen::Index>(i)];
            for (std::size_t j = 0; j < g.members.size(); ++j)
                out.hessian(ki, static_cast<Eigen::Index>(g.members[j])) =
                    gl.hessian(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
    }
    out.value = value;
    return out;
}

}  // namespace zolvi
