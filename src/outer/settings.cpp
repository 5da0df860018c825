/*
 * Holds one optional algorithm and one optional tuning per thread, handed out by value, and builds
 * the refusal text for Newton-only paths. A worker thread does not inherit what its creator set.
 */
#include "outer/settings.hpp"

#include "common/format.hpp"

namespace zolvi {

namespace {
thread_local std::optional<OuterAlgorithm> t_algorithm;
thread_local std::optional<OuterTuning> t_tuning;
}  // namespace

std::optional<OuterAlgorithm> outer_algorithm_override() { return t_algorithm; }
// Replaces whatever was set; passing an empty optional clears the override.
void set_outer_algorithm_override(std::optional<OuterAlgorithm> value) { t_algorithm = value; }

std::optional<OuterTuning> outer_tuning_override() { return t_tuning; }
void set_outer_tuning_override(std::optional<OuterTuning> value) { t_tuning = value; }

std::string fellner_schall_refusal(const char* path_label) {
    return format(
        "method='fREML' (Fellner-Schall) is not implemented for the {} fit path, which runs damped Newton on "
        "the REML score instead. Pass method='REML'. Both optimise the same REML criterion and Newton is "
        "generally the stronger optimiser here, so this is an optimiser restriction, not a model change.",
        path_label);
}

}  // namespace zolvi
