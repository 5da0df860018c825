#include "fit/finite_inputs.hpp"

#include <cmath>
#include <cstdint>
#include <set>

#include "common/format.hpp"
#include "design/additive.hpp"

namespace zolvi {

Status check_finite(const char* name, const Eigen::Ref<const Eigen::VectorXd>& v, const char* unit) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v(i)))
            return ZolviError::invalid_parameter(format("{} must be finite; got {} at {} {}", name, v(i), unit, i));
    }
    return ok_status();
}

Status check_finite_columns(const char* name, const Eigen::Ref<const Eigen::MatrixXd>& x,
                            const std::vector<TermSpec>& terms) {
    std::set<std::uint64_t> cols;
    for (const TermSpec& t : terms)
        for (std::uint64_t c : columns_read(t))
            if (c < static_cast<std::uint64_t>(x.cols())) cols.insert(c);
    // Row by row, so that the first bad row is the one reported whatever the column.
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        for (std::uint64_t c : cols) {
            const double v = x(i, static_cast<Eigen::Index>(c));
            if (!std::isfinite(v))
                return ZolviError::invalid_parameter(
                    format("{} must be finite in the columns the terms read; got {} at row {}, column {}", name, v, i,
                           c));
        }
    }
    return ok_status();
}

}  // namespace zolvi
