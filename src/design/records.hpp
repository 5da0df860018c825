// The stored description of a design (`Predictor`) and the fit-ready design (`ModelDesign`).
// Variant tags and field names are what the persisted fitted model writes, so neither the order
// of the variants nor the order of the fields may change.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "linalg/design_matrix.hpp"

namespace zolvi {

// Basis of a tensor margin; a single kind today, persisted as its index.
enum class BasisKind : std::uint32_t { cr = 0 };

struct CrPredictor {
    Eigen::VectorXd knots;     // length k >= 3, strictly increasing
    Eigen::MatrixXd centring;  // k × (k−1); the block is B·centring
};

struct RePredictor {
    std::vector<double> levels;  // ascending, distinct as bit patterns
};

struct CrStablePredictor {
    Eigen::VectorXd knots;
    Eigen::MatrixXd centring;   // k × (k−1)
    Eigen::MatrixXd reparam_v;  // (k−1) × (k−1); the block is B·centring·reparam_v
};

struct Predictor;

struct AdditivePredictor {
    std::vector<Predictor> term_predictors;
    std::vector<std::vector<std::uint64_t>> cols_used;
    // (first, last_exclusive) design-matrix columns of each term; the first starts at 1.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> term_col_ranges;
};

struct TensorPredictor {
    std::uint64_t col_a = 0;
    std::uint64_t col_b = 0;
    BasisKind bs_a = BasisKind::cr;
    BasisKind bs_b = BasisKind::cr;
    Eigen::VectorXd knots_a;
    Eigen::VectorXd knots_b;
    Eigen::MatrixXd xp_a;      // k_a × m_a, identity as built
    Eigen::MatrixXd xp_b;      // k_b × m_b, identity as built
    Eigen::MatrixXd centring;  // (m_a·m_b) × q
};

struct TensorMultiPredictor {
    std::vector<std::uint64_t> cols;
    std::vector<Eigen::VectorXd> knots;
    // Present for every margin of an interaction-only term, absent otherwise.
    std::vector<std::optional<Eigen::MatrixXd>> margin_centrings;
    Eigen::MatrixXd centring;  // W × (W−1)
};

struct TpsPredictor {
    std::vector<std::uint64_t> cols;
    Eigen::MatrixXd knots;  // k × d, one knot per row
    Eigen::MatrixXd v_rot;  // k × k
};

struct ParametricPredictor {
    std::uint64_t col = 0;
};

// Persisted variant numbers.
enum class PredictorTag : std::uint32_t {
    Cr = 0,
    Re = 1,
    CrStable = 2,
    Additive = 3,
    Tensor = 4,
    TensorMulti = 5,
    Tps = 6,
    Parametric = 7,
};

struct Predictor {
    // Alternatives in tag order: index() is the tag.
    using Variant = std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor, TensorPredictor,
                                 TensorMultiPredictor, TpsPredictor, ParametricPredictor>;

    Variant value;

    Predictor() = default;
    template <typename R>
        requires std::is_constructible_v<Variant, R&&> && (!std::is_same_v<std::remove_cvref_t<R>, Predictor>)
    Predictor(R&& record) : value(std::forward<R>(record)) {}

    PredictorTag tag() const { return static_cast<PredictorTag>(value.index()); }

    template <typename R>
    bool holds() const {
        return std::holds_alternative<R>(value);
    }
    template <typename R>
    const R& get() const {
        return std::get<R>(value);
    }
    template <typename R>
    R& get() {
        return std::get<R>(value);
    }

    // The design matrix of the stored terms on new covariates: n × p, column 0 the intercept.
    Result<Eigen::MatrixXd> lpmatrix(const Eigen::Ref<const Eigen::MatrixXd>& x) const;
    // The same design with random-effect terms kept as level indices.
    Result<DesignMatrix> design_matrix(const Eigen::Ref<const Eigen::MatrixXd>& x) const;
};

static_assert(std::variant_size_v<Predictor::Variant> == 8);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(PredictorTag::Parametric),
                                                        Predictor::Variant>,
                             ParametricPredictor>);

struct ModelDesign {
    Predictor predictor;
    std::vector<Eigen::MatrixXd> penalties;  // each p × p, zero outside its term's columns
    std::vector<std::uint64_t> penalty_ranks;
    std::vector<double> penalty_log_dets;
    DesignMatrix x;  // n × p, column 0 all ones; random-effect terms as level indices
    std::uint64_t null_space_dim = 0;
};

}  // namespace zolvi
