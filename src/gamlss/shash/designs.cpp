/*
 * Turns each predictor's term list into a design matrix and does the arithmetic on the joint
 * coefficient vector, where the four blocks lie end to end. Designs come first, their column
 * counts give the offsets, and the offsets later cut the fitted vector back into blocks. The
 * linear predictors walk the same layout from the designs' own column counts, so sizes and designs
 * must describe the same matrices.
 */
#include "gamlss/shash/designs.hpp"

#include <utility>
#include <variant>

#include "common/format.hpp"
#include "design/additive.hpp"

namespace zolvi {

// A running sum: sizes {10, 5, 1, 1} give {0, 10, 15, 16}. The last size is not read, so the joint
// length is offsets[3] + sizes[3], here 17.
ShashSizes shash_offsets(const ShashSizes& sizes) {
    ShashSizes offsets{};
    for (std::size_t k = 1; k < 4; ++k) offsets[k] = offsets[k - 1] + sizes[k - 1];
    return offsets;
}

Result<ShashPredictorDesign> build_shash_predictor_design(const std::vector<TermSpec>& terms,
                                                          const Eigen::Ref<const Eigen::MatrixXd>& x,
                                                          std::string_view name) {
    ShashPredictorDesign out;
    if (terms.empty()) {
        out.x = Eigen::MatrixXd::Ones(x.rows(), 1);
        return out;
    }
    ZOLVI_TRY(ModelDesign design, build_additive_design(terms, x));
    const std::size_t m = design.penalties.size();
    if (m > 1) {
        // Every term but a parametric one carries at least one penalty, a tensor product one per
        // margin: more penalties than smooth terms means a tensor product, which is one smooth.
        std::size_t smooths = 0;
        std::size_t last_smooth = 0;
        for (std::size_t t = 0; t < terms.size(); ++t) {
            if (std::holds_alternative<TermSpec::Parametric>(terms[t].value)) continue;
            ++smooths;
            last_smooth = t;
        }
        // One tensor product with two margins gives m = 2 but smooths = 1; two ordinary smooths
        // give 2 and 2 and get the general message below.
        if (smooths == 1) {
            return ZolviError::invalid_parameter(
                format("fit_shash: term {} of the {} predictor is a tensor product with {} penalties; v1 supports at "
                       "most one penalty per predictor",
                       last_smooth, name, m));
        }
        return ZolviError::invalid_parameter(
            format("fit_shash: the {} predictor has {} smooths; v1 supports at most one smooth per predictor "
                   "(multi-smooth-per-predictor is a documented follow-up)",
                   name, smooths));
    }
    // With m = 0 the penalty stays empty, which marks the predictor as unpenalised.
    if (m == 1) out.penalty = ShashPenalty{std::move(design.penalties[0]), design.penalty_ranks[0]};
    out.x = std::move(design.x).take_matrix();
    out.predictor = std::move(design.predictor);
    return out;
}

Eigen::MatrixXd shash_linear_predictors(const ShashDesignRefs& designs, const Eigen::Ref<const Eigen::VectorXd>& beta) {
    Eigen::MatrixXd eta = Eigen::MatrixXd::Zero(designs[0]->rows(), 4);
    Eigen::Index offset = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::MatrixXd& xk = *designs[k];
        eta.col(static_cast<Eigen::Index>(k)).noalias() = xk * beta.segment(offset, xk.cols());
        offset += xk.cols();
    }
    return eta;
}

ShashBlock make_shash_block(const Eigen::Ref<const Eigen::VectorXd>& beta, const ShashSizes& offsets,
                            const ShashSizes& sizes, std::size_t k, std::optional<Predictor> predictor) {
    // The segment is copied into the block's own vector, so the block does not depend on beta's
    // lifetime.
    return ShashBlock{std::move(predictor), beta.segment(static_cast<Eigen::Index>(offsets[k]),
                                                         static_cast<Eigen::Index>(sizes[k]))};
}

}  // namespace zolvi
