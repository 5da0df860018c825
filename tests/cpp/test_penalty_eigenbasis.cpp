// Fits in a basis where every penalty is exact on its null space: the turned design and penalties,
// the record turned back, and the criterion that stays exact where λ heads for infinity.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/penalty_eigenbasis.hpp"
#include "penalty/penalty_group_basis.hpp"
#include "penalty/penalty_log_det.hpp"
#include "fit/entries/fit_family.hpp"
#include "inner/closed_form/closed_form.hpp"
#include "score/context.hpp"
#include "score/envelope.hpp"
#include "outer/optimize_outer.hpp"
#include "outer/rho_start.hpp"
#include "test_outer_support.hpp"

namespace zolvi {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Three cr smooths and a tensor product, whose two penalties share their columns (columns of its
// own: a line in x0 or x1 would be in its null space and a cr's).
ModelDesign mixed_design(const MatrixXd& x) {
    std::vector<TermSpec> terms;
    for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 8, std::nullopt});
    terms.push_back(TermSpec::Tensor{3, 4, 4, 4});
    return build_additive_design(terms, x).value();
}

MatrixXd uniform(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixXd x(n, d);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) x(i, j) = u(rng);
    return x;
}

double condition(const MatrixXd& t) {
    const Eigen::JacobiSVD<MatrixXd> svd(t);
    return svd.singularValues()(0) / svd.singularValues()(svd.singularValues().size() - 1);
}

TEST(PenaltyEigenbasis, TurnsLonePenaltiesAndGroups) {
    const ModelDesign given = mixed_design(uniform(200, 5, 3));
    ModelDesign turned = given;
    const PenaltyEigenbasis basis = to_penalty_eigenbasis(turned);
    ASSERT_EQ(basis.blocks.size(), 4u);
    const MatrixXd x = given.x.to_matrix();
    const MatrixXd xt = turned.x.to_matrix();
    MatrixXd u = MatrixXd::Identity(x.cols(), x.cols());
    for (const auto& b : basis.blocks) {
        const Eigen::Index m = b.u.rows();
        u.block(b.first, b.first, m, m) = b.u;
        for (const std::size_t k : b.penalties) {
            const MatrixXd& s = turned.penalties[k];
            // Diagonal, with exact zeros on the penalty's null space (a cr penalty leaves one, the
            // line, once the term is centred; each margin of the tensor product its own) and
            // positive entries elsewhere.
            EXPECT_TRUE((s - MatrixXd(s.diagonal().asDiagonal())).isZero(0.0)) << k;
            EXPECT_EQ((s.diagonal().array() > 0.0).count(), static_cast<Eigen::Index>(given.penalty_ranks[k])) << k;
            EXPECT_LT((u.transpose() * given.penalties[k] * u - s).cwiseAbs().maxCoeff(), 1e-11 * s.maxCoeff()) << k;
        }
    }
    EXPECT_EQ(basis.blocks.back().penalties, (std::vector<std::size_t>{3, 4}));
    EXPECT_LT((x * u - xt).cwiseAbs().maxCoeff(), 1e-12);

    // A record fitted in the turned basis comes back in the design's own.
    FittedGam g;
    g.beta = VectorXd::LinSpaced(x.cols(), -1.0, 2.0);
    g.vcov = MatrixXd::Identity(x.cols(), x.cols()) + VectorXd::Ones(x.cols()) * VectorXd::Ones(x.cols()).transpose();
    g.edf_per_term = VectorXd::Constant(5, 2.0);
    FittedGam back = g;
    from_penalty_eigenbasis(basis, back);
    EXPECT_LT((back.beta - u * g.beta).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_LT((back.vcov - u * g.vcov * u.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(back.vcov, back.vcov.transpose());
    // Each turned penalty counts the rows of its null space again: those of the term it covered.
    for (const auto& b : basis.blocks) {
        for (std::size_t i = 0; i < b.penalties.size(); ++i) {
            const std::size_t k = b.penalties[i];
            EXPECT_EQ(back.edf_per_term(static_cast<Eigen::Index>(k)), 2.0 + static_cast<double>(b.rows_left[i]));
            Eigen::Index rows = 0;
            for (Eigen::Index j = 0; j < x.cols(); ++j) rows += given.penalties[k].row(j).isZero(0.0) ? 0 : 1;
            EXPECT_EQ(static_cast<Eigen::Index>(given.penalty_ranks[k]) + b.rows_left[i], rows) << k;
        }
    }
}

// Every kind of term with penalties that share columns is made diagonal together, by a basis whose
// columns stay far from dependent.
TEST(PenaltyEigenbasis, TensorProductMarginsAreDiagonalTogether) {
    const MatrixXd x = uniform(500, 3, 11);
    const std::vector<std::pair<const char*, TermSpec>> cases{
        {"te(5, 5)", TermSpec::Tensor{0, 1, 5, 5}},
        {"te(10, 6)", TermSpec::Tensor{0, 1, 10, 6}},
        {"ti(5, 5)", TermSpec::Ti{{0, 1}, {5, 5}, {BasisKind::cr, BasisKind::cr}}},
        {"ti(8, 4)", TermSpec::Ti{{1, 2}, {8, 4}, {BasisKind::cr, BasisKind::cr}}},
        {"te(4, 4, 4)", TermSpec::TensorMulti{{0, 1, 2}, {4, 4, 4}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}}},
        {"ti(4, 5, 4)", TermSpec::Ti{{0, 1, 2}, {4, 5, 4}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}}},
    };
    for (const auto& [name, term] : cases) {
        const ModelDesign d = build_additive_design({term}, x).value();
        const PenaltyGroups groups = penalty_groups(d.penalties);
        ASSERT_EQ(groups.groups.size(), 1u) << name;
        const PenaltyGroup& g = groups.groups.front();
        std::vector<MatrixXd> blocks;
        std::vector<std::uint64_t> ranks;
        for (const std::size_t k : g.members) {
            blocks.push_back(d.penalties[k].block(g.first, g.first, g.size, g.size));
            ranks.push_back(d.penalty_ranks[k]);
        }
        const std::optional<PenaltyGroupBasis> b = penalty_group_basis(blocks, ranks, g.rank);
        ASSERT_TRUE(b.has_value()) << name;
        EXPECT_TRUE(b->diagonal) << name;
        const Eigen::Index shared_null = g.size - static_cast<Eigen::Index>(g.rank);
        // The shared null space comes first, orthonormal and orthogonal to the rest.
        if (shared_null > 0) {
            const MatrixXd null = b->t.leftCols(shared_null);
            EXPECT_LT((null.transpose() * b->t - MatrixXd::Identity(shared_null, g.size)).cwiseAbs().maxCoeff(), 1e-12)
                << name;
        }
        EXPECT_LT(condition(b->t), 100.0) << name;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const MatrixXd& s = b->turned[i];
            EXPECT_TRUE((s - MatrixXd(s.diagonal().asDiagonal())).isZero(0.0)) << name << " " << i;
            EXPECT_EQ((s.diagonal().array() > 0.0).count(), static_cast<Eigen::Index>(ranks[i])) << name << " " << i;
            EXPECT_LT((b->t.transpose() * blocks[i] * b->t - s).cwiseAbs().maxCoeff(), 1e-10 * s.maxCoeff())
                << name << " " << i;
        }
    }
}

