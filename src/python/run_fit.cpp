#include "python/run_fit.hpp"

#include "common/format.hpp"

namespace zolvi::py {

// TODO(fit entries): std::visit over family.family into each family's fit_family once the
// entries exist; until then every family is refused here and nowhere else.
Result<FittedGam> run_fit(const FamilyChoice& family, ModelDesign design, std::uint64_t n, const Eigen::VectorXd& y,
                          const std::optional<Eigen::VectorXd>& prior_weights) {
    (void)design;
    (void)n;
    (void)y;
    (void)prior_weights;
    return ZolviError::invalid_parameter(format("family {:?} is not available yet", family.name));
}

}  // namespace zolvi::py
