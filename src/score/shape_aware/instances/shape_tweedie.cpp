// The generic refit and score of the shape-aware criterion for the Tweedie family, compiled once
// here; the Tweedie-specific operations are in tweedie_shape.cpp.
#include "score/shape_aware/shape_aware_impl.hpp"

namespace zolvi {
template Result<ShapeRefit<Tweedie>> shape_refit<Tweedie>(ShapeContext<Tweedie>&, const ShapeVecRef&);
template Result<double> shape_score<Tweedie>(ShapeContext<Tweedie>&, const ShapeVecRef&);
}  // namespace zolvi
