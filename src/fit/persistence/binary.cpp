/*
 * Turns a fitted model into one framed byte buffer and back. Encoder and Decoder are both handed
 * to visit_fields, so the field order of the schema is the layout of the payload, with no names
 * stored. Encoding walks the record twice, first into a counting sink to size the buffer and then
 * into the buffer itself. Decoding checks the header, confines the Decoder to the declared payload
 * and stops at the first bad value; deserialize_fitted_gam then adds the consistency checks on the
 * finished record.
 */
#include "fit/persistence/binary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/format.hpp"
#include "fit/persistence/schema.hpp"
#include "fit/persistence/validate.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;
using Index = Eigen::Index;

// Leads each encoded vector and matrix; array_version refuses another value.
constexpr std::uint8_t kArrayVersion = 1;
// A count read from the input never reserves more than this many bytes up front.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------- encoding

// Counts bytes instead of writing them, so the payload is sized by the same walk that writes it.
struct CountSink {
    std::size_t n = 0;
    void bytes(const void*, std::size_t len) { n += len; }
};

// Writes without a bounds check: the buffer must have the size that CountSink found for the same
// record.
struct BufferSink {
    std::uint8_t* out;
    void bytes(const void* src, std::size_t len) {
        std::memcpy(out, src, len);
        out += len;
    }
};

// Each put overload fixes the layout of one kind of value and must match the Decoder's get for the
// same type. The call operator returns true so that visit_fields goes on to the next field.
template <typename Sink>
struct Encoder {
    Sink& sink;

    template <typename T>
    bool operator()(std::string_view, const T& field, Presence = Presence::required) {
        put(field);
        return true;
    }

    template <typename T>
    void le(T v) {
        static_assert(std::is_unsigned_v<T>);
        std::uint8_t b[sizeof(T)];
        // Lowest byte first whatever the host's byte order: the u32 value 258 becomes 2, 1, 0, 0.
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        sink.bytes(b, sizeof(T));
    }
    void u8(std::uint8_t v) { sink.bytes(&v, 1); }
    void u32(std::uint32_t v) { le(v); }

    void put(u64 v) { le(v); }
    void put(double v) { le(std::bit_cast<u64>(v)); }
    void put(bool v) { u8(v ? 1 : 0); }
    // The length goes out twice, as the dimension and as the element count, and the decoder
    // compares the two. Three values take 1 + 8 + 8 + 24 = 41 bytes.
    void put(const Eigen::VectorXd& v) {
        u8(kArrayVersion);
        put(static_cast<u64>(v.size()));
        put(static_cast<u64>(v.size()));
        for (Index i = 0; i < v.size(); ++i) put(v(i));
    }
    // Row-major element order whatever the storage order.
    void put(const Eigen::MatrixXd& m) {
        u8(kArrayVersion);
        put(static_cast<u64>(m.rows()));
        put(static_cast<u64>(m.cols()));
        put(static_cast<u64>(m.rows()) * static_cast<u64>(m.cols()));
        for (Index r = 0; r < m.rows(); ++r)
            for (Index c = 0; c < m.cols(); ++c) put(m(r, c));
    }
    void put(const std::optional<Eigen::MatrixXd>& z) {
        u8(z ? 1 : 0);
        if (z) put(*z);
    }
    void put(const std::pair<u64, u64>& range) {
        put(range.first);
        put(range.second);
    }
    template <typename T>
    void put(const std::vector<T>& v) {
        put(static_cast<u64>(v.size()));
        for (const T& e : v) put(e);
    }
    // The enumerator's numeric value is what is stored, so reordering the enum changes the meaning
    // of saved frames.
    template <UnitEnum E>
    void put(E e) {
        u32(static_cast<std::uint32_t>(e));
    }
    void put(const Predictor& p) {
        u32(static_cast<std::uint32_t>(p.value.index()));
        std::visit([this](const auto& r) { put(r); }, p.value);
    }
    template <Record R>
    void put(const R& r) {
        visit_fields(*this, r);
    }
};

// ---------------------------------------------------------------- decoding

