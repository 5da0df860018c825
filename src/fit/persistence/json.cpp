/*
 * Writes a fitted model as JSON text and reads it back. JsonOut takes field names and order from
 * visit_fields. For reading, field_list collects those names once per record type, the JsonReader
 * works with them and hands back an index, and with_field turns that index into the typed field. A
 * parse failure is reported with its position, and a record that parses still goes through the
 * consistency check.
 */
#include "fit/persistence/json.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "common/json_reader.hpp"
#include "fit/persistence/schema.hpp"
#include "fit/persistence/validate.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;
using Index = Eigen::Index;

// Eigen sizes are signed, so a larger dimension could not be cast to Index.
constexpr u64 kMaxDim = static_cast<u64>(std::numeric_limits<Index>::max());

// A variant's name, for an enum value that only a builder or a checked reader produced.
template <UnitEnum E>
std::string_view variant_name(E e) {
    const auto names = variant_names(e);
    const auto k = static_cast<std::size_t>(e);
    // Keeps an out-of-range value from indexing past the name table; it throws because such a
    // value points to a programming mistake, not to bad input.
    if (k >= names.size()) throw ProgrammingError("variant_name: value beyond the variant list");
    return names[k];
}

// ================================================================ writing

struct JsonOut {
    JsonWriter& w;

    template <typename T>
    bool operator()(std::string_view name, const T& field, Presence = Presence::required) {
        w.key(name);
        put(field);
        return true;
    }

    void put(double x) { w.number(x); }
    void put(u64 x) { w.number(x); }
    void put(bool v) { w.boolean(v); }
    // The array form: {"v":1,"dim":[...],"data":[...]}, data in row-major order whatever the
    // storage order.
    void put(const Eigen::VectorXd& v) {
        array_head({static_cast<u64>(v.size())});
        for (Index i = 0; i < v.size(); ++i) w.number(v(i));
        array_tail();
    }
    void put(const Eigen::MatrixXd& m) {
        array_head({static_cast<u64>(m.rows()), static_cast<u64>(m.cols())});
        for (Index r = 0; r < m.rows(); ++r)
            for (Index c = 0; c < m.cols(); ++c) w.number(m(r, c));
        array_tail();
    }
    void put(const std::optional<Eigen::MatrixXd>& z) {
        if (z) {
            put(*z);
        } else {
            w.null();
        }
    }
    void put(const std::pair<u64, u64>& range) {
        w.begin_array();
        w.number(range.first);
        w.number(range.second);
        w.end_array();
    }
    template <typename T>
    void put(const std::vector<T>& v) {
        w.begin_array();
        for (const T& e : v) put(e);
        w.end_array();
    }
    // Stores the name where the binary form stores the number, so reordering the variants leaves
    // saved text readable.
    template <UnitEnum E>
    void put(E e) {
        w.string(variant_name(e));
    }
    // An object with one key, the variant's name, around the record of that alternative.
    void put(const Predictor& p) {
        w.begin_object();
        w.key(kPredictorVariants[p.value.index()]);
        std::visit([this](const auto& r) { put(r); }, p.value);
        w.end_object();
    }
    template <Record R>
    void put(const R& r) {
        w.begin_object();
        visit_fields(*this, r);
        w.end_object();
    }

    // Leaves the object and its data array open: the caller writes the elements and closes both
    // with array_tail. A 2×3 matrix gets the dim list [2,3] and then six numbers.
    void array_head(std::initializer_list<u64> dim) {
        w.begin_object();
        w.key("v");
        w.number(u64{1});
        w.key("dim");
        w.begin_array();
        for (u64 d : dim) w.number(d);
        w.end_array();
        w.key("data");
        w.begin_array();
    }
    void array_tail() {
        w.end_array();
        w.end_object();
    }
};

// ================================================================ reading

// A record's field names in declared order, and how many leading ones a text must carry.
struct FieldList {
    std::vector<std::string_view> names;
    std::size_t n_required = 0;
};

struct FieldNames {
    FieldList& list;
    template <typename T>
    bool operator()(std::string_view name, const T&, Presence presence = Presence::required) {
        // Counts on while no optional field has come before, so the sequence required, required,
        // optional, required gives 2.
        if (presence == Presence::required && list.n_required == list.names.size()) ++list.n_required;
        list.names.push_back(name);
        return true;
    }
};

