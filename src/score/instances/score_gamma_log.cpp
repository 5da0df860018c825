// The criterion of the GammaLog family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// Code is generated here for this type, which needs the full template body and not just its
// declaration. One explicit instantiation definition per type is allowed in a program, so do not
// repeat it in another source.
template Result<RemlScore> reml_score<GammaLog>(const ScoreContext<GammaLog>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<GammaLog>(const ScoreContext<GammaLog>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<GammaLog>(const ScoreContext<GammaLog>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<GammaLog>(const ScoreContext<GammaLog>&, const Eigen::Ref<const Eigen::VectorXd>&);
// The context is mutable in this signature, while the five around it promise to leave it const.
template Result<CriterionEval> envelope_evaluate<GammaLog>(ScoreContext<GammaLog>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<GammaLog>(const ScoreContext<GammaLog>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
