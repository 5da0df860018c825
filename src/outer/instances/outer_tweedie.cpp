// The shape-path driver of the Tweedie family, compiled once here.
#include "outer/shape_path_impl.hpp"

namespace zolvi {

template NewtonPolicy shape_newton_policy<Tweedie>(const RhoBox&, const Eigen::Ref<const Eigen::VectorXd>&);

Result<FittedGam> optimize_outer(const Tweedie& family, FitConfig cfg, Eigen::VectorXd theta0, std::uint64_t m) {
    return shape_path_detail::run_shape_outer(family, std::move(cfg), std::move(theta0), m);
}

}  // namespace zolvi
