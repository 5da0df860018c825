/*
 * Turns a fitted model and new covariates into predictions on the link or the response scale, and
 * into intervals for single rows and for differences between rows. The prediction paths go through
 * prediction_design_matrix, which compares the sizes of vcov, beta and the design before any
 * product uses them. Intervals are built as estimate ± z times a standard error taken from vcov,
 * on the link scale; predict_interval then maps them through inverse_link when the response scale
 * is asked for. Nothing is shared between calls, and the model is only read.
 */
#include "fit/predict.hpp"

#include <cmath>

#include "common/allocation.hpp"
#include "common/checks.hpp"
#include "common/format.hpp"
#include "common/special_functions.hpp"

namespace zolvi {

double inverse_link(LinkKind link, double eta) {
    switch (link) {
        case LinkKind::Identity: return eta;
        case LinkKind::Log: return std::exp(eta);
        case LinkKind::Logit:
            // Each branch takes exp of a non-positive number, which cannot overflow: at eta = 800
            // the second form would be inf / inf, so NaN, while this one gives 1.
            if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
            return std::exp(eta) / (1.0 + std::exp(eta));
        case LinkKind::Inverse: {
            // The floor keeps the division finite at zero: eta = 0 gives 1e300. The sign is put
            // back afterwards, so eta = -0.5 gives a = 0.5 and a result of -2.
            const double a = std::fmax(std::fabs(eta), 1e-300);
            return eta < 0.0 ? 1.0 / (-a) : 1.0 / a;
        }
    }
    return eta;
}

Result<DesignMatrix> prediction_design_matrix(const FittedGam& g, const PredictMat& x) {
    const Eigen::Index p = g.beta.size();
    // This can be compared before the design is built, since it needs only the model; the design's
    // own width is known only once the predictor has run.
    if (g.vcov.rows() != p || g.vcov.cols() != p) {
        return ZolviError::invalid_parameter(format("FittedGam: vcov is {}x{} but beta has {} entries", g.vcov.rows(),
                                                    g.vcov.cols(), p));
    }
    ZOLVI_TRY(DesignMatrix design, allocating(format("the {} x {} design matrix of a prediction", x.rows(), p),
                                              [&] { return g.predictor.design_matrix(x); }));
    if (design.cols() != p) {
        return ZolviError::invalid_parameter(
            format("FittedGam: the stored terms give {} columns but beta has {} entries", design.cols(), p));
    }
    return design;
}

Result<Eigen::MatrixXd> prediction_design(const FittedGam& g, const PredictMat& x) {
    ZOLVI_TRY(DesignMatrix design, prediction_design_matrix(g, x));
    // The message reads design.cols() while the arguments are evaluated, before the lambda runs
    // and moves the matrix out.
    return allocating(format("the {} x {} design matrix of a prediction", x.rows(), design.cols()),
                      [&] { return std::move(design).take_matrix(); });
}

Result<Eigen::VectorXd> predict_link(const FittedGam& g, const PredictMat& x) {
    ZOLVI_TRY(DesignMatrix design, prediction_design_matrix(g, x));
    // One coefficient per row for a random-effect term; no BLAS call, so no rows is no call.
    return design.times(g.beta);
}

Result<Eigen::VectorXd> predict_mean(const FittedGam& g, const PredictMat& x) {
    ZOLVI_TRY(Eigen::VectorXd eta, predict_link(g, x));
    for (Eigen::Index i = 0; i < eta.size(); ++i) eta(i) = inverse_link(g.link_kind, eta(i));
    return eta;
}

namespace {

Status check_level(double level) {
    return require_value(level, open_interval(0.0, 1.0), "level must be in (0, 1)", "level=");
}

// For a level that passed check_level.
Result<double> critical_value(double level) { return normal_quantile((level + 1.0) * 0.5); }

// sqrt(max(q, 0)) for a variance q, whose rounding can land below 0; NaN where q is not finite: a
// variance that is not known gives no interval, not one of width 0.
double root_of_variance(double q) { return std::isfinite(q) ? std::sqrt(std::fmax(q, 0.0)) : std::nan(""); }

// The standard error of d'β, the sum of d' V d in index order.
double standard_error(const Eigen::MatrixXd& vcov, const Eigen::VectorXd& d, Eigen::VectorXd& u) {
    // noalias writes the product straight into u without a temporary, so u must be a different
    // vector from d; its old contents are overwritten.
    u.noalias() = vcov * d;
    double q = 0.0;
    for (Eigen::Index j = 0; j < d.size(); ++j) q += d(j) * u(j);
    return root_of_variance(q);
}

}  // namespace

Result<Interval> predict_interval(const FittedGam& g, const PredictMat& x, double level, PredictScale scale) {
    ZOLVI_CHECK(check_level(level));
    // The quantile is two-sided: level 0.95 asks for the normal quantile at 0.975, so z is about
    // 1.96.
    ZOLVI_TRY(const double z, critical_value(level));
    ZOLVI_TRY(DesignMatrix design, prediction_design_matrix(g, x));
    const Eigen::Index n = design.rows();
    Interval out{design.times(g.beta), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    // x_i' V x_i for all rows at once.
    const Eigen::VectorXd q = design.row_quadratic_forms(g.vcov);
    for (Eigen::Index i = 0; i < n; ++i) {
        // With z = 1.96 and a variance of 0.04, half is 0.392. A non-finite variance makes half
        // NaN, so both link-scale ends become NaN while mid keeps its estimate.
        const double half = z * root_of_variance(q(i));
        out.lo(i) = out.mid(i) - half;
        out.hi(i) = out.mid(i) + half;
    }
    // The ends are mapped, not the standard error, so the interval need not stay symmetric: under
    // Log, 0 ± 1 becomes about 0.37 and 2.72 around 1.
    if (scale == PredictScale::Response) {
        for (Eigen::Index i = 0; i < n; ++i) {
            out.mid(i) = inverse_link(g.link_kind, out.mid(i));
            out.lo(i) = inverse_link(g.link_kind, out.lo(i));
            out.hi(i) = inverse_link(g.link_kind, out.hi(i));
        }
    }
    return out;
}

Result<Interval> predict_contrast(const FittedGam& g, const PredictMat& x_a, const PredictMat& x_b, double level) {
    ZOLVI_CHECK(check_level(level));
    ZOLVI_TRY(Eigen::MatrixXd da, prediction_design(g, x_a));
    ZOLVI_TRY(Eigen::MatrixXd db, prediction_design(g, x_b));
    if (da.cols() != db.cols()) {
        return ZolviError::invalid_parameter(
            format("predict_diff: design width mismatch (a={}, b={})", da.cols(), db.cols()));
    }
    const Eigen::Index na = da.rows(), nb = db.rows();
    Eigen::Index n = 0;
    // A single row is paired with every row of the other side: 1 against 5 gives 5 contrasts,
    // while 3 against 5 is refused.
    if (na == nb) {
        n = na;
    } else if (na == 1) {
        n = nb;
    } else if (nb == 1) {
        n = na;
    } else {
        return ZolviError::invalid_parameter(
            format("predict_diff: row counts must match or one must be 1 (broadcast); got a={}, b={}", na, nb));
    }
    ZOLVI_TRY(const double z, critical_value(level));
    Interval out{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    Eigen::VectorXd d(da.cols());
    Eigen::VectorXd u(da.cols());
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index a = na == 1 ? 0 : i;
        const Eigen::Index b = nb == 1 ? 0 : i;
        // Differencing the rows before applying vcov accounts for the covariance of the two
        // predictions. Rows (1, 3) and (1, 1) give d = (0, 2), so a column equal in both adds
        // nothing to the estimate or its variance.
        d = (da.row(a) - db.row(b)).transpose();
        double diff = 0.0;
        for (Eigen::Index j = 0; j < d.size(); ++j) diff += d(j) * g.beta(j);
        const double half = z * standard_error(g.vcov, d, u);
        out.mid(i) = diff;
        out.lo(i) = diff - half;
        out.hi(i) = diff + half;
    }
    return out;
}

}  // namespace zolvi