// Walks a default-made record for its names and ignores the values. The static is built on first
// use, once per record type, so the returned reference stays valid.
template <Record R>
const FieldList& field_list() {
    static const FieldList list = [] {
        FieldList f;
        FieldNames names{f};
        const R r{};
        visit_fields(names, r);
        return f;
    }();
    return list;
}

// Hands field k of a record to `f` and stops the walk there.
template <typename F>
struct FieldAt {
    std::size_t k;
    F& f;
    bool ok = false;

    template <typename T>
    bool operator()(std::string_view, T& field, Presence = Presence::required) {
        // For k = 2 the first two fields are passed over and the third goes to f. False ends the
        // walk on success as well, so the result of f is kept apart in ok.
        if (k-- != 0) return true;
        ok = f(field);
        return false;
    }
};

// Gives false when k is past the last field, because ok then keeps its initial value.
template <typename R, typename F>
bool with_field(R& r, std::size_t k, F f) {
    FieldAt<F> at{k, f};
    visit_fields(at, r);
    return at.ok;
}

// A read array in the array form, before it becomes an Eigen object.
struct RawArray {
    std::vector<u64> dim;
    std::vector<double> data;
};

class JsonIn {
public:
    explicit JsonIn(JsonReader& r) : r_(r) {}

    bool get(double& x) { return r_.f64(x); }
    bool get(u64& x) { return r_.uint64(x); }
    bool get(bool& b) { return r_.boolean(b); }

    bool get(Eigen::VectorXd& out) {
        RawArray a;
        if (!array(1, a)) return false;
        // The assignment copies out of the map, so a may go out of scope afterwards.
        out = Eigen::Map<const Eigen::VectorXd>(a.data.data(), static_cast<Index>(a.data.size()));
        return true;
    }
    bool get(Eigen::MatrixXd& out) {
        RawArray a;
        if (!array(2, a)) return false;
        out.resize(static_cast<Index>(a.dim[0]), static_cast<Index>(a.dim[1]));
        // shape_matches has tied the length of the data to the dimensions, so k stays in range and
        // the casts above fit.
        std::size_t k = 0;
        for (Index r = 0; r < out.rows(); ++r)
            for (Index c = 0; c < out.cols(); ++c) out(r, c) = a.data[k++];
        return true;
    }
    // null, or an array.
    bool get(std::optional<Eigen::MatrixXd>& out) {
        // One character decides, since an array starts with a bracket or a brace.
        if (r_.peek() == 'n') {
            out.reset();
            return r_.null();
        }
        return get(out.emplace());
    }
    bool get(std::pair<u64, u64>& range) {
        return r_.tuple(2, "a tuple of size 2",
                        [&](std::size_t j) { return r_.uint64(j == 0 ? range.first : range.second); });
    }
    template <typename T>
    bool get(std::vector<T>& out) {
        return r_.list_of(out, [this](T& e) { return get(e); });
    }
    template <UnitEnum E>
    bool get(E& out) {
        std::size_t k = 0;
        if (!r_.unit_variant(variant_names(E{}), k)) return false;
        out = static_cast<E>(k);
        return true;
    }
    bool get(Predictor& out) {
        // The tag is an index into kPredictorVariants, the list that the writer takes its key
        // from, so both directions must agree with the order of the alternatives in Predictor.
        return r_.newtype_variant(kPredictorVariants, [&](std::size_t tag) {
            return emplace_predictor(out, tag, [this](auto& r) { return get(r); });
        });
    }
    template <Record R>
    bool get(R& r) {
        const FieldList& f = field_list<R>();
        // The first callback reads field k from the text; the second puts field k back to its
        // value-initialised state and consumes no text.
        return r_.record(
            kRecordName<R>, f.names, f.n_required,
            [&](std::size_t k) { return with_field(r, k, [this](auto& field) { return get(field); }); },
            [&](std::size_t k) {
                with_field(r, k, [](auto& field) {
                    field = std::remove_cvref_t<decltype(field)>{};
                    return true;
                });
            });
    }

private:
    // The array form: {"v":1,"dim":[...],"data":[...]} with keys in any order, or [v, dim, data].
    bool array(std::size_t ndim, RawArray& out) {
        const char* dim_text = ndim == 1 ? "an array of length 1" : "an array of length 2";
        // These lambdas serve both the list and the object form, which differ in how they find the
        // three parts.
        const auto version = [&] {
            u64 v = 0;
            if (!r_.unsigned_int(v, 255, "u8")) return false;
            if (v != 1) return r_.content_error(format("unknown array version: {}", v));
            return true;
        };
        const auto dim = [&] {
            // Sized up front because the callback writes by index.
            out.dim.assign(ndim, 0);
            return r_.tuple(ndim, dim_text, [&](std::size_t k) { return r_.uint64(out.dim[k]); });
        };
        const auto data = [&] { return get(out.data); };

        if (!r_.at_value()) return false;
        const int c = r_.peek();
        if (c == '[') {
            return r_.in_list([&] {
                bool first = true;
                for (std::size_t k = 0; k < 3; ++k) {
                    bool has = false;
                    if (!r_.list_next(first, has)) return false;
                    // The text [1,[3]] for a vector stops here with k = 2 and is reported as
                    // length 2.
                    if (!has) return r_.content_error(format("invalid length {}, expected array", k));
                    if (!(k == 0 ? version() : k == 1 ? dim() : data())) return false;
                }
                return shape_matches(out);
            });
        }
        if (c == '{') {
            return r_.in_object([&] {
                bool has_v = false, has_dim = false, has_data = false;
                bool first = true;
                std::string key;
                for (;;) {
                    bool has = false;
                    if (!r_.object_next_key(first, has, key)) return false;
                    if (!has) break;
                    if (key == "v") {
                        if (!r_.colon() || !version()) return false;
                        has_v = true;
                    } else if (key == "dim") {
                        if (!r_.colon() || !dim()) return false;
                        has_dim = true;
                    } else if (key == "data") {
                        if (!r_.colon() || !data()) return false;
                        has_data = true;
                    } else {
                        return r_.content_error(
                            format("unknown field `{}`, expected one of `v`, `dim`, `data`", key));
                    }
                }
                // The order of these tests decides which key is named when several are absent: an
                // empty object reports v.
                if (!has_v) return r_.content_error("missing field `v`");
                if (!has_data) return r_.content_error("missing field `data`");
                if (!has_dim) return r_.content_error("missing field `dim`");
                // Waits until the keys are done, since dim may come after data.
                return shape_matches(out);
            });
        }
        return r_.invalid_type("array");
    }

