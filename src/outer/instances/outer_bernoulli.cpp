// The outer driver of the Bernoulli family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<Bernoulli>(const Bernoulli&, FitConfig);
}  // namespace zolvi
