#include "fit/persistence/validate.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/checks.hpp"
#include "common/format.hpp"

namespace zolvi {

namespace {

std::uint64_t dim(Eigen::Index v) { return static_cast<std::uint64_t>(v); }

// Zero and up, or NaN: NaN is left to the fits that may write it.
bool not_negative(double v) { return !(v < 0.0); }
bool not_positive(double v) { return !(v > 0.0); }

// A fit takes its levels from a finite column, sorted, each bit pattern once: numerically equal
// neighbours are only ever 0 and -0, in the order the data met them.
Status check_levels(const RePredictor& re) {
    const std::vector<double>& l = re.levels;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (!std::isfinite(l[i])) {
            return ZolviError::invalid_parameter(
                format("RePredictor: levels must be finite; got {} at index {}", l[i], i));
        }
        if (i == 0 || l[i - 1] < l[i]) continue;
        const bool zero_pair =
            l[i - 1] == l[i] && std::signbit(l[i - 1]) != std::signbit(l[i]) && (i < 2 || l[i - 2] < l[i]);
        if (!zero_pair) {
            return ZolviError::invalid_parameter(
                format("RePredictor: levels must be strictly increasing (0 and -0 count as two levels); got {} "
                       "after {} at index {}",
                       l[i], l[i - 1], i));
        }
    }
    return ok_status();
}

// Knots, centring and rotation matrices are built from finite covariates; a non-finite one only
// comes from damage, and it would make every row of the rebuilt design NaN.
Status finite_vector(const Eigen::VectorXd& v, const char* record, std::string_view field) {
    return require_each(v, is_finite, format("{}: {} must be finite", record, field), "", "index");
}

// Row by row, so that the first row holding a refused cell is reported; nothing is allocated for
// a matrix that claims many columns and has no rows.
Status finite_matrix(const Eigen::MatrixXd& m, const char* record, std::string_view field) {
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            if (!std::isfinite(m(i, j))) {
                return ZolviError::invalid_parameter(format("{}: {} must be finite; got {} at row {}, column {}", record,
                                                            field, m(i, j), dim(i), dim(j)));
            }
        }
    }
    return ok_status();
}

Status check_finite_fields(const CrPredictor& p) {
    ZOLVI_CHECK(finite_vector(p.knots, "CrPredictor", "knots"));
    return finite_matrix(p.centring, "CrPredictor", "centring");
}

Status check_finite_fields(const CrStablePredictor& p) {
    ZOLVI_CHECK(finite_vector(p.knots, "CrStablePredictor", "knots"));
    ZOLVI_CHECK(finite_matrix(p.centring, "CrStablePredictor", "centring"));
    return finite_matrix(p.reparam_v, "CrStablePredictor", "reparam_v");
}

Status check_finite_fields(const TensorPredictor& p) {
    ZOLVI_CHECK(finite_vector(p.knots_a, "TensorPredictor", "knots_a"));
    ZOLVI_CHECK(finite_vector(p.knots_b, "TensorPredictor", "knots_b"));
    ZOLVI_CHECK(finite_matrix(p.xp_a, "TensorPredictor", "xp_a"));
    ZOLVI_CHECK(finite_matrix(p.xp_b, "TensorPredictor", "xp_b"));
    return finite_matrix(p.centring, "TensorPredictor", "centring");
}

Status check_finite_fields(const TensorMultiPredictor& p) {
    for (std::size_t j = 0; j < p.knots.size(); ++j) {
        ZOLVI_CHECK(finite_vector(p.knots[j], "TensorMultiPredictor", format("knots of margin {}", j)));
    }
    for (std::size_t j = 0; j < p.margin_centrings.size(); ++j) {
        if (const auto& z = p.margin_centrings[j]) {
            ZOLVI_CHECK(finite_matrix(*z, "TensorMultiPredictor", format("margin centring {}", j)));
        }
    }
    return finite_matrix(p.centring, "TensorMultiPredictor", "centring");
}

Status check_finite_fields(const TpsPredictor& p) {
    ZOLVI_CHECK(finite_matrix(p.knots, "TpsPredictor", "knots"));
    return finite_matrix(p.v_rot, "TpsPredictor", "v_rot");
}

// Levels have their own check; parametric terms store no numbers; additive terms are walked one
// by one.
Status check_finite_fields(const RePredictor&) { return ok_status(); }
Status check_finite_fields(const ParametricPredictor&) { return ok_status(); }
Status check_finite_fields(const AdditivePredictor&) { return ok_status(); }

Status check_finite_fields(const Predictor& p) {
    return std::visit([](const auto& r) { return check_finite_fields(r); }, p.value);
}

// Covariate columns a term reads, as the builders list them in cols_used.
std::size_t columns_read(const Predictor& term) {
    if (const auto* t = std::get_if<TensorMultiPredictor>(&term.value)) return t->cols.size();
    if (const auto* t = std::get_if<TpsPredictor>(&term.value)) return t->cols.size();
    if (term.holds<TensorPredictor>()) return 2;
    return 1;
}

