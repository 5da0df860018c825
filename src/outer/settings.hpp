// Per-thread outer settings: which algorithm chooses the smoothing parameters, and with which
// tolerances. Each thread starts with both unset; only the module's setters write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zolvi {

enum class OuterAlgorithm : std::uint8_t { Newton = 0, FellnerSchall = 1 };

// The tolerances and the step budget of the damped Newton search, the one settings type of every
// outer path: a path's default, or the thread's override in its place. How a step is capped,
// repaired and searched is the path's own (its Newton policy). Both tolerances are in the
// criterion's own units (V is a negative log-likelihood), so they mean the same at any n.
struct OuterTuning {
    // Bound on the Newton decrement ½ g'H⁻¹g: what the Newton model says V can still fall.
    double grad_tol;
    // Bound on the change of V over the last step.
    double reml_tol;
    std::uint64_t max_iter;
    bool operator==(const OuterTuning&) const = default;
};

// The tuning of every path that states none of its own.
inline constexpr OuterTuning kDefaultOuterTuning{1e-5, 1e-5, 200};

std::optional<OuterAlgorithm> outer_algorithm_override();
void set_outer_algorithm_override(std::optional<OuterAlgorithm> value);

std::optional<OuterTuning> outer_tuning_override();
void set_outer_tuning_override(std::optional<OuterTuning> value);

// The refusal of fit paths that run damped Newton only; `path_label` names the path.
std::string fellner_schall_refusal(const char* path_label);

}  // namespace zolvi
