/*
 * Computes how many design columns a stored record produces, refusing it at the first shape that
 * does not fit. Both public entries run checked_width and differ only in the Check they pass:
 * empty for a loader, holding a column count for evaluation. checked_width picks a block_width
 * overload by record type, and an additive record sums its terms through term_width. Block widths
 * leave the intercept out until checked_width adds it at the end. Only dimensions are read from
 * the matrices, while cr knots are tested by building a basis from them.
 */
#include "design/predictor_width.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "basis/cr.hpp"
#include "common/format.hpp"

namespace zolvi {

namespace {

using u64 = std::uint64_t;

// The limit is that of Eigen's signed index, not of u64, because a width has to be usable as a
// matrix dimension.
constexpr u64 kMaxWidth = static_cast<u64>(std::numeric_limits<Eigen::Index>::max());

// Eigen dimensions are never negative, so the cast keeps their value and lets them be compared
// with unsigned counts.
u64 dim(Eigen::Index v) { return static_cast<u64>(v); }

// Who is checking: a loader, or evaluation on covariates with `*n_cols` columns. The two were
// written apart and word a few faults differently; each keeps the words its callers know.
struct Check {
    // Its presence is the mode switch. An x with zero columns is still evaluation, so test
    // has_value() and not the count.
    std::optional<u64> n_cols;

    bool evaluating() const { return n_cols.has_value(); }

