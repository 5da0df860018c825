/*
 * Pins down the binary form of a fitted record: a 17-byte header holding magic, version and
 * payload length, then the fields in a fixed order. Some tests start from payloads assembled by
 * hand through MinimalPayload and Bytes, others from whole records that are written, loaded and
 * written again so that the two frames can be compared. Refusals are checked by their exact
 * message, which also fixes the order in which the loader judges header, bytes and consistency.
 * Random records come from fixed seeds, so each run sees the same data.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/single_smooth.hpp"
#include "fit/persistence/binary.hpp"
#include "fit/persistence/json.hpp"
#include "test_persist_records.hpp"
#include "test_util.hpp"

using namespace zolvi;
using namespace persist_test;

namespace {

// Returns the loader's message so that a test can compare it as text. A frame that loads yields
// the marker "<loaded>", which matches no expected message, so an unexpected success shows up as a
// plain mismatch.
std::string load_error(const std::vector<std::uint8_t>& bytes) {
    auto r = deserialize_fitted_gam(bytes);
    if (r.ok()) return "<loaded>";
    EXPECT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
    return r.error().message();
}

// Overwrites eight bytes in little-endian order, the byte order of the frame's integers. There is
// no bounds check: at + 8 must not exceed the buffer size. The tests use offset 9, where the
// header keeps the payload length.
void set_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Uses the unchecked decoder because this record is well formed as bytes but not consistent as a
// model; the checked loader refuses the same frame further down.
TEST(BinaryFrame, HandBuiltFrameDecodesAndReencodesByteForByte) {
    const std::vector<std::uint8_t> frame = MinimalPayload().frame();
    // 17 header bytes plus a payload of 231: the fixed 203, two f64 (one in beta, one in vcov) and
    // 12 for the predictor.
    ASSERT_EQ(frame.size(), 248u);

    auto g = decode_fitted_gam_frame_unchecked(frame);
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->beta, VectorXd::Constant(1, 1.0));
    EXPECT_EQ(g->rho.size(), 0);
    EXPECT_EQ(g->lambda.size(), 0);
    EXPECT_EQ(g->edf_per_term.size(), 0);
    EXPECT_EQ(g->shape_params.size(), 0);
    EXPECT_EQ(g->scale, 1.0);
    EXPECT_EQ(g->edf_total, 1.0);
    EXPECT_EQ(g->n, 10u);
    EXPECT_EQ(g->n_iters, 3u);
    EXPECT_TRUE(g->converged);
    EXPECT_EQ(g->reml_value, 2.5);
    ASSERT_TRUE(g->predictor.holds<ParametricPredictor>());
    EXPECT_EQ(g->predictor.get<ParametricPredictor>().col, 0u);
    EXPECT_EQ(g->vcov, MatrixXd::Constant(1, 1, 0.5));
    EXPECT_EQ(g->link_kind, LinkKind::Identity);
    EXPECT_EQ(g->stats, (FitStatsSnapshot{1, 2, 3, 4, 5, 6}));

    // Both the decoded record and one built in memory must give the hand-made bytes. This ties
    // reader and writer to the layout itself; a round trip alone would miss a mistake that both
    // share.
    EXPECT_EQ(serialize_fitted_gam(*g), frame);
    EXPECT_EQ(serialize_fitted_gam(minimal_gam()), frame);

    // A lone Parametric predictor produces two columns (intercept and the covariate), so a
    // one-coefficient record does not fit it and the loader refuses it.
    EXPECT_EQ(load_error(frame),
              "FittedGam::deserialize: inconsistent record: beta has 1 coefficients but the predictor produces 2 "
              "columns");
    // With two coefficients and a 2x2 covariance the record matches the two columns of the
    // predictor. Only these two fields of the payload change, which adds four f64, or 32 bytes.
    MinimalPayload two;
    two.beta = Bytes().arr1({1.0, -2.0});
    two.vcov = Bytes().arr2(2, 2, {0.5, 0.125, 0.125, 0.25});
    const auto consistent = two.frame();
    ASSERT_EQ(consistent, serialize_fitted_gam(consistent_minimal_gam()));
    auto loaded = deserialize_fitted_gam(consistent);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(serialize_fitted_gam(*loaded), consistent);
}

TEST(BinaryFrame, SizesFollowTheFixedPartPlusElements) {
    // L = 203 + 8 × (f64 in the six arrays) + size of the predictor; Parametric takes 12 bytes.
    EXPECT_EQ(serialize_fitted_gam(minimal_gam()).size(), kHeaderLen + 203 + 8 * 2 + 12);
    // An empty shape_params is the 17 bytes 01, u64 0, u64 0 just before the 48 counter bytes.
    const auto frame = serialize_fitted_gam(minimal_gam());
    // An empty array still writes its version byte, its dimension and its element count, so it is
    // never left out of the frame.
    const std::vector<std::uint8_t> empty_array = Bytes().arr1({}).b;
    EXPECT_TRUE(std::equal(empty_array.begin(), empty_array.end(), frame.end() - 48 - 17));
}

// The four entries differ, so the order is visible: row-major gives 11, 12, 21, 22, while a
// column-major copy would give 11, 21, 12, 22 and the search would fail.
TEST(BinaryFrame, MatricesAreWrittenRowMajor) {
    FittedGam g = minimal_gam();
    g.beta = vec({1.0, 2.0});
    // One parametric term reading covariate 0 and filling design column 1, the half-open range [1,
    // 2). Column 0 is the intercept, so two coefficients are needed for the loader to accept the
    // record.
    g.predictor = AdditivePredictor{{ParametricPredictor{0}}, {{0}}, {{1, 2}}};
    g.vcov.resize(2, 2);
    g.vcov << 11, 12, 21, 22;
    const auto frame = serialize_fitted_gam(g);
    const std::vector<std::uint8_t> row_major = Bytes().arr2(2, 2, {11, 12, 21, 22}).b;
    EXPECT_NE(std::search(frame.begin(), frame.end(), row_major.begin(), row_major.end()), frame.end());
    auto back = deserialize_fitted_gam(frame);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->vcov, g.vcov);
}

TEST(BinaryFrame, NonFiniteValuesKeepTheirBits) {
    FittedGam g = consistent_minimal_gam();
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    // Sign bit set, quiet bit clear and a nonzero fraction: a signaling NaN. Arithmetic on it
    // would set the quiet bit, so the pattern survives only if the value is moved as raw bits.
    const double negative_nan = std::bit_cast<double>(std::uint64_t{0xfff0000000000001});
    g.scale = payload_nan;
    g.reml_value = negative_nan;
    g.edf_total = std::numeric_limits<double>::infinity();
    // An infinite covariance beside an infinite variance, as a fit whose H⁻¹ overflows writes it.
    g.vcov(0, 1) = -std::numeric_limits<double>::infinity();
    g.vcov(1, 1) = std::numeric_limits<double>::infinity();
    g.vcov(0, 0) = -0.0;
    // The length of shape_params is not tied to the number of coefficients, so two values can be
    // put into this record without making it inconsistent.
    g.shape_params = vec({std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::quiet_NaN()});

    auto back = deserialize_fitted_gam(serialize_fitted_gam(g));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(bits(back->scale), bits(payload_nan));
    EXPECT_EQ(bits(back->reml_value), bits(negative_nan));
    EXPECT_EQ(bits(back->edf_total), bits(g.edf_total));
    EXPECT_EQ(bits(back->vcov(0, 1)), bits(g.vcov(0, 1)));
    EXPECT_EQ(bits(back->vcov(0, 0)), bits(-0.0));
    EXPECT_EQ(bits(back->shape_params(0)), bits(g.shape_params(0)));
    EXPECT_EQ(bits(back->shape_params(1)), bits(g.shape_params(1)));
}

TEST(BinaryFrame, EveryPredictorKindRoundTrips) {
    for (std::uint64_t seed : {1, 2, 3}) {
        const FittedGam g = rich_gam(seed);
        const auto frame = serialize_fitted_gam(g);
        auto back = deserialize_fitted_gam(frame);
        ASSERT_TRUE(back.ok()) << back.error().message();
        // Equal frames cover all the written fields at once, so the checks after this one only
        // spell out a few of them for a clearer failure.
        EXPECT_EQ(serialize_fitted_gam(*back), frame);
        EXPECT_EQ(back->vcov, g.vcov);
        EXPECT_EQ(back->link_kind, LinkKind::Log);
        const auto& add = back->predictor.get<AdditivePredictor>();
        ASSERT_EQ(add.term_predictors.size(), 7u);
        // This term has one margin without a centring matrix and one with it, so both states of
        // the optional byte pass through the reader.
        const auto& tm = add.term_predictors[4].get<TensorMultiPredictor>();
        EXPECT_FALSE(tm.margin_centrings[0].has_value());
        EXPECT_EQ(*tm.margin_centrings[1], *g.predictor.get<AdditivePredictor>()
                                                  .term_predictors[4]
                                                  .get<TensorMultiPredictor>()
                                                  .margin_centrings[1]);
    }
    // Each kind also stands alone as the whole predictor.
    std::mt19937_64 rng(9);
    for (Term& t : every_term_kind(rng)) {
        // The coefficient count is the term's width plus one for the intercept. Any other count
        // would be refused as inconsistent with the predictor.
        const FittedGam g = gam_around(t.predictor, 1 + t.width, 1, rng);
        const auto frame = serialize_fitted_gam(g);
        auto back = deserialize_fitted_gam(frame);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(serialize_fitted_gam(*back), frame);
    }
}

// Models built by the design builders load again and rebuild the same design on new data.
TEST(BinaryFrame, BuiltDesignsLoadAndPredictAlike) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixXd x(80, 9);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        for (Eigen::Index j = 0; j < 9; ++j) x(i, j) = u(rng);
        // Column 3 feeds the random effect terms, which need repeated levels. The values 0 to 4
        // occur 16 times each over the 80 rows, where uniform draws would make practically each
        // row a level of its own.
        x(i, 3) = static_cast<double>(i % 5);
    }
    std::vector<Result<ModelDesign>> designs;
    designs.push_back(setup_cr_design(6, x));
    designs.push_back(setup_cr_stable_design(5, x));
    designs.push_back(setup_re_design(x.col(3)));
    designs.push_back(build_additive_design(
        // Tensor products with columns of their own, whose lines no other term repeats.
        {TermSpec::Cr{0, 6, std::nullopt}, TermSpec::CrStable{1, 5, 0.5}, TermSpec::Re{3}, TermSpec::Tensor{4, 5, 4, 4},
         TermSpec::TensorMulti{{6, 7, 8}, {3, 3, 3}, {BasisKind::cr, BasisKind::cr, BasisKind::cr}},
         TermSpec::Ti{{1, 2}, {4, 4}, {BasisKind::cr, BasisKind::cr}}, TermSpec::Tps{{0, 2}, 8}, TermSpec::Parametric{2}},
        x));
    // Only the predictor and the sizes come from the built design; gam_around supplies the
    // remaining fields. The coefficient count must equal the design's column count for the record
    // to load.
    for (auto& d : designs) {
        ASSERT_TRUE(d.ok()) << d.error().message();
        const auto p = static_cast<std::uint64_t>(d->x.cols());
        const FittedGam g = gam_around(d->predictor, p, d->penalties.size(), rng);
        const auto frame = serialize_fitted_gam(g);
        auto back = deserialize_fitted_gam(frame);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(serialize_fitted_gam(*back), frame);
        // The JSON route must end in the same binary frame. This can hold only for finite values,
        // since JSON writes the others as null.
        auto json_back = deserialize_fitted_gam_json(serialize_fitted_gam_json(g));
        ASSERT_TRUE(json_back.ok()) << json_back.error().message();
        EXPECT_EQ(serialize_fitted_gam(*json_back), frame);

        const MatrixXd x_new = x.topRows(17);
        auto before = g.predictor.lpmatrix(x_new);
        auto after = back->predictor.lpmatrix(x_new);
        ASSERT_TRUE(before.ok() && after.ok());
        // Exact equality is intended, not a tolerance: when the predictor's parameters return bit
        // for bit, the same arithmetic on the same rows gives the same doubles.
        EXPECT_EQ(*after, *before);
        EXPECT_EQ(*after * back->beta, *before * g.beta);
    }
}

// Works through the header checks from the outside in: enough bytes, magic, version, length
// arithmetic, available body, and only then the decoder.
TEST(BinaryFrame, HeaderChecksInOrder) {
    const std::vector<std::uint8_t> good = MinimalPayload().frame();
    for (std::size_t len = 0; len <= 16; ++len) {
        const std::vector<std::uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(load_error(b), "FittedGam::deserialize: buffer too short (" + std::to_string(len) + " < 17 header bytes)");
    }

    // JSON text handed to the binary loader starts with the bytes of {"bet. Its bytes 5 to 8 are
    // not version 2 either, so the reported magic shows that magic is judged before version.
    const std::string json = serialize_fitted_gam_json(minimal_gam());
    EXPECT_EQ(load_error(std::vector<std::uint8_t>(json.begin(), json.end())),
              "FittedGam::deserialize: bad magic; expected [90, 79, 76, 86, 73], got [123, 34, 98, 101, 116]");

    for (std::uint32_t version : {1u, 3u}) {
        auto b = good;
        // The version is a little-endian u32 right after the five magic bytes, so changing its low
        // byte is enough for 1 and 3.
        b[5] = static_cast<std::uint8_t>(version);
        EXPECT_EQ(load_error(b), "FittedGam::deserialize: unsupported format_version=" + std::to_string(version) +
                                     " (this build expects 2). Re-serialize with a matching zolvi release, or roll a "
                                     "migration.");
    }

    auto overflow = good;
    // Adding the 17 header bytes gives exactly 2^64, which wraps to 0. Without an overflow check
    // the needed size would look tiny and the body check would pass.
    set_u64(overflow, 9, std::numeric_limits<std::uint64_t>::max() - 16);  // 2^64 − 17
    EXPECT_EQ(load_error(overflow), "FittedGam::deserialize: length overflow");

    auto truncated = good;
    // One less gives a total of 2^64 − 1, which still fits, so this frame gets past the overflow
    // check and is refused for its missing body instead.
    set_u64(truncated, 9, std::numeric_limits<std::uint64_t>::max() - 17);  // 2^64 − 18
    EXPECT_EQ(load_error(truncated),
              "FittedGam::deserialize: truncated body (have 231 bytes, header says 18446744073709551598 payload bytes "
              "follow the 17-byte header)");

    auto short_body = good;
    short_body.pop_back();
    EXPECT_EQ(load_error(short_body),
              "FittedGam::deserialize: truncated body (have 230 bytes, header says 231 payload bytes follow the 17-byte "
              "header)");

    // Exactly a header, declaring an empty payload: the decoder runs out at the first byte.
    std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 17);
    // The copied header still declares 231 bytes and would be refused as truncated, so the length
    // must be zeroed to reach the decoder.
    set_u64(header_only, 9, 0);
    EXPECT_EQ(load_error(header_only), "FittedGam::deserialize: binary decode failed: io error: unexpected end of file");
}

// Covers extra bytes both outside and inside the declared payload. In either case the loader takes
// the record from the front, and writing it again drops the tail.
TEST(BinaryFrame, BytesBeyondTheRecordAreIgnored) {
    const std::vector<std::uint8_t> good = serialize_fitted_gam(consistent_minimal_gam());
    auto appended = good;
    appended.insert(appended.end(), {0xde, 0xad, 0xbe, 0xef});
    auto a = deserialize_fitted_gam(appended);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(serialize_fitted_gam(*a), good);

    auto covered = appended;
    set_u64(covered, 9, good.size() - 17 + 4);  // the payload now claims the extra bytes
    auto c = deserialize_fitted_gam(covered);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(serialize_fitted_gam(*c), good);
}

namespace {

// One malformed payload: edit replaces fields of a valid MinimalPayload before it is framed. A
// plain function pointer is enough because the table's lambdas capture nothing.
struct DecodeCase {
    const char* name;
    void (*edit)(MinimalPayload&);
    const char* message;  // after "FittedGam::deserialize: "
};

// Starts a Tensor predictor (variant index 4) with columns 0 and 1 and a valid first basis kind 0,
// so that the second basis kind is the first thing that can be refused.
Bytes tensor_with_basis_kind(std::uint32_t bs_b) {
    Bytes b;
    b.u32(4).u64(0).u64(1).u32(0).u32(bs_b).arr1({0, 0.5, 1}).arr1({0, 0.5, 1});
    return b;  // the decoder stops at bs_b before the remaining fields
}

// The size cases aim at arithmetic that could seem to agree. Dimensions 2^32 x 2^32 multiply to
// 2^64, which wraps to 0 and would match the declared count 0; 0 x 2^63 truly has no elements and
// is still refused. The huge counts must end at the end of the input: reserving 2^40 doubles up
// front would ask for 8 TiB.
const DecodeCase kDecodeCases[] = {
    {"bool 2", [](MinimalPayload& p) { p.converged = Bytes().u8(2); },
     "binary decode failed: invalid u8 while decoding bool, expected 0 or 1, found 2"},
    {"link index 4", [](MinimalPayload& p) { p.link_kind = Bytes().u32(4); },
     "binary decode failed: invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {"predictor index 8", [](MinimalPayload& p) { p.predictor = Bytes().u32(8).u64(0); },
     "binary decode failed: invalid value: integer `8`, expected variant index 0 <= i < 8"},
    {"basis kind 1", [](MinimalPayload& p) { p.predictor = tensor_with_basis_kind(1); },
     "binary decode failed: invalid value: integer `1`, expected variant index 0 <= i < 1"},
    {"optional byte 2",
     [](MinimalPayload& p) { p.predictor = Bytes().u32(5).u64(1).u64(0).u64(0).u64(1).u8(2); },
     "binary decode failed: tag for enum is not valid, found 2"},
    {"array version 2", [](MinimalPayload& p) { p.rho = Bytes().u8(2).u64(0).u64(0); },
     "binary decode failed: unknown array version: 2"},
    {"3x4 array of 11 elements",
     [](MinimalPayload& p) { p.vcov = Bytes().arr2(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); },
     "binary decode failed: data and dimension must match in size"},
    {"1-D length and count differ",
     [](MinimalPayload& p) { p.beta = Bytes().u8(1).u64(2).u64(1).f64(1.0); },
     "binary decode failed: data and dimension must match in size"},
    {"dimension product overflows",
     [](MinimalPayload& p) { p.vcov = Bytes().u8(1).u64(std::uint64_t{1} << 32).u64(std::uint64_t{1} << 32).u64(0); },
     "binary decode failed: data and dimension must match in size"},
    {"zero rows, 2^63 columns",
     [](MinimalPayload& p) { p.vcov = Bytes().u8(1).u64(0).u64(std::uint64_t{1} << 63).u64(0); },
     "binary decode failed: data and dimension must match in size"},
    {"levels count 2^40",
     [](MinimalPayload& p) { p.predictor = Bytes().u32(1).u64(std::uint64_t{1} << 40).f64(1.0).f64(2.0); },
     "binary decode failed: io error: unexpected end of file"},
    {"array count 2^62", [](MinimalPayload& p) { p.beta = Bytes().u8(1).u64(std::uint64_t{1} << 62).u64(std::uint64_t{1} << 62); },
     "binary decode failed: io error: unexpected end of file"},
    {"term count 2^40",
     [](MinimalPayload& p) {
         // Claims 2^40 terms but supplies a single complete one, a Parametric term (index 7) on
         // column 0.
         p.predictor = Bytes().u32(3).u64(std::uint64_t{1} << 40).u32(7).u64(0);
         // The fields after the predictor are emptied so that the second term meets the end of the
         // input. Otherwise the first bytes of vcov, 01 01 00 00, would be read as variant index
         // 257 and give another message.
         p.vcov = p.link_kind = p.shape_params = p.stats = Bytes();
     },
     "binary decode failed: io error: unexpected end of file"},
    {"stats cut short", [](MinimalPayload& p) { p.stats = Bytes().u64(1).u64(2).u32(3); },
     "binary decode failed: io error: unexpected end of file"},
    {"additive inside additive",
     [](MinimalPayload& p) { p.predictor = Bytes().u32(3).u64(1).u32(3).u64(0).u64(0).u64(0).u64(0).u64(0); },
     "inconsistent record: AdditivePredictor: term 0 is itself an additive predictor"},
};

}  // namespace

// The unedited payload would itself be refused for its column count, so a decode message here also
// shows that decoding errors are reported before that check.
TEST(BinaryFrame, DecodeFailuresInTheOrderOfReading) {
    for (const auto& c : kDecodeCases) {
        MinimalPayload p;
        c.edit(p);
        EXPECT_EQ(load_error(p.frame()), std::string("FittedGam::deserialize: ") + c.message) << c.name;
    }
}

// Each level takes 12 bytes, so the predictor is 12 MB long. A decoder that called itself once per
// level could exhaust the stack long before the end of the input.
TEST(BinaryFrame, DeepAdditiveNestingEndsWithoutRecursion) {
    // A million nested Additive headers: refused at the second level, whatever follows.
    Bytes deep;
    for (int i = 0; i < 1'000'000; ++i) deep.u32(3).u64(1);
    MinimalPayload p;
    p.predictor = deep;
    EXPECT_EQ(load_error(p.frame()),
              "FittedGam::deserialize: inconsistent record: AdditivePredictor: term 0 is itself an additive predictor");
}
