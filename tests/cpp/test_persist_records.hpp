// Fitted-model records and frame pieces shared by the persistence tests.
#pragma once

#include <Eigen/Dense>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "design/fitted_gam.hpp"
#include "design/records.hpp"
#include "test_util.hpp"

namespace persist_test {

using namespace zolvi;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using zolvi::testing::bits;
using zolvi::testing::vec;

// Little-endian byte writer for hand-built frames, independent of the encoder under test.
struct Bytes {
    // The pieces are joined by copying these bytes, so a part holds no alignment or padding and
    // can be swapped for one of another length.
    std::vector<std::uint8_t> b;

    Bytes& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Shifting the value instead of copying its memory gives the same bytes on any host: 7 becomes
    // 07 00 00 00.
    Bytes& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Stores the bit pattern, so the sign of -0.0 and the payload of a NaN reach the frame
    // unchanged.
    Bytes& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    Bytes& arr1(std::initializer_list<double> v) {
        // The length goes out twice, once as the single dimension and once as the element count.
        // `{1.0}` therefore takes 1 + 8 + 8 + 8 = 25 bytes, and an empty list still takes the 17
        // bytes of header.
        u8(1).u64(v.size()).u64(v.size());
        for (double x : v) f64(x);
        return *this;
    }
    // Elements row-major.
    Bytes& arr2(std::uint64_t r, std::uint64_t c, std::initializer_list<double> v) {
        // The shape is written as given and not compared with the list, so a caller can build a
        // frame whose dimensions and element count disagree.
        u8(1).u64(r).u64(c).u64(v.size());
        for (double x : v) f64(x);
        return *this;
    }
    Bytes& append(const Bytes& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

// The payload of the minimal record, one piece per field, so that a test can replace one piece.
struct MinimalPayload {
    // These defaults mirror `minimal_gam()` field by field; a value changed here has to change
    // there too.
    Bytes beta = Bytes().arr1({1.0});
    Bytes rho = Bytes().arr1({});
    Bytes lambda = Bytes().arr1({});
    Bytes scale = Bytes().f64(1.0);
    Bytes edf_total = Bytes().f64(1.0);
    Bytes edf_per_term = Bytes().arr1({});
    Bytes n = Bytes().u64(10);
    Bytes n_iters = Bytes().u64(3);
    Bytes converged = Bytes().u8(1);
    Bytes reml_value = Bytes().f64(2.5);
    Bytes predictor = Bytes().u32(7).u64(0);
    Bytes vcov = Bytes().arr2(1, 1, {0.5});
    Bytes link_kind = Bytes().u32(0);
    Bytes shape_params = Bytes().arr1({});
    Bytes stats = Bytes().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6);

    Bytes payload() const {
        Bytes p;
        // This list, not the declaration order of the members, fixes the order of the fields in
        // the payload.
        for (const Bytes* part : {&beta, &rho, &lambda, &scale, &edf_total, &edf_per_term, &n, &n_iters, &converged,
                                  &reml_value, &predictor, &vcov, &link_kind, &shape_params, &stats})
            p.append(*part);
        return p;
    }
    std::vector<std::uint8_t> frame() const { return frame_of(payload()); }

    // The length is taken from the payload passed in, so a payload with a replaced piece still
    // gets a matching header. For the default pieces it is 231, which makes a frame of 248 bytes.
    static std::vector<std::uint8_t> frame_of(const Bytes& payload) {
        Bytes f;
        // Going through `std::string` drops the literal's terminating zero; looping over the
        // literal itself would write a sixth byte.
        for (char c : std::string("ZOLVI")) f.u8(static_cast<std::uint8_t>(c));
        f.u32(2).u64(payload.b.size()).append(payload);
        return f.b;
    }
};

// beta [1.0], empty rho/lambda/edf_per_term/shape_params, vcov 1×1, Parametric{0}.
inline FittedGam minimal_gam() {
    FittedGam g;
    // One coefficient is one short of the two columns the predictor produces, so this record suits
    // encoding tests but not validation.
    g.beta = VectorXd::Constant(1, 1.0);
    g.rho.resize(0);
    g.lambda.resize(0);
    g.scale = 1.0;
    g.edf_total = 1.0;
    g.edf_per_term.resize(0);
    g.n = 10;
    g.n_iters = 3;
    g.converged = true;
    g.reml_value = 2.5;
    g.predictor = ParametricPredictor{0};
    g.vcov = MatrixXd::Constant(1, 1, 0.5);
    g.link_kind = LinkKind::Identity;
    g.shape_params.resize(0);
    g.stats = {1, 2, 3, 4, 5, 6};
    return g;
}

// The minimal record made consistent: a Parametric predictor alone produces two columns.
inline FittedGam consistent_minimal_gam() {
    FittedGam g = minimal_gam();
    g.beta = VectorXd::Constant(2, 1.0);
    g.beta(1) = -2.0;
    g.vcov.resize(2, 2);
    // The comma initialiser fills row by row and needs the resize before it.
    g.vcov << 0.5, 0.125, 0.125, 0.25;
    return g;
}

// Draws are taken row by row, whatever Eigen's storage order, so a seed fixes each element's
// value. A zero dimension draws nothing.
inline MatrixXd random_matrix(std::mt19937_64& rng, Eigen::Index r, Eigen::Index c) {
    std::normal_distribution<double> z;
    MatrixXd m(r, c);
    for (Eigen::Index i = 0; i < r; ++i)
        for (Eigen::Index j = 0; j < c; ++j) m(i, j) = z(rng);
    return m;
}

// One term of every kind except Additive, each consistent, with the block width it produces.
struct Term {
    Predictor predictor;
    std::vector<std::uint64_t> cols;
    // Leaves out column 0, which belongs to no term: a lone predictor of width 2 makes a design of
    // 3 columns.
    std::uint64_t width;
};

// All terms draw from the one generator, so adding or moving a term changes the random values of
// those after it.
inline std::vector<Term> every_term_kind(std::mt19937_64& rng) {
    std::vector<Term> t;
    t.push_back({CrPredictor{vec({0.0, 0.5, 1.0}), random_matrix(rng, 3, 2)}, {0}, 2});
    t.push_back({RePredictor{{-1.0, 0.0, 2.5}}, {1}, 3});
    t.push_back(
        {CrStablePredictor{vec({0.0, 0.25, 0.5, 1.0}), random_matrix(rng, 4, 3), random_matrix(rng, 3, 3)}, {2}, 3});
    t.push_back({TensorPredictor{0, 1, BasisKind::cr, BasisKind::cr, vec({0.0, 0.5, 1.0}), vec({-1.0, 0.0, 1.0}),
                                 MatrixXd::Identity(3, 3), MatrixXd::Identity(3, 3), random_matrix(rng, 9, 8)},
                 {0, 1},
                 8});
    // The first margin has no centring and keeps its 3 columns, the second goes from 4 to 3, so
    // the product basis has 3 × 3 = 9 columns and the last matrix needs 9 rows.
    t.push_back({TensorMultiPredictor{{0, 2},
                                      {vec({0.0, 0.5, 1.0}), vec({0.0, 0.3, 0.6, 1.0})},
                                      {std::nullopt, random_matrix(rng, 4, 3)},
                                      random_matrix(rng, 9, 8)},
                 {0, 2},
                 8});
    t.push_back({TpsPredictor{{1, 2}, random_matrix(rng, 3, 2), random_matrix(rng, 3, 3)}, {1, 2}, 3});
    t.push_back({ParametricPredictor{2}, {2}, 1});
    return t;
}

// A consistent record around `predictor` of width p: random coefficients, covariance and fit values
// that a fit could have written.
inline FittedGam gam_around(Predictor predictor, std::uint64_t p, std::size_t n_penalties, std::mt19937_64& rng) {
    FittedGam g;
    const auto pi = static_cast<Eigen::Index>(p);
    const auto m = static_cast<Eigen::Index>(n_penalties);
    g.beta = random_matrix(rng, pi, 1).col(0);
    g.rho = random_matrix(rng, m, 1).col(0);
    // Taking the exponential keeps lambda positive for any drawn rho.
    g.lambda = g.rho.array().exp().matrix();
    g.scale = 1.7;
    g.edf_total = 12.25;
    g.edf_per_term = random_matrix(rng, m, 1).col(0).cwiseAbs();
    g.n = 500;
    g.n_iters = 7;
    g.converged = true;
    g.reml_value = -321.125;
    g.predictor = std::move(predictor);
    g.vcov = random_matrix(rng, pi, pi);
    // Variances must not be negative, while the drawn entries may be. The rest is left
    // unsymmetric, which validation accepts.
    g.vcov.diagonal() = g.vcov.diagonal().cwiseAbs();
    // A Tweedie fit's link and shape block.
    g.link_kind = LinkKind::Log;
    g.shape_params = vec({0.25, -3.5});
    g.stats = {7, 11, 5, 3, 40, 160};
    return g;
}

// An additive model with one term of every kind (p = 29) and six penalties.
inline FittedGam rich_gam(std::uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    AdditivePredictor add;
    std::uint64_t next = 1;
    for (Term& t : every_term_kind(rng)) {
        add.term_predictors.push_back(std::move(t.predictor));
        add.cols_used.push_back(t.cols);
        // Ranges are half-open and contiguous from column 1: (1, 3), (3, 6), (6, 9) and so on up
        // to (28, 29), which leaves `next` at 29, the total width.
        add.term_col_ranges.emplace_back(next, next + t.width);
        next += t.width;
    }
    return gam_around(Predictor(std::move(add)), next, 6, rng);
}

}  // namespace persist_test
