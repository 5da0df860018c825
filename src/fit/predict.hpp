// Predictions of a fitted model on new covariates: the design rebuilt from the stored terms,
// combined with the coefficients and their covariance. Nothing is refitted.
#pragma once

#include <Eigen/Dense>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "family/family.hpp"

namespace zolvi {

using PredictMat = Eigen::Ref<const Eigen::MatrixXd>;

// μ from η for a fitted model's link, unclamped.
double inverse_link(LinkKind link, double eta);

// The n_new × p design, refused unless it has one column per coefficient and vcov is p × p
// (only a corrupt stored record can fail that).
Result<Eigen::MatrixXd> prediction_design(const FittedGam& g, const PredictMat& x);
// The same checks, the design with random-effect terms as level indices.
Result<DesignMatrix> prediction_design_matrix(const FittedGam& g, const PredictMat& x);

Result<Eigen::VectorXd> predict_link(const FittedGam& g, const PredictMat& x);
Result<Eigen::VectorXd> predict_mean(const FittedGam& g, const PredictMat& x);

struct Interval {
    Eigen::VectorXd mid;
    Eigen::VectorXd lo;
    Eigen::VectorXd hi;
};

enum class PredictScale { Link, Response };

// Pointwise Wald intervals for the linear predictor, mapped through the inverse link on the
// response scale (bounds are not reordered).
Result<Interval> predict_interval(const FittedGam& g, const PredictMat& x, double level, PredictScale scale);

// Wald intervals for η(x_a) − η(x_b), on the link scale; a single row broadcasts against the other.
Result<Interval> predict_contrast(const FittedGam& g, const PredictMat& x_a, const PredictMat& x_b, double level);

}  // namespace zolvi
