// The evaluation after an accepted line-search trial takes the trial's inner fit instead of
// refitting; it must give exactly what a refit gives, and never a fit from another point.
#include <gtest/gtest.h>

#include "outer/pirls_path.hpp"
#include "test_outer_support.hpp"

using namespace zolvi;
using namespace zolvi::testing;
using zolvi::outer_detail::PirlsCriterion;
using zolvi::outer_detail::pirls_context;

namespace {

struct Evaluated {
    CriterionEval eval;
    FitStats stats;
};

// Trials at `trials` in order, then the evaluation at `at`; with `drop` the stored trial fit is
// discarded first, which forces a refit.
Evaluated run(const std::vector<Eigen::VectorXd>& trials, const Eigen::VectorXd& at, bool drop) {
    const SimData d = sim_data(400, 21);
    FitConfig cfg{two_smooths(d), 400, simulate<Poisson>(d, 5), std::nullopt};
    ScoreContext<Poisson> ctx = pirls_context(Poisson{}, cfg);
    PirlsCriterion<Poisson> crit{ctx};
    // A first evaluation fills the warm-start slot, as the driver's does.
    EXPECT_TRUE(crit.evaluate(Eigen::VectorXd::Constant(2, 1.0)).ok());
    for (const auto& t : trials) EXPECT_TRUE(crit.trial(t).has_value());
    if (drop) ctx.trial_fit.reset();
    auto e = crit.evaluate(at);
    EXPECT_TRUE(e.ok());
    return {std::move(e).value(), ctx.stats};
}

void expect_same(const Evaluated& a, const Evaluated& b) {
    EXPECT_EQ(a.eval.value, b.eval.value);
    EXPECT_EQ(a.eval.gradient, b.eval.gradient);
    EXPECT_EQ(a.eval.hessian, b.eval.hessian);
    EXPECT_EQ(a.stats.inner_pirls_calls, b.stats.inner_pirls_calls);
    EXPECT_EQ(a.stats.inner_pirls_iterations_total, b.stats.inner_pirls_iterations_total);
}

}  // namespace

TEST(TrialFitReuse, EvaluationAtTheTrialPointEqualsARefit) {
    const Eigen::VectorXd r1 = Eigen::VectorXd::Constant(2, 2.5);
    const Eigen::VectorXd r2 = (Eigen::VectorXd(2) << 0.5, 4.0).finished();
    const struct {
        std::vector<Eigen::VectorXd> trials;
        Eigen::VectorXd at;
    } cases[] = {
        {{r1}, r1},      // the reused fit
        {{r1, r2}, r1},  // a later trial elsewhere: the slot holds r2, so r1 is refitted
        {{r2}, r1},      // no trial at the point
    };
    for (const auto& c : cases) expect_same(run(c.trials, c.at, false), run(c.trials, c.at, true));
}
