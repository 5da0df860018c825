// The outer driver of the GammaLog family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<GammaLog>(const GammaLog&, FitConfig);
}  // namespace zolvi
