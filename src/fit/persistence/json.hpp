// The JSON form of a fitted model: one compact object keyed by field names in declared order.
// Finite f64 values are written with the shortest digits that read back to the same bits; NaN
// and the infinities are written as null, which the reader refuses.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_writer.hpp"
#include "design/fitted_gam.hpp"

namespace zolvi {

std::string serialize_fitted_gam_json(const FittedGam& gam);

// Strict reader of the text `serialize_fitted_gam_json` writes (and of the equivalent forms the
// format allows: records as arrays, keys in any order, unknown keys skipped). A syntax or content
// error gives "FittedGam::deserialize_json: parse failed at line {}, column {}: {}"; a record
// whose fields do not fit together gives "FittedGam::deserialize_json: inconsistent record: {}".
Result<FittedGam> deserialize_fitted_gam_json(std::string_view text);

}  // namespace zolvi
