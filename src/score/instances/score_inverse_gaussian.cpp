// The criterion of the InverseGaussian family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// The definition of the template has to be in scope here for code to be emitted. When the
// template's signature changes, this line must change with it, as must the matching line of each
// other family, since they are separate instantiations.
template Result<RemlScore> reml_score<InverseGaussian>(const ScoreContext<InverseGaussian>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<InverseGaussian>(const ScoreContext<InverseGaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<InverseGaussian>(const ScoreContext<InverseGaussian>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<InverseGaussian>(const ScoreContext<InverseGaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
// The context parameter is non-const here, in contrast to the other five instantiations of this
// family.
template Result<CriterionEval> envelope_evaluate<InverseGaussian>(ScoreContext<InverseGaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<InverseGaussian>(const ScoreContext<InverseGaussian>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
