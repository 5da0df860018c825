// The criterion of the QuasiBinomial family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// The family type is the template argument and also appears inside the context type; both must
// name the same family for the line to match the template. The body must be visible here for code
// to be emitted.
template Result<RemlScore> reml_score<QuasiBinomial>(const ScoreContext<QuasiBinomial>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<QuasiBinomial>(const ScoreContext<QuasiBinomial>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<QuasiBinomial>(const ScoreContext<QuasiBinomial>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<QuasiBinomial>(const ScoreContext<QuasiBinomial>&, const Eigen::Ref<const Eigen::VectorXd>&);
// Unlike its neighbours, this one takes the context without const, so it cannot be called on a
// const context.
template Result<CriterionEval> envelope_evaluate<QuasiBinomial>(ScoreContext<QuasiBinomial>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<QuasiBinomial>(const ScoreContext<QuasiBinomial>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
