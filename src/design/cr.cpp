/*
 * Turns one covariate column into a centred block in two stages. Planning walks the column once to
 * get the constraint and the penalty's scale, then folds centring and any rotation into a single
 * matrix; filling evaluates basis rows and multiplies them by that matrix. The two builders chain
 * these stages and differ in the flag that asks for the rotation. Scaling comes before centring
 * and centring before rotation, because the eigenvectors must belong to the penalty that is
 * finally stored.
 */
#include "design/cr.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "linalg/lapack.hpp"
#include "linalg/products.hpp"
#include "transform/centring.hpp"

namespace zolvi {

namespace {

// Rows of the basis evaluated per product: the scratch stays in cache, and each product with the
// map is one call the BLAS keeps on this thread.
constexpr Eigen::Index kRowsPerPass = 1024;

}  // namespace

// The shape is checked first because the eigenvectors later multiply a centring matrix with m
// columns.
Result<StableReparam> StableReparam::create(const Eigen::MatrixXd& inner_penalty, Eigen::Index m) {
    if (inner_penalty.rows() != m || inner_penalty.cols() != m) {
        return ZolviError::invalid_parameter(format("StableReparam: inner_penalty must be ({}, {}); got ({}, {})", m, m,
                                                    inner_penalty.rows(), inner_penalty.cols()));
    }
    lapack::SymEigen eig;
    int info = 0;
    // LAPACK returns eigenvalues in ascending order, hence the reversal of the columns below:
    // eigenvalues 0, 2, 7 become columns for 7, 2, 0.
    if (!lapack::syev(inner_penalty, eig, info)) {
        return ZolviError::linalg("eigh failed in StableReparam: " + lapack::failure_text(info));
    }
    // Largest eigenvalue first, the penalty's null space last.
    return StableReparam{eig.vectors.rowwise().reverse()};
}

Result<CrPlan> plan_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                            std::optional<double> constraint_point, bool stable) {
    // A bad column index is a caller's bug, so it throws; failures that depend on the data come
    // back as a Result.
    if (col >= static_cast<std::uint64_t>(x.cols())) {
        throw ProgrammingError("cr term: column " + std::to_string(col) + " outside x with " +
                               std::to_string(x.cols()) + " columns");
    }
    const auto column = x.col(static_cast<Eigen::Index>(col));
    ZOLVI_TRY(CrBasis basis, place_cr_knots(column, k));
    Eigen::MatrixXd s = std::move(cr_penalty_matrix(basis).front());

    // One pass over the rows: the column sums of B (the sum-to-zero constraint, summed in row
    // order) and its largest absolute row sum (a NaN row sum never replaces the running maximum).
    const CrRowEvaluator ev(basis);
    const Eigen::Index kk = ev.k();
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(kk);
    Eigen::VectorXd row(kk);
    double b_norm = 0.0;
    for (Eigen::Index r = 0; r < column.size(); ++r) {
        ev.row(column(r), row.data());
        double abs_sum = 0.0;
        for (Eigen::Index j = 0; j < kk; ++j) {
            sums(j) += row(j);
            abs_sum += std::fabs(row(j));
        }
        b_norm = std::fmax(b_norm, abs_sum);
    }

    // Scale the penalty to the basis so that smoothing parameters mean the same on any data scale.
    double s_norm = 0.0;
    // The norm is the largest absolute row sum, the same measure as for B. With b_norm 2 and
    // s_norm 8 the factor is 4/8 = 0.5, which leaves the penalty with norm 4, the square of
    // b_norm. A penalty of all zeros is left alone, as the division would fail.
    for (Eigen::Index r = 0; r < s.rows(); ++r) {
        double abs_sum = 0.0;
        for (Eigen::Index j = 0; j < s.cols(); ++j) abs_sum += std::fabs(s(r, j));
        s_norm = std::fmax(s_norm, abs_sum);
    }
    if (s.rows() >= 1 && s_norm > 0.0) s *= (b_norm * b_norm) / s_norm;

    Eigen::MatrixXd z;
    // With a point given, Z is orthogonal to the basis row there, so the smooth is zero at that
    // point whatever its coefficients. Otherwise Z is orthogonal to the column sums, and each
    // block column sums to zero over the data.
    if (constraint_point) {
        ev.row(*constraint_point, row.data());
        z = householder_null_space(row);
    } else {
        z = householder_null_space(sums);
    }
    Eigen::MatrixXd penalty = (z.transpose() * s) * z;
    if (!stable) {
        // Centring and map are equal here, but the plan owns both, so the copy is taken before z
        // is moved away.
        Eigen::MatrixXd map = z;
        return CrPlan{std::move(basis), std::move(z), std::nullopt, std::move(penalty), std::move(map)};
    }
    ZOLVI_TRY(StableReparam rep, StableReparam::create(penalty, z.cols()));
    Eigen::MatrixXd rotated = (rep.v.transpose() * penalty) * rep.v;
    // Multiplying the two maps once here lets the fill use one k × (k−1) product per pass for both
    // variants. It must precede the move of rep.v below.
    Eigen::MatrixXd map = z * rep.v;
    return CrPlan{std::move(basis), std::move(z), std::move(rep.v), std::move(rotated), std::move(map)};
}