// Two penalties can always be made diagonal together; three that do not commute relative to their
// sum cannot. They are turned to their sum's eigenbasis, with exact zeros on the directions that
// none of them penalises.
TEST(PenaltyEigenbasis, MembersThatDoNotCommuteKeepTheirSharedNullSpaceExact) {
    std::mt19937 rng(4);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<MatrixXd> blocks;
    for (int k = 0; k < 3; ++k) {
        MatrixXd a(6, 3);
        for (Eigen::Index i = 0; i < 6; ++i)
            for (Eigen::Index j = 0; j < 3; ++j) a(i, j) = z(rng);
        // All vanish on the last coordinate: their sum has rank 5.
        a.row(5).setZero();
        blocks.push_back(a * a.transpose());
    }
    const std::optional<PenaltyGroupBasis> b = penalty_group_basis(blocks, {3, 3, 3}, 5);
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->diagonal);
    EXPECT_LT((b->t.transpose() * b->t - MatrixXd::Identity(6, 6)).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_NEAR(std::fabs(b->t(5, 0)), 1.0, 1e-13);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(b->turned[i].row(0).isZero(0.0));
        EXPECT_TRUE(b->turned[i].col(0).isZero(0.0));
        EXPECT_LT((b->t.transpose() * blocks[i] * b->t - b->turned[i]).cwiseAbs().maxCoeff(), 1e-12 * blocks[i].norm());
    }
    // Two of them are diagonal together.
    const std::optional<PenaltyGroupBasis> two = penalty_group_basis({blocks[0], blocks[1]}, {3, 3}, 5);
    ASSERT_TRUE(two.has_value());
    EXPECT_TRUE(two->diagonal);
}