// What predictor_width leaves open: the values of the levels and how many columns each term lists.
Status check_predictor_contents(const Predictor& predictor) {
    if (const auto* re = std::get_if<RePredictor>(&predictor.value)) return check_levels(*re);
    ZOLVI_CHECK(check_finite_fields(predictor));
    const auto* add = std::get_if<AdditivePredictor>(&predictor.value);
    if (!add) return ok_status();
    for (std::size_t t = 0; t < add->term_predictors.size(); ++t) {
        const Predictor& term = add->term_predictors[t];
        if (const auto* re = std::get_if<RePredictor>(&term.value)) ZOLVI_CHECK(check_levels(*re));
        ZOLVI_CHECK(check_finite_fields(term));
        const std::size_t expected = columns_read(term);
        if (add->cols_used[t].size() != expected) {
            return ZolviError::invalid_parameter(
                format("AdditivePredictor: cols_used of term {} lists {} columns; the term reads {}", t,
                       add->cols_used[t].size(), expected));
        }
    }
    return ok_status();
}

// Shape parameters the families of a link estimate: Log holds Poisson-like families (none),
// negbin (ln θ) and Tweedie (ln φ, and the power unless it is fixed); Identity holds the scaled t
// (two) and ordered categories (one per category beyond the second), so any count.
std::optional<std::size_t> max_shape_params(LinkKind link) {
    switch (link) {
        case LinkKind::Identity: return std::nullopt;
        case LinkKind::Log: return 2;
        case LinkKind::Logit:
        case LinkKind::Inverse: return 0;
    }
    throw ProgrammingError("max_shape_params: not a LinkKind");
}

// A covariance bounds each entry by its two variances, |v_ij| ≤ √(v_ii v_jj): with both finite the
// entry is finite. A fit whose scale or H⁻¹ overflows writes infinite variances and, beside them,
// entries ±inf or NaN; those stay accepted.
Status check_vcov_off_diagonal(const Eigen::MatrixXd& v) {
    for (Eigen::Index i = 0; i < v.rows(); ++i) {
        if (!std::isfinite(v(i, i))) continue;
        for (Eigen::Index j = 0; j < v.cols(); ++j) {
            if (j == i || !std::isfinite(v(j, j)) || std::isfinite(v(i, j))) continue;
            return ZolviError::invalid_parameter(
                format("vcov must be finite off its diagonal where the variances of its row and column are finite; "
                       "got {} at row {}, column {}",
                       v(i, j), dim(i), dim(j)));
        }
    }
    return ok_status();
}

// The values a fit never writes. The Identity link is also the Gaussian's, whose profiled scale
// earlier builds stored rounded below zero for a response the model reproduces exactly, and the
// scaled t's, whose observed-information factor can take an edf per penalty below zero; neither is
// refused there.
Status check_values(const FittedGam& gam) {
    ZOLVI_CHECK(require_each(gam.beta, is_finite, "beta must be finite", "", "index"));
    ZOLVI_CHECK(require_each(gam.lambda, not_negative, "lambda must not be negative", "", "index"));
    const bool identity = gam.link_kind == LinkKind::Identity;
    if (!identity) ZOLVI_CHECK(require_value(gam.scale, not_negative, "scale must not be negative"));
    ZOLVI_CHECK(require_value(gam.edf_total, not_negative, "edf_total must not be negative"));
    if (!identity) {
        ZOLVI_CHECK(require_each(gam.edf_per_term, not_negative, "edf_per_term must not be negative", "", "index"));
    }
    // vcov is H⁻¹ times the scale or a positive factor, so its diagonal keeps the scale's sign.
    const Eigen::VectorXd diagonal = gam.vcov.diagonal();
    if (gam.scale < 0.0) {
        const std::string message =
            format("the diagonal of vcov must not be positive when scale is negative ({})", gam.scale);
        ZOLVI_CHECK(require_each(diagonal, not_positive, message, "", "index"));
    } else {
        ZOLVI_CHECK(require_each(diagonal, not_negative, "the diagonal of vcov must not be negative", "", "index"));
    }
    ZOLVI_CHECK(check_vcov_off_diagonal(gam.vcov));
    const std::optional<std::size_t> most = max_shape_params(gam.link_kind);
    const auto count = static_cast<std::size_t>(gam.shape_params.size());
    if (most && count > *most) {
        return ZolviError::invalid_parameter(
            format("shape_params: a model with the {} link has at most {} shape parameters; got {}",
                   link_kind_name(gam.link_kind), *most, count));
    }
    return ok_status();
}

}  // namespace

Status validate_fitted_gam(const FittedGam& gam) {
    if (gam.rho.size() != gam.lambda.size() || gam.rho.size() != gam.edf_per_term.size()) {
        return ZolviError::invalid_parameter(
            format("rho, lambda and edf_per_term must have one length; got {}, {} and {}", gam.rho.size(),
                   gam.lambda.size(), gam.edf_per_term.size()));
    }
    ZOLVI_TRY(std::uint64_t p, predictor_width(gam.predictor));
    if (dim(gam.beta.size()) != p) {
        return ZolviError::invalid_parameter(
            format("beta has {} coefficients but the predictor produces {} columns", gam.beta.size(), p));
    }
    if (dim(gam.vcov.rows()) != p || dim(gam.vcov.cols()) != p) {
        return ZolviError::invalid_parameter(
            format("vcov must be {} × {} (one row and column per coefficient); got {} × {}", p, p, gam.vcov.rows(),
                   gam.vcov.cols()));
    }
    ZOLVI_CHECK(check_predictor_contents(gam.predictor));
    return check_values(gam);
}

ZolviError inconsistent_record(std::string_view entry, std::string_view reason) {
    return ZolviError::invalid_parameter(format("{}: inconsistent record: {}", entry, reason));
}

Result<FittedGam> consistent_record(FittedGam gam, std::string_view entry) {
    if (auto st = validate_fitted_gam(gam); !st.ok()) return inconsistent_record(entry, st.error().message());
    return gam;
}

}  // namespace zolvi
