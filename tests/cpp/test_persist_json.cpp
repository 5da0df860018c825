/*
 * Pins down the JSON form of a fitted record: the exact text written, the variations the reader
 * accepts, and the message and position of each refusal. Most inputs are made by assembling the
 * canonical text from kFields with object_text or array_text and then changing one fragment with
 * replaced. Accepted texts are compared with the expected record through the binary form, which
 * keeps each bit. Refused ones go through parse_failure, which separates the reason from the
 * position, while consistency errors, which carry no position, are compared as whole messages.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fit/persistence/binary.hpp"
#include "fit/persistence/json.hpp"
#include "test_persist_records.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace persist_test;

namespace {

// The fields of `consistent_minimal_gam()` as the writer spells them, in declared order.
const std::vector<std::pair<std::string, std::string>> kFields = {
    {"beta", R"({"v":1,"dim":[2],"data":[1.0,-2.0]})"},
    {"rho", R"({"v":1,"dim":[0],"data":[]})"},
    {"lambda", R"({"v":1,"dim":[0],"data":[]})"},
    {"scale", "1.0"},
    {"edf_total", "1.0"},
    {"edf_per_term", R"({"v":1,"dim":[0],"data":[]})"},
    {"n", "10"},
    {"n_iters", "3"},
    {"converged", "true"},
    {"reml_value", "2.5"},
    {"predictor", R"({"Parametric":{"col":0}})"},
    {"vcov", R"({"v":1,"dim":[2,2],"data":[0.5,0.125,0.125,0.25]})"},
    {"link_kind", R"("Identity")"},
    {"shape_params", R"({"v":1,"dim":[0],"data":[]})"},
    {"stats",
     R"({"outer_iterations":1,"line_search_trials":2,"no_refresh_attempts":3,"no_refresh_hits":4,)"
     R"("inner_pirls_calls":5,"inner_pirls_iterations_total":6})"},
};

// Builds the object from the first n_fields entries, which must not exceed 15. Passing 13 leaves
// out shape_params and stats, the two fields at the end that the reader can do without.
std::string object_text(std::size_t n_fields = 15) {
    std::string s = "{";
    for (std::size_t k = 0; k < n_fields; ++k) s += (k ? ",\"" : "\"") + kFields[k].first + "\":" + kFields[k].second;
    return s + "}";
}
// The same record as a bare list: the keys are dropped, so each value is known only by its place
// in the declared order.
std::string array_text(std::size_t n_values) {
    std::string s = "[";
    for (std::size_t k = 0; k < n_values; ++k) s += (k ? "," : "") + kFields[k].second;
    return s + "]";
}

// Changes the first occurrence only. A fragment that is not found fails the test and leaves the
// text as it was, so a misspelt fragment cannot make a case pass unnoticed.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

struct ParseFailure {
    std::string reason;  // the parser's own message, without its position suffix
    std::uint64_t line = 0;
    std::uint64_t column = 0;
};

// Splits "FittedGam::deserialize_json: parse failed at line L, column C: MSG at line L column C"
// and checks that both positions agree.
ParseFailure parse_failure(const std::string& text) {
    auto r = deserialize_fitted_gam_json(text);
    // The marker takes the place of a reason, so a text that loads by mistake fails the comparison
    // with its case's name beside it.
    if (r.ok()) return {"<loaded>"};
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
    const std::string& m = r.error().message();
    const std::string head = "FittedGam::deserialize_json: parse failed at line ";
    // Errors raised after parsing have no position. The whole message then becomes the reason,
    // with line and column left at 0.
    if (m.rfind(head, 0) != 0) return {m};
    ParseFailure f;
    std::size_t pos = head.size();
    // stoull stops at the first character that is not a digit, so the rest of the message can be
    // passed along. In "2, column 14: invalid type" it reads 2, and then 14 from the next piece.
    f.line = std::stoull(m.substr(pos));
    // Skips the nine characters of ", column ". The search starts at the line number, so the same
    // word in the reason or the suffix is not found first.
    pos = m.find(", column ", pos) + 9;
    f.column = std::stoull(m.substr(pos));
    // Takes the first ": " after the column number; later ones, as in "invalid type: null", stay
    // part of the reason.
    pos = m.find(": ", pos) + 2;
    const std::string suffix = " at line " + std::to_string(f.line) + " column " + std::to_string(f.column);
    EXPECT_TRUE(m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0) << m;
    f.reason = m.substr(pos, m.size() - suffix.size() - pos);
    return f;
}

}  // namespace

// The cases fix where the notation changes: 0.00001 and 1e15 are still written out, while 9.5e-6
// and 1e16 take an exponent, with an explicit plus sign when it is positive. Whole numbers keep
// ".0" so that they still look like floating point, the sign of -0.0 is kept, and values JSON
// cannot express become null.
TEST(JsonNumber, FormatTable) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.00001, "0.00001"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {12000.0, "12000.0"},
        {1e15, "1000000000000000.0"},
        {12.5, "12.5"},
        {0.00012, "0.00012"},
        {0.5, "0.5"},
        {-1.25, "-1.25"},
        {2.5e20, "2.5e+20"},
        {9.5e-6, "9.5e-6"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f64(c.x), c.text) << c.text;
}

TEST(JsonForm, WriterTextIsCompactWithKeysInDeclaredOrder) {
    EXPECT_EQ(serialize_fitted_gam_json(consistent_minimal_gam()), object_text());
    const std::string rich = serialize_fitted_gam_json(rich_gam());
    // No string in the record contains a blank, so any whitespace found would have come from the
    // writer's layout.
    EXPECT_EQ(rich.find_first_of(" \t\n\r"), std::string::npos);
    // Samples the parts that the minimal record lacks: nested variants tagged by name, an absent
    // centring written as null, and matrices with two dimensions. The column ranges are half-open
    // and follow each other from 1, after the intercept, to 29, so the seven terms fill 28
    // columns.
    for (const char* fragment :
         {R"("predictor":{"Additive":{"term_predictors":[{"Cr":{"knots":{"v":1,"dim":[3],"data":[0.0,0.5,1.0]},)",
          R"({"Re":{"levels":[-1.0,0.0,2.5]}})", R"("margin_centrings":[null,{"v":1,"dim":[4,3],"data":[)",
          R"({"Tensor":{"col_a":0,"col_b":1,"bs_a":"cr","bs_b":"cr","knots_a":)", R"({"Parametric":{"col":2}})",
          R"("term_col_ranges":[[1,3],[3,6],[6,9],[9,17],[17,25],[25,28],[28,29]])", R"("link_kind":"Log")"}) {
        EXPECT_NE(rich.find(fragment), std::string::npos) << fragment;
    }
}

TEST(JsonForm, FiniteRecordsRoundTripBitForBit) {
    for (std::uint64_t seed : {1, 2}) {
        const FittedGam g = rich_gam(seed);
        auto back = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
        ASSERT_TRUE(back.ok()) << back.error().message();
        // Comparing the binary frames shows that no bit was lost on the way through decimal text.
        EXPECT_EQ(serialize_fitted_gam(*back), serialize_fitted_gam(g));
    }
    // Values of every magnitude, subnormals and signed zeros included.
    std::mt19937_64 rng(17);
    FittedGam g = consistent_minimal_gam();
    g.shape_params.resize(20000);
    for (Eigen::Index i = 0; i < g.shape_params.size(); ++i) {
        double v;
        // Random bit patterns spread over all exponents, unlike uniform draws. One pattern in 2048
        // has an exponent of all ones, which means infinity or NaN; those are drawn again because
        // the JSON reader would refuse them.
        do v = std::bit_cast<double>(rng()); while (!std::isfinite(v));
        g.shape_params(i) = v;
    }
    // Replaces the first six random values with fixed extremes: the smallest subnormal in both
    // signs, the smallest normal number, negative zero, the largest finite number, and 0.1, which
    // has no exact binary form.
    g.shape_params.head(6) << 5e-324, -5e-324, 2.2250738585072014e-308, -0.0, 1.7976931348623157e308, 0.1;
    auto back = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Checked one by one, so a failure names the index; == alone would accept 0.0 in place of
    // -0.0.
    for (Eigen::Index i = 0; i < g.shape_params.size(); ++i)
        ASSERT_EQ(bits(back->shape_params(i)), bits(g.shape_params(i))) << i;
}

// Writing does not fail on a NaN, but the text cannot be loaded again. The binary form keeps such
// values, so only that one can store a record that holds them.
TEST(JsonForm, NonFiniteValuesAreWrittenAsNullAndRefused) {
    FittedGam g = consistent_minimal_gam();
    g.scale = std::numeric_limits<double>::quiet_NaN();
    const std::string text = serialize_fitted_gam_json(g);
    const auto at = text.find("\"scale\":null");
    ASSERT_NE(at, std::string::npos);
    // The index of the first byte after null equals the number of bytes read so far, which is the
    // column the reader reports on a single-line text.
    const auto col = at + std::string("\"scale\":null").size();
    auto r = deserialize_fitted_gam_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FittedGam::deserialize_json: parse failed at line 1, column " + std::to_string(col) +
                                       ": invalid type: null, expected f64 at line 1 column " + std::to_string(col));
}

// Columns count the bytes read on the current line, so an empty text stops at column 0 while lines
// start at 1.
TEST(JsonForm, EmptyTextFailsAtLineOneColumnZero) {
    auto r = deserialize_fitted_gam_json("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "FittedGam::deserialize_json: parse failed at line 1, column 0: EOF while parsing a value at line 1 column 0");
}

TEST(JsonForm, PositionsCountLinesAndBytesSinceTheLastLineFeed) {
    // The second line holds two blanks, six characters of quoted key, a colon, a blank and the
    // four letters of null, 14 bytes in all. The first line's brace and line feed do not count.
    const ParseFailure f = parse_failure("{\n  \"beta\": null");
    EXPECT_EQ(f.reason, "invalid type: null, expected array");
    EXPECT_EQ(f.line, 2u);
    EXPECT_EQ(f.column, 14u);
}

// Each text must load as the minimal record, changed by adjust where the case gives one; a null
// adjust means that the variation has no effect on the result.
TEST(JsonForm, AcceptedVariations) {
    const FittedGam expected = consistent_minimal_gam();
    const std::string base = object_text();
    // The whitespace case drops the first 8 characters of the base text, which are {"beta":, and
    // supplies them again with blanks and line breaks around them. For a repeated key inside an
    // array the last value counts, whereas a repeated key of the record itself is refused.
    const struct {
        const char* name;
        std::string text;
        void (*adjust)(FittedGam&);
    } cases[] = {
        {"writer text", base, nullptr},
        {"whitespace around everything", " \n\t{ \"beta\" :\r\n" + base.substr(8) + " \n", nullptr},
        {"keys in reverse order",
         [] {
             std::string s = "{";
             // The condition tests k before lowering it, so the body sees 14 down to 0 without the
             // unsigned index wrapping. The comma is left out after k = 0, the last field written.
             for (std::size_t k = 15; k-- > 0;) s += "\"" + kFields[k].first + "\":" + kFields[k].second + (k ? "," : "");
             return s + "}";
         }(),
         nullptr},
        {"unknown key skipped", replaced(base, "{\"beta\"", R"({"note":"x","more":[1,{"a":null,"b":[true,false]}],"beta")"),
         nullptr},
        {"shape_params and stats absent", object_text(13), [](FittedGam& g) {
             // These are the values an absent field takes: an empty shape_params and counters that
             // are all zero.
             g.shape_params.resize(0);
             g.stats = {};
         }},
        {"fifteen values as an array", array_text(15), nullptr},
        {"thirteen values as an array", array_text(13), [](FittedGam& g) {
             g.shape_params.resize(0);
             g.stats = {};
         }},
        {"fourteen values as an array", array_text(14), [](FittedGam& g) { g.stats = {}; }},
        {"link as a string", replaced(base, "\"Identity\"", "\"Log\""), [](FittedGam& g) { g.link_kind = LinkKind::Log; }},
        {"link as an object", replaced(base, "\"Identity\"", "{\"Log\":null}"),
         [](FittedGam& g) { g.link_kind = LinkKind::Log; }},
        {"array form as a list", replaced(base, R"({"v":1,"dim":[2],"data":[1.0,-2.0]})", "[1,[2],[1,-2]]"), nullptr},
        {"array keys in any order, repeated key keeps the last",
         replaced(base, R"({"v":1,"dim":[2],"data":[1.0,-2.0]})", R"({"data":[7],"dim":[2],"v":1,"data":[1.0,-2e0]})"),
         nullptr},
        {"integers in f64 places", replaced(base, "\"scale\":1.0", "\"scale\":1"), nullptr},
        {"variant record as a list", replaced(base, "{\"col\":0}", "[0]"), nullptr},
        {"stats as a list", replaced(base, kFields[14].second, "[1,2,3,4,5,6]"), nullptr},
        {"underflow reads as a signed zero",
         replaced(object_text(), R"("shape_params":{"v":1,"dim":[0],"data":[]})",
                  R"("shape_params":{"v":1,"dim":[3],"data":[1e-400,-1e-400,0.000000000000000000001e-320]})"),
         [](FittedGam& g) { g.shape_params = vec({0.0, -0.0, 0.0}); }},
        {"escapes in strings", replaced(base, "{\"beta\"", R"({"n\u006fte":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","beta")"),
         nullptr},
    };
    for (const auto& c : cases) {
        auto r = deserialize_fitted_gam_json(c.text);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        FittedGam want = expected;
        if (c.adjust) c.adjust(want);
        // The frames also tell 0.0 from -0.0, which the underflow case needs: -1e-400 must come
        // back as negative zero.
        EXPECT_EQ(serialize_fitted_gam(*r), serialize_fitted_gam(want)) << c.name;
    }
}

// Each case breaks the canonical text in one place and states the exact reason. Positions are left
// out here, though parse_failure still checks that the two given in the message agree.
TEST(JsonForm, RefusedTexts) {
    const std::string base = object_text();
    const std::string beta = kFields[0].second;
    const std::string vcov = kFields[11].second;
    // The lists sit inside the document's own object, which counts as one level: 127 nested lists
    // reach depth 128, which is accepted, and 128 lists reach 129, which is refused.
    const std::string nest128 = std::string(127, '[') + std::string(127, ']');
    const std::string nest129 = std::string(128, '[') + std::string(128, ']');
    // Some reasons depend on which check comes first. Array version 256 fails as a u8 before it
    // can be an unknown version, while 2 fits and is reported as unknown. A count of -1 is an
    // integer with a wrong value, but 1.5 and 2^64 are read as floating point and have the wrong
    // type. Dimensions 0 and 2^63 multiply to 0, matching the empty data, and are still refused.
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"unknown variant", replaced(base, "\"Parametric\"", "\"Linear\""),
         "unknown variant `Linear`, expected one of `Cr`, `Re`, `CrStable`, `Additive`, `Tensor`, `TensorMulti`, "
         "`Tps`, `Parametric`"},
        {"duplicate field", replaced(base, "\"n\":10,", "\"n\":10,\"n\":11,"), "duplicate field `n`"},
        {"second value", base + " {}", "trailing characters"},
        {"trailing comma after the document", base + ",", "trailing characters"},
        {"recursion limit at depth 129", replaced(base, "{\"beta\"", "{\"note\":" + nest129 + ",\"beta\""),
         "recursion limit exceeded"},
        {"null document", "null", "invalid type: null, expected struct FittedGam"},
        {"string document", "\"x\"", "invalid type: string \"x\", expected struct FittedGam"},
        {"twelve values", array_text(12), "invalid length 12, expected struct FittedGam with 15 elements"},
        {"sixteen values", "[" + array_text(15).substr(1, array_text(15).size() - 2) + ",1]", "trailing characters"},
        {"missing vcov", replaced(base, ",\"vcov\":" + vcov, ""), "missing field `vcov`"},
        {"missing counter", replaced(base, "\"no_refresh_hits\":4,", ""), "missing field `no_refresh_hits`"},
        {"link in lower case", replaced(base, "\"Identity\"", "\"log\""),
         "unknown variant `log`, expected one of `Identity`, `Log`, `Logit`, `Inverse`"},
        {"link with a value", replaced(base, "\"Identity\"", "{\"Log\":5}"), "invalid type: integer `5`, expected unit"},
        {"link as a number", replaced(base, "\"Identity\"", "3"), "expected value"},
        {"basis kind", replaced(serialize_fitted_gam_json(rich_gam()), "\"bs_a\":\"cr\"", "\"bs_a\":\"tp\""),
         "unknown variant `tp`, expected `cr`"},
        {"predictor as a unit variant", replaced(base, R"({"Parametric":{"col":0}})", "\"Cr\""),
         "invalid type: unit variant, expected newtype variant"},
        {"predictor with a second key", replaced(base, R"({"Parametric":{"col":0}})", R"({"Parametric":{"col":0},"Cr":1})"),
         "expected value"},
        {"predictor record too short", replaced(base, "{\"col\":0}", "[]"),
         "invalid length 0, expected struct ParametricPredictor with 1 element"},
        {"predictor record of the wrong kind", replaced(base, "{\"col\":0}", "7"),
         "invalid type: integer `7`, expected struct ParametricPredictor"},
        {"array version 2", replaced(base, beta, R"({"v":2,"dim":[2],"data":[1.0,-2.0]})"), "unknown array version: 2"},
        {"array version 256", replaced(base, beta, R"({"v":256,"dim":[2],"data":[1.0,-2.0]})"),
         "invalid value: integer `256`, expected u8"},
        {"dim and data differ", replaced(base, vcov, R"({"v":1,"dim":[2,2],"data":[0.5,0.125,0.25]})"),
         "data and dimension must match in size"},
        {"dim too large for memory", replaced(base, vcov, R"({"v":1,"dim":[0,9223372036854775808],"data":[]})"),
         "data and dimension must match in size"},
        {"dim too short", replaced(base, vcov, R"({"v":1,"dim":[4],"data":[0.5,0.125,0.125,0.25]})"),
         "invalid length 1, expected an array of length 2"},
        {"dim too long", replaced(base, beta, R"({"v":1,"dim":[2,1],"data":[1.0,-2.0]})"), "trailing characters"},
        {"array unknown key", replaced(base, beta, R"({"v":1,"dims":[2],"data":[1.0,-2.0]})"),
         "unknown field `dims`, expected one of `v`, `dim`, `data`"},
        {"array without v", replaced(base, beta, R"({"dim":[2]})"), "missing field `v`"},
        {"array without data", replaced(base, beta, R"({"dim":[2],"v":1})"), "missing field `data`"},
        {"array without dim", replaced(base, beta, R"({"v":1,"data":[1.0,-2.0]})"), "missing field `dim`"},
        {"array list too short", replaced(base, beta, "[1,[2]]"), "invalid length 2, expected array"},
        {"array of the wrong kind", replaced(base, beta, "true"), "invalid type: boolean `true`, expected array"},
        {"negative count", replaced(base, "\"n\":10", "\"n\":-1"), "invalid value: integer `-1`, expected u64"},
        {"fractional count", replaced(base, "\"n\":10", "\"n\":1.5"), "invalid type: floating point `1.5`, expected u64"},
        {"count beyond 64 bits", replaced(base, "\"n\":10", "\"n\":18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"bool as an integer", replaced(base, "\"converged\":true", "\"converged\":1"),
         "invalid type: integer `1`, expected a boolean"},
        {"f64 as a string", replaced(base, "\"scale\":1.0", "\"scale\":\"1\""), "invalid type: string \"1\", expected f64"},
        {"f64 as a map", replaced(base, "\"scale\":1.0", "\"scale\":{}"), "invalid type: map, expected f64"},
        {"f64 as a list", replaced(base, "\"scale\":1.0", "\"scale\":[]"), "invalid type: sequence, expected f64"},
        {"levels not a list", replaced(base, R"({"Parametric":{"col":0}})", R"({"Re":{"levels":5}})"),
         "invalid type: integer `5`, expected a sequence"},
        {"range not a pair",
         replaced(base, R"({"Parametric":{"col":0}})",
                  R"({"Additive":{"term_predictors":[],"cols_used":[],"term_col_ranges":[[1]]}})"),
         "invalid length 1, expected a tuple of size 2"},
        {"number out of range", replaced(base, "\"scale\":1.0", "\"scale\":1e400"), "number out of range"},
        {"leading zero", replaced(base, "\"scale\":1.0", "\"scale\":01"), "invalid number"},
        {"bare point", replaced(base, "\"scale\":1.0", "\"scale\":1."), "invalid number"},
        {"bare minus", replaced(base, "\"scale\":1.0", "\"scale\":-"), "invalid number"},
        {"bare exponent", replaced(base, "\"scale\":1.0", "\"scale\":1e"), "invalid number"},
        {"broken null", replaced(base, "\"scale\":1.0", "\"scale\":nul"), "expected ident"},
        {"missing colon", replaced(base, "\"scale\":", "\"scale\" "), "expected `:`"},
        {"key not a string", replaced(base, "\"scale\":", "scale:"), "key must be a string"},
        {"trailing comma in a list", replaced(base, "[1.0,-2.0]", "[1.0,-2.0,]"), "trailing comma"},
        {"trailing comma in an object", replaced(base, "6}}", "6,}}"), "trailing comma"},
        {"missing list comma", replaced(base, "[1.0,-2.0]", "[1.0 -2.0]"), "expected `,` or `]`"},
        {"missing object comma", replaced(base, "\"n\":10,", "\"n\":10 "), "expected `,` or `}`"},
        {"value missing", replaced(base, "\"scale\":1.0", "\"scale\":,"), "expected value"},
        {"invalid escape", replaced(base, "{\"beta\"", R"({"note":"a\qb","beta")"), "invalid escape"},
        {"invalid hex digit", replaced(base, "{\"beta\"", R"({"note":"\u12g4","beta")"), "invalid escape"},
        {"unpaired leading surrogate", replaced(base, "{\"beta\"", R"({"note":"\ud800x","beta")"),
         "unexpected end of hex escape"},
        {"trailing surrogate first", replaced(base, "{\"beta\"", R"({"note":"\udc00","beta")"),
         "lone leading surrogate in hex escape"},
        {"surrogate pair broken", replaced(base, "{\"beta\"", R"({"note":"\ud800\u0041","beta")"),
         "lone leading surrogate in hex escape"},
        {"control character", replaced(base, "{\"beta\"", "{\"note\":\"a\x01\",\"beta\""),
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"invalid utf-8", replaced(base, "{\"beta\"", "{\"note\":\"\xff\",\"beta\""), "invalid unicode code point"},
        {"eof in an object", "{\"beta\"", "EOF while parsing an object"},
        {"eof after a key's colon", "{\"beta\":", "EOF while parsing a value"},
        {"eof in a list", R"({"beta":{"v":1,"dim":[2)", "EOF while parsing a list"},
        {"eof in a string", "{\"be", "EOF while parsing a string"},
        {"eof in a hex escape", "{\"\\u12", "EOF while parsing a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_failure(c.text).reason, c.reason) << c.name;
    }
    // One level less than the limit is fine.
    auto ok = deserialize_fitted_gam_json(replaced(base, "{\"beta\"", "{\"note\":" + nest128 + ",\"beta\""));
    EXPECT_TRUE(ok.ok()) << ok.error().message();
}

TEST(JsonForm, ErrorPositionsPointAtTheFailure) {
    const std::string base = object_text();
    // Content errors are placed where reading stopped: after the value, the key or the closing brace.
    const auto after = [&](const std::string& text, const std::string& fragment) {
        // The end of the fragment, as an offset from the start, equals the column of its last
        // byte. This holds because the text has no line feed.
        return static_cast<std::uint64_t>(text.find(fragment) + fragment.size());
    };
    const std::string dup = replaced(base, "\"n\":10,", "\"n\":10,\"n\":11,");
    // The repeated key is refused as soon as it has been read, before its colon and value.
    EXPECT_EQ(parse_failure(dup).column, after(dup, "\"n\":10,\"n\""));
    const std::string negative = replaced(base, "\"n\":10", "\"n\":-1");
    EXPECT_EQ(parse_failure(negative).column, after(negative, "\"n\":-1"));
    const std::string missing = replaced(base, "\"no_refresh_hits\":4,", "");
    // A missing field is known only when the object closes, so the position is the closing brace
    // of stats and not that of the whole record.
    EXPECT_EQ(parse_failure(missing).column, after(missing, "\"inner_pirls_iterations_total\":6}"));
    const std::string trailing = base + " x";
    // The blank is skipped and the x itself is reported; as the last byte, its column equals the
    // length of the text.
    EXPECT_EQ(parse_failure(trailing).column, trailing.size());
}

TEST(JsonForm, InconsistentRecordsAreRefusedAfterParsing) {
    // The writer writes whatever the record holds; the reader refuses what does not fit.
    FittedGam g = consistent_minimal_gam();
    // The other two arrays stay empty, so the lengths are 2, 0 and 0. The text is valid JSON with
    // the right types, so the refusal comes after parsing and names no position.
    g.rho = vec({1.0, 2.0});
    auto r = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "FittedGam::deserialize_json: inconsistent record: rho, lambda and edf_per_term must have one length; got "
              "2, 0 and 0");

    // Additive terms nested as deep as the recursion limit allows: refused, not recursed into later.
    std::string nested = R"({"Parametric":{"col":0}})";
    // Each round adds three levels: the tagged object, its record and the list of terms. Thirty
    // rounds make 90, and with the document's object and the two of the innermost term the depth
    // is 93, below the limit of 128, so the parser lets the text through and the consistency check
    // has to refuse it.
    for (int i = 0; i < 30; ++i)
        nested = R"({"Additive":{"term_predictors":[)" + nested + R"(],"cols_used":[[0]],"term_col_ranges":[[1,2]]}})";
    const std::string text = replaced(object_text(), R"({"Parametric":{"col":0}})", nested);
    auto deep = deserialize_fitted_gam_json(text);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(),
              "FittedGam::deserialize_json: inconsistent record: AdditivePredictor: term 0 is itself an additive "
              "predictor");
}
