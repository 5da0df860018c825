/*
 * Invokes the shared PIRLS instantiation macro for the InverseGaussian family.
 */
#include "inner/pirls/pirls_impl.hpp"

namespace zolvi {
ZOLVI_PIRLS_INSTANTIATE(InverseGaussian)
}  // namespace zolvi
