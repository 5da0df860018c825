#include "fit/persistence/validate.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include "basis/cr.hpp"
#include "common/format.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;

// A stored matrix may have zero rows and any number of columns, so widths are summed and
// multiplied with overflow checks.
constexpr u64 kMaxWidth = static_cast<u64>(std::numeric_limits<Eigen::Index>::max());

u64 dim(Eigen::Index v) { return static_cast<u64>(v); }

Status check_knots(const char* record, const char* field, const Eigen::VectorXd& knots) {
    auto basis = CrBasis::create(knots);
    if (!basis.ok()) return ZolviError::invalid_parameter(format("{}: {}: {}", record, field, basis.error().message()));
    return ok_status();
}

Result<u64> block_width(const CrPredictor& p) {
    ZOLVI_CHECK(check_knots("CrPredictor", "knots", p.knots));
    if (p.centring.rows() != p.knots.size()) {
        return ZolviError::invalid_parameter(
            format("CrPredictor: centring has {} rows but there are {} knots", p.centring.rows(), p.knots.size()));
    }
    return dim(p.centring.cols());
}

Result<u64> block_width(const CrStablePredictor& p) {
    ZOLVI_CHECK(check_knots("CrStablePredictor", "knots", p.knots));
    if (p.centring.rows() != p.knots.size()) {
        return ZolviError::invalid_parameter(format("CrStablePredictor: centring has {} rows but there are {} knots",
                                                    p.centring.rows(), p.knots.size()));
    }
    if (p.reparam_v.rows() != p.centring.cols()) {
        return ZolviError::invalid_parameter(
            format("CrStablePredictor: reparam_v has {} rows but the centred basis has {} columns", p.reparam_v.rows(),
                   p.centring.cols()));
    }
    return dim(p.reparam_v.cols());
}

Result<u64> block_width(const RePredictor& p) { return static_cast<u64>(p.levels.size()); }

Result<u64> block_width(const ParametricPredictor&) { return u64{1}; }

Result<u64> block_width(const TensorPredictor& p) {
    ZOLVI_CHECK(check_knots("TensorPredictor", "knots_a", p.knots_a));
    ZOLVI_CHECK(check_knots("TensorPredictor", "knots_b", p.knots_b));
    if (p.xp_a.rows() != p.knots_a.size() || p.xp_b.rows() != p.knots_b.size()) {
        return ZolviError::invalid_parameter(
            format("TensorPredictor: xp_a and xp_b need {} and {} rows (one per knot); got {} and {}", p.knots_a.size(),
                   p.knots_b.size(), p.xp_a.rows(), p.xp_b.rows()));
    }
    u64 product = 0;
    if (__builtin_mul_overflow(dim(p.xp_a.cols()), dim(p.xp_b.cols()), &product) || product > kMaxWidth) {
        return ZolviError::invalid_parameter("TensorPredictor: product basis width overflows");
    }
    if (dim(p.centring.rows()) != product) {
        return ZolviError::invalid_parameter(format(
            "TensorPredictor: centring has {} rows but the product basis has {} columns", p.centring.rows(), product));
    }
    return dim(p.centring.cols());
}

Result<u64> block_width(const TensorMultiPredictor& p) {
    if (p.cols.empty()) return ZolviError::invalid_parameter("TensorMultiPredictor: tensor must have >= 1 margin");
    const std::size_t d = p.cols.size();
    if (p.knots.size() != d || p.margin_centrings.size() != d) {
        return ZolviError::invalid_parameter(format("TensorMultiPredictor: {} margins but {} knot vectors and {} margin centrings",
                                                    d, p.knots.size(), p.margin_centrings.size()));
    }
    u64 product = 1;
    for (std::size_t j = 0; j < d; ++j) {
        ZOLVI_CHECK(check_knots("TensorMultiPredictor", "knots", p.knots[j]));
        u64 w = dim(p.knots[j].size());
        if (const auto& z = p.margin_centrings[j]) {
            if (z->rows() != p.knots[j].size()) {
                return ZolviError::invalid_parameter(
                    format("TensorMultiPredictor: margin centring {} has {} rows but the margin has {} knots", j,
                           z->rows(), p.knots[j].size()));
            }
            w = dim(z->cols());
        }
        if (__builtin_mul_overflow(product, w, &product) || product > kMaxWidth) {
            return ZolviError::invalid_parameter("TensorMultiPredictor: product basis width overflows");
        }
    }
    if (dim(p.centring.rows()) != product) {
        return ZolviError::invalid_parameter(format(
            "TensorMultiPredictor: centring has {} rows but the product basis has {} columns", p.centring.rows(), product));
    }
    return dim(p.centring.cols());
}

