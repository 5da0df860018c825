#include "fit/persistence/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/format.hpp"
#include "fit/persistence/validate.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;
using Index = Eigen::Index;

// ================================================================ writer

class Writer {
public:
    Writer() { out_.reserve(128); }
    std::string take() { return std::move(out_); }

    void fitted_gam(const FittedGam& g) {
        out_ += '{';
        key("beta", true); array1(g.beta);
        key("rho"); array1(g.rho);
        key("lambda"); array1(g.lambda);
        key("scale"); f64(g.scale);
        key("edf_total"); f64(g.edf_total);
        key("edf_per_term"); array1(g.edf_per_term);
        key("n"); u64v(g.n);
        key("n_iters"); u64v(g.n_iters);
        key("converged"); boolean(g.converged);
        key("reml_value"); f64(g.reml_value);
        key("predictor"); predictor(g.predictor);
        key("vcov"); array2(g.vcov);
        key("link_kind"); quoted(link_kind_name(g.link_kind));
        key("shape_params"); array1(g.shape_params);
        key("stats");
        const FitStatsSnapshot& s = g.stats;
        out_ += '{';
        key("outer_iterations", true); u64v(s.outer_iterations);
        key("line_search_trials"); u64v(s.line_search_trials);
        key("no_refresh_attempts"); u64v(s.no_refresh_attempts);
        key("no_refresh_hits"); u64v(s.no_refresh_hits);
        key("inner_pirls_calls"); u64v(s.inner_pirls_calls);
        key("inner_pirls_iterations_total"); u64v(s.inner_pirls_iterations_total);
        out_ += "}}";
    }

private:
    void key(const char* name, bool first = false) {
        if (!first) out_ += ',';
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }
    // Names written here are plain ASCII identifiers; nothing needs escaping.
    void quoted(std::string_view s) {
        out_ += '"';
        out_ += s;
        out_ += '"';
    }
    void f64(double v) { out_ += format_json_f64(v); }
    void u64v(u64 v) { out_ += std::to_string(v); }
    void boolean(bool v) { out_ += v ? "true" : "false"; }

    template <typename Seq, typename F>
    void list(const Seq& seq, F each) {
        out_ += '[';
        bool first = true;
        for (const auto& e : seq) {
            if (!first) out_ += ',';
            first = false;
            each(e);
        }
        out_ += ']';
    }
    void u64_list(const std::vector<u64>& v) {
        list(v, [this](u64 x) { u64v(x); });
    }

    void array1(const Eigen::VectorXd& v) {
        out_ += "{\"v\":1,\"dim\":[";
        u64v(static_cast<u64>(v.size()));
        out_ += "],\"data\":[";
        for (Index i = 0; i < v.size(); ++i) {
            if (i > 0) out_ += ',';
            f64(v(i));
        }
        out_ += "]}";
    }
    // Row-major element order whatever the storage order.
    void array2(const Eigen::MatrixXd& m) {
        out_ += "{\"v\":1,\"dim\":[";
        u64v(static_cast<u64>(m.rows()));
        out_ += ',';
        u64v(static_cast<u64>(m.cols()));
        out_ += "],\"data\":[";
        bool first = true;
        for (Index r = 0; r < m.rows(); ++r) {
            for (Index c = 0; c < m.cols(); ++c) {
                if (!first) out_ += ',';
                first = false;
                f64(m(r, c));
            }
        }
        out_ += "]}";
    }

