// Uniform checks of input values: the caller supplies the fixed message, the check adds what it
// found and where, so every refusal of one kind reads the same way:
//   "{message}; got {prefix}{value} at {unit} {i}"          (a sequence; unit "row" or "index")
//   "{message}; got {value} at row {i}, column {j}"         (cells of chosen matrix columns)
//   "{message}; got {prefix}{value}"                        (a single value)
// `prefix` names the value where the message's style wants it ("y=" in "got y=-1 at row 2").
// The predicates are written so that NaN never passes, except above_or_nan, which says so.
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

// lo < v < hi. An infinite end only refuses that infinity: (3, inf) is "above 3 and finite".
struct OpenInterval {
    double lo;
    double hi;
    bool operator()(double v) const { return v > lo && v < hi; }
};
inline OpenInterval open_interval(double lo, double hi) { return {lo, hi}; }

// v > bound, or NaN: the one rule here that lets NaN through, for a check that leaves NaN to a
// later, stricter one (or to the failure it causes downstream).
struct AboveOrNaN {
    double bound;
    bool operator()(double v) const { return !(v <= bound); }
};
inline AboveOrNaN above_or_nan(double bound) { return {bound}; }

// The first entry of `values` (anything with size() and operator()(i)) that fails `accept`,
// visited from 0 on, is refused with InvalidParameter.
template <typename Values, typename Accept>
Status require_each(const Values& values, Accept accept, std::string_view message, std::string_view prefix = {},
                    std::string_view unit = "row") {
    const auto n = values.size();
    for (decltype(values.size()) i = 0; i < n; ++i) {
        const double v = values(i);
        if (!accept(v)) {
            return ZolviError::invalid_parameter(
                format("{}; got {}{} at {} {}", message, prefix, v, unit, static_cast<std::uint64_t>(i)));
        }
    }
    return ok_status();
}

// The same over the cells of the listed columns of `m`, row by row, so that the first row with a
// refused cell is reported whichever column holds it.
template <typename Matrix, typename Columns, typename Accept>
Status require_each_cell(const Matrix& m, const Columns& columns, Accept accept, std::string_view message) {
    const auto rows = m.rows();
    for (decltype(m.rows()) i = 0; i < rows; ++i) {
        for (const auto c : columns) {
            const double v = m(i, static_cast<decltype(m.rows())>(c));
            if (!accept(v)) {
                return ZolviError::invalid_parameter(format("{}; got {} at row {}, column {}", message, v,
                                                            static_cast<std::uint64_t>(i),
                                                            static_cast<std::uint64_t>(c)));
            }
        }
    }
    return ok_status();
}

// One value, refused with InvalidParameter when it fails `accept`.
template <typename Accept>
Status require_value(double value, Accept accept, std::string_view message, std::string_view prefix = {}) {
    if (accept(value)) return ok_status();
    return ZolviError::invalid_parameter(format("{}; got {}{}", message, prefix, value));
}

}  // namespace zolvi
