// The outer driver of the InverseGaussian family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<InverseGaussian>(const InverseGaussian&, FitConfig);
}  // namespace zolvi
