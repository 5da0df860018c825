#include "design/unpenalised_overlap.hpp"

#include <algorithm>
#include <limits>
#include <map>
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

// Rows of the sample that can settle the check without the whole factor (data with four times as
// many rows or more), and how far its bound must clear the tolerance: the sample's σ_min is
// computed, with the rounding of its own factor, to far better than a factor of ten.
constexpr Eigen::Index kSampleRows = 4096;
constexpr double kSampleMargin = 10.0;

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

// The columns [1 | parts...] row by row. Covariates enter at a power of two that brings their
// largest value near 1 (exact): neither their squares in the factor nor their products overflow or
// vanish, whatever the units. The bases of the smooths are of order 1 already.
class UnpenalisedColumns {
public:
    UnpenalisedColumns(const Eigen::Ref<const Eigen::MatrixXd>& x, const Eigen::Ref<const Eigen::MatrixXd>& dense,
                       const std::vector<UnpenalisedPart>& parts)
        : x_(x), dense_(dense), parts_(parts) {
        d_ = 1;
        for (const UnpenalisedPart& part : parts) {
            d_ += part.dim();
            for (const auto& f : part.functions)
                for (std::uint64_t c : f)
                    if (!scales_.count(c)) {
                        const double largest = x.col(static_cast<Eigen::Index>(c)).cwiseAbs().maxCoeff();
                        scales_[c] = largest > 0.0 && std::isfinite(largest) ? std::ldexp(1.0, -std::ilogb(largest)) : 1.0;
                    }
        }
    }
    Eigen::Index cols() const { return d_; }
    Eigen::Index rows() const { return dense_.rows(); }

    // Per column j ≥ 1, a bound on its norm about its mean over all rows: √n times half its range
    // (the mean is the centre that gives the least sum of squares, the range's midpoint one of the
    // others), the range of a product from its factors' ranges. One pass of min and max over each
    // covariate the parts read; nothing where a part has no functions or a range is not finite.
    std::optional<Eigen::VectorXd> centred_norm_bounds() const {
        std::map<std::uint64_t, std::pair<double, double>> ranges;
        for (const auto& [c, scale] : scales_) {
            const auto xc = x_.col(static_cast<Eigen::Index>(c));
            const double lo = scale * xc.minCoeff();
            const double hi = scale * xc.maxCoeff();
            if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
            ranges[c] = {lo, hi};
        }
        Eigen::VectorXd bound(d_);
        bound(0) = 0.0;
        Eigen::Index col = 1;
        const double root_n = std::sqrt(static_cast<double>(rows()));
        for (const UnpenalisedPart& part : parts_) {
            if (part.functions.empty()) return std::nullopt;
            for (const auto& f : part.functions) {
                double lo = 1.0;
                double hi = 1.0;
                for (std::uint64_t c : f) {
                    const auto [a, b] = ranges.at(c);
                    const double corners[] = {lo * a, lo * b, hi * a, hi * b};
                    lo = *std::min_element(std::begin(corners), std::end(corners));
                    hi = *std::max_element(std::begin(corners), std::end(corners));
                }
                bound(col++) = root_n * 0.5 * (hi - lo);
            }
        }
        return bound;
    }

    // Rows first, first + stride, … (count of them) into the top rows of `panel` (≥ count × d).
    void fill(Eigen::Index first, Eigen::Index stride, Eigen::Index count, Eigen::Ref<Eigen::MatrixXd> panel) const {
        auto p = panel.topRows(count);
        p.col(0).setOnes();
        Eigen::Index col = 1;
        for (const UnpenalisedPart& part : parts_) {
            if (part.functions.empty()) {
                const Eigen::Index w = part.basis.rows();
                const Eigen::Index k = part.basis.cols();
                if (stride == 1) {
                    panel_times(dense_.block(first, part.first, count, w), part.basis, p.middleCols(col, k));
                } else {
                    for (Eigen::Index i = 0; i < count; ++i)
                        p.row(i).segment(col, k).noalias() =
                            dense_.row(first + i * stride).segment(part.first, w) * part.basis;
                }
                col += k;
                continue;
            }
            for (const auto& f : part.functions) {
                auto out = p.col(col++);
                out.setOnes();
                for (std::uint64_t c : f) {
                    const double scale = scales_.at(c);
                    const auto xc = x_.col(static_cast<Eigen::Index>(c));
                    for (Eigen::Index i = 0; i < count; ++i) out(i) *= scale * xc(first + i * stride);
                }
            }
        }
    }

private:
    const Eigen::Ref<const Eigen::MatrixXd>& x_;
    const Eigen::Ref<const Eigen::MatrixXd>& dense_;
    const std::vector<UnpenalisedPart>& parts_;
    Eigen::Index d_ = 1;
    std::map<std::uint64_t, double> scales_;
};

