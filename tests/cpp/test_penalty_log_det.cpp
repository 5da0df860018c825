/*
 * Checks the log pseudo-determinant of a weighted sum of penalties, with its gradient and Hessian
 * in ρ, when several penalties share columns. One test builds penalties whose joint spectrum is
 * known in closed form and compares over weights up to 16 orders of magnitude apart. Another takes
 * the penalties of real tensor designs, where the references are direct eigenvalues, central
 * differences and the rank identity. The last counts unpenalised directions. In each test the
 * penalties are first sorted into groups, and the group's rank and columns then drive the
 * calculation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "design/additive.hpp"
#include "design/term_spec.hpp"
#include "linalg/lapack.hpp"
#include "penalty/penalty_log_det.hpp"

using namespace zolvi;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// The Q factor of a random matrix is orthogonal up to rounding. Seeding on entry makes the result
// depend on n and the seed alone, whatever drew from the global generator before.
MatrixXd orthogonal(Index n, unsigned seed) {
    std::srand(seed);
    const MatrixXd a = MatrixXd::Random(n, n);
    return Eigen::HouseholderQR<MatrixXd>(a).householderQ();
}

// Block (i, j) of the result is a(i, j) times b, so the index of a moves slowest. The
// constructor's left and right sizes rely on this order.
MatrixXd kron(const MatrixXd& a, const MatrixXd& b) {
    MatrixXd out(a.rows() * b.rows(), a.cols() * b.cols());
    for (Index i = 0; i < a.rows(); ++i)
        for (Index j = 0; j < a.cols(); ++j) out.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return out;
}

// A tensor-product penalty structure with known margin spectra, so that the spectrum of
// Σ λ_j S_j is known exactly: the sums Σ_j λ_j a_j[i_j] over every index tuple. The product space
// is rotated at random so that no penalty is diagonal, and placed at columns 2.. of a larger
// matrix, after a lone penalty on columns 0 and 1.
struct KnownSpectrum {
    // Eigenvalues of each margin's penalty; the zeros are its null space and have to be exact,
    // because the rank is counted from them.
    std::vector<VectorXd> margins;
    std::vector<MatrixXd> penalties;  // lone penalty first, then one per margin

    // The matrices have w + 3 columns: two for the lone penalty, w for the product space, and a
    // last one that no penalty touches. With margins of 5 and 6 values, w = 30 and p = 33.
    explicit KnownSpectrum(std::vector<VectorXd> m) : margins(std::move(m)) {
        Index w = 1;
        for (const auto& a : margins) w *= a.size();
        const Index p = w + 3;
        const MatrixXd rot = orthogonal(w, 11);
        MatrixXd lone = MatrixXd::Zero(p, p);
        lone(0, 0) = 1.0;
        lone(1, 1) = 2.0;
        penalties.push_back(lone);
        // Product of the sizes of the margins already placed. For sizes 5 and 6 the identities
        // around the margin are 1 and 6 wide in the first round, 5 and 1 in the second.
        Index left = 1;
        for (std::size_t j = 0; j < margins.size(); ++j) {
            const Index k = margins[j].size();
            const MatrixXd q = orthogonal(k, 3 + static_cast<unsigned>(j));
            const MatrixXd s = q * margins[j].asDiagonal() * q.transpose();
            const Index right = w / (left * k);
            // One rotation serves all margins, so the penalties keep common eigenvectors and the
            // eigenvalues of their weighted sum are plain sums. A rotation for each margin would
            // destroy the known spectrum.
            const MatrixXd full = rot.transpose() *
                                  kron(kron(MatrixXd::Identity(left, left), s), MatrixXd::Identity(right, right)) * rot;
            MatrixXd embedded = MatrixXd::Zero(p, p);
            embedded.block(2, 2, w, w) = full;
            penalties.push_back(embedded);
            left *= k;
        }
    }

    // Exact log|S_λ|₊ of the margins' penalties and its derivatives in their ρ.
    void exact(const VectorXd& rho, double& value, VectorXd& grad, MatrixXd& hess, std::size_t& rank) const {
        // Walks through every index tuple, one eigenvalue of the weighted sum each, and adds up
        // its logarithm and derivatives. ρ holds the margins' entries only, without the lone
        // penalty's.
        const std::size_t d = margins.size();
        value = 0.0;
        grad = VectorXd::Zero(static_cast<Index>(d));
        hess = MatrixXd::Zero(static_cast<Index>(d), static_cast<Index>(d));
        rank = 0;
        std::vector<Index> idx(d, 0);
        for (;;) {
            VectorXd part(static_cast<Index>(d));
            double unit = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                const double a = margins[j][idx[j]];
                unit += a;
                part[static_cast<Index>(j)] = std::exp(rho[static_cast<Index>(j)]) * a;
            }
            // The null space is judged on the unweighted sum, so no λ, however small, can change
            // the rank. Margins with 2 zeros of 5 and 2 zeros of 6 have 4 null tuples, which
            // leaves rank 30 - 4 = 26.
            if (unit > 0.0) {
                const double s = part.sum();
                ++rank;
                value += std::log(s);
                grad += part / s;
                // With s = Σ e^ρ_j a_j, the derivative of log s in ρ_j is part_j / s;
                // differentiating again gives that share on the diagonal less the product of two
                // shares.
                hess += MatrixXd((part / s).asDiagonal()) - part * part.transpose() / (s * s);
            }
            // Counts up like an odometer, last index fastest, and returns once the first index
            // wraps. The only exit is in here, so at least one margin is needed.
            std::size_t j = d;
            while (j > 0) {
                --j;
                if (++idx[j] < margins[j].size()) break;
                idx[j] = 0;
                if (j == 0) return;
            }
        }
    }
};

}  // namespace

TEST(PenaltyLogDet, ExactAgainstKnownSpectrumOverManyOrdersOfMagnitude) {
    const VectorXd a = (VectorXd(5) << 0.0, 0.0, 0.3, 1.0, 2.5).finished();
    const VectorXd b = (VectorXd(6) << 0.0, 0.0, 0.05, 0.7, 4.0, 9.0).finished();
    const VectorXd c = (VectorXd(4) << 0.0, 0.0, 1.0, 3.0).finished();
    const double l10 = std::log(10.0);
    struct Case {
        std::vector<VectorXd> margins;
        VectorXd log10_lambda;
    };
    const Case cases[] = {
        {{a, b}, (VectorXd(2) << 0.0, 0.0).finished()},
        {{a, b}, (VectorXd(2) << 4.0, -4.0).finished()},
        {{a, b}, (VectorXd(2) << -4.0, 4.0).finished()},
        {{a, b}, (VectorXd(2) << 8.0, 0.0).finished()},
        {{a, b}, (VectorXd(2) << -3.0, 5.0).finished()},
        {{a, b}, (VectorXd(2) << 1.0, 1.0 - 8.0).finished()},
        {{a, b}, (VectorXd(2) << 2.5, 3.0).finished()},
        {{a, b, c}, (VectorXd(3) << 0.0, 0.0, 0.0).finished()},
        {{a, b, c}, (VectorXd(3) << 8.0, 0.0, -8.0).finished()},
        {{a, b, c}, (VectorXd(3) << -8.0, 8.0, 0.0).finished()},
        {{a, b, c}, (VectorXd(3) << 4.0, 4.0, -4.0).finished()},
        {{a, b, c}, (VectorXd(3) << 0.0, -6.0, 2.0).finished()},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << cs.margins.size() << " margins, log10 lambda " << cs.log10_lambda.transpose());
        const KnownSpectrum ks(cs.margins);
        const Index d = static_cast<Index>(cs.margins.size());
        const VectorXd rho_m = cs.log10_lambda * l10;
        VectorXd rho(d + 1);
        // The lone penalty comes first with ρ = 0.4, which shifts every margin's index by one in
        // the comparisons below.
        rho << 0.4, rho_m;

        const PenaltyGroups groups = penalty_groups(ks.penalties);
        // The margins' penalties overlap on the product columns and form one group; the lone one
        // shares no column and is marked -1.
        ASSERT_EQ(groups.groups.size(), 1u);
        EXPECT_EQ(groups.group_of[0], -1);
        double value = 0.0;
        VectorXd grad;
        MatrixXd hess;
        std::size_t rank = 0;
        ks.exact(rho_m, value, grad, hess, rank);
        EXPECT_EQ(groups.groups[0].rank, rank);

        // Rank 2 and log determinant ln 2 are true of the lone penalty, diag(1, 2), but not of the
        // margins: the first has rank 3·6 = 18 in the two-margin cases. The comparison therefore
        // holds only if grouped penalties take their values from the group.
        const std::vector<std::uint64_t> ranks(static_cast<std::size_t>(d + 1), 2);
        const std::vector<double> log_dets(static_cast<std::size_t>(d + 1), std::log(2.0));
        const PenaltyLogDet ld = penalty_log_det(groups, ks.penalties, ranks, log_dets, rho, LoneRank::AsIs);
        // The lone penalty keeps r ρ + ℓ, with no cross-derivatives.
        EXPECT_NEAR(ld.value - (std::log(2.0) + 2.0 * 0.4), value, 1e-10 * std::fmax(1.0, std::fabs(value)));
        EXPECT_EQ(ld.gradient[0], 2.0);
        EXPECT_EQ(ld.hessian.row(0).norm() + ld.hessian.col(0).norm(), 0.0);
        for (Index j = 0; j < d; ++j) {
            EXPECT_NEAR(ld.gradient[j + 1], grad[j], 1e-10) << "margin " << j;
            for (Index l = 0; l < d; ++l) EXPECT_NEAR(ld.hessian(j + 1, l + 1), hess(j, l), 1e-10);
        }
    }
}

TEST(PenaltyLogDet, TensorDesignPenaltiesAgainstEigenvaluesAndDifferences) {
    std::srand(5);
    const MatrixXd x = (MatrixXd::Random(200, 3).array() + 1.0) / 2.0;
    const std::vector<std::vector<TermSpec>> designs = {
        {TermSpec{TermSpec::Cr{0, 6, std::nullopt}}, TermSpec{TermSpec::Tensor{1, 2, 5, 5}}},
        {TermSpec{TermSpec::TensorMulti{{0, 1, 2}, {4, 3, 4}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}}}},
        {TermSpec{TermSpec::Ti{{1, 2}, {5, 6}, {BasisKind::cr, BasisKind::cr}}}},
    };
    const double l10 = std::log(10.0);
    for (std::size_t di = 0; di < designs.size(); ++di) {
        auto design = build_additive_design(designs[di], x);
        ASSERT_TRUE(design.ok());
        const auto& pens = design->penalties;
        const PenaltyGroups groups = penalty_groups(pens);
        ASSERT_EQ(groups.groups.size(), 1u);
        const PenaltyGroup& g = groups.groups[0];
        const Index m = static_cast<Index>(pens.size());
        for (double spread : {-8.0, -4.0, -1.0, 0.0, 2.0, 4.0, 8.0}) {
            SCOPED_TRACE(::testing::Message() << "design " << di << ", log10 ratio " << spread);
            // The 0.7 stays with penalties outside the group, such as the cr term's in the first
            // design.
            VectorXd rho = VectorXd::Constant(m, 0.7);
            // Spreads the members' ρ evenly about 1, so the last λ is 10^spread times the first.
            // With three members and spread 8 the log10 offsets are -4, 0 and 4. The division
            // needs at least two members.
            for (std::size_t i = 0; i < g.members.size(); ++i)
                rho[static_cast<Index>(g.members[i])] = 1.0 + spread * l10 * (static_cast<double>(i) / static_cast<double>(g.members.size() - 1) - 0.5);
            const PenaltyLogDet ld = penalty_log_det(groups, pens, design->penalty_ranks, design->penalty_log_dets,
                                                     rho, LoneRank::AsIs);
            const GroupLogDet gl = group_log_det(g, rho);
            // The stages remembered from the other ratios change nothing.
            const GroupLogDet fresh = group_log_det(penalty_groups(pens).groups[0], rho);
            EXPECT_EQ(gl.value, fresh.value);
            EXPECT_EQ(gl.hessian, fresh.hessian);

            // Direct eigenvalues of the group's S_λ lose what is below ε λ_max: only trusted at moderate ratios.
            if (std::fabs(spread) <= 4.0) {
                MatrixXd s = MatrixXd::Zero(g.size, g.size);
                for (std::size_t k : g.members)
                    s += std::exp(rho[static_cast<Index>(k)]) * pens[k].block(g.first, g.first, g.size, g.size);
                lapack::SymEigen eig;
                int info = 0;
                ASSERT_TRUE(lapack::syev(s, eig, info));
                double direct = 0.0;
                // Eigenvalues come in ascending order, so the first size - rank belong to the null
                // space. They are skipped by count, since rounding leaves them near zero but not
                // at it.
                for (Index j = g.size - static_cast<Index>(g.rank); j < g.size; ++j) direct += std::log(eig.values[j]);
                EXPECT_NEAR(gl.value, direct, 1e-7);
            }
            // Central differences of the value and of the gradient.
            for (std::size_t i = 0; i < g.members.size(); ++i) {
                const Index k = static_cast<Index>(g.members[i]);
                VectorXd up = rho, down = rho;
                // A step of 1e-4 gives a truncation error of order 1e-8, well inside the 1e-6
                // allowed. Differencing the gradient over every l also covers the zero
                // cross-derivatives with a lone penalty.
                up[k] += 1e-4;
                down[k] -= 1e-4;
                const PenaltyLogDet lu = penalty_log_det(groups, pens, design->penalty_ranks, design->penalty_log_dets,
                                                         up, LoneRank::AsIs);
                const PenaltyLogDet lo = penalty_log_det(groups, pens, design->penalty_ranks, design->penalty_log_dets,
                                                         down, LoneRank::AsIs);
                EXPECT_NEAR((lu.value - lo.value) / 2e-4, ld.gradient[k], 1e-6);
                for (Index l = 0; l < m; ++l)
                    EXPECT_NEAR((lu.gradient[l] - lo.gradient[l]) / 2e-4, ld.hessian(l, k), 1e-6);
            }
            // Each derivative is λ_k tr(S_λ⁺S_k): they add up to the group's rank.
            double total = 0.0;
            for (std::size_t k : g.members) total += ld.gradient[static_cast<Index>(k)];
            EXPECT_NEAR(total, static_cast<double>(g.rank), 1e-8);
        }
    }
}

TEST(PenaltyLogDet, NullSpaceOfTensorTermsCountedFromTheSumOfTheirPenalties) {
    std::srand(9);
    const MatrixXd x = (MatrixXd::Random(150, 3).array() + 1.0) / 2.0;
    const std::vector<BasisKind> cr2{BasisKind::cr, BasisKind::cr};
    const struct {
        std::vector<TermSpec> terms;
        // Expected number of unpenalised coefficients, intercept included. For the cr and te pair
        // it is 1 + 1 + 3 = 5; for the three-way te, 2·2·2 products less the constant, plus the
        // intercept, give 8.
        std::uint64_t mp;
    } cases[] = {
        // intercept + the linear function of the cr term
        {{TermSpec{TermSpec::Cr{0, 8, std::nullopt}}}, 2},
        // te: the four products of the margins' null functions, less the constant the centring removes
        {{TermSpec{TermSpec::Tensor{0, 1, 5, 5}}}, 4},
        {{TermSpec{TermSpec::Cr{2, 6, std::nullopt}}, TermSpec{TermSpec::Tensor{0, 1, 5, 4}}}, 5},
        {{TermSpec{TermSpec::TensorMulti{{0, 1, 2}, {4, 4, 4}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}}}}, 8},
        // ti: the margins are centred first; linear × linear does not survive the second centring
        {{TermSpec{TermSpec::Ti{{0, 1}, {5, 5}, cr2}}}, 1},
        {{TermSpec{TermSpec::Cr{0, 6, std::nullopt}}, TermSpec{TermSpec::Cr{1, 6, std::nullopt}},
          TermSpec{TermSpec::Ti{{0, 1}, {5, 5}, cr2}}},
         3},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto design = build_additive_design(cases[i].terms, x);
        ASSERT_TRUE(design.ok());
        EXPECT_EQ(design->null_space_dim, cases[i].mp) << "case " << i;
        // The criterion's group ranks give the same count.
        const PenaltyGroups groups = penalty_groups(design->penalties);
        // Lone penalties add their own rank, a group the rank of its sum. Adding the members'
        // ranks would count shared directions twice: for te(5, 5) 15 + 15 = 30, more than the 25
        // columns, where the sum has rank 21 and leaves 4.
        std::uint64_t rank = 0;
        for (std::size_t k = 0; k < design->penalties.size(); ++k)
            if (groups.group_of[k] < 0) rank += design->penalty_ranks[k];
        for (const PenaltyGroup& g : groups.groups) rank += g.rank;
        EXPECT_EQ(static_cast<std::uint64_t>(design->x.cols()) - rank, cases[i].mp) << "case " << i;
    }
}