    // Builds a basis only to learn whether the knots are valid, then drops it. A loader's message
    // names the record and the field; evaluation gives a fixed text for a tensor margin and
    // otherwise the basis's own error.
    Status knots(const char* record, const char* field, const Eigen::VectorXd& knots, bool margin) const {
        auto basis = CrBasis::create(knots);
        if (basis.ok()) return ok_status();
        if (!evaluating()) {
            return ZolviError::invalid_parameter(format("{}: {}: {}", record, field, basis.error().message()));
        }
        if (margin) return ZolviError::invalid_parameter(format("invalid stored {}", field));
        return std::move(basis).error();
    }
};

// One more margin of a tensor product basis: `product` becomes product · w.
Status widen_product(const char* record, u64& product, u64 w) {
    // The builtin stores the wrapped product even when it overflows, so a caller must stop on the
    // error and not use `product`. The second test catches what fits in u64 but not in a 64-bit
    // index: 2^32 · 2^31 = 2^63 is one above the limit.
    if (__builtin_mul_overflow(product, w, &product) || product > kMaxWidth) {
        return ZolviError::invalid_parameter(format("{}: product basis width overflows", record));
    }
    return ok_status();
}

// A tensor's block is its product basis times `centring`.
Result<u64> centred_width(const char* record, const Eigen::MatrixXd& centring, u64 product) {
    // Margins of 5 and 4 columns give a product of 20, so a 20 × 19 centring passes and the block
    // has 19 columns.
    if (dim(centring.rows()) != product) {
        return ZolviError::invalid_parameter(format("{}: centring has {} rows but the product basis has {} columns",
                                                    record, centring.rows(), product));
    }
    return dim(centring.cols());
}

// Width of the centred cr basis B·centring.
Result<u64> centred_cr_width(const Check& c, const char* record, const Eigen::VectorXd& knots,
                             const Eigen::MatrixXd& centring) {
    ZOLVI_CHECK(c.knots(record, "knots", knots, false));
    // The basis has one column per knot, which the centring multiplies from the right: 10 knots
    // and a 10 × 9 matrix give width 9.
    if (centring.rows() != knots.size()) {
        return ZolviError::invalid_parameter(
            format("{}: centring has {} rows but there are {} knots", record, centring.rows(), knots.size()));
    }
    return dim(centring.cols());
}

Result<u64> block_width(const Check& c, const CrPredictor& p) {
    return centred_cr_width(c, "CrPredictor", p.knots, p.centring);
}

Result<u64> block_width(const Check& c, const CrStablePredictor& p) {
    ZOLVI_TRY(u64 width, centred_cr_width(c, "CrStablePredictor", p.knots, p.centring));
    // reparam_v acts after the centring, so its rows must match the centred width and not the
    // number of knots.
    if (dim(p.reparam_v.rows()) != width) {
        return ZolviError::invalid_parameter(format(
            "CrStablePredictor: reparam_v has {} rows but the centred basis has {} columns", p.reparam_v.rows(), width));
    }
    return dim(p.reparam_v.cols());
}

// One indicator column per level. An empty level list passes with width 0.
Result<u64> block_width(const Check&, const RePredictor& p) { return static_cast<u64>(p.levels.size()); }

Result<u64> block_width(const Check&, const ParametricPredictor&) { return u64{1}; }

Result<u64> block_width(const Check& c, const TensorPredictor& p) {
    // The short circuit matters: `*c.n_cols` may be read only when a count is there.
    if (c.evaluating() && (p.col_a >= *c.n_cols || p.col_b >= *c.n_cols)) {
        return ZolviError::invalid_parameter(format(
            "TensorPredictor: term reads columns ({}, {}) but x has only {} columns", p.col_a, p.col_b, *c.n_cols));
    }
    ZOLVI_CHECK(c.knots("TensorPredictor", "knots_a", p.knots_a, true));
    ZOLVI_CHECK(c.knots("TensorPredictor", "knots_b", p.knots_b, true));
    // Each xp matrix maps its margin's knot basis, so its rows are counted against the knots while
    // its columns set the margin's width below.
    if (p.xp_a.rows() != p.knots_a.size() || p.xp_b.rows() != p.knots_b.size()) {
        return ZolviError::invalid_parameter(
            format("TensorPredictor: xp_a and xp_b need {} and {} rows (one per knot); got {} and {}", p.knots_a.size(),
                   p.knots_b.size(), p.xp_a.rows(), p.xp_b.rows()));
    }
    u64 product = dim(p.xp_a.cols());
    ZOLVI_CHECK(widen_product("TensorPredictor", product, dim(p.xp_b.cols())));
    return centred_width("TensorPredictor", p.centring, product);
}

Result<u64> block_width(const Check& c, const TensorMultiPredictor& p) {
    // Without this test a record with no margins would keep the starting product of 1 and could
    // pass with a one-row centring.
    if (p.cols.empty()) {
        return ZolviError::invalid_parameter(c.evaluating() ? "tensor must have >= 1 margin"
                                                            : "TensorMultiPredictor: tensor must have >= 1 margin");
    }
    if (c.evaluating()) {
        for (u64 col : p.cols) {
            if (col >= *c.n_cols) {
                return ZolviError::invalid_parameter(
                    format("TensorMultiPredictor: term reads column {} but x has only {} columns", col, *c.n_cols));
            }
        }
    }
    const std::size_t d = p.cols.size();
    // Has to come before the loop, which indexes both vectors up to d.
    if (p.knots.size() != d || p.margin_centrings.size() != d) {
        return ZolviError::invalid_parameter(format("TensorMultiPredictor: {} margins but {} knot vectors and {} margin centrings",
                                                    d, p.knots.size(), p.margin_centrings.size()));
    }
    u64 product = 1;
    for (std::size_t j = 0; j < d; ++j) {
        ZOLVI_CHECK(c.knots("TensorMultiPredictor", "knots", p.knots[j], true));
        u64 w = dim(p.knots[j].size());
        // A centred margin contributes the columns of its centring, an uncentred one a column per
        // knot. Knots of 5 and 4 give a product of 20 without centrings, but 4 · 3 = 12 with
        // centrings of 5 × 4 and 4 × 3.
        if (const auto& z = p.margin_centrings[j]) {
            if (z->rows() != p.knots[j].size()) {
                return ZolviError::invalid_parameter(
                    format("TensorMultiPredictor: margin centring {} has {} rows but the margin has {} knots", j,
                           z->rows(), p.knots[j].size()));
            }
            w = dim(z->cols());
        }
        ZOLVI_CHECK(widen_product("TensorMultiPredictor", product, w));
    }
    return centred_width("TensorMultiPredictor", p.centring, product);
}

Result<u64> block_width(const Check& c, const TpsPredictor& p) {
    if (c.evaluating()) {
        for (u64 col : p.cols) {
            if (col >= *c.n_cols) {
                return ZolviError::invalid_parameter(
                    format("TpsPredictor: term reads column {} but x has only {} columns", col, *c.n_cols));
            }
        }
    }
    if (dim(p.knots.cols()) < p.cols.size()) {
        return ZolviError::invalid_parameter(
            format("TpsPredictor: knots have {} columns but the term reads {}", p.knots.cols(), p.cols.size()));
    }
    const Eigen::Index k = p.knots.rows();
    // v_rot is square in the number of knots, so the block keeps one column per knot.
    if (p.v_rot.rows() != k || p.v_rot.cols() != k) {
        return ZolviError::invalid_parameter(format("TpsPredictor: v_rot must be {} × {} (one row and column per knot); got {} × {}",
                                                    k, k, p.v_rot.rows(), p.v_rot.cols()));
    }
    return dim(k);
}

// Width of a term inside an additive predictor; never recurses further.
Result<u64> term_width(const Check& c, const Predictor& p) {
    return std::visit(
        [&c](const auto& r) -> Result<u64> {
            using R = std::decay_t<decltype(r)>;
            // The additive overload refuses a nested additive term before it calls here, so
            // reaching this branch is a mistake in the code and throws, where a bad record returns
            // an error.
            if constexpr (std::is_same_v<R, AdditivePredictor>) {
                throw ProgrammingError("term_width: nested additive predictor");
            } else {
                return block_width(c, r);
            }
        },
        p.value);
}

Result<u64> block_width(const Check& c, const AdditivePredictor& p) {
    const std::size_t n_terms = p.term_predictors.size();
    // The loop indexes cols_used in both modes but term_col_ranges only when loading, so each mode
    // checks the lengths of just what it reads.
    if (c.evaluating()) {
        if (p.cols_used.size() != n_terms) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: {} term predictors but {} cols_used entries",
                                                        n_terms, p.cols_used.size()));
        }
    } else if (p.cols_used.size() != n_terms || p.term_col_ranges.size() != n_terms) {
        return ZolviError::invalid_parameter(
            format("AdditivePredictor: {} term predictors but {} cols_used entries and {} term_col_ranges", n_terms,
                   p.cols_used.size(), p.term_col_ranges.size()));
    }
    // Column 0 is the intercept. Terms of widths 9 and 4 take columns (1, 10) and (10, 14); the
    // function returns 13, and checked_width brings it to 14.
    u64 next = 1;
    for (std::size_t t = 0; t < n_terms; ++t) {
        if (c.evaluating()) {
            for (u64 col : p.cols_used[t]) {
                if (col >= *c.n_cols) {
                    return ZolviError::invalid_parameter(
                        format("AdditivePredictor: term {} expects column {} but x has only {} columns", t, col,
                               *c.n_cols));
                }
            }
        }
        const Predictor& term = p.term_predictors[t];
        // Must stay ahead of term_width, which throws on a nested additive record instead of
        // returning an error.
        if (term.holds<AdditivePredictor>()) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: term {} is itself an additive predictor", t));
        }
        // Cr, cr_stable and re records store no column index of their own, so cols_used is where
        // theirs is found. Tensor and tps records carry their columns, and an empty list passes
        // for them.
        if (is_univariate(term) && p.cols_used[t].empty()) {
            return ZolviError::invalid_parameter(format("AdditivePredictor: term {} has no column in cols_used", t));
        }
        ZOLVI_TRY(u64 w, term_width(c, term));
        u64 end = 0;
        if (__builtin_add_overflow(next, w, &end) || end > kMaxWidth) {
            return ZolviError::invalid_parameter("AdditivePredictor: design width overflows");
        }
        if (!c.evaluating()) {
            const auto [first, last] = p.term_col_ranges[t];
            // Stored ranges must follow one another in term order without gap or overlap, each as
            // wide as the block its record describes.
            if (first != next || last != end) {
                return ZolviError::invalid_parameter(
                    format("AdditivePredictor: term {} is stored at columns ({}, {}) but its block takes columns ({}, {})",
                           t, first, last, next, end));
            }
        }
        next = end;
    }
    // `next` counts the intercept; the block alone is one narrower.
    return next - 1;
}

Result<u64> checked_width(const Check& c, const Predictor& predictor) {
    ZOLVI_TRY(u64 width, std::visit([&c](const auto& r) -> Result<u64> { return block_width(c, r); }, predictor.value));
    // The comparison is >= because the intercept is still to be added: a block of exactly
    // kMaxWidth columns would end one above the limit.
    if (width >= kMaxWidth) return ZolviError::invalid_parameter("Predictor: design width overflows");
    return width + 1;
}

}  // namespace

bool is_univariate(const Predictor& p) {
    return p.holds<CrPredictor>() || p.holds<CrStablePredictor>() || p.holds<RePredictor>() ||
           p.holds<ParametricPredictor>();
}

Result<std::uint64_t> predictor_width(const Predictor& predictor) { return checked_width(Check{}, predictor); }

Result<std::uint64_t> evaluation_width(const Predictor& predictor, std::uint64_t n_cols) {
    return checked_width(Check{n_cols}, predictor);
}

}  // namespace zolvi
