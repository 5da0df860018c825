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
#include "fit/persistence/validate.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;
using Index = Eigen::Index;

constexpr std::uint8_t kArrayVersion = 1;
// A count read from the input never reserves more than this many bytes up front.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------- encoding

// Counts bytes instead of writing them, so the payload is sized by the same walk that writes it.
struct CountSink {
    std::size_t n = 0;
    void bytes(const void*, std::size_t len) { n += len; }
};

struct BufferSink {
    std::uint8_t* out;
    void bytes(const void* src, std::size_t len) {
        std::memcpy(out, src, len);
        out += len;
    }
};

template <typename Sink>
struct Encoder {
    Sink& sink;

    template <typename T>
    void le(T v) {
        static_assert(std::is_unsigned_v<T>);
        std::uint8_t b[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        sink.bytes(b, sizeof(T));
    }
    void u8(std::uint8_t v) { sink.bytes(&v, 1); }
    void u32(std::uint32_t v) { le(v); }
    void u64v(u64 v) { le(v); }
    void f64(double v) { le(std::bit_cast<u64>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }

    void f64_seq(const std::vector<double>& v) {
        u64v(v.size());
        for (double x : v) f64(x);
    }
    void u64_seq(const std::vector<u64>& v) {
        u64v(v.size());
        for (u64 x : v) u64v(x);
    }
    void array1(const Eigen::VectorXd& v) {
        u8(kArrayVersion);
        u64v(static_cast<u64>(v.size()));
        u64v(static_cast<u64>(v.size()));
        for (Index i = 0; i < v.size(); ++i) f64(v(i));
    }
    // Row-major element order whatever the storage order.
    void array2(const Eigen::MatrixXd& m) {
        u8(kArrayVersion);
        u64v(static_cast<u64>(m.rows()));
        u64v(static_cast<u64>(m.cols()));
        u64v(static_cast<u64>(m.rows()) * static_cast<u64>(m.cols()));
        for (Index r = 0; r < m.rows(); ++r)
            for (Index c = 0; c < m.cols(); ++c) f64(m(r, c));
    }

    void record(const CrPredictor& p) {
        array1(p.knots);
        array2(p.centring);
    }
    void record(const RePredictor& p) { f64_seq(p.levels); }
    void record(const CrStablePredictor& p) {
        array1(p.knots);
        array2(p.centring);
        array2(p.reparam_v);
    }
    void record(const AdditivePredictor& p) {
        u64v(p.term_predictors.size());
        for (const Predictor& t : p.term_predictors) predictor(t);
        u64v(p.cols_used.size());
        for (const auto& cols : p.cols_used) u64_seq(cols);
        u64v(p.term_col_ranges.size());
        for (const auto& [a, b] : p.term_col_ranges) {
            u64v(a);
            u64v(b);
        }
    }
    void record(const TensorPredictor& p) {
        u64v(p.col_a);
        u64v(p.col_b);
        u32(static_cast<std::uint32_t>(p.bs_a));
        u32(static_cast<std::uint32_t>(p.bs_b));
        array1(p.knots_a);
        array1(p.knots_b);
        array2(p.xp_a);
        array2(p.xp_b);
        array2(p.centring);
    }
    void record(const TensorMultiPredictor& p) {
        u64_seq(p.cols);
        u64v(p.knots.size());
        for (const auto& k : p.knots) array1(k);
        u64v(p.margin_centrings.size());
        for (const auto& z : p.margin_centrings) {
            u8(z ? 1 : 0);
            if (z) array2(*z);
        }
        array2(p.centring);
    }
    void record(const TpsPredictor& p) {
        u64_seq(p.cols);
        array2(p.knots);
        array2(p.v_rot);
    }
    void record(const ParametricPredictor& p) { u64v(p.col); }

    void predictor(const Predictor& p) {
        u32(static_cast<std::uint32_t>(p.value.index()));
        std::visit([this](const auto& r) { record(r); }, p.value);
    }

    void fitted_gam(const FittedGam& g) {
        array1(g.beta);
        array1(g.rho);
        array1(g.lambda);
        f64(g.scale);
        f64(g.edf_total);
        array1(g.edf_per_term);
        u64v(g.n);
        u64v(g.n_iters);
        boolean(g.converged);
        f64(g.reml_value);
        predictor(g.predictor);
        array2(g.vcov);
        u32(static_cast<std::uint32_t>(g.link_kind));
        array1(g.shape_params);
        const FitStatsSnapshot& s = g.stats;
        for (u64 v : {s.outer_iterations, s.line_search_trials, s.no_refresh_attempts, s.no_refresh_hits,
                      s.inner_pirls_calls, s.inner_pirls_iterations_total})
            u64v(v);
    }
};

// ---------------------------------------------------------------- decoding

// The decoder's own message; the caller wraps it in "… binary decode failed: {}".
struct DecodeError {
    std::string message;
    bool inconsistent = false;  // a well-formed value that the record cannot hold
};

template <typename T>
using Decoded = std::variant<T, DecodeError>;

#define DECODE_TRY(decl, expr)                                               \
    auto ZOLVI_CONCAT(dec_, __LINE__) = (expr);                              \
    if (auto* e = std::get_if<DecodeError>(&ZOLVI_CONCAT(dec_, __LINE__))) \
        return std::move(*e);                                                \
    decl = std::move(std::get<0>(ZOLVI_CONCAT(dec_, __LINE__)))

DecodeError eof() { return {"io error: unexpected end of file"}; }

class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> payload) : p_(payload) {}

