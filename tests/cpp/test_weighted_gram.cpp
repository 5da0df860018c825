// The panelled X'WX against the plain product: every panel boundary, both update paths (weights
// all ≥ 0, or some negative), and the working cross-product formed in the same pass. Where the CPU
// has them, the register tiles and the BLAS panels are both checked.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>

#include "inner/weighted_gram.hpp"
#include "test_util.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using zolvi::testing::FmaKernelsAllowed;
using zolvi::WeightedGram;

struct GramCase {
    const char* name;
    Eigen::Index n;
    Eigen::Index p;
    bool some_negative;
};

TEST(WeightedGram, MatchesTheDirectProductAcrossPanels) {
    // 32768 / 37 = 885 rows per panel: one row, a partial panel, exact multiples and a remainder.
    const GramCase cases[] = {
        {"one row", 1, 37, false},         {"partial panel", 300, 37, false}, {"two full panels", 1770, 37, false},
        {"remainder", 2001, 37, false},    {"negative weights", 2001, 37, true}, {"one column", 700, 1, false},
        {"wide", 1000, 200, false},        {"wide negative", 1000, 200, true},
    };
    for (const bool tiles : {true, false}) {
        const FmaKernelsAllowed mode(tiles);
        std::mt19937 rng(3);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (const GramCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (tiles ? ", tiles" : ", BLAS panels"));
            MatrixXd x(c.n, c.p);
            VectorXd w(c.n), z(c.n);
            for (Eigen::Index i = 0; i < c.n; ++i) {
                for (Eigen::Index j = 0; j < c.p; ++j) x(i, j) = normal(rng);
                w(i) = std::exp(normal(rng));
                if (c.some_negative && i % 7 == 3) w(i) = -w(i);
                z(i) = normal(rng);
            }
            const MatrixXd want = x.transpose() * w.asDiagonal() * x;
            const VectorXd want_cross = x.transpose() * w.asDiagonal() * z;
            const double tol = 1e-12 * (1.0 + want.cwiseAbs().maxCoeff());

            WeightedGram gram(x);
            VectorXd cross(c.p);
            const MatrixXd got = gram.form(w, z, cross);
            EXPECT_LT((got - want).cwiseAbs().maxCoeff(), tol);
            EXPECT_LT((cross - want_cross).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + want_cross.cwiseAbs().maxCoeff()));
            // The lower triangle is what a Cholesky factor reads; on the rank-k path it is mirrored.
            if (!c.some_negative) {
                EXPECT_EQ(got, got.transpose());
            }

            // A second form with other weights leaves nothing of the first behind.
            const VectorXd w2 = w.cwiseAbs() * 0.5;
            const MatrixXd got2 = gram.form(w2);
            EXPECT_LT((got2 - 0.5 * (x.transpose() * w.cwiseAbs().asDiagonal() * x)).cwiseAbs().maxCoeff(), tol);
            VectorXd cross2(c.p);
            gram.weighted_cross(z, cross2);
            EXPECT_LT((cross2 - x.transpose() * w2.asDiagonal() * z).cwiseAbs().maxCoeff(),
                      1e-12 * (1.0 + want_cross.cwiseAbs().maxCoeff()));
        }
    }
}

// Weights made while the pass runs: the same bits as form() on the finished weights, every row
// filled once and in order, and no Gram when a filled weight has no root.
TEST(WeightedGram, FilledPanelsMatchTheFinishedWeights) {
    struct FillCase {
        const char* name;
        Eigen::Index n;
        Eigen::Index bad_row;  // −1 for none
        double bad_weight;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FillCase cases[] = {
        {"one row", 1, -1, 0.0},
        {"three panels", 2001, -1, 0.0},
        {"negative in the first panel", 2001, 4, -1.0},
        {"negative in the last row", 2001, 2000, -1.0},
        {"NaN weight", 900, 450, nan},
    };
    for (const bool tiles : {true, false}) {
        const FmaKernelsAllowed mode(tiles);
        std::mt19937 rng(5);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (const FillCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (tiles ? ", tiles" : ", BLAS panels"));
            MatrixXd x(c.n, 37);
            VectorXd w_final(c.n), z_final(c.n);
            for (Eigen::Index i = 0; i < c.n; ++i) {
                for (Eigen::Index j = 0; j < 37; ++j) x(i, j) = normal(rng);
                w_final(i) = std::exp(normal(rng));
                z_final(i) = normal(rng);
            }
            if (c.bad_row >= 0) w_final(c.bad_row) = c.bad_weight;

            WeightedGram gram(x);
            VectorXd w = VectorXd::Zero(c.n), z = VectorXd::Zero(c.n), cross(37);
            Eigen::Index next = 0;
            bool in_order = true;
            const MatrixXd* got = gram.form_filled(w, z, cross, [&](Eigen::Index r0, Eigen::Index nb) {
                in_order = in_order && r0 == next;
                next = r0 + nb;
                w.segment(r0, nb) = w_final.segment(r0, nb);
                z.segment(r0, nb) = z_final.segment(r0, nb);
            });
            EXPECT_TRUE(in_order);
            EXPECT_EQ(next, c.n);
            if (c.bad_row >= 0) {
                EXPECT_EQ(got, nullptr);
                continue;
            }
            ASSERT_NE(got, nullptr);
            const MatrixXd filled = *got;
            const VectorXd filled_cross = cross;
            WeightedGram plain(x);
            VectorXd plain_cross(37);
            EXPECT_EQ(filled, plain.form(w_final, z_final, plain_cross));
            EXPECT_EQ(filled_cross, plain_cross);
        }
    }
}

TEST(WeightedGram, NaNWeightReachesTheGram) {
    MatrixXd x = MatrixXd::Ones(10, 3);
    VectorXd w = VectorXd::Ones(10);
    w(4) = std::numeric_limits<double>::quiet_NaN();
    WeightedGram gram(x);
    EXPECT_TRUE(std::isnan(gram.form(w)(0, 0)));
}

TEST(WeightedGram, NoRowsGivesZero) {
    const MatrixXd x(0, 4);
    WeightedGram gram(x);
    EXPECT_EQ(gram.form(VectorXd(0)), MatrixXd::Zero(4, 4));
}

}  // namespace


