// The criterion of the ELF family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// The signature must agree with the primary template, whose body has to be visible at this point;
// changing the template's parameters means changing this line and its counterparts for the other
// families.
template Result<RemlScore> reml_score<ELF>(const ScoreContext<ELF>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<ELF>(const ScoreContext<ELF>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<ELF>(const ScoreContext<ELF>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<ELF>(const ScoreContext<ELF>&, const Eigen::Ref<const Eigen::VectorXd>&);
// Takes the context by non-const reference, so a const context cannot be passed to this one.
template Result<CriterionEval> envelope_evaluate<ELF>(ScoreContext<ELF>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<ELF>(const ScoreContext<ELF>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