    Decoded<FittedGam> fitted_gam() {
        FittedGam g;
        DECODE_TRY(g.beta, array1());
        DECODE_TRY(g.rho, array1());
        DECODE_TRY(g.lambda, array1());
        DECODE_TRY(g.scale, f64());
        DECODE_TRY(g.edf_total, f64());
        DECODE_TRY(g.edf_per_term, array1());
        DECODE_TRY(g.n, u64v());
        DECODE_TRY(g.n_iters, u64v());
        DECODE_TRY(g.converged, boolean());
        DECODE_TRY(g.reml_value, f64());
        DECODE_TRY(g.predictor, predictor());
        DECODE_TRY(g.vcov, array2());
        DECODE_TRY(std::uint32_t link, variant_index(4));
        g.link_kind = static_cast<LinkKind>(link);
        DECODE_TRY(g.shape_params, array1());
        DECODE_TRY(g.stats.outer_iterations, u64v());
        DECODE_TRY(g.stats.line_search_trials, u64v());
        DECODE_TRY(g.stats.no_refresh_attempts, u64v());
        DECODE_TRY(g.stats.no_refresh_hits, u64v());
        DECODE_TRY(g.stats.inner_pirls_calls, u64v());
        DECODE_TRY(g.stats.inner_pirls_iterations_total, u64v());
        return g;
    }

private:
    std::size_t remaining() const { return p_.size() - pos_; }

