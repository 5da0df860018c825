// Mutated frames and texts of real records: loading never crashes, every failure is a message of
// the loader, and whatever loads is consistent, usable and survives another round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fit/persistence/binary.hpp"
#include "fit/persistence/json.hpp"
#include "fit/persistence/validate.hpp"
#include "test_persist_records.hpp"

using namespace zolvi;
using namespace persist_test;

namespace {

// Starting points for the mutations: small, rich and single-term records, all of which load
// unmutated. The fixed seeds make the list identical on each call, so the binary and the JSON run
// share it.
std::vector<FittedGam> corpus_records() {
    std::vector<FittedGam> records = {consistent_minimal_gam(), rich_gam(1), rich_gam(2)};
    std::mt19937_64 rng(4);
    for (Term& t : every_term_kind(rng)) records.push_back(gam_around(t.predictor, 1 + t.width, 1, rng));
    return records;
}

// A loaded record must be consistent and evaluable on covariates with enough columns.
void check_loaded(const FittedGam& g, const char* form) {
    // A failed ASSERT leaves only this helper; the calling loop goes on with its next steps.
    ASSERT_TRUE(validate_fitted_gam(g).ok()) << form;
    MatrixXd x(4, 3);
    x << 0.1, 0.7, -0.2, 0.5, 0.0, 1.4, 0.9, 2.0, 0.3, -1.0, 0.4, 0.6;
    auto m = g.predictor.lpmatrix(x);
    // An error is acceptable here, because a mutated record may name a covariate column beyond the
    // three supplied. Only a successful evaluation has to give one column per coefficient and one
    // row per observation.
    if (m.ok()) {
        ASSERT_EQ(m->cols(), g.beta.size()) << form;
        ASSERT_EQ(m->rows(), 4) << form;
    }
}

// Picks values that sit on the edges of size checks: small counts, byte and 32-bit borders, and
// powers whose products or byte sizes overflow. The last two are 2^64 − 17 and 2^64 − 18, on
// either side of the point where adding the 17 header bytes wraps.
std::uint64_t boundary_u64(std::mt19937_64& rng) {
    static const std::uint64_t values[] = {0,
                                           1,
                                           2,
                                           3,
                                           7,
                                           8,
                                           255,
                                           256,
                                           std::uint64_t{1} << 31,
                                           std::uint64_t{1} << 32,
                                           std::uint64_t{1} << 40,
                                           std::uint64_t{1} << 62,
                                           std::uint64_t{1} << 63,
                                           ~std::uint64_t{0},
                                           ~std::uint64_t{0} - 16,
                                           ~std::uint64_t{0} - 17};
    return values[rng() % std::size(values)];
}

// Makes the declared length match the frame again after its size changed. Without this a shortened
// frame would be refused by the header check and the decoder would never see the cut. Frames
// without a full header are left as they are.
void set_payload_len(std::vector<std::uint8_t>& f) {
    if (f.size() < kHeaderLen) return;
    const std::uint64_t len = f.size() - kHeaderLen;
    for (int i = 0; i < 8; ++i) f[9 + i] = static_cast<std::uint8_t>(len >> (8 * i));
}

// Applies one to three random edits to its own copy of the frame; other only donates bytes.
std::vector<std::uint8_t> mutate_frame(std::vector<std::uint8_t> f, const std::vector<std::uint8_t>& other,
                                       std::mt19937_64& rng) {
    // Returns an index below n, or 0 when n is 0, which avoids a remainder by zero. A result for n
    // = 0 is not a valid index.
    const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    // Leave the header alone most of the time so that the decoder itself is exercised.
    const auto body_pos = [&] { return f.size() > kHeaderLen ? kHeaderLen + pick(f.size() - kHeaderLen) : pick(f.size()); };
    const int n_edits = 1 + static_cast<int>(rng() % 3);
    // A cut can leave nothing, and the edits that index the frame need at least one byte, so the
    // loop also ends on an empty frame.
    for (int e = 0; e < n_edits && !f.empty(); ++e) {
        switch (rng() % 7) {
            case 0: f[body_pos()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            // Favours the value 2, the first one that is invalid for a bool, an optional byte and
            // an array version.
            case 1: f[body_pos()] = static_cast<std::uint8_t>(rng() % 4 == 0 ? 2 : rng()); break;
            case 2: {
                const std::size_t at = body_pos();
                const std::uint64_t v = boundary_u64(rng);
                for (int i = 0; i < 8 && at + i < f.size(); ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                break;
            }
            case 3:
                f.resize(pick(f.size() + 1));
                // Half of the cuts keep the old length and test the header's body check; the
                // others are corrected so that the decoder itself runs out of input.
                if (rng() % 2) set_payload_len(f);
                break;
            case 4: {  // splice a chunk of another frame in place of a chunk of this one
                const std::size_t at = body_pos(), len = pick(64), from = pick(other.size());
                // Limits the chunk to what the donor still has after from, so the iterators below
                // stay within it.
                const std::size_t take = std::min(pick(64), other.size() - from);
                f.erase(f.begin() + static_cast<std::ptrdiff_t>(at),
                        f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), at + len)));
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(std::min(at, f.size())), other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + take));
                if (rng() % 2) set_payload_len(f);
                break;
            }
            case 5: {  // duplicate a chunk of this frame
                const std::size_t at = body_pos(), take = std::min(pick(48), f.size() - at);
                // The chunk is copied out first, because inserting a vector's own range into
                // itself is not allowed.
                const std::vector<std::uint8_t> chunk(f.begin() + static_cast<std::ptrdiff_t>(at),
                                                      f.begin() + static_cast<std::ptrdiff_t>(at + take));
                f.insert(f.begin() + static_cast<std::ptrdiff_t>(body_pos()), chunk.begin(), chunk.end());
                set_payload_len(f);
                break;
            }
            // Flips one bit within the first 17 bytes, so about one edit in seven is sure to touch
            // the magic, the version or the length.
            default: f[pick(std::min<std::size_t>(f.size(), kHeaderLen))] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        }
    }
    return f;
}