    // The element count must equal the product of the dimensions, and each dimension must be a
    // size an in-memory array can have.
    bool shape_matches(const RawArray& a) {
        // Zeros are left out so that dimensions 0 and 2^63 are still refused, although their plain
        // product is 0 and agrees with empty data.
        u64 nonzero = 1;
        bool fits = true;
        for (u64 d : a.dim) {
            if (d != 0 && __builtin_mul_overflow(nonzero, d, &nonzero)) fits = false;
        }
        u64 product = 1;
        // May wrap for huge dimensions, but the tests on fits and nonzero then refuse the shape.
        // Dimensions 2 and 3 need 6 numbers, and a zero dimension needs none.
        for (u64 d : a.dim) product = d == 0 ? 0 : product * d;
        if (!fits || nonzero > kMaxDim || product != a.data.size())
            return r_.content_error("data and dimension must match in size");
        return true;
    }

    JsonReader& r_;
};

}  // namespace

std::string serialize_fitted_gam_json(const FittedGam& gam) {
    JsonWriter w;
    JsonOut{w}.put(gam);
    return w.take();
}

Result<FittedGam> deserialize_fitted_gam_json(std::string_view text) {
    FittedGam gam;
    JsonReader reader(text);
    // end() is asked once the record has been read, so text left over behind it fails the parse
    // too; both cases share the reader's position and message.
    if (!JsonIn(reader).get(gam) || !reader.end()) {
        const JsonPosition at = reader.error_position();
        return ZolviError::invalid_parameter(
            format("FittedGam::deserialize_json: parse failed at line {}, column {}: {} at line {} column {}", at.line,
                   at.column, reader.error_message(), at.line, at.column));
    }
    // Parsing settles the form of the values; whether the fields fit together is decided here.
    return consistent_record(std::move(gam), "FittedGam::deserialize_json");
}

}  // namespace zolvi
