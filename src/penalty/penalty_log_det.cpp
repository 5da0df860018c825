#include "penalty/penalty_log_det.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/error.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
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

using Range = PenaltyRange;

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
    for (std::size_t k = 0; k < m; ++k) ranges[k] = penalty_nonzero_range(penalties[k], penalties[k].rows());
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
        for (std::size_t k : g.members) {
            Eigen::MatrixXd t = penalties[k].block(g.first, g.first, g.size, g.size);
            t = (0.5 * (t + t.transpose())).eval();
            const double norm = t.norm();
            const bool usable = norm > 0.0 && std::isfinite(norm);
            g.unit.push_back(usable ? Eigen::MatrixXd(t / norm) : Eigen::MatrixXd::Zero(g.size, g.size));
            g.log_norm.push_back(usable ? std::log(norm) : -std::numeric_limits<double>::infinity());
        }
        Result<PenaltyRankLogDet> rl = penalty_rank_log_det(sum);
        // Every member was decomposed on its own when the design was built; their finite sum cannot fail.
        if (!rl.ok()) throw ProgrammingError("penalty_groups: " + rl.error().message());
        g.rank = rl.value().rank;
    }
    return out;
}

namespace {

GroupLogDet not_a_number(std::size_t m) {
    GroupLogDet out;
    const double nan = std::nan("");
    out.value = nan;
    out.gradient = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(m), nan);
    out.hessian = Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m), nan);
    return out;
}

// The stage after `parent` (the first one when there is none) that takes the members `dominant`
// out of the space left. `last_end` holds, per member, the end of the last stage before this one
// that the member was present in.
GroupStage make_stage(const PenaltyGroup& g, const GroupStage* parent, std::vector<std::size_t> dominant,
                      const std::vector<Eigen::Index>& last_end) {
    using Eigen::Index;
    using Eigen::MatrixXd;
    const Index q = g.size;
    const Index rank = static_cast<Index>(g.rank);
    GroupStage st;
    st.dominant = std::move(dominant);
    std::vector<std::size_t> members;
    std::vector<const MatrixXd*> parts;
    MatrixXd v;
    if (parent) {
        members = parent->next_members;
        for (const MatrixXd& u : parent->next_unit) parts.push_back(&u);
        v = parent->left;
        st.basis = parent->basis;
        st.end = parent->end;
    } else {
        for (std::size_t i = 0; i < g.members.size(); ++i) {
            if (std::isinf(g.log_norm[i])) continue;
            members.push_back(i);
            parts.push_back(&g.unit[i]);
        }
        v = MatrixXd::Identity(q, q);
        st.basis = MatrixXd(q, 0);
    }
    st.present = members;
    const Index left = v.cols();
    MatrixXd sum = MatrixXd::Zero(left, left);
    std::vector<std::size_t> rest;
    for (std::size_t j = 0; j < members.size(); ++j) {
        if (std::find(st.dominant.begin(), st.dominant.end(), members[j]) != st.dominant.end()) {
            sum += *parts[j];
        } else {
            rest.push_back(members[j]);
        }
    }
    // The basis enters only through B'A_kB, whatever the signs of its vectors.
    lapack::SymEigen eig;
    int info = 0;
    if (!symmetric_eigen(sum, eig, info)) {
        st.failed = true;
        return st;
    }
    const Index need = rank - st.end;
    Index take = need;
    if (!rest.empty()) {
        const double top = eig.values[left - 1];
        Index count = 0;
        for (Index j = 0; j < left; ++j) count += eig.values[j] > kRankTol * top ? 1 : 0;
        take = std::min(count, need);
    }
    take = std::min(take, left);
    if (take <= 0) {
        st.failed = true;
        return st;
    }
    MatrixXd basis(q, st.end + take);
    basis.leftCols(st.end) = st.basis;
    basis.rightCols(take) = multiply(v, eig.vectors.rightCols(take));
    st.basis = std::move(basis);
    st.end += take;
    if (st.end < rank && !rest.empty()) {
        st.left = multiply(v, eig.vectors.leftCols(left - take));
        const MatrixXd left_t = st.left.transpose();
        for (std::size_t i : rest) {
            MatrixXd b = multiply(multiply(left_t, g.unit[i]), st.left);
            const double nb = b.norm();
            if (!(nb > kNegligible)) continue;
            st.next_members.push_back(i);
            st.next_log_norm.push_back(std::log(nb));
            st.next_unit.push_back(b / nb);
        }
        if (!st.next_members.empty()) return st;
        st.left.resize(0, 0);
    }

    // Complete: in B each member is zero beyond the last stage it is present in. That is set
    // exactly, since the rounding of A_k there is of order ε μ_k and would swamp the entries of
    // the members that are small by comparison.
    st.complete = true;
    const std::size_t m = g.members.size();
    st.t.resize(m);
    st.support.assign(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const bool here = std::find(st.present.begin(), st.present.end(), i) != st.present.end();
        const Index sup = here ? st.end : last_end[i];
        st.support[i] = sup;
        if (sup == 0) continue;
        const MatrixXd bs = st.basis.leftCols(sup);
        const MatrixXd bs_t = bs.transpose();
        const MatrixXd t = multiply(multiply(bs_t, g.unit[i]), bs);
        st.t[i] = 0.5 * (t + t.transpose());
    }
    return st;
}

}  // namespace