// The decoder's own message; the caller wraps it in "… binary decode failed: {}".
struct DecodeError {
    std::string message;
    bool inconsistent = false;  // a well-formed value that the record cannot hold
};

// Bytes per element of the sequences whose elements cannot fail except by running out.
template <typename T>
inline constexpr std::size_t kFixedWidth = 0;
// Must equal the bytes the encoder writes for the type. The zero of the primary template sends
// other element types down the growing path of the vector reader.
template <>
inline constexpr std::size_t kFixedWidth<double> = 8;
template <>
inline constexpr std::size_t kFixedWidth<u64> = 8;
template <>
inline constexpr std::size_t kFixedWidth<std::pair<u64, u64>> = 16;

// Reads each value as the encoder wrote it and checks it the moment it is read; the first failure
// stops the walk and stays behind in error().
class Decoder {
public:
    // Keeps a view, so the bytes must outlive the decoder.
    explicit Decoder(std::span<const std::uint8_t> payload) : p_(payload) {}

    template <typename T>
    bool operator()(std::string_view, T& field, Presence = Presence::required) {
        return get(field);
    }

    const DecodeError& error() const { return err_; }

    bool get(u64& out) { return le(out); }
    bool get(double& out) {
        u64 bits = 0;
        if (!le(bits)) return false;
        out = std::bit_cast<double>(bits);
        return true;
    }
    bool get(bool& out) {
        std::uint8_t b = 0;
        if (!le(b)) return false;
        if (b > 1) return fail({format("invalid u8 while decoding bool, expected 0 or 1, found {}", b)});
        out = b == 1;
        return true;
    }

    bool get(Eigen::VectorXd& out) {
        u64 n = 0, count = 0;
        std::vector<double> data;
        // The values are read before the shape is compared, so a cut-off payload is reported as an
        // end of file and not as a mismatch.
        if (!array_version() || !get(n) || !get(count) || !run(count, data)) return false;
        if (n > static_cast<u64>(std::numeric_limits<Index>::max()) || count != n) return shape_mismatch();
        out.resize(static_cast<Index>(n));
        // Skipped when empty, since the pointers may then be null, which memcpy does not allow.
        if (n > 0) std::memcpy(out.data(), data.data(), data.size() * sizeof(double));
        return true;
    }

    bool get(Eigen::MatrixXd& out) {
        u64 r = 0, c = 0, count = 0;
        std::vector<double> data;
        if (!array_version() || !get(r) || !get(c) || !get(count) || !run(count, data)) return false;
        // Product of the non-zero dimensions, which must fit a signed 64-bit size.
        constexpr u64 limit = static_cast<u64>(std::numeric_limits<Index>::max());
        // Leaving zeros out of the product still refuses 0 × 2^63, whose second dimension would
        // not fit Index although the matrix holds no elements.
        u64 nonzero = 1;
        for (u64 d : {r, c}) {
            if (d != 0 && __builtin_mul_overflow(nonzero, d, &nonzero)) return shape_mismatch();
        }
        if (nonzero > limit) return shape_mismatch();
        // Past the test above r * c cannot wrap, and both dimensions fit Index.
        if (count != r * c) return shape_mismatch();
        out.resize(static_cast<Index>(r), static_cast<Index>(c));
        std::size_t k = 0;
        for (Index i = 0; i < out.rows(); ++i)
            for (Index j = 0; j < out.cols(); ++j) out(i, j) = data[k++];
        return true;
    }

    // Tag 0 for none, 1 and the matrix for one.
    bool get(std::optional<Eigen::MatrixXd>& out) {
        std::uint8_t tag = 0;
        if (!le(tag)) return false;
        if (tag > 1) return fail({format("tag for enum is not valid, found {}", tag)});
        if (tag == 0) {
            out.reset();
            return true;
        }
        return get(out.emplace());
    }

    bool get(std::pair<u64, u64>& out) { return get(out.first) && get(out.second); }