    template <typename T>
    Decoded<T> le() {
        if (remaining() < sizeof(T)) return eof();
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return v;
    }
    Decoded<std::uint8_t> u8() { return le<std::uint8_t>(); }
    Decoded<u64> u64v() { return le<u64>(); }
    Decoded<double> f64() {
        DECODE_TRY(u64 bits, u64v());
        return std::bit_cast<double>(bits);
    }
    Decoded<bool> boolean() {
        DECODE_TRY(std::uint8_t b, u8());
        if (b > 1) return DecodeError{format("invalid u8 while decoding bool, expected 0 or 1, found {}", b)};
        return b == 1;
    }
    Decoded<std::uint32_t> variant_index(std::uint32_t n_variants) {
        DECODE_TRY(std::uint32_t i, le<std::uint32_t>());
        if (i >= n_variants) {
            return DecodeError{format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, n_variants)};
        }
        return i;
    }

    // A run of fixed-width values can only fail by running out of bytes, so a count that the
    // remaining payload cannot hold is refused before anything is allocated for it.
    bool holds(u64 count, std::size_t width) const { return count <= remaining() / width; }

    Decoded<std::vector<double>> f64_run(u64 count) {
        if (!holds(count, 8)) return eof();
        std::vector<double> v(static_cast<std::size_t>(count));
        for (double& x : v) x = std::get<0>(f64());
        return v;
    }
    Decoded<std::vector<u64>> u64_seq() {
        DECODE_TRY(u64 count, u64v());
        if (!holds(count, 8)) return eof();
        std::vector<u64> v(static_cast<std::size_t>(count));
        for (u64& x : v) x = std::get<0>(u64v());
        return v;
    }

    template <typename T>
    static std::size_t capped_reserve(u64 count) {
        return static_cast<std::size_t>(std::min<u64>(count, std::max<std::size_t>(1, kReserveBytes / sizeof(T))));
    }

    // A count and that many values of a variable width: room is reserved only up to a cap, since
    // the count alone does not say how many bytes the values take. `read(j)` reads value j.
    template <typename T, typename Read>
    Decoded<std::vector<T>> seq(Read read) {
        DECODE_TRY(u64 count, u64v());
        std::vector<T> v;
        v.reserve(capped_reserve<T>(count));
        for (u64 j = 0; j < count; ++j) {
            DECODE_TRY(T x, read(j));
            v.push_back(std::move(x));
        }
        return v;
    }

    Decoded<std::uint8_t> array_version() {
        DECODE_TRY(std::uint8_t v, u8());
        if (v != kArrayVersion) return DecodeError{format("unknown array version: {}", v)};
        return v;
    }
    static DecodeError shape_mismatch() { return {"data and dimension must match in size"}; }

    Decoded<Eigen::VectorXd> array1() {
        DECODE_TRY(std::uint8_t version, array_version());
        (void)version;
        DECODE_TRY(u64 n, u64v());
        DECODE_TRY(u64 count, u64v());
        DECODE_TRY(std::vector<double> data, f64_run(count));
        if (n > static_cast<u64>(std::numeric_limits<Index>::max()) || count != n) return shape_mismatch();
        Eigen::VectorXd v(static_cast<Index>(n));
        if (n > 0) std::memcpy(v.data(), data.data(), data.size() * sizeof(double));
        return v;
    }

    Decoded<Eigen::MatrixXd> array2() {
        DECODE_TRY(std::uint8_t version, array_version());
        (void)version;
        DECODE_TRY(u64 r, u64v());
        DECODE_TRY(u64 c, u64v());
        DECODE_TRY(u64 count, u64v());
        DECODE_TRY(std::vector<double> data, f64_run(count));
        // Product of the non-zero dimensions, which must fit a signed 64-bit size.
        constexpr u64 limit = static_cast<u64>(std::numeric_limits<Index>::max());
        u64 nonzero = 1;
        for (u64 d : {r, c}) {
            if (d != 0 && __builtin_mul_overflow(nonzero, d, &nonzero)) return shape_mismatch();
        }
        if (nonzero > limit) return shape_mismatch();
        if (count != r * c) return shape_mismatch();
        Eigen::MatrixXd m(static_cast<Index>(r), static_cast<Index>(c));
        std::size_t k = 0;
        for (Index i = 0; i < m.rows(); ++i)
            for (Index j = 0; j < m.cols(); ++j) m(i, j) = data[k++];
        return m;
    }

    // A margin centring: tag 0 for none, 1 and the matrix for one.
    Decoded<std::optional<Eigen::MatrixXd>> optional_array2() {
        DECODE_TRY(std::uint8_t tag_byte, u8());
        if (tag_byte > 1) return DecodeError{format("tag for enum is not valid, found {}", tag_byte)};
        if (tag_byte == 0) return std::optional<Eigen::MatrixXd>();
        DECODE_TRY(Eigen::MatrixXd z, array2());
        return std::optional<Eigen::MatrixXd>(std::move(z));
    }

    Decoded<BasisKind> basis_kind() {
        DECODE_TRY(std::uint32_t i, variant_index(1));
        return static_cast<BasisKind>(i);
    }

    // `term` is the index of the term when the predictor sits inside an additive one. The terms
    // of an additive model are never additive themselves; refusing a nested one here also bounds
    // the decoder's recursion whatever the input.
    Decoded<Predictor> predictor(std::optional<u64> term = std::nullopt) {
        DECODE_TRY(std::uint32_t tag, variant_index(8));
        if (term && static_cast<PredictorTag>(tag) == PredictorTag::Additive) {
            return DecodeError{format("AdditivePredictor: term {} is itself an additive predictor", *term), true};
        }
        switch (static_cast<PredictorTag>(tag)) {
            case PredictorTag::Cr: {
                CrPredictor r;
                DECODE_TRY(r.knots, array1());
                DECODE_TRY(r.centring, array2());
                return Predictor(std::move(r));
            }
            case PredictorTag::Re: {
                DECODE_TRY(u64 count, u64v());
                RePredictor r;
                DECODE_TRY(r.levels, f64_run(count));
                return Predictor(std::move(r));
            }
            case PredictorTag::CrStable: {
                CrStablePredictor r;
                DECODE_TRY(r.knots, array1());
                DECODE_TRY(r.centring, array2());
                DECODE_TRY(r.reparam_v, array2());
                return Predictor(std::move(r));
            }
            case PredictorTag::Additive: return additive();
            case PredictorTag::Tensor: {
                TensorPredictor r;
                DECODE_TRY(r.col_a, u64v());
                DECODE_TRY(r.col_b, u64v());
                DECODE_TRY(r.bs_a, basis_kind());
                DECODE_TRY(r.bs_b, basis_kind());
                DECODE_TRY(r.knots_a, array1());
                DECODE_TRY(r.knots_b, array1());
                DECODE_TRY(r.xp_a, array2());
                DECODE_TRY(r.xp_b, array2());
                DECODE_TRY(r.centring, array2());
                return Predictor(std::move(r));
            }
            case PredictorTag::TensorMulti: {
                TensorMultiPredictor r;
                DECODE_TRY(r.cols, u64_seq());
                DECODE_TRY(r.knots, seq<Eigen::VectorXd>([this](u64) { return array1(); }));
                using Centring = std::optional<Eigen::MatrixXd>;
                DECODE_TRY(r.margin_centrings, seq<Centring>([this](u64) { return optional_array2(); }));
                DECODE_TRY(r.centring, array2());
                return Predictor(std::move(r));
            }
            case PredictorTag::Tps: {
                TpsPredictor r;
                DECODE_TRY(r.cols, u64_seq());
                DECODE_TRY(r.knots, array2());
                DECODE_TRY(r.v_rot, array2());
                return Predictor(std::move(r));
            }
            case PredictorTag::Parametric: {
                ParametricPredictor r;
                DECODE_TRY(r.col, u64v());
                return Predictor(r);
            }
        }
        throw ProgrammingError("Decoder::predictor: tag beyond the checked range");
    }

    Decoded<Predictor> additive() {
        AdditivePredictor r;
        DECODE_TRY(r.term_predictors, seq<Predictor>([this](u64 t) { return predictor(t); }));
        DECODE_TRY(r.cols_used, seq<std::vector<u64>>([this](u64) { return u64_seq(); }));
        DECODE_TRY(u64 n_ranges, u64v());
        if (!holds(n_ranges, 16)) return eof();
        r.term_col_ranges.resize(static_cast<std::size_t>(n_ranges));
        for (auto& [a, b] : r.term_col_ranges) {
            a = std::get<0>(u64v());
            b = std::get<0>(u64v());
        }
        return Predictor(std::move(r));
    }

    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

