// The outer driver of the QuasiBinomial family, compiled once here.
#include "outer/pirls_path.hpp"

namespace zolvi {
template Result<FittedGam> optimize_outer<QuasiBinomial>(const QuasiBinomial&, FitConfig);
}  // namespace zolvi
