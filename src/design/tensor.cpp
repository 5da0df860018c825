/*
 * Builds tensor product smooths of cr margins, with one penalty per margin, in a basis whose
 * columns sum to zero over the rows. For two margins, plan_tensor_term gathers the column sums in
 * one pass and fill_tensor_block later writes the centred basis from them a few rows at a time.
 * build_tensor_multi_term takes two or more margins and forms the whole product basis first. On
 * both paths the last margin varies fastest in the column order, and the basis, the sums and the
 * expanded penalties must all keep to that order.
 */
#include "design/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "basis/cr.hpp"
#include "common/format.hpp"
#include "linalg/lapack.hpp"
#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "transform/centring.hpp"

namespace zolvi {

Eigen::MatrixXd row_kronecker(const Eigen::Ref<const Eigen::MatrixXd>& a, const Eigen::Ref<const Eigen::MatrixXd>& b) {
    const Eigen::Index n = a.rows();
    const Eigen::Index m1 = a.cols();
    const Eigen::Index m2 = b.cols();
    // A longer B is accepted and only its first n rows are used.
    if (b.rows() < n) throw ProgrammingError("row_kronecker: B has fewer rows than A");
    Eigen::MatrixXd out(n, m1 * m2);
    for (Eigen::Index i = 0; i < m1; ++i) {
        for (Eigen::Index j = 0; j < m2; ++j) {
            // With 2 columns in a and 3 in b, the pair (1, 2) lands in column 1 · 3 + 2 = 5.
            out.col(i * m2 + j) = a.col(i).cwiseProduct(b.col(j).head(n));
        }
    }
    return out;
}

Result<Eigen::MatrixXd> rescale_tensor_penalty(Eigen::MatrixXd s) {
    Eigen::VectorXd values;
    int info = 0;
    if (!symmetric_eigenvalues(s, values, info)) {
        return ZolviError::linalg(format("eigh failed in tensor penalty rescale: {}", lapack::failure_text(info)));
    }
    double largest = 0.0;
    // fmax passes over a NaN eigenvalue, and starting at 0 means a penalty with no positive
    // eigenvalue comes back unscaled instead of being divided by zero. Eigenvalues 0, 2 and 8
    // become 0, 0.25 and 1.
    for (double v : values) largest = std::fmax(largest, v);
    if (largest > 0.0) s /= largest;
    return s;
}

std::vector<Eigen::MatrixXd> transform_penalties(const std::vector<Eigen::MatrixXd>& penalties,
                                                 const Eigen::Ref<const Eigen::MatrixXd>& z) {
    std::vector<Eigen::MatrixXd> out;
    out.reserve(penalties.size());
    for (const auto& s : penalties) {
        const Eigen::MatrixXd zt = z.transpose();
        // With β = zγ, β'Sβ equals γ'(z'Sz)γ, so the penalty keeps its value in the new
        // coordinates.
        out.push_back(multiply(multiply(zt, s), z));
    }
    return out;
}

// Forms I_left ⊗ s ⊗ I_right for a square s, where left and right are the products of the widths
// before and after this margin. Coefficient (l, a, r) sits at (l·w + a)·right + r. For the second
// of two margins of widths 3 and 4, left = 3 and right = 1, so entry (1, 2) of s goes to row 9,
// column 10 in the block l = 2.
Eigen::MatrixXd expand_margin_penalty(const Eigen::Ref<const Eigen::MatrixXd>& s, Eigen::Index left, Eigen::Index right) {
    const Eigen::Index w = s.rows();
    const Eigen::Index size = left * w * right;
    Eigen::MatrixXd p = Eigen::MatrixXd::Zero(size, size);
    // A cr penalty is banded: each non-zero entry writes one diagonal run per left block.
    for (Eigen::Index b = 0; b < w; ++b) {
        for (Eigen::Index a = 0; a < w; ++a) {
            const double v = s(a, b);
            if (v == 0.0) continue;
            for (Eigen::Index l = 0; l < left; ++l) {
                const Eigen::Index row0 = (l * w + a) * right;
                const Eigen::Index col0 = (l * w + b) * right;
                for (Eigen::Index r = 0; r < right; ++r) p(row0 + r, col0 + r) = v;
            }
        }
    }
    return p;
}

namespace {

// Sum-to-zero over the rows of the product basis; the penalties follow into the centred space.
void centre_product(const Eigen::MatrixXd& t, std::vector<Eigen::MatrixXd>& penalties, Eigen::MatrixXd& centring,
                    Eigen::MatrixXd& basis) {
    // The sums define both the stored centring and the transformed basis, so the two describe the
    // same change of coordinates. The penalties must already have the full product size, as they
    // are multiplied by that centring.
    const Eigen::VectorXd sums = t.colwise().sum().transpose();
    centring = householder_null_space(sums);
    basis = times_householder_null_space(t, sums);
    penalties = transform_penalties(penalties, centring);
}

}  // namespace

Result<TensorPlan> plan_tensor_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col_a,
                                    std::uint64_t col_b, std::uint64_t k_a, std::uint64_t k_b) {
    // Only equal columns are refused here. The indices are used below without a bounds check, so
    // both must be columns of x.
    if (col_a == col_b) {
        return ZolviError::invalid_parameter(
            format("Tensor term must have distinct margin columns (got col_a == col_b == {})", col_a));
    }
    const auto column_a = x.col(static_cast<Eigen::Index>(col_a));
    const auto column_b = x.col(static_cast<Eigen::Index>(col_b));
    ZOLVI_TRY(CrBasis basis_a, place_cr_knots(column_a, k_a));
    ZOLVI_TRY(CrBasis basis_b, place_cr_knots(column_b, k_b));
    const Eigen::Index ka = basis_a.knots().size();
    const Eigen::Index kb = basis_b.knots().size();

    TensorTerm term;
    term.col_a = col_a;
    term.col_b = col_b;
    term.knots_a = basis_a.knots();
    term.knots_b = basis_b.knots();
    // Identity maps leave each margin in its own knot basis, so the product has ka · kb columns.
    term.xp_a = Eigen::MatrixXd::Identity(ka, ka);
    term.xp_b = Eigen::MatrixXd::Identity(kb, kb);

    // Unscaled margin penalties, each brought to unit largest eigenvalue.
    ZOLVI_TRY(Eigen::MatrixXd s_a, rescale_tensor_penalty(std::move(cr_penalty_matrix(basis_a).front())));
    ZOLVI_TRY(Eigen::MatrixXd s_b, rescale_tensor_penalty(std::move(cr_penalty_matrix(basis_b).front())));

    // Column sums of the product basis, in row order, without forming it.
    const CrRowEvaluator ev_a(basis_a), ev_b(basis_b);
    Eigen::VectorXd ra(ka), rb(kb);
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(ka * kb);
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
        ev_a.row(column_a(r), ra.data());
        ev_b.row(column_b(r), rb.data());
        // Uses the column order of row_kronecker: with kb = 4, the pair (2, 1) adds to entry 9.
        // Only ka · kb running sums are held, however many rows x has.
        for (Eigen::Index i = 0; i < ka; ++i)
            for (Eigen::Index j = 0; j < kb; ++j) sums(i * kb + j) += ra(i) * rb(j);
    }

    // Sum-to-zero over the rows of the product basis; the penalties follow into the centred space.
    const std::vector<Eigen::MatrixXd> expanded{expand_margin_penalty(s_a, 1, kb), expand_margin_penalty(s_b, ka, 1)};
    // The same sums go into the plan, so the block filled later matches this centring and these
    // penalties. term.basis is left empty for the caller to fill or to replace with its own
    // storage.
    term.centring = householder_null_space(sums);
    term.penalties = transform_penalties(expanded, term.centring);
    return TensorPlan{std::move(term), std::move(basis_a), std::move(basis_b), std::move(sums)};
}