// Along the ρ of a smooth whose covariate has no effect the criterion levels off as λ grows. In the
// design's own basis its value went to pieces from about e^{20} times the data's weight on (at
// e^{30}, 18 above its limit: the rounding of S's null space, 1e-16 λ, swamped the line the data
// fit); in the penalty's eigenbasis it stays on its limit to the end of the box.
TEST(PenaltyEigenbasis, CriterionSettlesOnItsLimitAsLambdaGrows) {
    const MatrixXd x = uniform(800, 3, 5);
    VectorXd y(800);
    std::mt19937 rng(6);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (Eigen::Index i = 0; i < 800; ++i) y(i) = std::sin(2.0 * std::numbers::pi * x(i, 0)) + noise(rng);
    std::vector<TermSpec> terms;
    for (std::uint64_t j = 0; j < 3; ++j) terms.push_back(TermSpec::Cr{j, 10, std::nullopt});
    ModelDesign d = build_additive_design(terms, x).value();
    to_penalty_eigenbasis(d);
    auto ctx = make_score_context<Gaussian>(make_gaussian_problem(d.penalties, d.x, y, std::nullopt), d.penalty_ranks,
                                            d.penalty_log_dets, d.null_space_dim);
    const double start = penalty_reference_rho(d.x.weighted_column_squares(VectorXd::Ones(800)), d.penalties)(2);
    VectorXd rho{{2.0, 10.0, 10.0}};
    std::vector<double> v;
    for (const double r : {10.0, 15.0, 20.0, 25.0, 30.0}) {
        rho(2) = start + r;
        v.push_back(envelope_evaluate(ctx, rho).value().value);
    }
    // Each e^5 further, the change shrinks by about that factor.
    for (std::size_t i = 2; i < v.size(); ++i)
        EXPECT_LT(std::fabs(v[i] - v[i - 1]), 0.05 * std::fabs(v[i - 1] - v[i - 2])) << i;
    EXPECT_LT(std::fabs(v[4] - v[3]), 1e-8);
}

// A tensor product whose truth lies in its null space (a bilinear surface), Gaussian.
struct TensorData {
    ModelDesign design;
    VectorXd y;
};
TensorData bilinear_tensor_data(Eigen::Index n, unsigned seed) {
    const MatrixXd x = uniform(n, 2, seed);
    std::mt19937 rng(seed + 1);
    std::normal_distribution<double> noise(0.0, 0.4);
    VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = 0.5 + x(i, 0) - x(i, 1) + 1.5 * x(i, 0) * x(i, 1) + noise(rng);
    return {build_additive_design({TermSpec::Tensor{0, 1, 5, 5}}, x).value(), y};
}

double gaussian_criterion(const ModelDesign& d, const VectorXd& y, const VectorXd& rho) {
    auto ctx = make_score_context<Gaussian>(make_gaussian_problem(d.penalties, d.x, y, std::nullopt), d.penalty_ranks,
                                            d.penalty_log_dets, d.null_space_dim);
    return envelope_evaluate(ctx, rho).value().value;
}

// The criterion is the same in the turned basis, where the basis of a tensor product is not
// orthogonal, as in the design's own, wherever the latter is exact.
TEST(PenaltyEigenbasis, TensorCriterionIsTheSameInBothBases) {
    const TensorData data = bilinear_tensor_data(600, 21);
    ModelDesign turned = data.design;
    to_penalty_eigenbasis(turned);
    const VectorXd start = rho_start(data.design.x, std::nullopt, data.design.penalties);
    for (const VectorXd& at : {VectorXd{{0.0, 0.0}}, VectorXd{{4.0, -3.0}}, VectorXd{{-5.0, 8.0}}}) {
        const VectorXd rho = start + at;
        const double v = gaussian_criterion(data.design, data.y, rho);
        EXPECT_NEAR(gaussian_criterion(turned, data.y, rho), v, 1e-10 * std::fabs(v)) << at.transpose();
    }
}

