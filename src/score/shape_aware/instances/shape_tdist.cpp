// The shape-aware criterion of the scaled-t family, compiled once here.
#include "score/shape_aware/shape_aware_impl.hpp"

namespace zolvi {
ZOLVI_SHAPE_AWARE_INSTANTIATE(TDist)
}  // namespace zolvi
