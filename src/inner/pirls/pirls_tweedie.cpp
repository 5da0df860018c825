#include "inner/pirls/pirls_impl.hpp"

namespace zolvi {
ZOLVI_PIRLS_INSTANTIATE(Tweedie)
}  // namespace zolvi
