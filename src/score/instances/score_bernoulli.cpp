// The criterion of the Bernoulli family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// An explicit instantiation definition makes the compiler emit the code in this object file, so
// the template bodies must be visible through the include above and the signature must match the
// template's declaration. A second such definition elsewhere would break the one-definition rule.
template Result<RemlScore> reml_score<Bernoulli>(const ScoreContext<Bernoulli>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<Bernoulli>(const ScoreContext<Bernoulli>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<Bernoulli>(const ScoreContext<Bernoulli>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<Bernoulli>(const ScoreContext<Bernoulli>&, const Eigen::Ref<const Eigen::VectorXd>&);
// The context is a non-const reference here, unlike in the other five.
template Result<CriterionEval> envelope_evaluate<Bernoulli>(ScoreContext<Bernoulli>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<Bernoulli>(const ScoreContext<Bernoulli>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
