// Evaluation of a stored predictor on new covariates. A stored record may come from a file or a
// pickle, so every index and every shape a product needs is checked in a first pass; the second
// pass computes without further checks.
#include <cstdint>
#include <limits>
#include <utility>

#include "basis/cr.hpp"
#include "basis/tps.hpp"
#include "common/format.hpp"
#include "design/re.hpp"
#include "design/records.hpp"
#include "design/tensor.hpp"

namespace zolvi {

namespace {

using Index = Eigen::Index;
using MatRef = Eigen::Ref<const Eigen::MatrixXd>;
using VecRef = Eigen::Ref<const Eigen::VectorXd>;

bool is_univariate(const Predictor& p) {
    return p.holds<CrPredictor>() || p.holds<CrStablePredictor>() || p.holds<RePredictor>() ||
           p.holds<ParametricPredictor>();
}

// ---- checks: each returns the width of the record's block ----

Result<Index> check_cr(const char* record, const Eigen::VectorXd& knots, const Eigen::MatrixXd& centring) {
    ZOLVI_CHECK(CrBasis::create(knots));
    if (centring.rows() != knots.size()) {
        return ZolviError::invalid_parameter(
            format("{}: centring has {} rows but there are {} knots", record, centring.rows(), knots.size()));
    }
    return centring.cols();
}

Result<Index> check_record(const CrPredictor& p) { return check_cr("CrPredictor", p.knots, p.centring); }

Result<Index> check_record(const CrStablePredictor& p) {
    ZOLVI_TRY(Index width, check_cr("CrStablePredictor", p.knots, p.centring));
    if (p.reparam_v.rows() != width) {
        return ZolviError::invalid_parameter(format(
            "CrStablePredictor: reparam_v has {} rows but the centred basis has {} columns", p.reparam_v.rows(), width));
    }
    return p.reparam_v.cols();
}

Result<Index> check_record(const RePredictor& p) { return static_cast<Index>(p.levels.size()); }

Result<Index> check_record(const ParametricPredictor&) { return Index{1}; }

Result<Index> check_record(const TensorPredictor& p, std::uint64_t n_cols) {
    if (p.col_a >= n_cols || p.col_b >= n_cols) {
        return ZolviError::invalid_parameter(
            format("TensorPredictor: term reads columns ({}, {}) but x has only {} columns", p.col_a, p.col_b, n_cols));
    }
    if (!CrBasis::create(p.knots_a).ok()) return ZolviError::invalid_parameter("invalid stored knots_a");
    if (!CrBasis::create(p.knots_b).ok()) return ZolviError::invalid_parameter("invalid stored knots_b");
    if (p.xp_a.rows() != p.knots_a.size() || p.xp_b.rows() != p.knots_b.size()) {
        return ZolviError::invalid_parameter(
            format("TensorPredictor: xp_a and xp_b need {} and {} rows (one per knot); got {} and {}", p.knots_a.size(),
                   p.knots_b.size(), p.xp_a.rows(), p.xp_b.rows()));
    }
    const Index m_a = p.xp_a.cols();
    const Index m_b = p.xp_b.cols();
    if (m_b != 0 && m_a > std::numeric_limits<Index>::max() / m_b) {
        return ZolviError::invalid_parameter("TensorPredictor: product basis width overflows");
    }
    if (p.centring.rows() != m_a * m_b) {
        return ZolviError::invalid_parameter(format(
            "TensorPredictor: centring has {} rows but the product basis has {} columns", p.centring.rows(), m_a * m_b));
    }
    return p.centring.cols();
}

Result<Index> check_record(const TensorMultiPredictor& p, std::uint64_t n_cols) {
    if (p.cols.empty()) return ZolviError::invalid_parameter("tensor must have >= 1 margin");
    for (std::uint64_t c : p.cols) {
        if (c >= n_cols) {
            return ZolviError::invalid_parameter(
                format("TensorMultiPredictor: term reads column {} but x has only {} columns", c, n_cols));
        }
    }
    const std::size_t d = p.cols.size();
    if (p.knots.size() != d || p.margin_centrings.size() != d) {
        return ZolviError::invalid_parameter(
            format("TensorMultiPredictor: {} margins but {} knot vectors and {} margin centrings", d, p.knots.size(),
                   p.margin_centrings.size()));
    }
    Index total = 1;
    bool overflow = false;
    for (std::size_t j = 0; j < d; ++j) {
        if (!CrBasis::create(p.knots[j]).ok()) return ZolviError::invalid_parameter("invalid stored knots");
        Index w = p.knots[j].size();
        if (p.margin_centrings[j]) {
            const Eigen::MatrixXd& z = *p.margin_centrings[j];
            if (z.rows() != w) {
                return ZolviError::invalid_parameter(
                    format("TensorMultiPredictor: margin centring {} has {} rows but the margin has {} knots", j,
                           z.rows(), w));
            }
            w = z.cols();
        }
        if (w != 0 && total > std::numeric_limits<Index>::max() / w) overflow = true;
        if (!overflow) total *= w;
    }
    if (overflow) return ZolviError::invalid_parameter("TensorMultiPredictor: product basis width overflows");
    if (p.centring.rows() != total) {
        return ZolviError::invalid_parameter(format(
            "TensorMultiPredictor: centring has {} rows but the product basis has {} columns", p.centring.rows(), total));
    }
    return p.centring.cols();
}

Result<Index> check_record(const TpsPredictor& p, std::uint64_t n_cols) {
    for (std::uint64_t c : p.cols) {
        if (c >= n_cols) {
            return ZolviError::invalid_parameter(
                format("TpsPredictor: term reads column {} but x has only {} columns", c, n_cols));
        }
    }
    if (static_cast<std::uint64_t>(p.knots.cols()) < p.cols.size()) {
        return ZolviError::invalid_parameter(
            format("TpsPredictor: knots have {} columns but the term reads {}", p.knots.cols(), p.cols.size()));
    }
    const Index k = p.knots.rows();
    if (p.v_rot.rows() != k || p.v_rot.cols() != k) {
        return ZolviError::invalid_parameter(
            format("TpsPredictor: v_rot must be {} × {} (one row and column per knot); got {} × {}", k, k,
                   p.v_rot.rows(), p.v_rot.cols()));
    }
    return k;
}

Result<Index> check_term(const Predictor& p, std::uint64_t n_cols);

Result<Index> check_record(const AdditivePredictor& p, std::uint64_t n_cols) {
    const std::size_t n_terms = p.term_predictors.size();
    if (p.cols_used.size() != n_terms) {
        return ZolviError::invalid_parameter(format("AdditivePredictor: {} term predictors but {} cols_used entries",
                                                    n_terms, p.cols_used.size()));
    }
    Index width = 0;
    for (std::size_t t = 0; t < n_terms; ++t) {
        for (std::uint64_t c : p.cols_used[t]) {
            if (c >= n_cols) {
                return ZolviError::invalid_parameter(
                    format("AdditivePredictor: term {} expects column {} but x has only {} columns", t, c, n_cols));
            }
        }
        const Predictor& term = p.term_predictors[t];
        if (term.holds<AdditivePredictor>()) {
            return ZolviError::invalid_parameter(
                format("AdditivePredictor: term {} is itself an additive predictor", t));
        }
        if (is_univariate(term) && p.cols_used[t].empty()) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: term {} has no column in cols_used", t));
        }
        ZOLVI_TRY(Index w, check_term(term, n_cols));
        // Widths are sizes of allocated matrices, so their sum cannot overflow.
        width += w;
    }
    return width;
}

Result<Index> check_term(const Predictor& p, std::uint64_t n_cols) {
    return std::visit(
        [n_cols](const auto& r) -> Result<Index> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, TensorPredictor> || std::is_same_v<R, TensorMultiPredictor> ||
                          std::is_same_v<R, TpsPredictor> || std::is_same_v<R, AdditivePredictor>) {
                return check_record(r, n_cols);
            } else {
                return check_record(r);
            }
        },
        p.value);
}