#undef DECODE_TRY

std::string byte_list(std::span<const std::uint8_t> b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(b[i]);
    }
    return out + "]";
}

u64 read_le64(const std::uint8_t* p) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::vector<std::uint8_t> serialize_fitted_gam(const FittedGam& gam) {
    CountSink counter;
    Encoder<CountSink>{counter}.fitted_gam(gam);
    const std::size_t payload_len = counter.n;

    std::vector<std::uint8_t> out(kHeaderLen + payload_len);
    BufferSink sink{out.data()};
    Encoder<BufferSink> enc{sink};
    sink.bytes(kFrameMagic.data(), kFrameMagic.size());
    enc.u32(kFormatVersion);
    enc.u64v(payload_len);
    enc.fitted_gam(gam);
    if (sink.out != out.data() + out.size()) throw ProgrammingError("serialize_fitted_gam: payload size mismatch");
    return out;
}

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
    const u64 have = bytes.size() - kHeaderLen;
    if (have < payload_len) {
        return ZolviError::invalid_parameter(
            format("FittedGam::deserialize: truncated body (have {} bytes, header says {} payload bytes follow the "
                   "{}-byte header)",
                   have, payload_len, kHeaderLen));
    }
    Decoder decoder(bytes.subspan(kHeaderLen, static_cast<std::size_t>(payload_len)));
    auto decoded = decoder.fitted_gam();
    if (auto* e = std::get_if<DecodeError>(&decoded)) {
        if (e->inconsistent) return inconsistent_record("FittedGam::deserialize", e->message);
        return ZolviError::invalid_parameter("FittedGam::deserialize: binary decode failed: " + e->message);
    }
    return std::move(std::get<FittedGam>(decoded));
}

Result<FittedGam> deserialize_fitted_gam(std::span<const std::uint8_t> bytes) {
    ZOLVI_TRY(FittedGam gam, decode_fitted_gam_frame_unchecked(bytes));
    return consistent_record(std::move(gam), "FittedGam::deserialize");
}

}  // namespace zolvi
