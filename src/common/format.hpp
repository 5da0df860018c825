// Message formatting with the system's rules: `{}` writes an f64 as the shortest decimal that
// reads back to the same value (never in exponent form), integers in decimal, texts verbatim;
// `{:?}` writes a text quoted and escaped; `{:.3e}` writes an f64 as d.ddde<exp>.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace zolvi {

// Shortest round-trip decimal in fixed notation: 2 -> "2", 1e-7 -> "0.0000001", -0.0 -> "-0".
std::string format_f64(double v);
// One digit, point, three digits, 'e', exponent without '+' or padding: 0.000123456 -> "1.235e-4".
std::string format_exp3(double v);
// Double-quoted with quotes, backslashes and control characters escaped.
std::string format_quoted(std::string_view s);

namespace detail {

// One argument, already rendered for each placeholder form it may meet.
struct FmtArg {
    enum class Kind { Float, Int, Text } kind;
    double f = 0.0;
    std::string text;  // rendering for `{}`
};

inline FmtArg make_arg(double v) { return {FmtArg::Kind::Float, v, format_f64(v)}; }
inline FmtArg make_arg(float v) { return make_arg(static_cast<double>(v)); }
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
FmtArg make_arg(I v) { return {FmtArg::Kind::Int, 0.0, std::to_string(v)}; }
inline FmtArg make_arg(bool v) { return {FmtArg::Kind::Text, 0.0, v ? "true" : "false"}; }
inline FmtArg make_arg(std::string_view v) { return {FmtArg::Kind::Text, 0.0, std::string(v)}; }
inline FmtArg make_arg(const std::string& v) { return {FmtArg::Kind::Text, 0.0, v}; }
inline FmtArg make_arg(const char* v) { return {FmtArg::Kind::Text, 0.0, std::string(v)}; }

std::string format_impl(std::string_view tmpl, std::initializer_list<FmtArg> args);

}  // namespace detail

// format("got {} at row {}", 0.5, 3). Placeholders: `{}`, `{:?}` (texts), `{:.3e}` (floats);
// `{{` and `}}` write literal braces. A placeholder without an argument is written as is.
template <typename... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    return detail::format_impl(tmpl, {detail::make_arg(args)...});
}

}  // namespace zolvi