// ---- evaluation of checked records: each returns the block without the intercept ----

Eigen::MatrixXd cr_at(const Eigen::VectorXd& knots, const VecRef& v) {
    return cr_basis_matrix(CrBasis::create(knots).value(), v);
}

Eigen::MatrixXd univariate_block(const Predictor& p, const VecRef& v) {
    if (const auto* r = std::get_if<CrPredictor>(&p.value)) return cr_at(r->knots, v) * r->centring;
    if (const auto* r = std::get_if<CrStablePredictor>(&p.value)) {
        const Eigen::MatrixXd bz = cr_at(r->knots, v) * r->centring;
        return bz * r->reparam_v;
    }
    if (const auto* r = std::get_if<RePredictor>(&p.value)) return re_indicator_matrix(v, r->levels);
    if (p.holds<ParametricPredictor>()) return v;
    throw ProgrammingError("univariate_block: not a univariate record");
}

Eigen::MatrixXd multi_column_block(const Predictor& p, const MatRef& x) {
    if (const auto* r = std::get_if<TensorPredictor>(&p.value)) {
        const Eigen::MatrixXd b_a = cr_at(r->knots_a, x.col(static_cast<Index>(r->col_a))) * r->xp_a;
        const Eigen::MatrixXd b_b = cr_at(r->knots_b, x.col(static_cast<Index>(r->col_b))) * r->xp_b;
        return row_kronecker(b_a, b_b) * r->centring;
    }
    if (const auto* r = std::get_if<TensorMultiPredictor>(&p.value)) {
        Eigen::MatrixXd t;
        for (std::size_t j = 0; j < r->cols.size(); ++j) {
            Eigen::MatrixXd b = cr_at(r->knots[j], x.col(static_cast<Index>(r->cols[j])));
            if (r->margin_centrings[j]) b = (b * *r->margin_centrings[j]).eval();
            t = j == 0 ? std::move(b) : row_kronecker(t, b);
        }
        return t * r->centring;
    }
    if (const auto* r = std::get_if<TpsPredictor>(&p.value)) return tps_radial_basis(r->cols, r->knots, x) * r->v_rot;
    throw ProgrammingError("multi_column_block: not a multi-column record");
}

