// Evaluation of a stored predictor on new covariates. A stored record may come from a file or a
// pickle, so every index and every shape a product needs is checked first (evaluation_width); the
// evaluation then computes without further checks.
#include <cstdint>
#include <utility>

#include "basis/cr.hpp"
#include "basis/tps.hpp"
#include "design/predictor_width.hpp"
#include "design/re.hpp"
#include "design/records.hpp"
#include "design/tensor.hpp"

namespace zolvi {

namespace {

using Index = Eigen::Index;
using MatRef = Eigen::Ref<const Eigen::MatrixXd>;
using VecRef = Eigen::Ref<const Eigen::VectorXd>;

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
    ZOLVI_TRY(std::uint64_t total, evaluation_width(*this, n_cols));
    // At most the largest Index, intercept included.
    const auto width = static_cast<Index>(total - 1);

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
