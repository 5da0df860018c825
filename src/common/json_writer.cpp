/*
 * Builds JSON text by appending to one string, with commas decided by a stack that holds one flag
 * per open container. A value first passes through before_value, which writes the comma that is
 * due. A key takes the same path as a string and then marks the next value as its own. Callers
 * must close containers in the reverse order of opening and write one value after each key.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace zolvi {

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
    // from_chars accepts no leading plus, so that sign is skipped; a minus is left for it to read.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
    const int k = static_cast<int>(digits.size());

    std::string out = x < 0 ? "-" : "";
    // e is the power of ten of the first digit. 1234.5 has digits 12345 and e = 3, so the point
    // goes after four digits; 0.00001 has e = -5 and gets four zeros after the point.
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

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

void JsonWriter::open(char c) {
    // The comma belongs to the enclosing container, so that container's flag is settled before
    // this one's is pushed.
    before_value();
    out_ += c;
    first_.push_back(true);
}

void JsonWriter::close(char c) {
    out_ += c;
    first_.pop_back();
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    // Set after string(), whose own before_value would otherwise use up the flag and drop the
    // comma before the key.
    after_key_ = true;
}

void JsonWriter::number(double x) {
    before_value();
    out_ += format_json_f64(x);
}

void JsonWriter::number(std::uint64_t x) {
    before_value();
    out_ += std::to_string(x);
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::string(std::string_view s) {
    before_value();
    out_ += '"';
    for (const char c : s) {
        // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
        // signed.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += c;
        } else if (u < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out_ += "\\u00";
            out_ += hex[u >> 4];
            out_ += hex[u & 0xF];
        } else {
            out_ += c;
        }
    }
    out_ += '"';
}

}  // namespace zolvi
