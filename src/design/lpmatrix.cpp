// Evaluation of a stored predictor on new covariates. A stored record may come from a file or a
// pickle, so every index and every shape a product needs is checked first (evaluation_width); the
// evaluation then computes without further checks.
#include <cstdint>
#include <utility>
#include <vector>

#include "basis/cr.hpp"
#include "basis/tps.hpp"
#include "design/cr.hpp"
#include "design/predictor_width.hpp"
#include "design/re.hpp"
#include "design/records.hpp"
#include "design/tensor.hpp"

namespace zolvi {

namespace {

using Index = Eigen::Index;
using MatRef = Eigen::Ref<const Eigen::MatrixXd>;
using VecRef = Eigen::Ref<const Eigen::VectorXd>;

// ---- evaluation of checked records ----

Eigen::MatrixXd cr_at(const Eigen::VectorXd& knots, const VecRef& v) {
    return cr_basis_matrix(CrBasis::create(knots).value(), v);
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

// Columns of a design under construction: the dense ones are written in place, a random-effect
// term becomes a block of level indices.
struct DesignBuilder {
    Eigen::MatrixXd dense;
    std::vector<LevelColumns> blocks;
    Index column = 1;        // next design column
    Index dense_column = 1;  // next dense column

    auto next_dense(Index width) {
        auto out = dense.middleCols(dense_column, width);
        dense_column += width;
        column += width;
        return out;
    }

    // A univariate record at the values v.
    void add_univariate(const Predictor& p, const VecRef& v) {
        if (const auto* r = std::get_if<CrPredictor>(&p.value)) {
            fill_cr_block(CrBasis::create(r->knots).value(), r->centring, v, next_dense(r->centring.cols()));
        } else if (const auto* r = std::get_if<CrStablePredictor>(&p.value)) {
            const Eigen::MatrixXd map = r->centring * r->reparam_v;
            fill_cr_block(CrBasis::create(r->knots).value(), map, v, next_dense(map.cols()));
        } else if (const auto* r = std::get_if<RePredictor>(&p.value)) {
            const auto levels = static_cast<Index>(r->levels.size());
            blocks.push_back(LevelColumns{column, levels, re_level_index(v, r->levels)});
            column += levels;
        } else if (p.holds<ParametricPredictor>()) {
            next_dense(1) = v;
        } else {
            throw ProgrammingError("add_univariate: not a univariate record");
        }
    }

    void add_block(const Eigen::MatrixXd& block) { next_dense(block.cols()) = block; }
};

// Dense columns of a checked record: its width less its random-effect columns.
Index level_width(const Predictor& p) {
    if (const auto* r = std::get_if<RePredictor>(&p.value)) return static_cast<Index>(r->levels.size());
    if (const auto* add = std::get_if<AdditivePredictor>(&p.value)) {
        Index w = 0;
        for (const Predictor& t : add->term_predictors) w += level_width(t);
        return w;
    }
    return 0;
}

}  // namespace

Result<DesignMatrix> Predictor::design_matrix(const Eigen::Ref<const Eigen::MatrixXd>& x) const {
    const Index n = x.rows();
    const auto n_cols = static_cast<std::uint64_t>(x.cols());
    if (is_univariate(*this) && n > 0 && n_cols == 0) {
        return ZolviError::invalid_parameter("Predictor: x has no columns to evaluate the term on");
    }
    ZOLVI_TRY(std::uint64_t total, evaluation_width(*this, n_cols));
    // At most the largest Index, intercept included.
    const auto width = static_cast<Index>(total);

    DesignBuilder b;
    b.dense.resize(n, width - level_width(*this));
    b.dense.col(0).setOnes();
    if (const auto* add = std::get_if<AdditivePredictor>(&value)) {
        for (std::size_t t = 0; t < add->term_predictors.size(); ++t) {
            const Predictor& term = add->term_predictors[t];
            if (is_univariate(term)) {
                b.add_univariate(term, x.col(static_cast<Index>(add->cols_used[t][0])));
            } else {
                b.add_block(multi_column_block(term, x));
            }
        }
    } else if (is_univariate(*this)) {
        const Eigen::VectorXd column = n_cols > 0 ? Eigen::VectorXd(x.col(0)) : Eigen::VectorXd(n);
        b.add_univariate(*this, column);
    } else {
        b.add_block(multi_column_block(*this, x));
    }
    if (b.blocks.empty()) return DesignMatrix(std::move(b.dense));
    return DesignMatrix(std::move(b.dense), std::move(b.blocks));
}

Result<Eigen::MatrixXd> Predictor::lpmatrix(const Eigen::Ref<const Eigen::MatrixXd>& x) const {
    ZOLVI_TRY(DesignMatrix d, design_matrix(x));
    return std::move(d).take_matrix();
}

}  // namespace zolvi
