// Compact JSON text: no blank or line break anywhere, commas placed by the writer. Finite f64
// values get the shortest digits that read back to the same bits; NaN and the infinities have no
// JSON number and are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolvi {

// The number text of one f64: 0.1, 100.0, 0.00001, 1e+16, 1.5e-7, -0.0; "null" when not finite.
std::string format_json_f64(double x);

class JsonWriter {
public:
    JsonWriter() { out_.reserve(128); }
    std::string take() { return std::move(out_); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next value written is this key's.
    void key(std::string_view name);

    void number(double x);
    void number(std::uint64_t x);
    void boolean(bool v);
    void null();
    void string(std::string_view s);

private:
    // A comma before every value of a container but its first; none after a key.
    void before_value();
    void open(char c);
    void close(char c);

    std::string out_;
    std::vector<bool> first_;  // one entry per open container
    bool after_key_ = false;
};

}  // namespace zolvi
