// The outer driver of the GammaInverse family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<GammaInverse>(const GammaInverse&, FitConfig);
}  // namespace zolvi