    template <typename T>
    bool get(std::vector<T>& out) {
        u64 count = 0;
        if (!get(count)) return false;
        if constexpr (kFixedWidth<T> > 0) {
            // A count that the remaining payload cannot hold is refused before anything is
            // allocated for it.
            if (!holds(count, kFixedWidth<T>)) return eof();
            out.resize(static_cast<std::size_t>(count));
            // Cannot fail after the check above, so the result is dropped.
            for (T& x : out) get(x);
        } else {
            // The count alone does not say how many bytes the values take, so room is reserved
            // only up to a cap and grows as values actually arrive.
            out.clear();
            // For a 100-byte element the cap is 10485 places; the maximum with 1 covers elements
            // larger than the whole allowance.
            const u64 cap = std::max<std::size_t>(1, kReserveBytes / sizeof(T));
            out.reserve(static_cast<std::size_t>(std::min(count, cap)));
            for (u64 j = 0; j < count; ++j) {
                T x{};
                if (!element(x, j)) return false;
                out.push_back(std::move(x));
            }
        }
        return true;
    }

    template <UnitEnum E>
    bool get(E& out) {
        std::uint32_t i = 0;
        // The range check comes before the cast, so an index beyond the variant list does not
        // reach the enum.
        if (!variant_index(variant_names(E{}).size(), i)) return false;
        out = static_cast<E>(i);
        return true;
    }

    // `term` is the index of the term when the predictor sits inside an additive one. The terms
    // of an additive model are never additive themselves; refusing a nested one here also bounds
    // the decoder's recursion whatever the input.
    bool get(Predictor& out, std::optional<u64> term = std::nullopt) {
        std::uint32_t tag = 0;
        if (!variant_index(kPredictorVariants.size(), tag)) return false;
        if (term && static_cast<PredictorTag>(tag) == PredictorTag::Additive) {
            return fail({format("AdditivePredictor: term {} is itself an additive predictor", *term), true});
        }
        // Reads the alternative chosen by tag through the matching get overload; the terms of an
        // additive predictor come back here by way of element.
        return emplace_predictor(out, tag, [this](auto& r) { return get(r); });
    }

    template <Record R>
    bool get(R& r) {
        return visit_fields(*this, r);
    }

private:
    bool fail(DecodeError e) {
        err_ = std::move(e);
        return false;
    }
    bool eof() { return fail({"io error: unexpected end of file"}); }
    bool shape_mismatch() { return fail({"data and dimension must match in size"}); }

    std::size_t remaining() const { return p_.size() - pos_; }
    // Divides instead of multiplying, since count comes from the input and count * width could
    // wrap. With 79 bytes left and a width of 8, 9 elements fit and 10 do not.
    bool holds(u64 count, std::size_t width) const { return count <= remaining() / width; }

