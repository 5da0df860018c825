/*
 * Names links, checks responses and builds floored start means for the family types. The three
 * checks share one scan and differ only in message and rejection test, so the first offending row
 * in order is the one reported.
 */
#include "family/family.hpp"

#include <cmath>

#include "common/format.hpp"

namespace zolvi {

std::string_view link_kind_name(LinkKind k) {
    switch (k) {
        case LinkKind::Identity: return "Identity";
        case LinkKind::Log: return "Log";
        case LinkKind::Logit: return "Logit";
        case LinkKind::Inverse: return "Inverse";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw ProgrammingError("link_kind_name: not a LinkKind");
}

namespace {

// The template's placeholders are filled in the order name, value, row, with rows counted from 0.
template <typename Reject>
Status scan_response(const FamVec& y, std::string_view tmpl, std::string_view name, Reject reject) {
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (reject(y[i])) return ZolviError::invalid_parameter(format(tmpl, name, y[i], i));
    }
    return ok_status();
}

}  // namespace

Eigen::VectorXd start_mean_above_share_of_mean(const FamVec& y, double share) {
    const double mean = y.size() > 0 ? y.mean() : 0.0;
    // For y = {0, 2, 4} and share 0.1 the floor is 0.2 and the start {0.2, 2, 4}; ten times y
    // gives ten times that start.
    const double floor = mean > 0.0 ? share * mean : share;
    Eigen::VectorXd m(y.size());
    for (Eigen::Index i = 0; i < y.size(); ++i) m[i] = std::fmax(y[i], floor);
    return m;
}

Status check_response_positive(std::string_view name, const FamVec& y) {
    return scan_response(y, "{} requires y > 0; got y={} at row {}", name, [](double v) { return v <= 0.0; });
}

Status check_response_nonnegative(std::string_view name, const FamVec& y) {
    return scan_response(y, "{} requires y ≥ 0; got y={} at row {}", name, [](double v) { return v < 0.0; });
}

Status check_response_unit_interval(std::string_view name, const FamVec& y) {
    // Written as a negated range test so that a NaN is rejected too.
    return scan_response(y, "{} requires y in [0, 1]; got y={} at row {}", name,
                         [](double v) { return !(v >= 0.0 && v <= 1.0); });
}

}  // namespace zolvi