Result<u64> block_width(const TpsPredictor& p) {
    if (dim(p.knots.cols()) < p.cols.size()) {
        return ZolviError::invalid_parameter(
            format("TpsPredictor: knots have {} columns but the term reads {}", p.knots.cols(), p.cols.size()));
    }
    const Eigen::Index k = p.knots.rows();
    if (p.v_rot.rows() != k || p.v_rot.cols() != k) {
        return ZolviError::invalid_parameter(format("TpsPredictor: v_rot must be {} × {} (one row and column per knot); got {} × {}",
                                                    k, k, p.v_rot.rows(), p.v_rot.cols()));
    }
    return dim(k);
}

bool is_univariate(const Predictor& p) {
    return p.holds<CrPredictor>() || p.holds<CrStablePredictor>() || p.holds<RePredictor>() ||
           p.holds<ParametricPredictor>();
}

// Width of a term inside an additive predictor; never recurses further.
Result<u64> term_width(const Predictor& p) {
    return std::visit(
        [](const auto& r) -> Result<u64> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, AdditivePredictor>) {
                throw ProgrammingError("term_width: nested additive predictor");
            } else {
                return block_width(r);
            }
        },
        p.value);
}

Result<u64> block_width(const AdditivePredictor& p) {
    const std::size_t n_terms = p.term_predictors.size();
    if (p.cols_used.size() != n_terms || p.term_col_ranges.size() != n_terms) {
        return ZolviError::invalid_parameter(
            format("AdditivePredictor: {} term predictors but {} cols_used entries and {} term_col_ranges", n_terms,
                   p.cols_used.size(), p.term_col_ranges.size()));
    }
    u64 next = 1;
    for (std::size_t t = 0; t < n_terms; ++t) {
        const Predictor& term = p.term_predictors[t];
        if (term.holds<AdditivePredictor>()) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: term {} is itself an additive predictor", t));
        }
        if (is_univariate(term) && p.cols_used[t].empty()) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: term {} has no column in cols_used", t));
        }
        ZOLVI_TRY(u64 w, term_width(term));
        u64 end = 0;
        if (__builtin_add_overflow(next, w, &end) || end > kMaxWidth) {
            return ZolviError::invalid_parameter("AdditivePredictor: design width overflows");
        }
        const auto [first, last] = p.term_col_ranges[t];
        if (first != next || last != end) {
            return ZolviError::invalid_parameter(
                format("AdditivePredictor: term {} is stored at columns ({}, {}) but its block takes columns ({}, {})", t,
                       first, last, next, end));
        }
        next = end;
    }
    // `next` counts the intercept; the block alone is one narrower.
    return next - 1;
}

}  // namespace

Result<std::uint64_t> predictor_width(const Predictor& predictor) {
    ZOLVI_TRY(u64 width, std::visit([](const auto& r) -> Result<u64> { return block_width(r); }, predictor.value));
    if (width >= kMaxWidth) return ZolviError::invalid_parameter("Predictor: design width overflows");
    return width + 1;
}

Status validate_fitted_gam(const FittedGam& gam) {
    if (gam.rho.size() != gam.lambda.size() || gam.rho.size() != gam.edf_per_term.size()) {
        return ZolviError::invalid_parameter(
            format("rho, lambda and edf_per_term must have one length; got {}, {} and {}", gam.rho.size(),
                   gam.lambda.size(), gam.edf_per_term.size()));
    }
    ZOLVI_TRY(u64 p, predictor_width(gam.predictor));
    if (dim(gam.beta.size()) != p) {
        return ZolviError::invalid_parameter(
            format("beta has {} coefficients but the predictor produces {} columns", gam.beta.size(), p));
    }
    if (dim(gam.vcov.rows()) != p || dim(gam.vcov.cols()) != p) {
        return ZolviError::invalid_parameter(
            format("vcov must be {} × {} (one row and column per coefficient); got {} × {}", p, p, gam.vcov.rows(),
                   gam.vcov.cols()));
    }
    return ok_status();
}

}  // namespace zolvi
