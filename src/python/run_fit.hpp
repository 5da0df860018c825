// The one call from the Python layer into the typed fit entries: a chosen family, a built design
// and the caller's copied data in, a fitted record out. Runs without the interpreter lock.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/records.hpp"
#include "python/family_choice.hpp"

namespace zolvi::py {

Result<FittedGam> run_fit(const FamilyChoice& family, ModelDesign design, std::uint64_t n, const Eigen::VectorXd& y,
                          const std::optional<Eigen::VectorXd>& prior_weights);

}  // namespace zolvi::py