// Stages: on the space still left, the members whose λ_k‖A_k‖ there is within kDominance of the
// largest dominate; the unit-norm sum of their parts splits the space into their range, which the
// stage takes, and their null space, where they vanish and the next stage works with the rest.
// The stages' ranges make an orthonormal basis B of range(S_λ), and log|S_λ|₊ = log|B'S_λB|.
GroupLogDet group_log_det(const PenaltyGroup& group, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    using Eigen::Index;
    using Eigen::MatrixXd;
    const std::size_t m = group.members.size();
    GroupLogDet out;
    out.gradient = Eigen::VectorXd::Zero(static_cast<Index>(m));
    out.hessian = MatrixXd::Zero(static_cast<Index>(m), static_cast<Index>(m));
    if (group.rank == 0 || group.size == 0) return out;

    std::vector<double> log_mu(m);
    for (std::size_t i = 0; i < m; ++i) log_mu[i] = rho[static_cast<Index>(group.members[i])] + group.log_norm[i];

    std::vector<Index> last_end(m, 0);
    std::ptrdiff_t at = -1;
    for (;;) {
        std::vector<std::size_t> members;
        std::vector<double> log_norm;
        if (at < 0) {
            for (std::size_t i = 0; i < m; ++i) {
                if (std::isinf(group.log_norm[i])) continue;
                members.push_back(i);
                log_norm.push_back(0.0);
            }
        } else {
            members = group.stages[static_cast<std::size_t>(at)].next_members;
            log_norm = group.stages[static_cast<std::size_t>(at)].next_log_norm;
        }
        if (members.empty()) return not_a_number(m);
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < members.size(); ++j) best = std::fmax(best, log_mu[members[j]] + log_norm[j]);
        // A NaN or infinite ρ leaves no sensible order of the stages.
        if (!std::isfinite(best)) return not_a_number(m);
        std::vector<std::size_t> dominant;
        for (std::size_t j = 0; j < members.size(); ++j)
            if (log_mu[members[j]] + log_norm[j] >= best + std::log(kDominance)) dominant.push_back(members[j]);

        std::vector<std::size_t>& choices =
            at < 0 ? group.first_stages : group.stages[static_cast<std::size_t>(at)].next;
        std::ptrdiff_t found = -1;
        for (std::size_t idx : choices)
            if (group.stages[idx].dominant == dominant) found = static_cast<std::ptrdiff_t>(idx);
        if (found < 0) {
            GroupStage st = make_stage(group, at < 0 ? nullptr : &group.stages[static_cast<std::size_t>(at)],
                                       std::move(dominant), last_end);
            found = static_cast<std::ptrdiff_t>(group.stages.size());
            // `choices` may refer into `stages`: record the new stage before the vector grows.
            choices.push_back(static_cast<std::size_t>(found));
            group.stages.push_back(std::move(st));
        }
        at = found;
        const GroupStage& st = group.stages[static_cast<std::size_t>(at)];
        if (st.failed) return not_a_number(m);
        for (std::size_t i : st.present) last_end[i] = st.end;
        if (st.complete) break;
    }
    const GroupStage& st = group.stages[static_cast<std::size_t>(at)];
    const Index r = st.end;

    std::vector<double> mu(m, 0.0);
    MatrixXd total = MatrixXd::Zero(r, r);
    for (std::size_t i = 0; i < m; ++i) {
        const Index sup = st.support[i];
        if (sup == 0) continue;
        mu[i] = std::exp(log_mu[i]);
        total.topLeftCorner(sup, sup) += mu[i] * st.t[i];
    }

    // log|M| = Σ ln M_jj + log|D⁻¹MD⁻¹| with D² = diag(M): in the staged basis the scaled matrix is
    // well conditioned whatever the ratios of the λ_k.
    Eigen::VectorXd d_inv(r);
    double log_diag = 0.0;
    for (Index j = 0; j < r; ++j) {
        const double mjj = total(j, j);
        if (!(mjj > 0.0) || !std::isfinite(mjj)) return not_a_number(m);
        d_inv[j] = 1.0 / std::sqrt(mjj);
        log_diag += std::log(mjj);
    }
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
        if (!lapack::syev(c, eig, info)) return not_a_number(m);
        for (Index j = 0; j < r; ++j) log_det_c += std::log(std::fabs(eig.values[j]));
        c_inv = eig.vectors * eig.values.cwiseInverse().asDiagonal() * eig.vectors.transpose();
    }
    out.value = log_diag + log_det_c;

    // F_k = C⁻¹ μ_k D⁻¹T_kD⁻¹ is λ_k S_λ⁺S_k in the scaled basis: its trace and the traces of its
    // products are the derivatives. Only its first support_k columns are non-zero.
    std::vector<MatrixXd> f(m);
    for (std::size_t i = 0; i < m; ++i) {
        const Index sup = st.support[i];
        if (sup == 0) continue;
        const MatrixXd e = mu[i] * (d_inv.head(sup).asDiagonal() * st.t[i] * d_inv.head(sup).asDiagonal());
        f[i] = multiply(c_inv.leftCols(sup), e);
        out.gradient[static_cast<Index>(i)] = f[i].topRows(sup).trace();
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i; j < m; ++j) {
            const Index si = st.support[i];
            const Index sj = st.support[j];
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
        const GroupLogDet gl = group_log_det(g, rho);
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