    template <typename T>
    bool le(T& out) {
        // Checked before anything is consumed, so pos_ stays within the payload and remaining()
        // cannot wrap.
        if (remaining() < sizeof(T)) return eof();
        out = 0;
        // The inner cast widens the byte before the shift; shifted as an int it could not reach
        // the upper half of a u64.
        for (std::size_t i = 0; i < sizeof(T); ++i) out |= static_cast<T>(static_cast<T>(p_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return true;
    }

    bool variant_index(std::size_t n_variants, std::uint32_t& out) {
        if (!le(out)) return false;
        if (out >= n_variants) {
            return fail({format("invalid value: integer `{}`, expected variant index 0 <= i < {}", out, n_variants)});
        }
        return true;
    }

    bool array_version() {
        std::uint8_t v = 0;
        if (!le(v)) return false;
        if (v != kArrayVersion) return fail({format("unknown array version: {}", v)});
        return true;
    }

    // `count` f64 values.
    bool run(u64 count, std::vector<double>& out) {
        if (!holds(count, 8)) return eof();
        out.resize(static_cast<std::size_t>(count));
        for (double& x : out) get(x);
        return true;
    }

    template <typename T>
    bool element(T& x, u64) {
        return get(x);
    }
    // As a non-template this overload wins for Predictor and passes the term's index on, which is
    // what lets get refuse a nested additive one.
    bool element(Predictor& x, u64 j) { return get(x, j); }

    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
    DecodeError err_;
};

std::string byte_list(std::span<const std::uint8_t> b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(b[i]);
    }
    return out + "]";
}

// Reads eight bytes without a length check; the caller has already made sure that the header is
// there.
u64 read_le64(const std::uint8_t* p) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::vector<std::uint8_t> serialize_fitted_gam(const FittedGam& gam) {
    CountSink counter;
    Encoder<CountSink>{counter}.put(gam);
    const std::size_t payload_len = counter.n;

    std::vector<std::uint8_t> out(kHeaderLen + payload_len);
    BufferSink sink{out.data()};
    Encoder<BufferSink> enc{sink};
    // enc writes through the same sink, so header and record follow each other without an offset
    // kept by hand.
    sink.bytes(kFrameMagic.data(), kFrameMagic.size());
    enc.u32(kFormatVersion);
    enc.put(static_cast<u64>(payload_len));
    enc.put(gam);
    // Both walks must come to the same length; a difference is a programming error, not a property
    // of the model.
    if (sink.out != out.data() + out.size()) throw ProgrammingError("serialize_fitted_gam: payload size mismatch");
    return out;
}

// The tests run in the order that later reads depend on: the buffer length first, then magic and
// version, and the payload length once the version has fixed the layout.
Result<FittedGam> decode_fitted_gam_frame_unchecked(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderLen) {
        return ZolviError::invalid_parameter(
            format("FittedGam::deserialize: buffer too short ({} < {} header bytes)", bytes.size(), kHeaderLen));
    }
    if (!std::equal(kFrameMagic.begin(), kFrameMagic.end(), bytes.begin())) {
        return ZolviError::invalid_parameter(format("FittedGam::deserialize: bad magic; expected {}, got {}",
                                                    byte_list(kFrameMagic), byte_list(bytes.first(5))));
    }
    const std::uint32_t version = static_cast<std::uint32_t>(bytes[5]) | static_cast<std::uint32_t>(bytes[6]) << 8 |
                                  static_cast<std::uint32_t>(bytes[7]) << 16 | static_cast<std::uint32_t>(bytes[8]) << 24;
    if (version != kFormatVersion) {
        return ZolviError::invalid_parameter(
            format("FittedGam::deserialize: unsupported format_version={} (this build expects {}). Re-serialize with "
                   "a matching zolvi release, or roll a migration.",
                   version, kFormatVersion));
    }
    const u64 payload_len = read_le64(bytes.data() + 9);
    if (payload_len > std::numeric_limits<u64>::max() - kHeaderLen) {
        return ZolviError::invalid_parameter("FittedGam::deserialize: length overflow");
    }
    // Cannot wrap, as the header length was checked first. A frame of 117 bytes has 100 here, so a
    // declared payload of 80 is accepted and one of 101 refused.
    const u64 have = bytes.size() - kHeaderLen;
    if (have < payload_len) {
        return ZolviError::invalid_parameter(
            format("FittedGam::deserialize: truncated body (have {} bytes, header says {} payload bytes follow the "
                   "{}-byte header)",
                   have, payload_len, kHeaderLen));
    }
    Decoder decoder(bytes.subspan(kHeaderLen, static_cast<std::size_t>(payload_len)));
    FittedGam gam;
    if (!decoder.get(gam)) {
        const DecodeError& e = decoder.error();
        // A readable value in an impossible place is reported as an inconsistent record, not as a
        // damaged encoding.
        if (e.inconsistent) return inconsistent_record("FittedGam::deserialize", e.message);
        return ZolviError::invalid_parameter("FittedGam::deserialize: binary decode failed: " + e.message);
    }
    return gam;
}

Result<FittedGam> deserialize_fitted_gam(std::span<const std::uint8_t> bytes) {
    ZOLVI_TRY(FittedGam gam, decode_fitted_gam_frame_unchecked(bytes));
    return consistent_record(std::move(gam), "FittedGam::deserialize");
}

}  // namespace zolvi
