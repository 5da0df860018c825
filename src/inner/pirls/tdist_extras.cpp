/*
 * Refactorises a finished scaled-t fit with the family's observed or expected weights. Both
 * functions compute one weight per row, check that all are finite, form X'WX through the caller's
 * gram and add s_lambda before the Cholesky step.
 */
#include "inner/pirls/tdist_extras.hpp"

#include <cmath>
#include <utility>

#include "common/numeric.hpp"
#include "linalg/linalg.hpp"

namespace zolvi {
bool use_tdist_observed_information(const InnerProblem<TDist>& problem, const Eigen::MatrixXd& s_lambda,
                                    const Eigen::VectorXd& w, WeightedGram& gram, InnerFit& fit) {
    const TDist& fam = problem.family;
    const Eigen::Index n = w.size();
    Eigen::VectorXd w_obs(n);
    for (Eigen::Index i = 0; i < n; ++i) w_obs(i) = fam.observed_weight(problem.y(i), fit.mu(i), w(i));
    if (!all_finite(w_obs)) return false;
    // Held as a copy, because the buffer behind form() is overwritten by the next call on gram.
    Eigen::MatrixXd g = gram.form(w_obs);
    auto l = cholesky(g + s_lambda);
    if (!l.ok()) return false;
    // Writing starts only after both checks have passed, so the factor, its weights and the gram
    // change together.
    fit.factor = std::move(l).value();
    fit.factor_weights = std::move(w_obs);
    fit.gram = std::move(g);
    fit.gram_cross.resize(0);
    return true;
}

void apply_tdist_expected_information(const InnerProblem<TDist>& problem, const Eigen::MatrixXd& s_lambda,
                                      const Eigen::VectorXd& w, WeightedGram& gram, InnerFit& fit) {
    if (!problem.expected_info) return;
    const TDist& fam = problem.family;
    const Eigen::Index n = w.size();
    Eigen::VectorXd w_f(n);
    for (Eigen::Index i = 0; i < n; ++i) w_f(i) = fam.expected_weight(w(i));
    if (!all_finite(w_f)) return;
    auto l = cholesky(gram.form(w_f) + s_lambda);
    if (l.ok()) fit.expected_information = ExpectedInformation{std::move(l).value(), std::move(w_f)};
}

}  // namespace zolvi
