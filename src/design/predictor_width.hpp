// The width of the design a stored predictor produces, after checking that the record's shapes fit
// together. One walk serves the loaders (no covariates at hand) and evaluation on covariates.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "design/records.hpp"

namespace zolvi {

// A record that reads one covariate column: cr, cr_stable, re and parametric.
bool is_univariate(const Predictor& p);

// Number of columns `Predictor::lpmatrix` produces for this record (intercept included), after
// checking every record inside it: valid cr knots, matrix row counts that fit the products, one
// knot vector and one optional centring per tensor margin, a term list whose cols_used and
// term_col_ranges agree with its terms, and no additive predictor inside an additive one.
// Widths are summed and multiplied with overflow checks: a zero-row matrix claims any number of
// columns without costing memory. Column indices are not checked here: they depend on the
// covariates given at evaluation.
Result<std::uint64_t> predictor_width(const Predictor& predictor);

// The same checks before evaluating the record on covariates with `n_cols` columns, plus every
// stored column index below `n_cols`. term_col_ranges is not read: evaluation places each block
// after the one before it. A few faults are worded as evaluation has always worded them.
Result<std::uint64_t> evaluation_width(const Predictor& predictor, std::uint64_t n_cols);

}  // namespace zolvi
