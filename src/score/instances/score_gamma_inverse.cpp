// The criterion of the GammaInverse family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// This emits the code for one family type. The body must be visible through the include above, and
// the argument list must repeat the template's exactly, or the instantiation names no template and
// fails to compile.
template Result<RemlScore> reml_score<GammaInverse>(const ScoreContext<GammaInverse>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<GammaInverse>(const ScoreContext<GammaInverse>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<GammaInverse>(const ScoreContext<GammaInverse>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<GammaInverse>(const ScoreContext<GammaInverse>&, const Eigen::Ref<const Eigen::VectorXd>&);
// The one instantiation here whose context is not const; dropping or adding const would no longer
// match the template.
template Result<CriterionEval> envelope_evaluate<GammaInverse>(ScoreContext<GammaInverse>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<GammaInverse>(const ScoreContext<GammaInverse>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
