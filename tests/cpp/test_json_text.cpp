// The JSON reader and writer on their own, with records and variants that the caller names: the
// model's schema is not needed to read or write JSON text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

using namespace zolvi;

namespace {

TEST(JsonWriter, PunctuatesNestedContainersAndEscapesStrings) {
    JsonWriter w;
    w.begin_object();
    w.key("a");
    // Empty containers sit between other elements to show that a comma follows a closed container
    // but never an opening bracket.
    w.begin_array();
    w.number(std::uint64_t{1});
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.null();
    w.end_array();
    w.key("q\"b\\");
    w.string("tab\tend\x01");
    w.key("x");
    w.number(-0.5);
    w.key("t");
    w.boolean(true);
    w.end_object();
    const std::string text = w.take();
    EXPECT_EQ(text, R"({"a":[1,[],{},null],"q\"b\\":"tab\u0009end\u0001","x":-0.5,"t":true})");
    // Reading the text back checks that it is one complete JSON value with nothing after it.
    JsonReader r(text);
    EXPECT_TRUE(r.skip_value() && r.end()) << r.error_message();
}

struct Point {
    double x = 0.0;
    std::uint64_t n = 0;
    bool flag = true;
};

// The order matters: a name's position is the index passed to the field callback, and also the
// element's place in the array form.
constexpr std::array<std::string_view, 3> kPointFields = {"x", "n", "flag"};

// Reads a Point whose last field may be left out; the reader's message, empty when it read.
std::string read_point(std::string_view text, Point& p) {
    JsonReader r(text);
    const auto field = [&](std::size_t k) { return k == 0 ? r.f64(p.x) : k == 1 ? r.uint64(p.n) : r.boolean(p.flag); };
    // The 2 makes only the first two fields required. A missing flag goes to the last callback,
    // which restores true, while a missing n is an error. Calling end() afterwards rejects
    // trailing text.
    if (r.record("Point", kPointFields, 2, field, [&](std::size_t) { p.flag = true; }) && r.end()) return "";
    return r.error_message();
}

TEST(JsonReader, RecordsTakeTheNamesTheCallerGives) {
    struct Case {
        const char* text;
        const char* error;
        Point want;
    };
    // Object keys may come in any order and unknown ones are skipped whole. With
    // {"flag":false,"n":3,"x":-2} the callback sees indices 2, 1, 0. An empty error means the read
    // must succeed; otherwise want is ignored.
    const Case cases[] = {
        {R"({"n":3,"x":1.5})", "", {1.5, 3, true}},
        {R"({"flag":false,"n":3,"x":-2})", "", {-2.0, 3, false}},
        {R"({"x":1,"n":2,"other":{"deep":[1,"s",null]}})", "", {1.0, 2, true}},
        {"[1.5,3]", "", {1.5, 3, true}},
        {"[1.5]", "invalid length 1, expected struct Point with 3 elements", {}},
        {"[1,2,true,4]", "trailing characters", {}},
        {R"({"x":1,"x":2})", "duplicate field `x`", {}},
        {R"({"x":1,"flag":false})", "missing field `n`", {}},
        {"null", "invalid type: null, expected struct Point", {}},
        {R"({"x":1,"n":-2})", "invalid value: integer `-2`, expected u64", {}},
        {R"({"x":"1","n":2})", "invalid type: string \"1\", expected f64", {}},
    };
    for (const Case& c : cases) {
        Point p;
        EXPECT_EQ(read_point(c.text, p), c.error) << c.text;
        // A failed read may already have stored some fields, as with x before its duplicate, so
        // the values are compared only after success.
        if (*c.error == '\0') {
            EXPECT_EQ(p.x, c.want.x) << c.text;
            EXPECT_EQ(p.n, c.want.n) << c.text;
            EXPECT_EQ(p.flag, c.want.flag) << c.text;
        }
    }
}

TEST(JsonReader, RecordsMayHaveManyFields) {
    std::vector<std::string> names;
    for (int k = 0; k < 40; ++k) names.push_back(format("f{}", k));
    // These views point into the strings of names, which must therefore be complete and outlive
    // them.
    const std::vector<std::string_view> fields(names.begin(), names.end());
    std::string text = "{";
    // Keys run from f39 down to f0, so a reader that matched by position instead of name would
    // store the wrong values. The last one, k = 0, closes the object instead of adding a comma.
    for (int k = 39; k >= 0; --k) text += format("\"f{}\":{}{}", k, k, k > 0 ? "," : "}");
    // 99 is no valid value here, so a slot that was never filled shows up in the final loop.
    std::vector<std::uint64_t> got(40, 99);
    JsonReader r(text);
    ASSERT_TRUE(r.record("Wide", fields, 40, [&](std::size_t k) { return r.uint64(got[k]); }, [](std::size_t) {}))
        << r.error_message();
    for (std::uint64_t k = 0; k < 40; ++k) EXPECT_EQ(got[k], k);
}

TEST(JsonReader, VariantsTakeTheNamesTheCallerGives) {
    static constexpr std::array<std::string_view, 1> one = {"only"};
    // Static storage lets the newtype lambda use this array without capturing it.
    static constexpr std::array<std::string_view, 2> two = {"a", "b"};
    // Gives the index of the matched name as text, or the reader's message, so one string
    // comparison covers both outcomes.
    const auto unit = [](std::string_view text, std::span<const std::string_view> names) {
        JsonReader r(text);
        std::size_t k = 99;
        return r.unit_variant(names, k) && r.end() ? format("{}", k) : r.error_message();
    };
    const auto newtype = [](std::string_view text) {
        JsonReader r(text);
        std::size_t tag = 99;
        std::uint64_t v = 0;
        // The callback gets the variant's index and must read its payload itself: {"b":5} calls it
        // with 1, it stores 5, and the result is "1 5".
        const auto read = [&](std::size_t k) {
            tag = k;
            return r.uint64(v);
        };
        return r.newtype_variant(two, read) && r.end() ? format("{} {}", tag, v) : r.error_message();
    };
    EXPECT_EQ(unit(R"("only")", one), "0");
    // A unit variant may also be written as an object whose value is null; any other payload is
    // refused, as the {"a":1} case shows.
    EXPECT_EQ(unit(R"({"b":null})", two), "1");
    // The wording depends on the number of names: a single one is given without "one of".
    EXPECT_EQ(unit(R"("other")", one), "unknown variant `other`, expected `only`");
    EXPECT_EQ(unit(R"("c")", two), "unknown variant `c`, expected one of `a`, `b`");
    EXPECT_EQ(unit(R"({"a":1})", two), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(newtype(R"({"b":5})"), "1 5");
    EXPECT_EQ(newtype(R"("a")"), "invalid type: unit variant, expected newtype variant");
    // A variant object holds exactly one key, so the second entry is an error even though both
    // names are known.
    EXPECT_EQ(newtype(R"({"a":1,"b":2})"), "expected value");
    EXPECT_EQ(newtype(R"({"z":1})"), "unknown variant `z`, expected one of `a`, `b`");
}

}  // namespace
