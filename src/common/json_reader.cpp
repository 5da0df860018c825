/*
 * Parses JSON text by recursive descent over one shared cursor, `i_`, storing results through
 * references the caller passes. Readers for strings, numbers and literals sit at the bottom; the
 * list, object and variant steps and the typed scalar readers are built on them. Bad input is
 * reported by returning false, and the first message recorded stays, so a caller only has to stop
 * and pass the false on. Syntax errors store their byte position at once, while content errors
 * wait for fix_position(). A complete read finishes with end(), which refuses leftover text.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/json_writer.hpp"

namespace zolvi {

// A number token: integers stay exact as long as they fit 64 bits.
struct JsonNumber {
    // Selects which one of `u`, `i` and `f` holds the value; the other two stay zero.
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    // Integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
    double as_f64() const {
        switch (kind) {
            case Kind::Unsigned: return static_cast<double>(u);
            case Kind::Signed: return static_cast<double>(i);
            case Kind::Float: return f;
        }
        return f;
    }
    // Names the number inside type and value errors, for example "integer `-3`".
    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return format("integer `{}`", u);
            case Kind::Signed: return format("integer `{}`", i);
            case Kind::Float: return format("floating point `{}`", format_json_f64(f));
        }
        return {};
    }
};

namespace {

using u64 = std::uint64_t;

// Bounds nesting, and with it the recursion: 128 open levels are accepted and the 129th is
// refused.
constexpr int kMaxDepth = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at the start of s (first byte >= 0x80), 0 when invalid.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes;
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence. For C3 A9 the lead gives 3,
    // and the loop below makes (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The bit patterns alone let bad values through: E0 80 80 decodes to 0, which is overlong, and
    // F4 90 80 80 decodes to 0x110000, past the last code point. Surrogates are refused as well.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

// Expects a code point that is not a surrogate; unicode_escape() joins or refuses those first.
// 0x20AC is written as the three bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// ---- messages

std::string JsonReader::length_message(std::size_t n, std::string_view expected) {
    return format("invalid length {}, expected {}", n, expected);
}

std::string JsonReader::struct_length_message(std::size_t n, std::string_view name, std::size_t n_fields) {
    return length_message(n, format("struct {} with {} {}", name, n_fields, n_fields == 1 ? "element" : "elements"));
}

std::string JsonReader::struct_message(std::string_view name) { return format("struct {}", name); }

// `tmpl` is a template for format(), so its first `{}` is replaced by the name.
std::string JsonReader::field_message(std::string_view tmpl, std::string_view name) { return format(tmpl, name); }

// ---- errors and positions

bool JsonReader::content_error(std::string msg) { return fail_at(kNoPos, std::move(msg)); }

JsonPosition JsonReader::error_position() const {
    // An open position falls back to the current cursor. The clamp keeps the prefix within the
    // text.
    const std::size_t pos = std::min(err_pos_ == kNoPos ? i_ : err_pos_, s_.size());
    const std::string_view before = s_.substr(0, pos);
    const u64 line = 1 + static_cast<u64>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    return {line, nl == std::string_view::npos ? pos : pos - nl - 1};
}

bool JsonReader::fail_at(std::size_t pos, std::string msg) {
    // Only the first failure is kept, since a later one may merely follow from it. The constant
    // false lets callers write `return fail_at(...)`.
    if (!failed_) {
        failed_ = true;
        msg_ = std::move(msg);
        err_pos_ = pos;
    }
    return false;
}

// For errors found after consuming the offending byte: the cursor then already counts it.
bool JsonReader::fail_here(std::string msg) { return fail_at(i_, std::move(msg)); }

// For errors about a byte that was looked at but not consumed: adding one counts that byte, so
// both helpers report the same column for the same culprit. At the end of the text there is no
// such byte, hence the clamp.
bool JsonReader::fail_peek(std::string msg) { return fail_at(std::min(i_ + 1, s_.size()), std::move(msg)); }

void JsonReader::fix_position() {
    // Leaves a position that is already set alone, so it may be called after any failure. It must
    // run before the cursor moves on, or the error would point at later text.
    if (failed_ && err_pos_ == kNoPos) err_pos_ = i_;
}

// ---- lexical level

// Skips whitespace and returns the next byte without consuming it, -1 at the end.
int JsonReader::ws() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        // The cast keeps byte 0xFF from turning into -1, which means end of text.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++i_;
    }
    return -1;
}

bool JsonReader::end() {
    if (ws() != -1) return fail_peek("trailing characters");
    return true;
}

bool JsonReader::at_value() {
    if (ws() == -1) return fail_peek("EOF while parsing a value");
    return true;
}

int JsonReader::peek() { return ws(); }

// Whitespace is skipped even when the answer is false. Callers rely on this: after a failed eat(),
// peek_raw() shows the next significant byte.
bool JsonReader::eat(char c) {
    if (ws() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
}

// Does not skip whitespace, so a space ends a number token instead of being read over.
int JsonReader::peek_raw() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

// The caller must already have seen the 'n'; it is stepped over without a check.
bool JsonReader::null() {
    ++i_;
    return ident("ull");
}

// Takes the letters after the first one. A mismatching byte is consumed before the error, and what
// follows the word is not looked at: in `nullx` the `x` is left for the next structural check.
bool JsonReader::ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
        if (s_[i_++] != *p) return fail_here("expected ident");
    }
    return true;
}

bool JsonReader::hex4(std::uint32_t& out) {
    // Fewer than four bytes left can never complete the escape, so the cursor jumps to the end and
    // the error is placed there.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail_here("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = s_[i_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail_here("invalid escape");
        }
        out = out * 16 + d;
    }
    return true;
}

bool JsonReader::unicode_escape(std::string& out) {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    // Low surrogates were refused above, so a unit outside the high range is a whole code point.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give (0x3D << 10) | 0x200 = 0xF600, and adding
    // 0x10000 yields 0x1F600.
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// The opening quote has been consumed.
bool JsonReader::string(std::string& out) {
    out.clear();
    for (;;) {
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    if (!unicode_escape(out)) return false;
                    break;
                default: return fail_here("invalid escape");
            }
            continue;
        }
        // Raw control characters, newline and tab included, must be written as escapes. The byte
        // is consumed first so that the reported position counts it.
        if (c < 0x20) {
            ++i_;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i_;
            continue;
        }
        // A multi-byte sequence is checked and copied whole, so a string that was read
        // successfully is valid UTF-8.
        const std::size_t len = utf8_sequence(s_.substr(i_));
        if (len == 0) return fail_here("invalid unicode code point");
        out.append(s_.substr(i_, len));
        i_ += len;
    }
}

// At '-' or a digit.
bool JsonReader::number(JsonNumber& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    const char first = s_[i_++];
    u64 value = 0;
    bool is_float = false;
    if (first == '0') {
        // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
        if (is_digit(peek_raw())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        value = static_cast<u64>(first - '0');
        // Digits are still consumed after an overflow, because decimal() needs the whole token.
        // 18446744073709551616 overflows on its last digit; from then on `value` is no longer
        // used.
        while (is_digit(peek_raw())) {
            const auto d = static_cast<u64>(s_[i_++] - '0');
            // Beyond 64 bits the integer is read as a float, like any other decimal.
            if (!is_float && (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, d, &value)))
                is_float = true;
        }
    } else {
        return fail_here("invalid number");
    }
    if (peek_raw() == '.') {
        ++i_;
        is_float = true;
        if (!digits()) return false;
    }
    if (peek_raw() == 'e' || peek_raw() == 'E') {
        ++i_;
        is_float = true;
        if (peek_raw() == '+' || peek_raw() == '-') ++i_;
        if (!digits()) return false;
    }
    if (!is_float) {
        if (!negative) {
            out = {JsonNumber::Kind::Unsigned, value, 0, 0.0};
        } else if (value == 0) {
            // An integer has no negative zero, so `-0` becomes a float to keep its sign.
            // unsigned_int() therefore refuses it.
            out = {JsonNumber::Kind::Float, 0, 0, -0.0};
        } else if (value <= (u64{1} << 63)) {
            // The limit 2^63 is included because -2^63 is the smallest int64. Subtracting in
            // unsigned arithmetic avoids negating a value that has no positive int64 counterpart.
            out = {JsonNumber::Kind::Signed, 0, static_cast<std::int64_t>(0 - value), 0.0};
        } else {
            // Magnitudes from 2^63 + 1 to 2^64 - 1 fit the accumulator but not an int64.
            out = {JsonNumber::Kind::Float, 0, 0, -static_cast<double>(value)};
        }
        return true;
    }
    // The token is converted again from its text, sign included, because the digits accumulated so
    // far do not cover fraction, exponent or overflow.
    return decimal(s_.substr(start, i_ - start), out);
}

// One or more digits of a fraction or an exponent.
bool JsonReader::digits() {
    // At least one digit is required, so `1.` and `1e+` fail. decimal() depends on this when it
    // reads past the `e`.
    if (!is_digit(peek_raw()))
        return peek_raw() == -1 ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
    while (is_digit(peek_raw())) ++i_;
    return true;
}

// Correctly rounded decimal to f64; a value too small for f64 becomes a signed zero, one too
// large is refused.
bool JsonReader::decimal(std::string_view text, JsonNumber& out) {
    double v = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
        if (std::isinf(v)) return fail_here("number out of range");
        out = {JsonNumber::Kind::Float, 0, 0, v};
        return true;
    }
    // number() has already checked the grammar, so anything but a range error here is a bug in the
    // reader and not bad input.
    if (res.ec != std::errc::result_out_of_range) throw ProgrammingError("decimal: token not accepted by from_chars");
    // Decimal order of magnitude of the leading significant digit decides underflow or overflow.
    const bool negative = text.front() == '-';
    std::string_view body = text.substr(negative ? 1 : 0);
    const std::size_t e_at = std::min(body.find_first_of("eE"), body.size());
    const std::string_view mantissa = body.substr(0, e_at);
    const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = std::min(mantissa.find_first_of("123456789"), mantissa.size());
    // The power of ten of the first nonzero digit: `123.4` has dot 3 and lead 0, giving 2; `0.001`
    // has dot 1 and lead 4, giving -3.
    const std::int64_t order =
        lead < dot ? static_cast<std::int64_t>(dot - lead - 1) : -static_cast<std::int64_t>(lead - dot);
    std::int64_t exponent = 0;
    if (e_at < body.size()) {
        std::size_t k = e_at + 1;
        const bool exp_negative = body[k] == '-';
        if (body[k] == '+' || body[k] == '-') ++k;
        // Capping at a billion keeps a very long exponent from overflowing, while its size still
        // settles the sign of the sum in practice.
        for (; k < body.size(); ++k) exponent = std::min<std::int64_t>(exponent * 10 + (body[k] - '0'), 1'000'000'000);
        if (exp_negative) exponent = -exponent;
    }
    // from_chars reports both directions with the same code, so the sign of the sum tells them
    // apart: `0.001e-400` gives -403 and becomes zero, `123.4e400` gives 402 and is refused.
    if (order + exponent < 0) {
        out = {JsonNumber::Kind::Float, 0, 0, negative ? -0.0 : 0.0};
        return true;
    }
    return fail_here("number out of range");
}

// ---- structure

bool JsonReader::enter() {
    // Counts the level before testing it. The caller lowers `depth_` again once the nested value
    // is done, as unit_variant() does.
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    return true;
}

// Up to the next element of a list (`close` ']') or an object ('}'): `has` false at the
// closing bracket, which is left for the end; otherwise `c` is the element's first character.
bool JsonReader::next_element(char close, bool& first, bool& has, int& c) {
    // `first` belongs to the caller and must start as true for each container; it is what makes a
    // comma required before later elements.
    c = ws();
    if (c == close) {
        has = false;
        return true;
    }
    const bool list = close == ']';
    // A comma ahead of the first element is not consumed here: `[,1]` takes the `first` branch and
    // leaves the comma for the element's reader to meet.
    if (c == ',' && !first) {
        ++i_;
        c = ws();
    } else if (c == -1) {
        return fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        return fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    // Reached with the closing bracket only after a comma, since an immediate close returned
    // above.
    if (c == close) return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing a value");
    has = true;
    return true;
}

bool JsonReader::list_next(bool& first, bool& has) {
    int c = 0;
    return next_element(']', first, has, c);
}

// Closes a list once its reader wants no more elements, whether or not the text has more.
bool JsonReader::end_list() {
    if (eat(']')) return true;
    const int c = peek_raw();
    if (c == ',') {
        // Stepping over the comma tells two cases apart: `,]` is a trailing comma, while `,3]`
        // means the list has more elements than were read.
        ++i_;
        return fail_peek(ws() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == -1) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

bool JsonReader::object_next_key(bool& first, bool& has, std::string& key) {
    int c = 0;
    if (!next_element('}', first, has, c)) return false;
    // The end of the object is a success with `has` false, so callers must test both results;
    // `key` is not written in that case.
    if (!has) return true;
    if (c != '"') return fail_peek("key must be a string");
    // string() expects to start behind the opening quote.
    ++i_;
    return string(key);
}

bool JsonReader::colon() {
    if (eat(':')) return true;
    return fail_peek(peek_raw() == -1 ? "EOF while parsing an object" : "expected `:`");
}

bool JsonReader::end_object() {
    if (eat('}')) return true;
    const int c = peek_raw();
    // Any comma here is reported as trailing; unlike end_list(), what follows it is not examined.
    if (c == ',') return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

// Reads the unexpected value far enough to name it, so a string "ab" in place of a number gives
// `invalid type: string "ab", expected f64`. If that value is itself malformed, its own syntax
// error is reported instead. It returns false in every case.
bool JsonReader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek_raw()) {
        case 'n':
            ++i_;
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++i_;
            std::string text;
            if (!string(text)) return false;
            found = format("string {:?}", text);
            break;
        }
        // Lists and objects are named without being read, so the error position stays at their
        // opening bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (peek_raw() == '-' || is_digit(peek_raw())) {
                JsonNumber n{};
                if (!number(n)) return false;
                found = n.describe();
                break;
            }
            return fail_peek("expected value");
        }
    }
    content_error(format("invalid type: {}, expected {}", found, expected));
    // Scalars have been consumed by now, so their error is placed just behind them.
    fix_position();
    return false;
}

// ---- scalars

bool JsonReader::f64(double& out) {
    if (!at_value()) return false;
    const int c = peek_raw();
    if (c == '-' || is_digit(c)) {
        JsonNumber n{};
        if (!number(n)) return false;
        // Any number form is accepted, so `3` reads as 3.0.
        out = n.as_f64();
        return true;
    }
    return invalid_type("f64");
}

// Accepts only tokens written as plain integers within 0 to `max`; `out` is left untouched
// otherwise.
bool JsonReader::unsigned_int(u64& out, u64 max, const char* expected) {
    if (!at_value()) return false;
    const int c = peek_raw();
    if (c != '-' && !is_digit(c)) return invalid_type(expected);
    JsonNumber n{};
    if (!number(n)) return false;
    if (n.kind == JsonNumber::Kind::Unsigned && n.u <= max) {
        out = n.u;
        return true;
    }
    // The form decides the message: `2.0`, `1e3` and integers too long for 64 bits are floats and
    // count as a wrong type, while `-3` or a number above `max` is a wrong value.
    if (n.kind == JsonNumber::Kind::Float) {
        content_error(format("invalid type: {}, expected {}", n.describe(), expected));
    } else {
        content_error(format("invalid value: {}, expected {}", n.describe(), expected));
    }
    fix_position();
    return false;
}

bool JsonReader::uint64(u64& out) { return unsigned_int(out, std::numeric_limits<u64>::max(), "u64"); }

bool JsonReader::boolean(bool& out) {
    if (!at_value()) return false;
    const int c = peek_raw();
    if (c == 't' || c == 'f') {
        ++i_;
        // Set from the first letter, before the rest of the word is checked, so `out` means
        // something only when the result is true.
        out = c == 't';
        return ident(out ? "rue" : "alse");
    }
    return invalid_type("a boolean");
}

// A string read where a variant name is expected.
bool JsonReader::identifier(std::string& out) {
    if (!at_value()) return false;
    const int c = peek_raw();
    if (c != '"') return invalid_type("variant identifier");
    ++i_;
    return string(out);
}

// Skips any value, used for unknown keys.
bool JsonReader::skip_value() {
    const int c = ws();
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n': ++i_; return ident("ull");
        case 't': ++i_; return ident("rue");
        case 'f': ++i_; return ident("alse");
        case '"': {
            ++i_;
            std::string ignored;
            return string(ignored);
        }
        case '[': return sequence([&] { return skip_value(); });
        case '{':
            return in_object([&] {
                bool first = true;
                std::string key;
                for (;;) {
                    bool has = false;
                    if (!object_next_key(first, has, key)) return false;
                    // The closing brace is still unread at this point; object_next_key() leaves it
                    // in place.
                    if (!has) return true;
                    if (!colon() || !skip_value()) return false;
                }
            });
        default:
            if (c == '-' || is_digit(c)) {
                JsonNumber n{};
                // The value is dropped but its range still counts: `1e999` fails even when
                // skipped.
                return number(n);
            }
            return fail_peek("expected value");
    }
}

bool JsonReader::unit_value() {
    if (!at_value()) return false;
    return peek_raw() == 'n' ? null() : invalid_type("unit");
}

// After the single variant's value: the object must close here.
bool JsonReader::close_variant_object() {
    if (eat('}')) return true;
    return fail_here(peek_raw() == -1 ? "EOF while parsing an object" : "expected value");
}

bool JsonReader::variant_name(std::span<const std::string_view> names, std::size_t& out) {
    std::string id;
    if (!identifier(id)) return false;
    const auto it = std::find(names.begin(), names.end(), id);
    if (it != names.end()) {
        // Callers get an index into `names`, so the order of that list carries meaning.
        out = static_cast<std::size_t>(it - names.begin());
        return true;
    }
    // One name gives "expected `a`", several give "expected one of `a`, `b`".
    std::string list = names.size() == 1 ? "" : "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) list += format(k == 0 ? "`{}`" : ", `{}`", names[k]);
    content_error(format("unknown variant `{}`, expected {}", id, list));
    fix_position();
    return false;
}

// Accepts a variant without data in two spellings, `"A"` and `{"A":null}`.
bool JsonReader::unit_variant(std::span<const std::string_view> names, std::size_t& out) {
    if (!at_value()) return false;
    const int c = peek_raw();
    if (c == '"') return variant_name(names, out);
    if (c != '{') return fail_peek("expected value");
    // Called before the brace is consumed, so a depth error points at the brace itself.
    if (!enter()) return false;
    ++i_;
    // The order follows the text, and `&&` stops at the first part that fails.
    const bool ok = variant_name(names, out) && colon() && unit_value();
    // Given back on success and failure alike, before the result is tested.
    --depth_;
    if (!ok) return false;
    return close_variant_object();
}

}  // namespace zolvi
