// Per-thread outer settings: which algorithm chooses the smoothing parameters, and with which
// tolerances. Each thread starts with both unset; only the module's setters write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zolvi {

enum class OuterAlgorithm : std::uint8_t { Newton = 0, FellnerSchall = 1 };

struct OuterTuning {
    double grad_tol;
    double reml_tol;
    std::uint64_t max_iter;
    double max_step;
    bool operator==(const OuterTuning&) const = default;
};

std::optional<OuterAlgorithm> outer_algorithm_override();
void set_outer_algorithm_override(std::optional<OuterAlgorithm> value);

std::optional<OuterTuning> outer_tuning_override();
void set_outer_tuning_override(std::optional<OuterTuning> value);

// The refusal of fit paths that run damped Newton only; `path_label` names the path.
std::string fellner_schall_refusal(const char* path_label);

}  // namespace zolvi
