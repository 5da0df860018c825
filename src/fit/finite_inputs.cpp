/*
 * Chooses the entries and the wording for two finiteness checks and leaves the scan itself to
 * require_each and require_each_cell.
 */
#include "fit/finite_inputs.hpp"

#include <cstdint>
#include <set>

#include "common/checks.hpp"
#include "common/format.hpp"
#include "design/additive.hpp"

namespace zolvi {

Status check_finite(const char* name, const Eigen::Ref<const Eigen::VectorXd>& v, const char* unit) {
    return require_each(v, is_finite, format("{} must be finite", name), "", unit);
}

Status check_finite_columns(const char* name, const Eigen::Ref<const Eigen::MatrixXd>& x,
                            const std::vector<TermSpec>& terms) {
    // A set, so that a column shared by several terms is checked once, in ascending column order.
    std::set<std::uint64_t> cols;
    for (const TermSpec& t : terms)
        for (std::uint64_t c : columns_read(t))
            if (c < static_cast<std::uint64_t>(x.cols())) cols.insert(c);
    return require_each_cell(x, cols, is_finite, format("{} must be finite in the columns the terms read", name));
}

}  // namespace zolvi