// The triangular factor of the rows first, first + stride, … (count of them) of [1 | parts...],
// one panel of rows at a time.
Eigen::MatrixXd unpenalised_factor(const UnpenalisedColumns& columns, Eigen::Index first, Eigen::Index stride,
                                   Eigen::Index count) {
    const Eigen::Index d = columns.cols();
    const Eigen::Index rows = cache_panel_rows(d);
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(d, d);
    Eigen::MatrixXd panel(std::min(rows, std::max<Eigen::Index>(count, 1)), d);
    for (Eigen::Index done = 0; done < count; done += rows) {
        const Eigen::Index m = std::min(rows, count - done);
        columns.fill(first + done * stride, stride, m, panel);
        fold_rows(r, panel.topRows(m));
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

std::optional<std::vector<std::vector<std::uint64_t>>> unpenalised_functions(const TermSpec& spec) {
    using Functions = std::vector<std::vector<std::uint64_t>>;
    // The margins' lines multiplied in every combination but the constant one.
    const auto products = [](const std::vector<std::uint64_t>& cols) {
        Functions out;
        if (cols.size() >= 32) return out;
        for (std::uint64_t mask = 1; mask < (std::uint64_t{1} << cols.size()); ++mask) {
            std::vector<std::uint64_t> f;
            for (std::size_t i = 0; i < cols.size(); ++i)
                if (mask & (std::uint64_t{1} << i)) f.push_back(cols[i]);
            out.push_back(std::move(f));
        }
        return out;
    };
    return std::visit(OverlapVisitor{
                          [](const TermSpec::Cr& t) -> std::optional<Functions> { return Functions{{t.col}}; },
                          [](const TermSpec::CrStable& t) -> std::optional<Functions> { return Functions{{t.col}}; },
                          [](const TermSpec::Parametric& t) -> std::optional<Functions> { return Functions{{t.col}}; },
                          [&](const TermSpec::Tensor& t) -> std::optional<Functions> {
                              return products({t.col_a, t.col_b});
                          },
                          [&](const TermSpec::TensorMulti& t) -> std::optional<Functions> { return products(t.cols); },
                          [](const auto&) -> std::optional<Functions> { return std::nullopt; },
                      },
                      spec.value);
}

Status refuse_overlapping_unpenalised_parts(const std::vector<TermSpec>& terms,
                                            const Eigen::Ref<const Eigen::MatrixXd>& x,
                                            const Eigen::Ref<const Eigen::MatrixXd>& dense,
                                            const std::vector<UnpenalisedPart>& parts) {
    if (parts.empty()) return ok_status();
    const UnpenalisedColumns columns(x, dense, parts);
    const Eigen::Index d = columns.cols();
    const Eigen::Index n = columns.rows();
    const Eigen::Index q = d - 1;

    // A sample of every stride-th row, clear of dependence by a wide margin, settles it for all
    // rows: for any combination c of the centred columns at unit norm, the rows' sum of squares is
    // at least the sample's, so σ_min over all rows is at least the sample's σ_min times the least
    // ratio of a column's spread on the sample to a bound of its spread on all rows.
    if (n >= 4 * kSampleRows) {
        if (const std::optional<Eigen::VectorXd> all = columns.centred_norm_bounds()) {
            const Eigen::Index stride = n / kSampleRows;
            const Eigen::MatrixXd rs = unpenalised_factor(columns, 0, stride, kSampleRows);
            Eigen::MatrixXd unit = rs.bottomRightCorner(q, q);
            double ratio = std::numeric_limits<double>::infinity();
            bool clear = unit.allFinite();
            for (Eigen::Index j = 0; j < q && clear; ++j) {
                const double centred = unit.col(j).norm();
                // A column constant on the sample, or nearly, is the whole factor's to judge.
                clear = centred > kConstantTolerance * rs.col(j + 1).norm() && (*all)(j + 1) > 0.0;
                if (!clear) break;
                unit.col(j) /= centred;
                ratio = std::fmin(ratio, centred / (*all)(j + 1));
            }
            if (clear) {
                const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(unit).singularValues();
                if (sv.minCoeff() * ratio > kSampleMargin * kRankTolerance) return ok_status();
            }
        }
    }

    const Eigen::MatrixXd r = unpenalised_factor(columns, 0, 1, n);
    // Values that overflow leave nothing to judge; the fit reports such data itself.
    if (!r.allFinite()) return ok_status();

    // Below the intercept's row, the factor is that of the columns less their means: the
    // intercept is an exact column, so dependence with it is dependence of the centred columns.
    // Each is compared at unit norm, which makes the test blind to shifts and scales of a column
    // (x + c, c·x), except where the centring leaves nothing but rounding: the column is then
    // constant, duplicates the intercept, and counts as a zero column.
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
        for (Eigen::Index k = 0; k < part.dim(); ++k) g.push_back(col++);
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