// Applies one to three edits that need not keep the text valid JSON. The tokens include structural
// characters, a number too large for f64, 2^64, array version 2 and a byte that is never valid
// UTF-8.
std::string mutate_text(std::string t, const std::string& other, std::mt19937_64& rng) {
    static const char* tokens[] = {"null", "[", "]", "{", "}", ",", ":", "\"", "\\", "\\u", "1e400", "-1", "0.5", "2",
                                   "true", "\"v\":2", "\"dim\":[3,4]", "\"Additive\"", "\"Cr\"", "[[", "]]", "\"x\":",
                                   "\xff", "\n", "18446744073709551616", "-0"};
    const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const int n_edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < n_edits; ++e) {
        // The position may equal the text's length. That is valid for insert, erase and resize but
        // not for reading a character, hence the bounds tests in two of the cases.
        const std::size_t at = pick(t.size() + 1);
        switch (rng() % 6) {
            case 0:
                // The literal has 34 characters and a terminating NUL, so index 34 writes a zero
                // byte into the text.
                if (at < t.size()) t[at] = "{}[]\":,0123456789-+.eEnulltrfas\\ x"[pick(35)];
                break;
            case 1: t.erase(at, pick(24)); break;
            case 2: t.insert(at, tokens[pick(std::size(tokens))]); break;
            case 3: t.resize(at); break;
            case 4: {
                const std::size_t from = pick(other.size());
                t.insert(at, other.substr(from, pick(80)));
                break;
            }
            default: {
                if (at < t.size()) t.insert(at, t.substr(at, pick(40)));
                break;
            }
        }
    }
    return t;
}

// One persisted form: how it writes and reads a record, how a stored one is mutated, and the
// prefix of every message its loader gives.
template <typename Blob>
struct Form {
    const char* name;
    Blob (*write)(const FittedGam&);
    // The loaders are handed over as captureless lambdas, which convert to exactly this pointer
    // type.
    Result<FittedGam> (*read)(const Blob&);
    Blob (*mutate)(Blob, const Blob&, std::mt19937_64&);
    std::string prefix;
};

// Runs 30000 mutations of stored records through one form. Each result must be either a refusal
// with the right kind and prefix or a record that passes check_loaded and a second round trip. The
// seed is fixed, so a failure repeats.
template <typename Blob>
void fuzz_form(const Form<Blob>& form, std::uint64_t seed) {
    std::vector<Blob> stored;
    for (const auto& r : corpus_records()) stored.push_back(form.write(r));
    std::mt19937_64 rng(seed);
    int loaded = 0;
    for (int i = 0; i < 30000; ++i) {
        const auto& base = stored[rng() % stored.size()];
        const auto& other = stored[rng() % stored.size()];
        // mutate receives base by value, so the stored blobs stay unchanged and edits do not pile
        // up between iterations.
        auto r = form.read(form.mutate(base, other, rng));
        if (!r.ok()) {
            ASSERT_EQ(r.error().kind(), ZolviError::Kind::InvalidParameter);
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // that the message starts with the prefix.
            ASSERT_EQ(r.error().message().rfind(form.prefix, 0), 0u) << r.error().message();
            continue;
        }
        ++loaded;
        check_loaded(*r, form.name);
        auto r2 = form.read(form.write(*r));
        ASSERT_TRUE(r2.ok()) << r2.error().message();
        // The comparison goes through the binary form for JSON as well, because it keeps the bits
        // of NaNs and signed zeros that == would misjudge.
        ASSERT_EQ(serialize_fitted_gam(*r2), serialize_fitted_gam(*r));
    }
    // The loop must exercise both outcomes.
    EXPECT_GT(loaded, 100);
    EXPECT_LT(loaded, 30000);
}

}  // namespace

TEST(PersistFuzz, MutatedFramesNeverLoadInconsistentRecords) {
    using Frame = std::vector<std::uint8_t>;
    // Frame mutations may change any f64 into a NaN or an infinity; such records can still load,
    // unlike in the JSON run.
    fuzz_form(Form<Frame>{"binary", serialize_fitted_gam,
                          [](const Frame& f) { return deserialize_fitted_gam(f); }, mutate_frame,
                          "FittedGam::deserialize: "},
              20240611);
}

TEST(PersistFuzz, MutatedTextsNeverLoadInconsistentRecords) {
    fuzz_form(Form<std::string>{"json", serialize_fitted_gam_json,
                                [](const std::string& t) { return deserialize_fitted_gam_json(t); }, mutate_text,
                                "FittedGam::deserialize_json: "},
              77);
}
