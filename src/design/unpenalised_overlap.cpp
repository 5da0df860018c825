#include "design/unpenalised_overlap.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "common/format.hpp"
#include "linalg/lapack.hpp"
#include "linalg/products.hpp"

namespace zolvi {

namespace {

// A singular value of the centred, unit-norm unpenalised columns below this counts as zero. Unit
// norm makes it blind to the scale of a column (x and c·x give the same test) and of a penalty.
// Exact dependence leaves a singular value at the rounding of the columns: 1e-16 for the data and
// the bases, but the null-space vectors of a penalty come from an eigensolver, good to 1e-16 times
// the penalty's condition on its range, and the design counts an eigenvalue below 1e-10 of the
// largest as zero: that condition is at most 1e10, and the vectors are good to 1e-6 at worst
// (measured for cr beside a te, on uniform, clustered and lognormal covariates: 1e-14 for k = 10,
// at most 5e-8 for k = 200 to 400, whose condition reaches 9e9). Covariates that are merely correlated stay far above: x1 = x0 + 0.01·noise gives 2.5e-2,
// x0 + 0.001·noise 2.5e-3. Between the two, a model whose unpenalised coefficients would have
// variances 1e10 times those of their columns is one whose terms the data cannot tell apart.
constexpr double kRankTolerance = 1e-5;

// A column whose centred norm is below this share of its norm is constant to rounding: an exactly
// constant column keeps 1e-15 to 2e-14 of its norm after the intercept is taken out (measured up to
// a million rows), and a covariate whose spread is below 1e-12 of its size varies only in its last
// dozen bits, which no fit resolves from the intercept.
constexpr double kConstantTolerance = 1e-12;

template <class... Ts>
struct OverlapVisitor : Ts... {
    using Ts::operator()...;
};

std::string column_list(const std::vector<std::uint64_t>& cols) {
    std::string out;
    for (std::size_t i = 0; i < cols.size(); ++i) out += (i == 0 ? "" : ", ") + format("{}", cols[i]);
    return out;
}

std::string describe_term(const TermSpec& spec) {
    return std::visit(OverlapVisitor{
                          [](const TermSpec::Cr& t) { return format("cr on column {}", t.col); },
                          [](const TermSpec::CrStable& t) { return format("cr_stable on column {}", t.col); },
                          [](const TermSpec::Re& t) { return format("re on column {}", t.col); },
                          [](const TermSpec::Tensor& t) { return format("te on columns {}, {}", t.col_a, t.col_b); },
                          [](const TermSpec::TensorMulti& t) { return "te_multi on columns " + column_list(t.cols); },
                          [](const TermSpec::Ti& t) { return "ti on columns " + column_list(t.cols); },
                          [](const TermSpec::Tps& t) { return "tp on columns " + column_list(t.cols); },
                          [](const TermSpec::Parametric& t) { return format("linear on column {}", t.col); },
                      },
                      spec.value);
}

bool is_tensor_product(const TermSpec& spec) {
    return std::holds_alternative<TermSpec::Tensor>(spec.value) ||
           std::holds_alternative<TermSpec::TensorMulti>(spec.value);
}

// Folds the rows of `panel` (rows × d, changed) into the upper-triangular `r` (d × d): afterwards
// r'r has gained panel'panel. The reflection of column j involves only r(j, j) and the panel's
// column j, since r is zero below its diagonal: plain loops of 2·rows·d² flops per panel, no BLAS
// call to wake a thread pool.
void fold_rows(Eigen::MatrixXd& r, Eigen::Ref<Eigen::MatrixXd> panel) {
    const Eigen::Index d = r.cols();
    for (Eigen::Index j = 0; j < d; ++j) {
        auto v = panel.col(j);
        const double tail = v.norm();
        if (tail == 0.0) continue;
        const double alpha = r(j, j);
        const double beta = alpha >= 0.0 ? -std::hypot(alpha, tail) : std::hypot(alpha, tail);
        // H = I − τ u u' with u = [1; v / (α − β)] takes [α; v] to [β; 0].
        v /= alpha - beta;
        const double tau = (beta - alpha) / beta;
        r(j, j) = beta;
        for (Eigen::Index k = j + 1; k < d; ++k) {
            auto c = panel.col(k);
            const double w = tau * (r(j, k) + v.dot(c));
            r(j, k) -= w;
            c.noalias() -= w * v;
        }
    }
}

// The triangular factor of the n × d matrix [1 | X_t N_t ...], one panel of rows at a time.
Eigen::MatrixXd unpenalised_factor(const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                   const std::vector<UnpenalisedPart>& parts, Eigen::Index d) {
    const Eigen::Index n = dense.rows();
    const Eigen::Index rows = cache_panel_rows(d);
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(d, d);
    Eigen::MatrixXd panel(rows, d);
    for (Eigen::Index first = 0; first < n; first += rows) {
        const Eigen::Index m = std::min(rows, n - first);
        auto p = panel.topRows(m);
        p.col(0).setOnes();
        Eigen::Index col = 1;
        for (const UnpenalisedPart& part : parts) {
            const Eigen::Index w = part.basis.rows();
            const Eigen::Index k = part.basis.cols();
            panel_times(dense.block(first, part.first, m, w), part.basis, p.middleCols(col, k));
            col += k;
        }
        fold_rows(r, p);
    }
    return r;
}

// How many singular values of the chosen columns of `unit` fall below the tolerance.
Eigen::Index deficiency(const Eigen::MatrixXd& unit, const std::vector<Eigen::Index>& cols) {
    if (cols.empty()) return 0;
    Eigen::MatrixXd sub(unit.rows(), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t i = 0; i < cols.size(); ++i) sub.col(static_cast<Eigen::Index>(i)) = unit.col(cols[i]);
    const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(sub).singularValues();
    return static_cast<Eigen::Index>((sv.array() < kRankTolerance).count());
}

std::vector<Eigen::Index> all_columns(Eigen::Index q) {
    std::vector<Eigen::Index> cols(static_cast<std::size_t>(q));
    for (Eigen::Index j = 0; j < q; ++j) cols[static_cast<std::size_t>(j)] = j;
    return cols;
}

// What the overlap found first is called: `involved` the terms whose parts it joins, the last one
// the part that completed it; `constant` whether that part is constant on the data, `exactly`
// whether it holds one value throughout (for a linear term, its column; else taken as so).
std::string overlap_message(const std::vector<TermSpec>& terms, const std::vector<std::size_t>& involved,
                            bool constant, bool exactly) {
    const std::size_t last = involved.back();
    if (involved.size() == 1) {
        const std::string term = format("Additive term {} ({})", last, describe_term(terms[last]));
        if (constant) {
            const auto* lin = std::get_if<TermSpec::Parametric>(&terms[last].value);
            const std::string what = lin != nullptr ? format("column {}", lin->col) : std::string("its unpenalised part");
            return format("{}: {} {} on the data, so the term duplicates the intercept", term, what,
                          exactly ? "is constant" : "varies only in its last digits");
        }
        return term + " is not identifiable: its unpenalised part (what none of its penalties reaches) is linearly "
                      "dependent on the data, as when one of its columns is a linear function of another";
    }
    std::string names;
    for (std::size_t i = 0; i < involved.size(); ++i) {
        names += i == 0 ? "" : (i + 1 == involved.size() ? " and " : ", ");
        names += format("{} ({})", involved[i], describe_term(terms[involved[i]]));
    }
    std::string out = format("Additive terms {} overlap: their unpenalised parts (what no penalty of a term "
                             "reaches) are linearly dependent on the data, so the model cannot tell the terms apart",
                             names);
    const bool tensor = std::any_of(involved.begin(), involved.end(),
                                    [&](std::size_t t) { return is_tensor_product(terms[t]); });
    if (tensor) out += "; for an interaction beside main effects, use ti, which leaves the main effects out";
    return out;
}

// A linear term's column at a power of two that brings its largest value near 1: exact, and its
// squares in the factor then neither overflow nor vanish, whatever the units of the covariate.
// The bases of the smooths are of order 1 already.
std::vector<UnpenalisedPart> in_safe_units(const std::vector<TermSpec>& terms,
                                           const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                           std::vector<UnpenalisedPart> parts) {
    for (UnpenalisedPart& part : parts) {
        if (!std::holds_alternative<TermSpec::Parametric>(terms[part.term].value)) continue;
        const double largest = dense.col(part.first).cwiseAbs().maxCoeff();
        if (largest > 0.0 && std::isfinite(largest)) part.basis *= std::ldexp(1.0, -std::ilogb(largest));
    }
    return parts;
}

bool holds_one_value(const Eigen::Ref<const Eigen::VectorXd>& column) {
    return column.size() == 0 || (column.array() == column(0)).all();
}

}  // namespace

Result<Eigen::MatrixXd> unpenalised_basis(const std::vector<Eigen::MatrixXd>& penalties, Eigen::Index width,
                                          std::uint64_t rank) {
    if (penalties.empty()) return Eigen::MatrixXd(Eigen::MatrixXd::Identity(width, width));
    const Eigen::Index r = std::min<Eigen::Index>(width, static_cast<Eigen::Index>(rank));
    if (r == width) return Eigen::MatrixXd(width, 0);
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(width, width);
    for (const Eigen::MatrixXd& s : penalties) sum += s;
    lapack::SymEigen eig;
    int info = 0;
    if (!lapack::syevr_lowest(0.5 * (sum + sum.transpose()), width - r, eig, info)) {
        return ZolviError::linalg("penalty eigendecomposition failed: " + lapack::failure_text(info));
    }
    return std::move(eig.vectors);
}

Status refuse_overlapping_unpenalised_parts(const std::vector<TermSpec>& terms,
                                            const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                            const std::vector<UnpenalisedPart>& parts) {
    if (parts.empty()) return ok_status();
    Eigen::Index d = 1;
    for (const UnpenalisedPart& part : parts) d += part.basis.cols();
    const Eigen::MatrixXd r = unpenalised_factor(dense, in_safe_units(terms, dense, parts), d);
    // Values that overflow leave nothing to judge; the fit reports such data itself.
    if (!r.allFinite()) return ok_status();

    // Below the intercept's row, the factor is that of the columns less their means: the
    // intercept is an exact column, so dependence with it is dependence of the centred columns.
    // Each is compared at unit norm, which makes the test blind to shifts and scales of a column
    // (x + c, c·x), except where the centring leaves nothing but rounding: the column is then
    // constant, duplicates the intercept, and counts as a zero column.
    const Eigen::Index q = d - 1;
    Eigen::MatrixXd unit = r.bottomRightCorner(q, q);
    std::vector<bool> constant(static_cast<std::size_t>(q), false);
    for (Eigen::Index j = 0; j < q; ++j) {
        const double centred = unit.col(j).norm();
        const double whole = r.col(j + 1).norm();
        if (centred <= kConstantTolerance * whole) {
            constant[static_cast<std::size_t>(j)] = true;
            unit.col(j).setZero();
        } else {
            unit.col(j) /= centred;
        }
    }

    if (deficiency(unit, all_columns(q)) == 0) return ok_status();

    // The first part that makes the columns so far dependent is one of the overlap; an earlier
    // part belongs to it when leaving that part out takes away some of the dependence.
    std::vector<std::vector<Eigen::Index>> groups;
    for (Eigen::Index col = 0; const UnpenalisedPart& part : parts) {
        std::vector<Eigen::Index>& g = groups.emplace_back();
        for (Eigen::Index k = 0; k < part.basis.cols(); ++k) g.push_back(col++);
    }
    const auto columns_of = [&](std::size_t upto, std::size_t without) {
        std::vector<Eigen::Index> cols;
        for (std::size_t g = 0; g <= upto; ++g)
            if (g != without) cols.insert(cols.end(), groups[g].begin(), groups[g].end());
        return cols;
    };
    for (std::size_t last = 0; last < groups.size(); ++last) {
        const Eigen::Index lost = deficiency(unit, columns_of(last, groups.size()));
        if (lost == 0) continue;
        std::vector<std::size_t> involved;
        for (std::size_t g = 0; g < last; ++g)
            if (deficiency(unit, columns_of(last, g)) < lost) involved.push_back(parts[g].term);
        involved.push_back(parts[last].term);
        const bool is_constant = std::any_of(groups[last].begin(), groups[last].end(),
                                             [&](Eigen::Index c) { return constant[static_cast<std::size_t>(c)]; });
        const bool linear = std::holds_alternative<TermSpec::Parametric>(terms[parts[last].term].value);
        const bool exactly = is_constant && (!linear || holds_one_value(dense.col(parts[last].first)));
        return ZolviError::invalid_parameter(overlap_message(terms, involved, is_constant, exactly));
    }
    return ok_status();
}

}  // namespace zolvi
