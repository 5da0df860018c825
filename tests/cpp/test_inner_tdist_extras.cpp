/*
 * Fits a Student-t regression with pirls_fit and checks which weights the returned factor is built
 * from: the observed ones where they give a usable matrix, the working ones otherwise. A separate
 * expected-information block is checked when the problem asks for it. The fixture holds one
 * simulated problem and rebuilds the reference weights and penalised matrices, so a test alters
 * the problem, fits it and compares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "inner/pirls/pirls.hpp"
#include "test_inner_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr Eigen::Index kTDistN = 120;
constexpr Eigen::Index kTDistP = 4;

class TDistExtras : public ::testing::Test {
protected:
    TDistExtras() {
        // An observed weight turns negative once u² exceeds 20, that is |u| above about 4.47, more
        // than six standard deviations of the 0.7 noise below.
        prob.family = tdist_identity(5.0, 4.0);  // c = νσ² = 20: residuals of order 1 stay below it
        prob.x = share(small_design(kTDistN, kTDistP, 3));
        std::mt19937 rng(8);
        std::normal_distribution<double> noise(0.0, 0.7);
        prob.y = prob.x.dense() * VectorXd::LinSpaced(kTDistP, 1.0, -1.0);
        for (Eigen::Index i = 0; i < kTDistN; ++i) prob.y(i) += noise(rng);
        prob.prior_weights = uniform_weights(kTDistN, 0.5, 2.0, 1);
        s = 0.3 * ridge_penalty(kTDistP);
    }
    // Includes the penalty, so it compares directly with factor·factorᵀ.
    MatrixXd gram(const VectorXd& w) const { return prob.x.dense().transpose() * w.asDiagonal() * prob.x.dense() + s; }
    VectorXd observed(const InnerFit& f) const {
        VectorXd w(kTDistN);
        for (Eigen::Index i = 0; i < kTDistN; ++i) w(i) = prob.family.observed_weight(prob.y(i), f.mu(i), (*prob.prior_weights)(i));
        return w;
    }
    // The weight (ν+1)/((ν+3)σ²) is 6/32 = 0.1875 times the prior weight. The literals repeat the
    // fixture's ν = 5 and σ² = 4 and must change with them.
    VectorXd fisher() const {
        return prob.prior_weights->array() * ((5.0 + 1.0) / ((5.0 + 3.0) * 4.0));
    }
    InnerProblem<TDist> prob;
    MatrixXd s;
};

}  // namespace

TEST_F(TDistExtras, SmallResidualsUseObservedInformation) {
    for (const bool expected_info : {false, true}) {
        prob.expected_info = expected_info;
        auto r = pirls_fit(prob, s);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->converged);
        const VectorXd w_obs = observed(*r);
        // Guards the premise: with a weight at or below zero the comparisons below would test
        // another case.
        ASSERT_GT(w_obs.minCoeff(), 0.0);
        EXPECT_EQ(r->factor_weights, w_obs);
        EXPECT_LT(rel_diff(r->factor * r->factor.transpose(), gram(w_obs)), 1e-13);
        // The working weights are still the family's own rule.
        EXPECT_NE(r->working_weights, r->factor_weights);
        ASSERT_EQ(r->expected_information.has_value(), expected_info);
        if (expected_info) {
            const ExpectedInformation& e = *r->expected_information;
            EXPECT_LT(rel_diff(e.weights, fisher()), 1e-15);
            EXPECT_LT(rel_diff(e.factor * e.factor.transpose(), gram(e.weights)), 1e-13);
        }
    }
}

TEST_F(TDistExtras, DroppedSilentlyWhenWeightsOrFactorFail) {
    // Stopped at a start η = 0 with one gross outlier on a column of its own: its observed weight
    // is negative and that column's Hessian entry with it. A non-finite response makes the
    // observed weight itself non-finite. The Fisher block does not depend on the response.
    MatrixXd x = prob.x.dense();
    // Row 5 alone feeds this column, so its diagonal entry is that row's weight.
    x.col(kTDistP - 1).setZero();
    x(5, kTDistP - 1) = 1.0;
    prob.x = share(x);
    prob.max_iter = 0;
    prob.eta_start = VectorXd::Zero(1);
    prob.expected_info = true;
    // Even a ridge of 0.3 would outweigh the outlier's entry, about -0.0006 times its prior
    // weight, and hide the indefiniteness.
    s.setZero();
    const double inf = std::numeric_limits<double>::infinity();
    const struct { const char* name; double y; } cases[] = {
        {"indefinite observed Hessian", 100.0},
        {"infinite response", inf},
        {"NaN response", std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InnerProblem<TDist> p = prob;
        p.y(5) = c.y;
        auto r = pirls_fit(p, s);
        ASSERT_TRUE(r.ok()) << r.error().fmt_display();
        EXPECT_EQ(r->iterations, 0u);
        // The fit still succeeds, falling back to the working weights.
        EXPECT_EQ(r->factor_weights, r->working_weights);
        EXPECT_TRUE(r->expected_information.has_value());
    }
}
