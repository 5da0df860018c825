/*
 * Refuses mismatched lengths and unusable values, then hands the shape-free families and the
 * quantile family ELF to optimize_outer in a FitConfig that owns the design and a copy of the
 * response. Lengths are checked first and values last, with the family's own response check
 * between them where it has one. The two check functions are shared with the entries of the
 * families that do estimate shape parameters.
 */
#include "fit/entries/fit_family.hpp"

#include <algorithm>
#include <cmath>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "outer/optimize_outer.hpp"

namespace zolvi {

Status check_fit_shapes(std::uint64_t n, const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights) {
    if (n != static_cast<std::uint64_t>(y.size())) {
        return ZolviError::invalid_parameter(
            format("x and y must have the same number of rows; got x.nrows()={}, y.len()={}", n, y.size()));
    }
    // By now n equals y.size(), so weights that match n match y too; absent weights pass.
    if (prior_weights && static_cast<std::uint64_t>(prior_weights->size()) != n) {
        return ZolviError::invalid_parameter(
            format("prior_weights length must match x rows; got weights.len()={}, x.nrows()={}",
                   prior_weights->size(), n));
    }
    return ok_status();
}

Status check_fit_values(std::uint64_t n, const FitVec& y, const std::optional<Eigen::VectorXd>& prior_weights) {
    // Nothing to fit, and every product over the rows would hand BLAS an empty leading dimension.
    if (n == 0) return ZolviError::invalid_parameter("x has no rows; a fit needs at least one");
    // Order matters: NaN and negative weights are refused first, so the sum test sees sound
    // values. Weights [0, 0] pass the first check and fail the second; [0, 1] pass both.
    if (prior_weights) {
        ZOLVI_CHECK(require_each(*prior_weights, is_non_negative_finite, "weights must be finite and non-negative"));
        // Zero weights drop their rows; with none left there is no likelihood to maximise.
        if (!(prior_weights->array() > 0.0).any())
            return ZolviError::invalid_parameter("weights are all zero; a fit needs at least one row of positive weight");
    }
    return require_each(y, is_finite, "y must be finite");
}

template <ShapeFreeFamily F>
Result<FittedGam> fit_family(const F& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    // Runs before the value checks, so a response both would refuse gets the family's own message.
    if constexpr (ResponseCheckedFamily<F>) ZOLVI_CHECK(family.validate_response(y));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));
    return optimize_outer(family, FitConfig{std::move(design), n, Eigen::VectorXd(y), prior_weights});
}

Result<FittedGam> fit_family(const ELF& family, ModelDesign design, std::uint64_t n, const FitVec& y,
                             const std::optional<Eigen::VectorXd>& prior_weights) {
    ZOLVI_CHECK(check_fit_shapes(n, y, prior_weights));
    ZOLVI_CHECK(check_fit_values(n, y, prior_weights));
    return optimize_outer(family, FitConfig{std::move(design), n, Eigen::VectorXd(y), prior_weights});
}

#define ZOLVI_FIT_FAMILY_INSTANCE(F)                                                                  \
    template Result<FittedGam> fit_family<F>(const F&, ModelDesign, std::uint64_t, const FitVec&, \
                                             const std::optional<Eigen::VectorXd>&);
// The template's body is visible only here, so each family declared extern in the header must be
// instantiated here or its callers fail to link.
ZOLVI_FIT_FAMILY_INSTANCE(Gaussian)
ZOLVI_RHO_PIRLS_FAMILIES(ZOLVI_FIT_FAMILY_INSTANCE)
#undef ZOLVI_FIT_FAMILY_INSTANCE

}  // namespace zolvi
