/*
 * Builds messages by scanning a template once and replacing placeholders with arguments in order.
 * Arguments arrive with their plain rendering done, so the scan calls the helpers only for `:.3e`
 * and `:?`. A malformed template raises no error; what cannot be matched is copied through.
 */
#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zolvi {

std::string format_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation of the shortest round-trip digits; 1e308 needs 309 digits plus sign.
    char buf[400];
    // Tiny values take more room than huge ones: 5e-324 is 326 characters long, which still fits.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string format_exp3(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 3);
    std::string s(buf, res.ptr);
    const auto e = s.find('e');
    // to_chars signs the exponent and pads it to two digits, so `1.235e-04` is read back as -4 and
    // rewritten as `1.235e-4`.
    const int exponent = std::atoi(s.c_str() + e + 1);
    return s.substr(0, e + 1) + std::to_string(exponent);
}

std::string format_quoted(std::string_view s) {
    std::string out = "\"";
    // Unsigned bytes keep UTF-8 bytes from 0x80 up out of the `< 0x20` test, so they are copied
    // unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[16];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace detail {

std::string format_impl(std::string_view tmpl, std::initializer_list<FmtArg> args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += '}';
            i += 2;
            continue;
        }
        if (c == '{') {
            const auto close = tmpl.find('}', i);
            // With no closing brace or no argument left, the `{` is copied as an ordinary
            // character.
            if (close != std::string_view::npos && next != args.end()) {
                const std::string_view spec = tmpl.substr(i + 1, close - i - 1);
                const FmtArg& a = *next++;
                if (spec == ":?" && a.kind == FmtArg::Kind::Text) {
                    out += format_quoted(a.text);
                } else if (spec == ":.3e" && a.kind == FmtArg::Kind::Float) {
                    out += format_exp3(a.f);
                } else {
                    // A spec that does not suit the argument's kind, such as `:.3e` on an integer,
                    // falls back to the plain text.
                    out += a.text;
                }
                i = close + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace detail
}  // namespace zolvi
