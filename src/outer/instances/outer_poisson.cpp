// The outer driver of the Poisson family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<Poisson>(const Poisson&, FitConfig);
}  // namespace zolvi
