#include "design/re.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "common/numeric.hpp"

namespace zolvi {

namespace {

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Values the sort cannot tell apart: numerically equal (0.0 and −0.0) or both NaN.
bool same_rank(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

std::vector<double> re_levels(const Eigen::Ref<const Eigen::VectorXd>& column) {
    std::vector<double> sorted(column.data(), column.data() + column.size());
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return less_nan_last(a, b); });

    // Equal values keep their input order, so 0.0 and −0.0 may alternate inside one run; keep
    // each bit pattern of a run once, in order of first appearance.
    std::vector<double> levels;
    std::size_t run_start = 0;
    for (double v : sorted) {
        if (!levels.empty() && !same_rank(levels.back(), v)) run_start = levels.size();
        bool seen = false;
        for (std::size_t i = run_start; i < levels.size(); ++i) {
            if (same_bits(levels[i], v)) {
                seen = true;
                break;
            }
        }
        if (!seen) levels.push_back(v);
    }
    return levels;
}

Result<ReTerm> build_re_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col) {
    if (col >= static_cast<std::uint64_t>(x.cols())) {
        throw ProgrammingError("re term: column " + std::to_string(col) + " outside x with " +
                               std::to_string(x.cols()) + " columns");
    }
    const auto column = x.col(static_cast<Eigen::Index>(col));
    if (column.size() == 0) return ZolviError::invalid_parameter("Re basis: x is empty");

    std::vector<double> levels = re_levels(column);
    Eigen::MatrixXd basis = re_indicator_matrix(column, levels);
    return ReTerm{std::move(levels), std::move(basis)};
}

std::vector<std::int32_t> re_level_index(const Eigen::Ref<const Eigen::VectorXd>& values, const std::vector<double>& levels) {
    const Eigen::Index n = values.size();
    std::vector<std::int32_t> out(static_cast<std::size_t>(n), -1);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double v = values(i);
        if (std::isnan(v)) continue;  // a NaN is never ≤ a level
        auto it = std::lower_bound(levels.begin(), levels.end(), v, [](double level, double value) { return level < value; });
        // The search lands on the first of the numerically equal levels; the matching bit pattern
        // (0.0 versus −0.0) may be a later one of the run.
        for (; it != levels.end() && *it == v; ++it) {
            if (same_bits(*it, v)) {
                out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(it - levels.begin());
                break;
            }
        }
    }
    return out;
}

Eigen::MatrixXd re_indicator_matrix(const Eigen::Ref<const Eigen::VectorXd>& values, const std::vector<double>& levels) {
    const std::vector<std::int32_t> index = re_level_index(values, levels);
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(values.size(), static_cast<Eigen::Index>(levels.size()));
    for (std::size_t i = 0; i < index.size(); ++i)
        if (index[i] >= 0) out(static_cast<Eigen::Index>(i), index[i]) = 1.0;
    return out;
}

}  // namespace zolvi
