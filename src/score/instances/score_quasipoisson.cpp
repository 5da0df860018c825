// The criterion of the QuasiPoisson family, compiled once here.
#include "score/envelope_impl.hpp"

namespace zolvi {

// The compiler emits this specialisation here from the body in the included header. The parameter
// types must equal the template's after substitution, so an edit to the template is followed by
// one here.
template Result<RemlScore> reml_score<QuasiPoisson>(const ScoreContext<QuasiPoisson>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                            const InnerFit&);
template Result<ScoreAt> reml_score_at<QuasiPoisson>(const ScoreContext<QuasiPoisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<double> reml_value<QuasiPoisson>(const ScoreContext<QuasiPoisson>&, const Eigen::Ref<const Eigen::VectorXd>&,
                                          const InnerFit&);
template Result<InnerFit> cold_inner_fit<QuasiPoisson>(const ScoreContext<QuasiPoisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
// The context is passed by non-const reference in this one alone; the remaining five take it
// const.
template Result<CriterionEval> envelope_evaluate<QuasiPoisson>(ScoreContext<QuasiPoisson>&, const Eigen::Ref<const Eigen::VectorXd>&);
template Result<Eigen::MatrixXd> finite_difference_hessian<QuasiPoisson>(const ScoreContext<QuasiPoisson>&,
                                                                 const Eigen::Ref<const Eigen::VectorXd>&);

}  // namespace zolvi
