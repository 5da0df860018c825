/*
 * Builds natural cubic splines from a set of knots, along with the penalty on their curvature.
 * Knots given by a caller and knots placed on a data column both pass through CrBasis::create, so
 * the later code can divide by the gaps between them. The polynomial pieces are solved for once,
 * when a CrRowEvaluator is constructed, and each row is then a bisection and one cubic per basis
 * function; cr_basis_matrix stacks such rows. cr_penalty_matrix needs the knots alone and does not
 * use the pieces.
 */
#include "basis/cr.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "common/numeric.hpp"

namespace zolvi {

namespace {

// Sorts numbers (no NaN) into ascending order: a least-significant-digit radix sort on their bit
// patterns mapped to unsigned order, 11 bits a pass, passes whose digit is the same in every key
// skipped. A column of a million rows sorts in a fraction of a comparison sort's time. −0 comes
// just before +0.
void sort_numbers(std::vector<double>::iterator first, std::vector<double>::iterator last) {
    const auto n = static_cast<std::size_t>(last - first);
    // For short input a comparison sort costs less than clearing and summing 2048 buckets in each
    // pass.
    if (n < 1024) {
        std::sort(first, last, [](double a, double b) { return a < b; });
        return;
    }
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    std::vector<std::uint64_t> keys(n), spare(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(first[static_cast<std::ptrdiff_t>(i)]);
        // Negative numbers have all bits flipped, so that a larger magnitude sorts lower; the
        // others get the sign bit set, which puts them above every negative. For example 1.0 goes
        // from 0x3FF0000000000000 to 0xBFF0000000000000, and -1.0 from 0xBFF0000000000000 to
        // 0x400FFFFFFFFFFFFF.
        keys[i] = (bits & kSign) != 0 ? ~bits : bits | kSign;
    }
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::array<std::size_t, kBuckets> count{};
    // Six passes, at shifts 0 to 55; the last one sees the 9 bits that remain.
    for (int shift = 0; shift < 64; shift += kBits) {
        count.fill(0);
        for (const std::uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
        if (count[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;
        std::size_t sum = 0;
        // Turns counts into the first output position of each bucket: counts 2, 0, 3 become 0, 2,
        // 2.
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        // Keys with equal digits are written in the order they are read. The sort depends on this,
        // since it preserves the order set by the lower digits.
        for (const std::uint64_t k : keys) spare[count[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(spare);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        first[static_cast<std::ptrdiff_t>(i)] = std::bit_cast<double>((k & kSign) != 0 ? k & ~kSign : ~k);
    }
}

ZolviError too_few_knots(std::uint64_t k) { return ZolviError::invalid_parameter(format("CR spline needs k ≥ 3 (got {})", k)); }

// Cubic pieces of every cardinal spline: piece i of basis function j is
// a(j,i) + b(j,i)·t + c(j,i)·t² + d(j,i)·t³ on [x_i, x_{i+1}]. Stored k × (k−1) so that all basis
// functions of one piece are contiguous.
struct CardinalPieces {
    Eigen::MatrixXd a, b, c, d;
    // Slope of each basis function at the first and last knot, used to continue it as a straight
    // line outside the knots.
    Eigen::VectorXd left_slope, right_slope;
};

// Solves one natural spline per basis function, with the value 1 at its own knot and 0 at the
// others. The knots must be strictly increasing, because each gap h is a divisor.
CardinalPieces cardinal_pieces(const Eigen::VectorXd& x) {
    const Eigen::Index k = x.size();
    const Eigen::Index pieces = k - 1;
    Eigen::VectorXd h(pieces);
    for (Eigen::Index i = 0; i < pieces; ++i) h(i) = x(i + 1) - x(i);

    CardinalPieces out;
    out.a.setZero(k, pieces);
    out.b.resize(k, pieces);
    out.c.resize(k, pieces);
    out.d.resize(k, pieces);
    out.left_slope.resize(k);
    out.right_slope.resize(k);

    Eigen::VectorXd y(k), alpha(k), l(k), mu(k), z(k), cc(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        y.setZero();
        y(j) = 1.0;
        for (Eigen::Index i = 1; i <= k - 2; ++i) {
            alpha(i) = (3.0 / h(i)) * (y(i + 1) - y(i)) - (3.0 / h(i - 1)) * (y(i) - y(i - 1));
        }
        // These three values fix the second derivative at zero at the first knot; cc(k - 1) = 0
        // does the same at the last.
        l(0) = 1.0;
        mu(0) = 0.0;
        z(0) = 0.0;
        // Forward elimination of the tridiagonal system. Its diagonal outweighs the neighbouring
        // entries, so no pivoting is needed.
        for (Eigen::Index i = 1; i <= k - 2; ++i) {
            l(i) = 2.0 * (h(i - 1) + h(i)) - h(i - 1) * mu(i - 1);
            mu(i) = h(i) / l(i);
            z(i) = (alpha(i) - h(i - 1) * z(i - 1)) / l(i);
        }
        cc(k - 1) = 0.0;
        for (Eigen::Index i = k - 2; i >= 0; --i) cc(i) = z(i) - mu(i) * cc(i + 1);

        for (Eigen::Index i = 0; i < pieces; ++i) {
            out.a(j, i) = y(i);
            // Follows from requiring the piece to reach y(i + 1) at t = h(i), once c and d are
            // known from the second derivatives.
            out.b(j, i) = (y(i + 1) - y(i)) / h(i) - h(i) * (cc(i + 1) + 2.0 * cc(i)) / 3.0;
            out.c(j, i) = cc(i);
            out.d(j, i) = (cc(i + 1) - cc(i)) / (3.0 * h(i));
        }
        const Eigen::Index last = pieces - 1;
        const double hl = h(last);
        out.left_slope(j) = out.b(j, 0);
        // The derivative b + 2ct + 3dt² of the last piece, taken at its right end t = hl.
        out.right_slope(j) = out.b(j, last) + 2.0 * out.c(j, last) * hl + 3.0 * out.d(j, last) * (hl * hl);
    }
    return out;
}

}  // namespace

Result<CrBasis> CrBasis::create(Eigen::VectorXd knots) {
    if (knots.size() <= 2) return too_few_knots(static_cast<std::uint64_t>(knots.size()));
    for (Eigen::Index i = 0; i + 1 < knots.size(); ++i) {
        // Written as a negated "less than" so that a NaN on either side is refused too.
        if (!(knots(i) < knots(i + 1))) {
            return ZolviError::invalid_parameter("CR spline knots must be strictly increasing");
        }
    }
    return CrBasis(std::move(knots));
}

Result<CrBasis> place_cr_knots(const Eigen::Ref<const Eigen::VectorXd>& column, std::uint64_t k) {
    // Refused before any position is computed: k − 1 is a divisor below.
    if (k < 3) return too_few_knots(k);
    // Beyond the index range the count would turn negative in the array library.
    if (k > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max())) {
        return ZolviError::invalid_parameter(format("CR spline k={} is too large to allocate", k));
    }

    std::vector<double> sorted(column.data(), column.data() + column.size());
    // NaNs to the end, the numbers in ascending order: the same total order as less_nan_last.
    const auto numbers_end = std::partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); });
    sort_numbers(sorted.begin(), numbers_end);

    // Absolute tolerance against the last kept value; NaNs (sorted last) never pass it.
    std::vector<double> u;
    u.reserve(sorted.size());
    for (double v : sorted) {
        // Comparing with the last kept value stops a chain of close values from collapsing into
        // one: of 0, 0.8e-12 and 1.6e-12, the first and third stay. A column of NaNs alone keeps
        // one NaN, and create then refuses the knots.
        if (u.empty() || std::fabs(v - u.back()) > 1e-12) u.push_back(v);
    }
    const std::uint64_t j = u.size();

    Eigen::VectorXd knots(static_cast<Eigen::Index>(k));
    const double km1 = static_cast<double>(k - 1);
    if (j >= k) {
        const double jm1 = static_cast<double>(j - 1);
        for (std::uint64_t i = 0; i < k; ++i) {
            // Spreads k positions over the indices 0 to j - 1 and interpolates between neighbours.
            // With j = 6 and k = 3 the positions are 0, 2.5 and 5, so the middle knot lies halfway
            // between u[2] and u[3].
            const double pos = (static_cast<double>(i) / km1) * jm1;
            const std::int64_t idx = floor_to_i64(pos);
            const auto ui = static_cast<std::size_t>(std::max<std::int64_t>(idx, 0));
            double knot;
            if (ui < j - 1) {
                const double f = pos - static_cast<double>(idx);
                knot = (1.0 - f) * u[ui] + f * u[ui + 1];
            } else {
                // At the last index there is no u[ui + 1] to read, so the largest value is taken
                // as it is.
                knot = u[j - 1];
            }
            knots(static_cast<Eigen::Index>(i)) = knot;
        }
    } else {
        const double lo = j > 0 ? u.front() : 0.0;
        const double hi = j > 0 ? u.back() : 1.0;
        // Two distinct values 0 and 1 with k = 5 give knots 0, 0.25, 0.5, 0.75 and 1. A single
        // distinct value gives step 0, and create refuses the equal knots.
        const double step = (hi - lo) / km1;
        for (std::uint64_t i = 0; i < k; ++i) knots(static_cast<Eigen::Index>(i)) = lo + static_cast<double>(i) * step;
    }
    return CrBasis::create(std::move(knots));
}

// Keeps its own copy of the knots, so the evaluator does not depend on the lifetime of basis.
CrRowEvaluator::CrRowEvaluator(const CrBasis& basis) : knots_(basis.knots()) {
    CardinalPieces pc = cardinal_pieces(knots_);
    a_ = std::move(pc.a);
    b_ = std::move(pc.b);
    c_ = std::move(pc.c);
    d_ = std::move(pc.d);
    left_slope_ = std::move(pc.left_slope);
    right_slope_ = std::move(pc.right_slope);
}

// The caller provides room for k doubles at out; nothing here checks it.
void CrRowEvaluator::row(double xr, double* out) const {
    const Eigen::Index k = knots_.size();
    const double first = knots_(0);
    const double last = knots_(k - 1);
    if (xr < first) {
        const double dx = xr - first;
        for (Eigen::Index j = 0; j < k; ++j) out[j] = (j == 0 ? 1.0 : 0.0) + dx * left_slope_(j);
    } else if (!(xr > last)) {
        // NaN also lands here and yields a NaN row.
        Eigen::Index lo = 0, hi = k - 1;
        // Keeps knots_(lo) <= xr for a number, and ends with neighbouring knots. With knots 0, 1,
        // 2, 3 and xr = 2, lo goes 0, 1, 2, so a value on an inner knot uses the piece to its
        // right at t = 0. The last knot uses the last piece at its right end.
        while (lo < hi - 1) {
            const Eigen::Index mid = (lo + hi) / 2;
            if (xr < knots_(mid)) {
                hi = mid;
            } else {
                lo = mid;
            }
        }
        const double t = xr - knots_(lo);
        const double t2 = t * t;
        const double t3 = t * t2;
        const double* a = a_.col(lo).data();
        const double* b = b_.col(lo).data();
        const double* c = c_.col(lo).data();
        const double* d = d_.col(lo).data();
        for (Eigen::Index j = 0; j < k; ++j) out[j] = ((a[j] + b[j] * t) + c[j] * t2) + d[j] * t3;
    } else {
        const double dx = xr - last;
        for (Eigen::Index j = 0; j < k; ++j) out[j] = (j == k - 1 ? 1.0 : 0.0) + dx * right_slope_(j);
    }
}

Eigen::MatrixXd cr_basis_matrix(const CrBasis& basis, const Eigen::Ref<const Eigen::VectorXd>& x) {
    const CrRowEvaluator ev(basis);
    const Eigen::Index k = ev.k();
    const Eigen::Index n = x.size();
    Eigen::MatrixXd out(n, k);
    // The evaluator writes k adjacent doubles, while a row of the column-major result is not
    // adjacent in memory, hence this buffer.
    Eigen::VectorXd row(k);
    for (Eigen::Index r = 0; r < n; ++r) {
        ev.row(x(r), row.data());
        for (Eigen::Index j = 0; j < k; ++j) out(r, j) = row[j];
    }
    return out;
}

// D turns knot values into jumps of slope at the inner knots, and B links those jumps to the
// second derivatives there. With knots 0, 1, 2, D is (1, -2, 1) and B is 2/3, so S(0,0) = 1.5 and
// S(1,1) = 6.
std::vector<Eigen::MatrixXd> cr_penalty_matrix(const CrBasis& basis) {
    const Eigen::VectorXd& kn = basis.knots();
    const Eigen::Index k = kn.size();
    const Eigen::Index m = k - 2;
    Eigen::VectorXd h(k - 1);
    for (Eigen::Index i = 0; i < k - 1; ++i) h(i) = kn(i + 1) - kn(i);

    Eigen::MatrixXd dmat = Eigen::MatrixXd::Zero(m, k);
    // Each row gives zero for values on a straight line, so constants and lines carry no penalty.
    for (Eigen::Index r = 0; r < m; ++r) {
        dmat(r, r) = 1.0 / h(r);
        dmat(r, r + 1) = -1.0 / h(r) - 1.0 / h(r + 1);
        dmat(r, r + 2) = 1.0 / h(r + 1);
    }
    // With three knots m is 1: gamma is empty and the elimination loops do not run.
    Eigen::VectorXd beta(m), gamma(m > 1 ? m - 1 : 0);
    for (Eigen::Index r = 0; r < m; ++r) beta(r) = (h(r) + h(r + 1)) / 3.0;
    for (Eigen::Index r = 0; r + 1 < m; ++r) gamma(r) = h(r + 1) / 6.0;

    // B⁻¹D column by column with the Thomas algorithm.
    Eigen::MatrixXd binv_d(m, k);
    Eigen::VectorXd bp(m), rhs(m);
    for (Eigen::Index col = 0; col < k; ++col) {
        // Elimination overwrites the diagonal, so each column starts from a new copy.
        bp = beta;
        rhs = dmat.col(col);
        for (Eigen::Index r = 0; r + 1 < m; ++r) {
            const double q = gamma(r) / bp(r);
            bp(r + 1) -= gamma(r) * q;
            rhs(r + 1) -= q * rhs(r);
        }
        auto z = binv_d.col(col);
        z(m - 1) = rhs(m - 1) / bp(m - 1);
        for (Eigen::Index r = m - 2; r >= 0; --r) z(r) = (rhs(r) - gamma(r) * z(r + 1)) / bp(r);
    }
    std::vector<Eigen::MatrixXd> out;
    out.emplace_back(dmat.transpose() * binv_d);
    return out;
}

}  // namespace zolvi
