// The additive design: an intercept and one column block per term, every term penalty embedded at
// full size in its block, and the `Additive` predictor that rebuilds the matrix on new data.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "design/records.hpp"
#include "design/term_spec.hpp"

namespace zolvi {

// The covariate columns a term reads, in the order the term names them.
std::vector<std::uint64_t> columns_read(const TermSpec& spec);

// Terms are built in list order after every column of every term has been checked against x, and
// after the sizes and values: a term whose basis dimension exceeds the rows of x, a design with
// more columns than rows, and a NaN or infinity in a column a term reads are refused before
// anything is allocated (a term that its builder refuses is left to the builder's message). A design
// whose unpenalised parts overlap (unpenalised_overlap.hpp) is refused once its columns exist.
Result<ModelDesign> build_additive_design(const std::vector<TermSpec>& terms, const Eigen::Ref<const Eigen::MatrixXd>& x);

}  // namespace zolvi
