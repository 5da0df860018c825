// The criterion of the Gaussian family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// An explicit instantiation must follow the template's parameter list to the letter, including
// const and references. The fit is passed in here and to reml_value, while reml_score_at and
// cold_inner_fit take just the context and a vector.
template Result<RemlScore> reml_score<Gaussian>(const ScoreContext<Gaussian>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<Gaussian>(const ScoreContext<Gaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<Gaussian>(const ScoreContext<Gaussian>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<Gaussian>(const ScoreContext<Gaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
// Here the context is a non-const reference, so callers need one they may modify.
template Result<CriterionEval> envelope_evaluate<Gaussian>(ScoreContext<Gaussian>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<Gaussian>(const ScoreContext<Gaussian>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