// `out` must already have x.rows() rows and ka · kb − 1 columns. Its columns sum to zero only over
// the rows the plan was made from, since the sums are taken from the plan and not recomputed.
void fill_tensor_block(const TensorPlan& plan, const Eigen::Ref<const Eigen::MatrixXd>& x,
                       Eigen::Ref<Eigen::MatrixXd> out) {
    const auto column_a = x.col(static_cast<Eigen::Index>(plan.term.col_a));
    const auto column_b = x.col(static_cast<Eigen::Index>(plan.term.col_b));
    const CrRowEvaluator ev_a(plan.basis_a), ev_b(plan.basis_b);
    const Eigen::Index ka = ev_a.k(), kb = ev_b.k();
    const Eigen::Index n = x.rows();
    // A few hundred rows of the product basis at a time: in cache, and then gone.
    const Eigen::Index rows = std::min<Eigen::Index>(std::max<Eigen::Index>(n, 1), 256);
    // The buffers are allocated once and reused. With n = 600 the blocks have 256, 256 and 88
    // rows.
    Eigen::MatrixXd a(rows, ka), b(rows, kb), t(rows, ka * kb);
    Eigen::VectorXd ra(ka), rb(kb);
    for (Eigen::Index r0 = 0; r0 < n; r0 += rows) {
        const Eigen::Index nb = std::min(rows, n - r0);
        for (Eigen::Index i = 0; i < nb; ++i) {
            ev_a.row(column_a(r0 + i), ra.data());
            ev_b.row(column_b(r0 + i), rb.data());
            // The evaluator writes consecutive values, but a row of a column-major matrix is not
            // consecutive in memory, so each row goes through ra and rb.
            a.row(i) = ra.transpose();
            b.row(i) = rb.transpose();
        }
        // Limited to the first nb rows because in a short last block the rows beyond still hold
        // the previous block's values.
        for (Eigen::Index i = 0; i < ka; ++i)
            for (Eigen::Index j = 0; j < kb; ++j)
                t.col(i * kb + j).head(nb) = a.col(i).head(nb).cwiseProduct(b.col(j).head(nb));
        // Every block is transformed with the sums of the whole sample. Sums of the block alone
        // would give each block different coordinates.
        times_householder_null_space_into(t.topRows(nb), plan.sums, out.middleRows(r0, nb));
    }
}

