/*
 * Checks that the outer optimiser's overrides belong to the thread that sets them, and that the
 * refusal of Fellner-Schall differs between fit paths by its label alone. An override reads as
 * empty until it is set, and again once it is set to nullopt.
 */
#include <gtest/gtest.h>

#include <thread>

#include "outer/settings.hpp"

using namespace zolvi;

TEST(OuterSettings, PerThreadAndWholeReplacement) {
    set_outer_algorithm_override(OuterAlgorithm::FellnerSchall);
    set_outer_tuning_override(OuterTuning{1e-6, 1e-7, 200});
    // Both start with a value, so the has_value checks can pass only if the new thread read empty
    // overrides and stored them here.
    std::optional<OuterAlgorithm> seen_alg = OuterAlgorithm::Newton;
    std::optional<OuterTuning> seen_tuning = OuterTuning{};
    std::thread([&] {
        seen_alg = outer_algorithm_override();
        seen_tuning = outer_tuning_override();
        set_outer_algorithm_override(OuterAlgorithm::Newton);
    }).join();
    EXPECT_FALSE(seen_alg.has_value());
    EXPECT_FALSE(seen_tuning.has_value());
    // The other thread has set Newton by now, and that must not reach this one.
    EXPECT_EQ(outer_algorithm_override(), OuterAlgorithm::FellnerSchall);
    EXPECT_EQ(outer_tuning_override(), (OuterTuning{1e-6, 1e-7, 200}));
    set_outer_algorithm_override(std::nullopt);
    set_outer_tuning_override(std::nullopt);
    EXPECT_FALSE(outer_algorithm_override().has_value());
    EXPECT_FALSE(outer_tuning_override().has_value());
}

TEST(OuterSettings, RefusalTextPerLabel) {
    for (const char* label : {"shape-parameter (joint Newton over [rho, theta])", "gaussian closed-form",
                              "quantile (ELF)", "profile-shape (rho-Newton + profile theta)", "ocat"}) {
        EXPECT_EQ(fellner_schall_refusal(label),
                  std::string("method='fREML' (Fellner-Schall) is not implemented for the ") + label +
                      " fit path, which runs damped Newton on the REML score instead. Pass method='REML'. Both "
                      "optimise the same REML criterion and Newton is generally the stronger optimiser here, so "
                      "this is an optimiser restriction, not a model change.");
    }
}
