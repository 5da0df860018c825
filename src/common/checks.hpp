// Uniform checks of input values: the caller supplies the fixed message, the check adds what it
// found, so every refusal of one kind reads the same way:
//   "{message}; got {name}={value} at row {row}"   (a sequence)
//   "{message}; got {name}={value}"                (a single value)
// The predicates are written so that NaN never passes.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "common/format.hpp"

namespace zolvi {

inline bool is_finite(double v) { return std::isfinite(v); }
inline bool is_non_negative_finite(double v) { return v >= 0.0 && std::isfinite(v); }
inline bool is_positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// The first entry of `values` (anything with size() and operator()(i)) that fails `accept`,
// visited from row 0 on, is refused with InvalidParameter.
template <typename Values, typename Accept>
Status require_each(const Values& values, Accept accept, std::string_view message, std::string_view name) {
    const auto n = values.size();
    for (decltype(values.size()) i = 0; i < n; ++i) {
        const double v = values(i);
        if (!accept(v)) {
            return ZolviError::invalid_parameter(
                format("{}; got {}={} at row {}", message, name, v, static_cast<std::uint64_t>(i)));
        }
    }
    return ok_status();
}

template <typename Accept>
Status require_value(double value, Accept accept, std::string_view message, std::string_view name) {
    if (accept(value)) return ok_status();
    return ZolviError::invalid_parameter(format("{}; got {}={}", message, name, value));
}

template <typename Values>
Status require_finite_each(const Values& values, std::string_view message, std::string_view name) {
    return require_each(values, is_finite, message, name);
}

template <typename Values>
Status require_non_negative_finite_each(const Values& values, std::string_view message, std::string_view name) {
    return require_each(values, is_non_negative_finite, message, name);
}

inline Status require_positive_finite(double value, std::string_view message, std::string_view name) {
    return require_value(value, is_positive_finite, message, name);
}

}  // namespace zolvi
