// A strict JSON reader that pulls typed values out of the text as the caller asks for them,
// without building a tree. The first error ends the read with a message that names what was
// found and what was expected ("invalid type: null, expected f64", "missing field `x`").
//
// Errors about content (a missing field, a bad length) carry no position when raised: the list
// or object around them gives them the position where it stopped reading.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvi {

struct JsonNumber;

// Where a read stopped: the line counted from 1, the column in bytes since the last line feed.
struct JsonPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // After the document's value: nothing but whitespace may follow.
    bool end();

    JsonPosition error_position() const;
    const std::string& error_message() const { return msg_; }

    // ---- scalars

    // Any number; everything else, null included, is refused.
    bool f64(double& out);
    // A non-negative integer up to `max`; `expected` names the type in messages.
    bool unsigned_int(std::uint64_t& out, std::uint64_t max, const char* expected);
    bool uint64(std::uint64_t& out);
    bool boolean(bool& out);

    // ---- compound values

    // A list whose elements `elem()` reads one at a time.
    template <typename Elem>
    bool sequence(Elem elem) {
        if (!at_value()) return false;
        if (peek() != '[') return invalid_type("a sequence");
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

    // A fixed number of elements; `expected` names it in the length message.
    template <typename Elem>
    bool tuple(std::size_t len, const char* expected, Elem elem) {
        if (!at_value()) return false;
        if (peek() != '[') return invalid_type(expected);
        return in_list([&] {
            bool first = true;
            for (std::size_t k = 0; k < len; ++k) {
                bool has = false;
                if (!list_next(first, has)) return false;
                if (!has) return content_error(length_message(k, expected));
                if (!elem(k)) return false;
            }
            return true;
        });
    }

    // A struct as an object keyed by field names or as a list of its values in declared order.
    // `field(k)` reads field k. The leading `n_required` fields must be present; the others get
    // `set_default(k)` when the list ends early or the object lacks them.
    template <typename Field, typename Default>
    bool record(std::string_view name, std::span<const std::string_view> fields, std::size_t n_required, Field field,
                Default set_default) {
        const std::size_t n_fields = fields.size();
        if (!at_value()) return false;
        if (peek() == '[') {
            return in_list([&] {
                bool first = true;
                for (std::size_t k = 0; k < n_fields; ++k) {
                    bool has = false;
                    if (!list_next(first, has)) return false;
                    if (!has) {
                        if (k < n_required) return content_error(struct_length_message(k, name, n_fields));
                        for (; k < n_fields; ++k) set_default(k);
                        return true;
                    }
                    if (!field(k)) return false;
                }
                return true;
            });
        }
        if (peek() == '{') {
            return in_object([&] {
                std::vector<bool> seen(n_fields);
                bool first = true;
                std::string key;
                for (;;) {
                    bool has = false;
                    if (!object_next_key(first, has, key)) return false;
                    if (!has) break;
                    const auto it = std::find(fields.begin(), fields.end(), key);
                    if (it == fields.end()) {
                        if (!colon() || !skip_value()) return false;
                        continue;
                    }
                    const auto k = static_cast<std::size_t>(it - fields.begin());
                    if (seen[k]) return content_error(field_message("duplicate field `{}`", key));
                    if (!colon() || !field(k)) return false;
                    seen[k] = true;
                }
                for (std::size_t k = 0; k < n_fields; ++k) {
                    if (seen[k]) continue;
                    if (k < n_required) return content_error(field_message("missing field `{}`", fields[k]));
                    set_default(k);
                }
                return true;
            });
        }
        return invalid_type(struct_message(name));
    }

    // A variant without data: "Name" or {"Name":null}. `out` is its index in `names`.
    bool unit_variant(std::span<const std::string_view> names, std::size_t& out);

    // A variant with data: {"Name":value}, whose value `read(k)` reads for the variant k of
    // `names`.
    template <typename Read>
    bool newtype_variant(std::span<const std::string_view> names, Read read) {
        std::size_t k = 0;
        if (!at_value()) return false;
        if (peek() == '"') {
            if (!variant_name(names, k)) return false;
            return content_error("invalid type: unit variant, expected newtype variant");
        }
        if (peek() != '{') return fail_peek("expected value");
        if (!enter()) return false;
        ++i_;
        const bool ok = variant_name(names, k) && colon() && read(k);
        --depth_;
        if (!ok) return false;
        return close_variant_object();
    }

    // ---- pieces for forms of their own

    // Skips whitespace; false, with "EOF while parsing a value", at the end of the text.
    bool at_value();
    // The next byte after whitespace, -1 at the end; nothing is consumed.
    int peek();
    // At 'n': reads the literal null.
    bool null();

    // At '[' or '{': the body reads the contents; the closing bracket is read even after a
    // failed body, which places a positionless error after it.
    template <typename Body>
    bool in_list(Body body) {
        return in_brackets(']', body);
    }
    template <typename Body>
    bool in_object(Body body) {
        return in_brackets('}', body);
    }
    // Next element of a list: `has` false when the list ends (the ']' is left for the close).
    bool list_next(bool& first, bool& has);
    // Next key of an object: `has` false when the object ends (the '}' is left for the close).
    bool object_next_key(bool& first, bool& has, std::string& key);
    bool colon();
    bool skip_value();

    // The value at the cursor was of the wrong kind: describe it (reading it) and fail.
    bool invalid_type(std::string_view expected);
    // A failure about content, raised without a position: the list or object around it, or
    // else the end of the read, supplies one.
    bool content_error(std::string msg);

private:
    static std::string length_message(std::size_t n, std::string_view expected);
    static std::string struct_length_message(std::size_t n, std::string_view name, std::size_t n_fields);
    static std::string struct_message(std::string_view name);
    static std::string field_message(std::string_view tmpl, std::string_view name);

    bool fail_at(std::size_t pos, std::string msg);
    bool fail_here(std::string msg);
    bool fail_peek(std::string msg);
    void fix_position();

    int ws();
    int peek_raw() const;
    // Skips whitespace and consumes `c` when it comes next.
    bool eat(char c);
    bool ident(const char* rest);
    bool hex4(std::uint32_t& out);
    bool unicode_escape(std::string& out);
    bool string(std::string& out);
    bool number(JsonNumber& out);
    bool digits();
    bool decimal(std::string_view text, JsonNumber& out);

    bool enter();
    bool next_element(char close, bool& first, bool& has, int& c);
    bool end_list();
    bool end_object();
    bool identifier(std::string& out);
    bool variant_name(std::span<const std::string_view> names, std::size_t& out);
    bool unit_value();
    bool close_variant_object();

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

    static constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    bool failed_ = false;
    std::string msg_;
    std::size_t err_pos_ = kNoPos;
};

}  // namespace zolvi
