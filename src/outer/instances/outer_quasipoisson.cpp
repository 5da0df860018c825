// The outer driver of the QuasiPoisson family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<QuasiPoisson>(const QuasiPoisson&, FitConfig);
}  // namespace zolvi
