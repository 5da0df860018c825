#include "fit/persistence/validate.hpp"

#include <utility>

#include "common/format.hpp"

namespace zolvi {

namespace {

std::uint64_t dim(Eigen::Index v) { return static_cast<std::uint64_t>(v); }

}  // namespace

Status validate_fitted_gam(const FittedGam& gam) {
    if (gam.rho.size() != gam.lambda.size() || gam.rho.size() != gam.edf_per_term.size()) {
        return ZolviError::invalid_parameter(
            format("rho, lambda and edf_per_term must have one length; got {}, {} and {}", gam.rho.size(),
                   gam.lambda.size(), gam.edf_per_term.size()));
    }
    ZOLVI_TRY(std::uint64_t p, predictor_width(gam.predictor));
    if (dim(gam.beta.size()) != p) {
        return ZolviError::invalid_parameter(
            format("beta has {} coefficients but the predictor produces {} columns", gam.beta.size(), p));
    }
    if (dim(gam.vcov.rows()) != p || dim(gam.vcov.cols()) != p) {
        return ZolviError::invalid_parameter(
            format("vcov must be {} × {} (one row and column per coefficient); got {} × {}", p, p, gam.vcov.rows(),
                   gam.vcov.cols()));
    }
    return ok_status();
}

ZolviError inconsistent_record(std::string_view entry, std::string_view reason) {
    return ZolviError::invalid_parameter(format("{}: inconsistent record: {}", entry, reason));
}

Result<FittedGam> consistent_record(FittedGam gam, std::string_view entry) {
    if (auto st = validate_fitted_gam(gam); !st.ok()) return inconsistent_record(entry, st.error().message());
    return gam;
}

}  // namespace zolvi