void fill_cr_block(const CrBasis& basis, const Eigen::Ref<const Eigen::MatrixXd>& map,
                   const Eigen::Ref<const Eigen::VectorXd>& v, Eigen::Ref<Eigen::MatrixXd> out) {
    const CrRowEvaluator ev(basis);
    const Eigen::Index k = ev.k();
    const Eigen::Index n = v.size();
    // For 2500 values the passes hold 1024, 1024 and 452 rows. The lower bound of 1 keeps the loop
    // step positive when v is empty.
    const Eigen::Index rows = std::min<Eigen::Index>(kRowsPerPass, std::max<Eigen::Index>(n, 1));
    Eigen::MatrixXd b(rows, k);
    Eigen::VectorXd row(k);
    std::vector<double> pack;
    for (Eigen::Index r0 = 0; r0 < n; r0 += rows) {
        const Eigen::Index nb = std::min(rows, n - r0);
        for (Eigen::Index i = 0; i < nb; ++i) {
            ev.row(v(r0 + i), row.data());
            for (Eigen::Index j = 0; j < k; ++j) b(i, j) = row(j);
        }
        // The last pass may be short, so the rows of b beyond nb still hold older values and are
        // left out of the product.
        tall_panel_times(b.topRows(nb), map, out.middleRows(r0, nb), pack);
    }
}

Result<CrTerm> build_cr_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col, std::uint64_t k,
                             std::optional<double> constraint_point) {
    ZOLVI_TRY(CrPlan plan, plan_cr_term(x, col, k, constraint_point, false));
    Eigen::MatrixXd block(x.rows(), plan.block_map.cols());
    fill_cr_block(plan.basis, plan.block_map, x.col(static_cast<Eigen::Index>(col)), block);
    return CrTerm{plan.basis.knots(), std::move(plan.centring), std::move(block), std::move(plan.penalty)};
}

Result<CrStableTerm> build_cr_stable_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col,
                                          std::uint64_t k, std::optional<double> constraint_point) {
    ZOLVI_TRY(CrPlan plan, plan_cr_term(x, col, k, constraint_point, true));
    Eigen::MatrixXd block(x.rows(), plan.block_map.cols());
    fill_cr_block(plan.basis, plan.block_map, x.col(static_cast<Eigen::Index>(col)), block);
    // Dereferencing reparam_v is valid because a plan made with the stable flag set always carries
    // it.
    return CrStableTerm{plan.basis.knots(), std::move(plan.centring), std::move(*plan.reparam_v), std::move(block),
                        std::move(plan.penalty)};
}

}  // namespace zolvi