    void record(const CrPredictor& p) {
        key("knots", true); array1(p.knots);
        key("centring"); array2(p.centring);
    }
    void record(const RePredictor& p) {
        key("levels", true); list(p.levels, [this](double x) { f64(x); });
    }
    void record(const CrStablePredictor& p) {
        key("knots", true); array1(p.knots);
        key("centring"); array2(p.centring);
        key("reparam_v"); array2(p.reparam_v);
    }
    void record(const AdditivePredictor& p) {
        key("term_predictors", true); list(p.term_predictors, [this](const Predictor& t) { predictor(t); });
        key("cols_used"); list(p.cols_used, [this](const std::vector<u64>& c) { u64_list(c); });
        key("term_col_ranges"); list(p.term_col_ranges, [this](const std::pair<u64, u64>& r) {
            out_ += '[';
            u64v(r.first);
            out_ += ',';
            u64v(r.second);
            out_ += ']';
        });
    }
    void record(const TensorPredictor& p) {
        key("col_a", true); u64v(p.col_a);
        key("col_b"); u64v(p.col_b);
        key("bs_a"); quoted("cr");
        key("bs_b"); quoted("cr");
        key("knots_a"); array1(p.knots_a);
        key("knots_b"); array1(p.knots_b);
        key("xp_a"); array2(p.xp_a);
        key("xp_b"); array2(p.xp_b);
        key("centring"); array2(p.centring);
    }
    void record(const TensorMultiPredictor& p) {
        key("cols", true); u64_list(p.cols);
        key("knots"); list(p.knots, [this](const Eigen::VectorXd& k) { array1(k); });
        key("margin_centrings"); list(p.margin_centrings, [this](const std::optional<Eigen::MatrixXd>& z) {
            if (z) {
                array2(*z);
            } else {
                out_ += "null";
            }
        });
        key("centring"); array2(p.centring);
    }
    void record(const TpsPredictor& p) {
        key("cols", true); u64_list(p.cols);
        key("knots"); array2(p.knots);
        key("v_rot"); array2(p.v_rot);
    }
    void record(const ParametricPredictor& p) { key("col", true); u64v(p.col); }

    void predictor(const Predictor& p) {
        static constexpr std::array<const char*, 8> names = {"Cr",          "Re",  "CrStable",  "Additive", "Tensor",
                                                             "TensorMulti", "Tps", "Parametric"};
        out_ += "{\"";
        out_ += names[p.value.index()];
        out_ += "\":{";
        std::visit([this](const auto& r) { record(r); }, p.value);
        out_ += "}}";
    }

    std::string out_;
};

// ================================================================ reader

constexpr std::size_t kNoPos = std::numeric_limits<std::size_t>::max();
constexpr int kMaxDepth = 128;
constexpr u64 kMaxDim = static_cast<u64>(std::numeric_limits<Index>::max());

struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    u64 u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    double as_f64() const {
        switch (kind) {
            case Kind::Unsigned: return static_cast<double>(u);
            case Kind::Signed: return static_cast<double>(i);
            case Kind::Float: return f;
        }
        return f;
    }
    std::string describe() const {
        switch (kind) {
            case Kind::Unsigned: return format("integer `{}`", u);
            case Kind::Signed: return format("integer `{}`", i);
            case Kind::Float: return format("floating point `{}`", format_json_f64(f));
        }
        return {};
    }
};

// A read array in the array form, before it becomes an Eigen object.
struct RawArray {
    std::vector<u64> dim;
    std::vector<double> data;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at the start of s (first byte >= 0x80), 0 when invalid.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(0);
    std::size_t len = 0;
    std::uint32_t cp = 0;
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
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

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

std::string length_text(const char* record, std::size_t n_fields) {
    return format("struct {} with {} {}", record, n_fields, n_fields == 1 ? "element" : "elements");
}

// Recursive descent over the text. Every read function returns false on the first error and
// leaves the message and its byte offset behind. Errors about content (a missing field, a bad
// length) carry no offset when raised; the enclosing list or object gives them the offset where
// it stopped reading.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool document(FittedGam& g) {
        if (!fitted_gam(g)) return false;
        if (ws() != -1) return fail_peek("trailing characters");
        return true;
    }

    std::string error_text() const {
        const std::size_t pos = std::min(err_pos_ == kNoPos ? i_ : err_pos_, s_.size());
        const std::string_view before = s_.substr(0, pos);
        const u64 line = 1 + static_cast<u64>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t nl = before.rfind('\n');
        const u64 column = nl == std::string_view::npos ? pos : pos - nl - 1;
        return format("FittedGam::deserialize_json: parse failed at line {}, column {}: {} at line {} column {}", line,
                      column, msg_, line, column);
    }