// Where the data want a tensor product's penalties at the limit, the criterion falls on from the
// fitted point to the end of the box, exact to 1e-11 of its value: along both penalties where the
// data want the null space, along one where they want the other inside. In the design's own basis
// the rounding of λ_k S_k reached the directions only the other penalty or only the data hold, and
// beyond about e^{20} times the data's weight the value went astray.
TEST(PenaltyEigenbasis, TensorCriterionFallsTowardsTheLimitToTheEndOfTheBox) {
    struct Case {
        Eigen::Index n;
        unsigned seed;
        VectorXd direction;
    };
    const std::vector<Case> cases{{1000, 14, VectorXd{{1.0, 1.0}}},
                                  {5000, 57, VectorXd{{1.0, 1.0}}},
                                  {5000, 4, VectorXd{{1.0, 0.0}}},
                                  {1000, 2, VectorXd{{0.0, 1.0}}}};
    for (const Case& c : cases) {
        const TensorData data = bilinear_tensor_data(c.n, c.seed);
        const FittedGam g = fit_family(Gaussian{}, data.design, static_cast<std::uint64_t>(c.n), data.y, std::nullopt).value();
        ASSERT_TRUE(g.converged) << c.seed;
        ModelDesign d = data.design;
        to_penalty_eigenbasis(d);
        const VectorXd start = rho_start(d.x, std::nullopt, d.penalties);
        // The fit went far up along the direction and stayed inside across it.
        for (Eigen::Index k = 0; k < 2; ++k) {
            if (c.direction(k) > 0.0) {
                ASSERT_GT(g.rho(k) - start(k), 13.0) << c.seed;
            } else {
                ASSERT_LT(g.rho(k) - start(k), 5.0) << c.seed;
            }
        }
        double last = gaussian_criterion(d, data.y, g.rho);
        const double room = (start - g.rho).cwiseQuotient(c.direction).minCoeff() + kRhoSpan;
        for (double t = 0.5; t <= room; t += 0.5) {
            const double v = gaussian_criterion(d, data.y, g.rho + t * c.direction);
            EXPECT_LE(v, last + 1e-11 * std::fabs(last)) << "seed " << c.seed << " at " << t;
            last = v;
        }
    }
}

// The quantile fit chooses its scale from a ridged least-squares start. A tensor product's basis is
// not orthogonal, and there the ridge would give another start and another σ: the start is made in
// the design's own basis, so the fit's σ is the one the design itself gives.
TEST(PenaltyEigenbasis, QuantileScaleIsTheDesignsOwn) {
    const MatrixXd x = uniform(600, 3, 31);
    VectorXd y(600);
    std::mt19937 rng(32);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (Eigen::Index i = 0; i < 600; ++i)
        y(i) = std::sin(2.0 * std::numbers::pi * x(i, 0)) * std::cos(std::numbers::pi * x(i, 1)) + x(i, 2) + noise(rng);
    const ModelDesign d =
        build_additive_design({TermSpec::Tensor{0, 1, 5, 5}, TermSpec::Cr{2, 8, std::nullopt}}, x).value();
    const double sigma =
        elf_warm_start(d.x.to_matrix(), y, d.penalties, 0.8, std::nan(""), std::nan(""), std::nullopt).value().sigma;
    ELF family;
    family.tau = 0.8;
    const FittedGam g = fit_family(family, d, 600, y, std::nullopt).value();
    EXPECT_EQ(g.scale, sigma);
}

// The same fit in either basis where λ is moderate.
TEST(PenaltyEigenbasis, FitsAgreeWithTheDesignsOwnBasis) {
    const testing::SimData sim = testing::sim_data(400, 9);
    const ModelDesign design = testing::two_smooths(sim);
    std::mt19937 rng(10);
    VectorXd y(400);
    for (Eigen::Index i = 0; i < 400; ++i) y(i) = std::poisson_distribution<int>(std::exp(0.5 + sim.f(i)))(rng);
    const FittedGam g = fit_family(Poisson{}, design, 400, y, std::nullopt).value();
    ASSERT_TRUE(g.converged);
    // β and the covariance at the fitted ρ, by the closed-form pieces of the design's own basis.
    ModelDesign plain = design;
    const Eigen::MatrixXd x = plain.x.to_matrix();
    const VectorXd mu = (x * g.beta).array().exp();
    const MatrixXd h = x.transpose() * mu.asDiagonal() * x + penalty_sum(plain.penalties, g.rho, x.cols());
    const VectorXd score = x.transpose() * (y - mu) - penalty_sum(plain.penalties, g.rho, x.cols()) * g.beta;
    EXPECT_LT(score.cwiseAbs().maxCoeff(), 1e-6 * (x.transpose() * y).cwiseAbs().maxCoeff());
    EXPECT_LT((g.vcov - MatrixXd(h.inverse())).cwiseAbs().maxCoeff(), 1e-6 * g.vcov.cwiseAbs().maxCoeff());
    const double edf = (h.inverse() * x.transpose() * mu.asDiagonal() * x).trace();
    EXPECT_NEAR(g.edf_total, edf, 1e-6);
}

}  // namespace
}  // namespace zolvi
