// The criterion of the Poisson family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// Emits the function for this family into this object file; the body comes from the include above.
// Repeating the definition in a second source would break the one-definition rule, so a new
// criterion function gets one line per family.
template Result<RemlScore> reml_score<Poisson>(const ScoreContext<Poisson>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<Poisson>(const ScoreContext<Poisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<Poisson>(const ScoreContext<Poisson>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<Poisson>(const ScoreContext<Poisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
// Needs a modifiable context, since the parameter is a non-const reference.
template Result<CriterionEval> envelope_evaluate<Poisson>(ScoreContext<Poisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<Poisson>(const ScoreContext<Poisson>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