private:
    // ---- errors and positions

    bool fail_at(std::size_t pos, std::string msg) {
        if (!failed_) {
            failed_ = true;
            msg_ = std::move(msg);
            err_pos_ = pos;
        }
        return false;
    }
    bool fail_here(std::string msg) { return fail_at(i_, std::move(msg)); }
    bool fail_peek(std::string msg) { return fail_at(std::min(i_ + 1, s_.size()), std::move(msg)); }
    bool fail_content(std::string msg) { return fail_at(kNoPos, std::move(msg)); }
    void fix_position() {
        if (failed_ && err_pos_ == kNoPos) err_pos_ = i_;
    }

    // ---- lexical level

    // Skips whitespace and returns the next byte without consuming it, -1 at the end.
    int ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    bool ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
            if (s_[i_++] != *p) return fail_here("expected ident");
        }
        return true;
    }

    bool hex4(std::uint32_t& out) {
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

    bool unicode_escape(std::string& out) {
        std::uint32_t n1 = 0;
        if (!hex4(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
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
        append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // The opening quote has been consumed.
    bool string(std::string& out) {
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
            if (c < 0x20) {
                ++i_;
                return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            const std::size_t len = utf8_sequence(s_.substr(i_));
            if (len == 0) return fail_here("invalid unicode code point");
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    // At '-' or a digit.
    bool number(Number& out) {
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
        const char first = s_[i_++];
        u64 value = 0;
        bool is_float = false;
        if (first == '0') {
            if (is_digit(peek())) return fail_peek("invalid number");
        } else if (first >= '1' && first <= '9') {
            value = static_cast<u64>(first - '0');
            while (is_digit(peek())) {
                const auto d = static_cast<u64>(s_[i_++] - '0');
                // Beyond 64 bits the integer is read as a float, like any other decimal.
                if (!is_float && (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, d, &value)))
                    is_float = true;
            }
        } else {
            return fail_here("invalid number");
        }
        if (peek() == '.') {
            ++i_;
            is_float = true;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            is_float = true;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!digits()) return false;
        }
        if (!is_float) {
            if (!negative) {
                out = {Number::Kind::Unsigned, value, 0, 0.0};
            } else if (value == 0) {
                out = {Number::Kind::Float, 0, 0, -0.0};
            } else if (value <= (u64{1} << 63)) {
                out = {Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - value), 0.0};
            } else {
                out = {Number::Kind::Float, 0, 0, -static_cast<double>(value)};
            }
            return true;
        }
        return decimal(s_.substr(start, i_ - start), out);
    }

    // One or more digits of a fraction or an exponent.
    bool digits() {
        if (!is_digit(peek())) return peek() == -1 ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
        while (is_digit(peek())) ++i_;
        return true;
    }

    // Correctly rounded decimal to f64; a value too small for f64 becomes a signed zero, one too
    // large is refused.
    bool decimal(std::string_view text, Number& out) {
        double v = 0.0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
            if (std::isinf(v)) return fail_here("number out of range");
            out = {Number::Kind::Float, 0, 0, v};
            return true;
        }
        if (res.ec != std::errc::result_out_of_range) throw ProgrammingError("decimal: token not accepted by from_chars");
        // Decimal order of magnitude of the leading significant digit decides underflow or overflow.
        const bool negative = text.front() == '-';
        std::string_view body = text.substr(negative ? 1 : 0);
        const std::size_t e_at = std::min(body.find_first_of("eE"), body.size());
        const std::string_view mantissa = body.substr(0, e_at);
        const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t lead = std::min(mantissa.find_first_of("123456789"), mantissa.size());
        const std::int64_t order =
            lead < dot ? static_cast<std::int64_t>(dot - lead - 1) : -static_cast<std::int64_t>(lead - dot);
        std::int64_t exponent = 0;
        if (e_at < body.size()) {
            std::size_t k = e_at + 1;
            const bool exp_negative = body[k] == '-';
            if (body[k] == '+' || body[k] == '-') ++k;
            for (; k < body.size(); ++k) exponent = std::min<std::int64_t>(exponent * 10 + (body[k] - '0'), 1'000'000'000);
            if (exp_negative) exponent = -exponent;
        }
        if (order + exponent < 0) {
            out = {Number::Kind::Float, 0, 0, negative ? -0.0 : 0.0};
            return true;
        }
        return fail_here("number out of range");
    }

    // ---- structure

    bool enter() {
        if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
        return true;
    }

    // Up to the next element of a list (`close` ']') or an object ('}'): `has` false at the
    // closing bracket, which is left for the end; otherwise `c` is the element's first character.
    bool next_element(char close, bool& first, bool& has, int& c) {
        c = ws();
        if (c == close) {
            has = false;
            return true;
        }
        const bool list = close == ']';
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
        if (c == close) return fail_peek("trailing comma");
        if (c == -1) return fail_peek("EOF while parsing a value");
        has = true;
        return true;
    }

    // Next element of a list: `has` false when the list ends (the ']' is left for end_list).
    bool list_next(bool& first, bool& has) {
        int c = 0;
        return next_element(']', first, has, c);
    }
    bool end_list() {
        const int c = ws();
        if (c == ']') {
            ++i_;
            return true;
        }
        if (c == ',') {
            ++i_;
            return fail_peek(ws() == ']' ? "trailing comma" : "trailing characters");
        }
        if (c == -1) return fail_peek("EOF while parsing a list");
        return fail_peek("trailing characters");
    }

    // Next key of an object: `has` false when the object ends (the '}' is left for end_object).
    bool object_next_key(bool& first, bool& has, std::string& key) {
        int c = 0;
        if (!next_element('}', first, has, c)) return false;
        if (!has) return true;
        if (c != '"') return fail_peek("key must be a string");
        ++i_;
        return string(key);
    }
    bool colon() {
        const int c = ws();
        if (c == ':') {
            ++i_;
            return true;
        }
        return fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
    }
    bool end_object() {
        const int c = ws();
        if (c == '}') {
            ++i_;
            return true;
        }
        if (c == ',') return fail_peek("trailing comma");
        if (c == -1) return fail_peek("EOF while parsing an object");
        return fail_peek("trailing characters");
    }

    // At '[' or '{': the body reads the contents; the closing bracket is read even after a
    // failed body, which places an offset-less error after it.
    template <typename Body>
    bool in_brackets(char close, Body body) {
        if (!enter()) return false;
        ++i_;
        const bool ok = body();
        --depth_;
        const bool closed = close == ']' ? end_list() : end_object();
        fix_position();
        return ok && closed;
    }
    template <typename Body>
    bool in_list(Body body) {
        return in_brackets(']', body);
    }
    template <typename Body>
    bool in_object(Body body) {
        return in_brackets('}', body);
    }

    // The value at the cursor was of the wrong kind: describe it (reading it) and fail.
    bool invalid_type(std::string_view expected) {
        std::string found;
        switch (peek()) {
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
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: {
                if (peek() == '-' || is_digit(peek())) {
                    Number n{};
                    if (!number(n)) return false;
                    found = n.describe();
                    break;
                }
                return fail_peek("expected value");
            }
        }
        fail_content(format("invalid type: {}, expected {}", found, expected));
        fix_position();
        return false;
    }

    // ---- scalars

    bool f64(double& out) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == '-' || is_digit(c)) {
            Number n{};
            if (!number(n)) return false;
            out = n.as_f64();
            return true;
        }
        return invalid_type("f64");
    }

    bool unsigned_int(u64& out, u64 max, const char* expected) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c != '-' && !is_digit(c)) return invalid_type(expected);
        Number n{};
        if (!number(n)) return false;
        if (n.kind == Number::Kind::Unsigned && n.u <= max) {
            out = n.u;
            return true;
        }
        if (n.kind == Number::Kind::Float) {
            fail_content(format("invalid type: {}, expected {}", n.describe(), expected));
        } else {
            fail_content(format("invalid value: {}, expected {}", n.describe(), expected));
        }
        fix_position();
        return false;
    }
    bool u64v(u64& out) { return unsigned_int(out, std::numeric_limits<u64>::max(), "u64"); }

    bool boolean(bool& out) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == 't' || c == 'f') {
            ++i_;
            out = c == 't';
            return ident(out ? "rue" : "alse");
        }
        return invalid_type("a boolean");
    }

    // A string read where a variant name is expected.
    bool identifier(std::string& out) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c != '"') return invalid_type("variant identifier");
        ++i_;
        return string(out);
    }

    // ---- compound values

    template <typename Elem>
    bool sequence(Elem elem) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c != '[') return invalid_type("a sequence");
        return in_list([&] {
            bool first = true;
            for (;;) {
                bool has = false;
                if (!list_next(first, has)) return false;
                if (!has) return true;
                if (!elem()) return false;
            }
        });
    }

    // A fixed number of elements; `expected` names it in the length message.
    template <typename Elem>
    bool tuple(std::size_t len, const char* expected, Elem elem) {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c != '[') return invalid_type(expected);
        return in_list([&] {
            bool first = true;
            for (std::size_t k = 0; k < len; ++k) {
                bool has = false;
                if (!list_next(first, has)) return false;
                if (!has) return fail_content(format("invalid length {}, expected {}", k, expected));
                if (!elem(k)) return false;
            }
            return true;
        });
    }

    // A list of values that `read(T&)` reads one at a time.
    template <typename T, typename Read>
    bool list_of(std::vector<T>& out, Read read) {
        out.clear();
        return sequence([&] {
            T v{};
            if (!read(v)) return false;
            out.push_back(std::move(v));
            return true;
        });
    }
    bool f64_list(std::vector<double>& out) {
        return list_of(out, [this](double& v) { return f64(v); });
    }
    bool u64_list(std::vector<u64>& out) {
        return list_of(out, [this](u64& v) { return u64v(v); });
    }

    // A record as an object keyed by field names or as a list of its values in declared order.
    // `n_required` leading fields must be present in the list form; the others take their
    // defaults there and when absent from the object form.
    template <typename Field, typename Default>
    bool record(const char* name, std::initializer_list<const char*> fields, std::size_t n_required, Field field,
                Default set_default) {
        const std::size_t n_fields = fields.size();
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == '[') {
            return in_list([&] {
                bool first = true;
                for (std::size_t k = 0; k < n_fields; ++k) {
                    bool has = false;
                    if (!list_next(first, has)) return false;
                    if (!has) {
                        if (k < n_required)
                            return fail_content(format("invalid length {}, expected {}", k, length_text(name, n_fields)));
                        for (; k < n_fields; ++k) set_default(k);
                        return true;
                    }
                    if (!field(k)) return false;
                }
                return true;
            });
        }
        if (c == '{') {
            return in_object([&] {
                std::uint32_t seen = 0;
                bool first = true;
                std::string key;
                for (;;) {
                    bool has = false;
                    if (!object_next_key(first, has, key)) return false;
                    if (!has) break;
                    const auto it = std::find_if(fields.begin(), fields.end(), [&](const char* f) { return key == f; });
                    if (it == fields.end()) {
                        if (!colon() || !skip_value()) return false;
                        continue;
                    }
                    const auto k = static_cast<std::size_t>(it - fields.begin());
                    if (seen & (1u << k)) return fail_content(format("duplicate field `{}`", key));
                    if (!colon() || !field(k)) return false;
                    seen |= 1u << k;
                }
                std::size_t k = 0;
                for (const char* f : fields) {
                    if (!(seen & (1u << k))) {
                        if (k < n_required) return fail_content(format("missing field `{}`", f));
                        set_default(k);
                    }
                    ++k;
                }
                return true;
            });
        }
        return invalid_type(format("struct {}", name));
    }

    // The array form: {"v":1,"dim":[...],"data":[...]} with keys in any order, or [v, dim, data].
    bool array(std::size_t ndim, RawArray& out) {
        const char* dim_text = ndim == 1 ? "an array of length 1" : "an array of length 2";
        const auto version = [&] {
            u64 v = 0;
            if (!unsigned_int(v, 255, "u8")) return false;
            if (v != 1) return fail_content(format("unknown array version: {}", v));
            return true;
        };
        const auto dim = [&] {
            out.dim.assign(ndim, 0);
            return tuple(ndim, dim_text, [&](std::size_t k) { return u64v(out.dim[k]); });
        };
        const auto data = [&] { return f64_list(out.data); };

        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        bool ok = false;
        if (c == '[') {
            ok = in_list([&] {
                bool first = true;
                for (std::size_t k = 0; k < 3; ++k) {
                    bool has = false;
                    if (!list_next(first, has)) return false;
                    if (!has) return fail_content(format("invalid length {}, expected array", k));
                    if (!(k == 0 ? version() : k == 1 ? dim() : data())) return false;
                }
                return shape_matches(out);
            });
        } else if (c == '{') {
            ok = in_object([&] {
                bool has_v = false, has_dim = false, has_data = false;
                bool first = true;
                std::string key;
                for (;;) {
                    bool has = false;
                    if (!object_next_key(first, has, key)) return false;
                    if (!has) break;
                    if (key == "v") {
                        if (!colon() || !version()) return false;
                        has_v = true;
                    } else if (key == "dim") {
                        if (!colon() || !dim()) return false;
                        has_dim = true;
                    } else if (key == "data") {
                        if (!colon() || !data()) return false;
                        has_data = true;
                    } else {
                        return fail_content(format("unknown field `{}`, expected one of `v`, `dim`, `data`", key));
                    }
                }
                if (!has_v) return fail_content("missing field `v`");
                if (!has_data) return fail_content("missing field `data`");
                if (!has_dim) return fail_content("missing field `dim`");
                return shape_matches(out);
            });
        } else {
            return invalid_type("array");
        }
        return ok;
    }

    // The element count must equal the product of the dimensions, and each dimension must be a
    // size an in-memory array can have.
    bool shape_matches(const RawArray& a) {
        u64 nonzero = 1;
        bool fits = true;
        for (u64 d : a.dim) {
            if (d != 0 && __builtin_mul_overflow(nonzero, d, &nonzero)) fits = false;
        }
        u64 product = 1;
        for (u64 d : a.dim) product = d == 0 ? 0 : product * d;
        if (!fits || nonzero > kMaxDim || product != a.data.size())
            return fail_content("data and dimension must match in size");
        return true;
    }

    bool array1(Eigen::VectorXd& out) {
        RawArray a;
        if (!array(1, a)) return false;
        out = Eigen::Map<const Eigen::VectorXd>(a.data.data(), static_cast<Index>(a.data.size()));
        return true;
    }
    bool array2(Eigen::MatrixXd& out) {
        RawArray a;
        if (!array(2, a)) return false;
        out.resize(static_cast<Index>(a.dim[0]), static_cast<Index>(a.dim[1]));
        std::size_t k = 0;
        for (Index r = 0; r < out.rows(); ++r)
            for (Index c = 0; c < out.cols(); ++c) out(r, c) = a.data[k++];
        return true;
    }
    // null, or an array.
    bool optional_array2(std::optional<Eigen::MatrixXd>& out) {
        if (ws() == 'n') {
            ++i_;
            out.reset();
            return ident("ull");
        }
        Eigen::MatrixXd z;
        if (!array2(z)) return false;
        out = std::move(z);
        return true;
    }

    // Skips any value, used for unknown keys.
    bool skip_value() {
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
                        if (!has) return true;
                        if (!colon() || !skip_value()) return false;
                    }
                });
            default:
                if (c == '-' || is_digit(c)) {
                    Number n{};
                    return number(n);
                }
                return fail_peek("expected value");
        }
    }

    // A unit enum: "Name" or {"Name":null}. `lookup` maps a name to its index or -1.
    template <typename Lookup>
    bool unit_enum(int& out, Lookup lookup, const std::string& unknown_list) {
        const auto name = [&] {
            std::string id;
            if (!identifier(id)) return false;
            out = lookup(id);
            if (out < 0) {
                fail_content(format("unknown variant `{}`, expected {}", id, unknown_list));
                fix_position();
                return false;
            }
            return true;
        };
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == '"') return name();
        if (c != '{') return fail_peek("expected value");
        if (!enter()) return false;
        ++i_;
        const bool ok = name() && colon() && unit_value();
        --depth_;
        if (!ok) return false;
        return close_variant_object();
    }
    bool unit_value() {
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == 'n') {
            ++i_;
            return ident("ull");
        }
        return invalid_type("unit");
    }
    // After the single variant's value: the object must close here.
    bool close_variant_object() {
        const int c = ws();
        if (c == '}') {
            ++i_;
            return true;
        }
        return fail_here(c == -1 ? "EOF while parsing an object" : "expected value");
    }

    bool link_kind(LinkKind& out) {
        int idx = -1;
        if (!unit_enum(
                idx,
                [](const std::string& s) {
                    for (int k = 0; k < 4; ++k)
                        if (s == link_kind_name(static_cast<LinkKind>(k))) return k;
                    return -1;
                },
                "one of `Identity`, `Log`, `Logit`, `Inverse`"))
            return false;
        out = static_cast<LinkKind>(idx);
        return true;
    }
    bool basis_kind(BasisKind& out) {
        int idx = -1;
        if (!unit_enum(idx, [](const std::string& s) { return s == "cr" ? 0 : -1; }, "`cr`")) return false;
        out = static_cast<BasisKind>(idx);
        return true;
    }

    static constexpr auto no_default = [](std::size_t) {};

    bool predictor(Predictor& out) {
        static constexpr std::array<const char*, 8> names = {"Cr",          "Re",  "CrStable",  "Additive", "Tensor",
                                                             "TensorMulti", "Tps", "Parametric"};
        int tag = -1;
        const auto variant_name = [&] {
            std::string id;
            if (!identifier(id)) return false;
            for (int k = 0; k < 8; ++k)
                if (id == names[static_cast<std::size_t>(k)]) tag = k;
            if (tag < 0) {
                fail_content(format("unknown variant `{}`, expected one of `Cr`, `Re`, `CrStable`, `Additive`, "
                                    "`Tensor`, `TensorMulti`, `Tps`, `Parametric`",
                                    id));
                fix_position();
                return false;
            }
            return true;
        };
        const int c = ws();
        if (c == -1) return fail_peek("EOF while parsing a value");
        if (c == '"') {
            if (!variant_name()) return false;
            return fail_content("invalid type: unit variant, expected newtype variant");
        }
        if (c != '{') return fail_peek("expected value");
        if (!enter()) return false;
        ++i_;
        const bool ok = variant_name() && colon() && predictor_record(tag, out);
        --depth_;
        if (!ok) return false;
        return close_variant_object();
    }

    // A predictor record whose fields are all required: read by `field` into `r`, then stored in `out`.
    template <typename R, typename Field>
    bool predictor_fields(Predictor& out, R& r, const char* name, std::initializer_list<const char*> fields,
                          Field field) {
        if (!record(name, fields, fields.size(), field, no_default)) return false;
        out = Predictor(std::move(r));
        return true;
    }

    bool predictor_record(int tag, Predictor& out) {
        switch (static_cast<PredictorTag>(tag)) {
            case PredictorTag::Cr: {
                CrPredictor r;
                return predictor_fields(out, r, "CrPredictor", {"knots", "centring"}, [&](std::size_t k) {
                    return k == 0 ? array1(r.knots) : array2(r.centring);
                });
            }
            case PredictorTag::Re: {
                RePredictor r;
                return predictor_fields(out, r, "RePredictor", {"levels"},
                                        [&](std::size_t) { return f64_list(r.levels); });
            }
            case PredictorTag::CrStable: {
                CrStablePredictor r;
                return predictor_fields(out, r, "CrStablePredictor", {"knots", "centring", "reparam_v"},
                                        [&](std::size_t k) {
                                            return k == 0 ? array1(r.knots)
                                                          : array2(k == 1 ? r.centring : r.reparam_v);
                                        });
            }
            case PredictorTag::Additive: {
                AdditivePredictor r;
                const auto field = [&](std::size_t k) {
                    if (k == 0) return list_of(r.term_predictors, [this](Predictor& t) { return predictor(t); });
                    if (k == 1) return list_of(r.cols_used, [this](std::vector<u64>& cols) { return u64_list(cols); });
                    return list_of(r.term_col_ranges, [this](std::pair<u64, u64>& range) {
                        return tuple(2, "a tuple of size 2",
                                     [&](std::size_t j) { return u64v(j == 0 ? range.first : range.second); });
                    });
                };
                return predictor_fields(out, r, "AdditivePredictor",
                                        {"term_predictors", "cols_used", "term_col_ranges"}, field);
            }
            case PredictorTag::Tensor: {
                TensorPredictor r;
                const auto field = [&](std::size_t k) {
                    switch (k) {
                        case 0: return u64v(r.col_a);
                        case 1: return u64v(r.col_b);
                        case 2: return basis_kind(r.bs_a);
                        case 3: return basis_kind(r.bs_b);
                        case 4: return array1(r.knots_a);
                        case 5: return array1(r.knots_b);
                        case 6: return array2(r.xp_a);
                        case 7: return array2(r.xp_b);
                        default: return array2(r.centring);
                    }
                };
                return predictor_fields(
                    out, r, "TensorPredictor",
                    {"col_a", "col_b", "bs_a", "bs_b", "knots_a", "knots_b", "xp_a", "xp_b", "centring"}, field);
            }
            case PredictorTag::TensorMulti: {
                TensorMultiPredictor r;
                const auto field = [&](std::size_t k) {
                    switch (k) {
                        case 0: return u64_list(r.cols);
                        case 1: return list_of(r.knots, [this](Eigen::VectorXd& v) { return array1(v); });
                        case 2:
                            return list_of(r.margin_centrings, [this](std::optional<Eigen::MatrixXd>& z) {
                                return optional_array2(z);
                            });
                        default: return array2(r.centring);
                    }
                };
                return predictor_fields(out, r, "TensorMultiPredictor",
                                        {"cols", "knots", "margin_centrings", "centring"}, field);
            }
            case PredictorTag::Tps: {
                TpsPredictor r;
                const auto field = [&](std::size_t k) {
                    return k == 0 ? u64_list(r.cols) : array2(k == 1 ? r.knots : r.v_rot);
                };
                return predictor_fields(out, r, "TpsPredictor", {"cols", "knots", "v_rot"}, field);
            }
            case PredictorTag::Parametric: {
                ParametricPredictor r;
                return predictor_fields(out, r, "ParametricPredictor", {"col"},
                                        [&](std::size_t) { return u64v(r.col); });
            }
        }
        throw ProgrammingError("predictor_record: tag beyond the variant list");
    }

    bool stats(FitStatsSnapshot& s) {
        std::array<u64*, 6> slots = {&s.outer_iterations,  &s.line_search_trials, &s.no_refresh_attempts,
                                     &s.no_refresh_hits,   &s.inner_pirls_calls,  &s.inner_pirls_iterations_total};
        return record("FitStatsSnapshot",
                      {"outer_iterations", "line_search_trials", "no_refresh_attempts", "no_refresh_hits",
                       "inner_pirls_calls", "inner_pirls_iterations_total"},
                      6, [&](std::size_t k) { return u64v(*slots[k]); }, no_default);
    }

    bool fitted_gam(FittedGam& g) {
        const auto field = [&](std::size_t k) {
            switch (k) {
                case 0: return array1(g.beta);
                case 1: return array1(g.rho);
                case 2: return array1(g.lambda);
                case 3: return f64(g.scale);
                case 4: return f64(g.edf_total);
                case 5: return array1(g.edf_per_term);
                case 6: return u64v(g.n);
                case 7: return u64v(g.n_iters);
                case 8: return boolean(g.converged);
                case 9: return f64(g.reml_value);
                case 10: return predictor(g.predictor);
                case 11: return array2(g.vcov);
                case 12: return link_kind(g.link_kind);
                case 13: return array1(g.shape_params);
                default: return stats(g.stats);
            }
        };
        const auto set_default = [&](std::size_t k) {
            if (k == 13) g.shape_params.resize(0);
            if (k == 14) g.stats = FitStatsSnapshot{};
        };
        return record("FittedGam",
                      {"beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n", "n_iters", "converged",
                       "reml_value", "predictor", "vcov", "link_kind", "shape_params", "stats"},
                      13, field, set_default);
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    std::string msg_;
    std::size_t err_pos_ = kNoPos;
};

}  // namespace

std::string format_json_f64(double x) {
    if (!std::isfinite(x)) return "null";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int e = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
    const int k = static_cast<int>(digits.size());

    std::string out = x < 0 ? "-" : "";
    if (e >= -5 && e <= 15) {
        if (k <= e + 1) {
            out += digits;
            out.append(static_cast<std::size_t>(e + 1 - k), '0');
            out += ".0";
        } else if (e >= 0) {
            out += digits.substr(0, static_cast<std::size_t>(e + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (k > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += e >= 0 ? "e+" : "e-";
    out += std::to_string(e >= 0 ? e : -e);
    return out;
}

std::string serialize_fitted_gam_json(const FittedGam& gam) {
    Writer w;
    w.fitted_gam(gam);
    return w.take();
}

Result<FittedGam> deserialize_fitted_gam_json(std::string_view text) {
    FittedGam gam;
    Reader reader(text);
    if (!reader.document(gam)) return ZolviError::invalid_parameter(reader.error_text());
    return consistent_record(std::move(gam), "FittedGam::deserialize_json");
}

}  // namespace zolvi