Result<TensorTerm> build_tensor_term(const Eigen::Ref<const Eigen::MatrixXd>& x, std::uint64_t col_a,
                                     std::uint64_t col_b, std::uint64_t k_a, std::uint64_t k_b) {
    ZOLVI_TRY(TensorPlan plan, plan_tensor_term(x, col_a, col_b, k_a, k_b));
    // Sized before the call because fill_tensor_block receives a Ref, which cannot be resized. The
    // constraint costs one column: margins of 5 and 4 knots give 19.
    plan.term.basis.resize(x.rows(), plan.sums.size() - 1);
    fill_tensor_block(plan, x, plan.term.basis);
    return std::move(plan.term);
}

Result<TensorMultiTerm> build_tensor_multi_term(const Eigen::Ref<const Eigen::MatrixXd>& x,
                                                const std::vector<std::uint64_t>& cols,
                                                const std::vector<std::uint64_t>& k, std::uint64_t n_bs,
                                                bool interaction_only) {
    const std::size_t d = cols.size();
    if (d < 2) return ZolviError::invalid_parameter(format("n-margin tensor term must have >= 2 margins (got {})", d));
    // Checked before the loops, which read k[j] for each margin. Of the basis kinds only their
    // number arrives here.
    if (k.size() != d || n_bs != d) {
        return ZolviError::invalid_parameter(
            format("n-margin tensor term: cols ({}), k ({}), bs ({}) lengths must match", d, k.size(), n_bs));
    }
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = i + 1; j < d; ++j) {
            if (cols[i] == cols[j]) {
                return ZolviError::invalid_parameter(format(
                    "n-margin tensor term must have distinct margin columns (cols[{}] == cols[{}] == {})", i, j, cols[i]));
            }
        }
    }

    TensorMultiTerm term;
    term.cols = cols;
    term.knots.reserve(d);
    term.margin_centrings.reserve(d);
    std::vector<Eigen::MatrixXd> margin_bases;
    std::vector<Eigen::MatrixXd> margin_penalties;
    margin_bases.reserve(d);
    margin_penalties.reserve(d);
    for (std::size_t j = 0; j < d; ++j) {
        const auto column = x.col(static_cast<Eigen::Index>(cols[j]));
        ZOLVI_TRY(CrBasis basis, place_cr_knots(column, k[j]));
        term.knots.push_back(basis.knots());
        Eigen::MatrixXd b = cr_basis_matrix(basis, column);
        ZOLVI_TRY(Eigen::MatrixXd s, rescale_tensor_penalty(std::move(cr_penalty_matrix(basis).front())));
        // Centring each margin takes the constant out of it, so the product no longer contains the
        // main effects of the single margins. Basis and penalty must change together to stay in
        // the same coordinates.
        if (interaction_only) {
            Eigen::MatrixXd z = sum_to_zero_centring(basis, b).second;
            b = (b * z).eval();
            const Eigen::MatrixXd zs = z.transpose() * s;
            s.noalias() = zs * z;
            term.margin_centrings.emplace_back(std::move(z));
        } else {
            // An empty entry still has to be stored, because the width check expects one per
            // margin and reads its absence as one column per knot.
            term.margin_centrings.emplace_back(std::nullopt);
        }
        margin_bases.push_back(std::move(b));
        margin_penalties.push_back(std::move(s));
    }

    Eigen::MatrixXd t = std::move(margin_bases[0]);
    // Multiplying from the left keeps the first margin slowest and the last fastest, the order the
    // expansion below assumes.
    for (std::size_t j = 1; j < d; ++j) t = row_kronecker(t, margin_bases[j]);

    const Eigen::Index total = t.cols();
    std::vector<Eigen::MatrixXd> expanded;
    expanded.reserve(d);
    Eigen::Index left = 1;
    for (std::size_t j = 0; j < d; ++j) {
        const Eigen::Index w = margin_penalties[j].rows();
        // Widths come from the penalties, which already reflect any margin centring, so the
        // division is exact. Widths 3, 4 and 5 give total 60 and (left, right) pairs of (1, 20),
        // (3, 5) and (12, 1).
        const Eigen::Index right = total / (left * w);
        expanded.push_back(expand_margin_penalty(margin_penalties[j], left, right));
        left *= w;
    }
    term.penalties = std::move(expanded);
    // Applies to interaction-only terms as well: centred margins do not by themselves make the
    // columns of their product sum to zero. One more column is dropped, leaving total − 1.
    centre_product(t, term.penalties, term.centring, term.basis);
    return term;
}

}  // namespace zolvi