Eigen::MatrixXd with_intercept(Index n, Index width) {
    Eigen::MatrixXd out(n, 1 + width);
    out.col(0).setOnes();
    return out;
}

}  // namespace

Result<Eigen::MatrixXd> Predictor::lpmatrix(const Eigen::Ref<const Eigen::MatrixXd>& x) const {
    const Index n = x.rows();
    const auto n_cols = static_cast<std::uint64_t>(x.cols());
    if (is_univariate(*this) && n > 0 && n_cols == 0) {
        return ZolviError::invalid_parameter("Predictor: x has no columns to evaluate the term on");
    }
    ZOLVI_TRY(Index width, check_term(*this, n_cols));

    Eigen::MatrixXd out = with_intercept(n, width);
    if (const auto* add = std::get_if<AdditivePredictor>(&value)) {
        Index offset = 1;
        for (std::size_t t = 0; t < add->term_predictors.size(); ++t) {
            const Predictor& term = add->term_predictors[t];
            Eigen::MatrixXd block = is_univariate(term)
                                        ? univariate_block(term, x.col(static_cast<Index>(add->cols_used[t][0])))
                                        : multi_column_block(term, x);
            out.middleCols(offset, block.cols()) = block;
            offset += block.cols();
        }
    } else if (is_univariate(*this)) {
        const Eigen::VectorXd column = n_cols > 0 ? Eigen::VectorXd(x.col(0)) : Eigen::VectorXd(n);
        out.rightCols(width) = univariate_block(*this, column);
    } else {
        out.rightCols(width) = multi_column_block(*this, x);
    }
    return out;
}

}  // namespace zolvi
