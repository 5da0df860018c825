#include "inner/closed_form/closed_form.hpp"

#include <utility>

#include "inner/linalg/linalg.hpp"
#include "penalty/penalty.hpp"

namespace zolvi {

GaussianProblem make_gaussian_problem(std::vector<Eigen::MatrixXd> penalties, std::shared_ptr<const Eigen::MatrixXd> x,
                                      Eigen::VectorXd y, std::optional<Eigen::VectorXd> prior_weights) {
    const MatrixXd& xm = *x;
    MatrixXd xtwx(xm.cols(), xm.cols());
    VectorXd xtwy(xm.cols());
    if (prior_weights) {
        const MatrixXd xtw = scale_rows(xm, *prior_weights);
        xtwx.noalias() = xtw * xm;
        xtwy.noalias() = xtw * y;
    } else {
        xtwx.noalias() = xm.transpose() * xm;
        xtwy.noalias() = xm.transpose() * y;
    }
    return GaussianProblem{std::move(penalties), std::move(x), std::move(y), std::move(xtwx), std::move(xtwy),
                           std::move(prior_weights)};
}

Result<InnerFit> closed_form_fit(const GaussianProblem& problem, const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const MatrixXd& x = *problem.x;
    const Eigen::Index n = x.rows();
    const Eigen::Index p = x.cols();
    MatrixXd a = problem.xtwx + penalty_sum(problem.penalties, rho, p);
    ZOLVI_TRY(auto solved, solve_spd_with_ridge(a, problem.xtwy));

    InnerFit fit;
    fit.beta = std::move(solved.second);
    fit.eta.noalias() = x * fit.beta;
    double rss = 0.0;
    if (problem.prior_weights) {
        const VectorXd& w = *problem.prior_weights;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = problem.y(i) - fit.eta(i);
            rss += r * w(i) * r;
        }
        fit.working_weights = w;
    } else {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double r = problem.y(i) - fit.eta(i);
            rss += r * r;
        }
        fit.working_weights = VectorXd::Ones(n);
    }
    fit.mu = fit.eta;
    fit.working_response = problem.y;
    fit.factor = std::move(solved.first);
    fit.factor_weights = fit.working_weights;
    fit.deviance = rss;
    fit.working_rss = rss;
    fit.n = static_cast<std::uint64_t>(n);
    fit.p = static_cast<std::uint64_t>(p);
    fit.iterations = 1;
    fit.converged = true;
    return fit;
}

}  // namespace zolvi
