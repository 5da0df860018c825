/*
 * Evaluates the ordered-category model: the deviance, and its derivatives in the latent η and the
 * thresholds. cut_points turns the log-gaps into cut points, category picks the interval of a row,
 * and category_probability gives the logistic mass between its two ends. deviance and
 * level1_shape_derivatives both follow this path and share the probability floor. Outside callers
 * build a value through create, which ties the number of thresholds to R − 2, the count by which
 * cut_points indexes them.
 */
#include "family/ocat.hpp"

#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "common/numeric.hpp"

namespace zolvi {

Result<Ocat> Ocat::create(Eigen::VectorXd thresholds, std::uint64_t n_cats) {
    // Tested first, because n_cats − 2 is unsigned and would wrap for n_cats below 2.
    if (n_cats <= 2) return ZolviError::invalid_parameter(format("Ocat requires R ≥ 3, got {}", n_cats));
    if (static_cast<std::uint64_t>(thresholds.size()) != n_cats - 2) {
        return ZolviError::invalid_parameter("Ocat thresholds length must equal n_cats - 2");
    }
    return Ocat(std::move(thresholds), n_cats);
}

Result<Ocat> ocat_identity(std::uint64_t n_cats) {
    // For n_cats ≤ 2 the size is 0 rather than a wrapped difference, and create then returns the
    // error.
    const Eigen::Index m = n_cats > 2 ? static_cast<Eigen::Index>(n_cats - 2) : 0;
    return Ocat::create(Eigen::VectorXd::Zero(m), n_cats);
}

// For R = 4 with thresholds (0, 0) each gap is e⁰ = 1, so the result is −∞, −1, 0, 1, +∞. The
// first finite cut stays at −1 whatever the thresholds are; category k lies between entries k − 1
// and k.
Eigen::VectorXd Ocat::cut_points() const {
    const Eigen::Index r = static_cast<Eigen::Index>(n_cats_);
    Eigen::VectorXd c(r + 1);
    constexpr double inf = std::numeric_limits<double>::infinity();
    c[0] = -inf;
    double e = -1.0;
    c[1] = e;
    for (Eigen::Index j = 1; j <= r - 2; ++j) {
        e += std::exp(thresholds_[j - 1]);
        c[j + 1] = e;
    }
    c[r] = inf;
    return c;
}

std::int64_t Ocat::category(double y) const {
    const std::int64_t k = round_to_i64(y);
    const std::int64_t r = static_cast<std::int64_t>(n_cats_);
    if (k < 1) return 1;
    if (k > r) return r;
    return k;
}

double Ocat::category_probability(const Eigen::VectorXd& cuts, std::int64_t k, double eta) {
    const double a = cuts[k - 1] - eta;
    const double b = cuts[k] - eta;
    if (a == -std::numeric_limits<double>::infinity()) {
        if (b == std::numeric_limits<double>::infinity()) return 1.0;
        return 1.0 / (std::exp(-b) + 1.0);
    }
    if (b == std::numeric_limits<double>::infinity()) return 1.0 / (std::exp(a) + 1.0);
    const double d = std::exp(-std::fabs(a));
    const double l = std::exp(-std::fabs(b));
    // Both ends lie below zero here, so each tail e^x/(1 + e^x) is small and their difference
    // keeps its digits.
    if (b < 0.0) return l / (l + 1.0) - d / (d + 1.0);
    // With b ≥ 0 the difference is put over a common denominator: d − l if a > 0, else 1 − d·l.
    // For a = −1, b = 0: d = 0.3679, l = 1, giving 0.6321/2.7358 = 0.2311.
    const double num = a > 0.0 ? d - l : 1.0 - d * l;
    return num / ((d + 1.0) * (l + 1.0));
}

double Ocat::deviance(const FamVec& y, const FamVec& eta, const FamVec& a) const {
    const Eigen::Index n = eta.size();
    require_length(y, n, "Ocat::deviance: y shorter than eta");
    require_length(a, n, "Ocat::deviance: prior weights shorter than eta");
    const Eigen::VectorXd cuts = cut_points();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double p = category_probability(cuts, category(y[i]), eta[i]);
        // The floor keeps the logarithm finite: a row of weight 1 adds at most about 1416.8. fmax
        // also replaces a NaN probability by the floor.
        sum -= a[i] * (2.0 * std::log(std::fmax(p, kOcatProbFloor)));
    }
    return sum;
}

Status Ocat::check_codes(const FamVec& y, std::uint64_t n_cats) {
    const double r = static_cast<double>(n_cats);
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double v = y[i];
        // Written as a negated conjunction so that a NaN, which fails each comparison, is rejected
        // too.
        if (!(v >= 1.0 && v <= r && v == std::floor(v))) {
            return ZolviError::invalid_parameter(
                format("Ocat requires y to be an integer in 1..={}; got y={} at row {}", n_cats, v, i));
        }
    }
    return ok_status();
}

Ocat Ocat::set_shape_params(const FamVec& s) const {
    const Eigen::Index m = static_cast<Eigen::Index>(n_cats_ - 2);
    if (s.size() < m) throw ProgrammingError("Ocat::set_shape_params: shape vector shorter than R - 2");
    // Entries of s beyond the first R − 2 are ignored.
    return Ocat(s.head(m), n_cats_);
}

// The density is even, so e^(−|x|) serves both signs and cannot overflow.
double logistic_density(double x) {
    if (std::isinf(x)) return 0.0;
    const double e = std::exp(-std::fabs(x));
    const double q = 1.0 + e;
    return e / (q * q);
}

// Odd in x: k carries the sign, and e is the decaying exponential on either side.
double logistic_density_d1(double x) {
    if (std::isinf(x)) return 0.0;
    const double k = x > 0.0 ? -1.0 : 1.0;
    const double e = x > 0.0 ? std::exp(-x) : std::exp(x);
    const double q = 1.0 + e;
    return k * (e - e * e) / (q * q * q);
}

// Even in x, (e − 4e² + e³)/(1 + e)⁴; at x = 0 this is −2/16 = −1/8.
double logistic_density_d2(double x) {
    if (std::isinf(x)) return 0.0;
    const double e = std::exp(-std::fabs(x));
    const double q = 1.0 + e;
    const double q2 = q * q;
    return -(4.0 * e * e - e * e * e - e) / (q2 * q2);
}

double logistic_density_d3(double x) {
    if (std::isinf(x)) return 0.0;
    // Odd in x; (e⁴ − 11e³ + 11e² − e)/(1 + e)⁵ for x > 0 with e = e^(−x).
    const double e = std::exp(-std::fabs(x));
    const double q = 1.0 + e;
    const double v = e * (((e - 11.0) * e + 11.0) * e - 1.0) / (q * q * q * q * q);
    return x > 0.0 ? v : -v;
}

// With R = 4 and k = 3, threshold 1 moves both ends, threshold 2 only the upper one. The top
// category comes first because its upper end is +∞ and never moves.
std::pair<double, double> Ocat::interval_shift(std::int64_t k, Eigen::Index j, double exp_theta_j) const {
    const std::int64_t jj = j + 1;  // 1-based threshold number
    if (k == static_cast<std::int64_t>(n_cats_)) return {exp_theta_j, 0.0};
    if (jj <= k - 2) return {exp_theta_j, exp_theta_j};
    if (jj == k - 1) return {0.0, exp_theta_j};
    return {0.0, 0.0};
}

// Differentiates d = −2w ln P with P = F(b) − F(a), F the logistic distribution function. Since a
// and b fall as η rises, each η derivative brings a factor −1, which is why the order of a and b
// alternates in p1, p2 and p3.
ShapeDerivatives Ocat::level1_shape_derivatives(const FamVec& y, const FamVec& eta,
                                                const std::optional<Eigen::VectorXd>& prior_weights) const {
    const Eigen::Index n = y.size();
    const Eigen::Index t = static_cast<Eigen::Index>(n_cats_ - 2);
    // The row count comes from y here, whereas deviance takes it from η.
    require_length(eta, n, "Ocat::level1_shape_derivatives: eta shorter than y");
    if (prior_weights && prior_weights->size() < n) {
        throw ProgrammingError("Ocat::level1_shape_derivatives: prior weights shorter than y");
    }
    const Eigen::VectorXd cuts = cut_points();
    Eigen::VectorXd et(t);
    for (Eigen::Index j = 0; j < t; ++j) et[j] = std::exp(thresholds_[j]);
    ShapeDerivatives out{Eigen::VectorXd(n), Eigen::MatrixXd::Zero(n, t), Eigen::MatrixXd::Zero(n, t),
                         Eigen::MatrixXd::Zero(n, t)};
    for (Eigen::Index i = 0; i < n; ++i) {
        const double w = prior_weights ? (*prior_weights)[i] : 1.0;
        const std::int64_t k = category(y[i]);
        const double a = cuts[k - 1] - eta[i];
        const double b = cuts[k] - eta[i];
        const double pt = std::fmax(category_probability(cuts, k, eta[i]), kOcatProbFloor);
        const double fa = logistic_density(a), fb = logistic_density(b);
        const double f1a = logistic_density_d1(a), f1b = logistic_density_d1(b);
        const double f2a = logistic_density_d2(a), f2b = logistic_density_d2(b);
        // First, second and third derivatives of P in η.
        const double p1 = fa - fb;
        const double p2 = f1b - f1a;
        const double p3 = f2a - f2b;
        out.d3[i] = w * (2.0 * (3.0 * p1 * p2 / pt - p3 - 2.0 * p1 * p1 * p1 / (pt * pt)) / pt);
        // Threshold j (0-based here) moves the cut points above index j + 1.
        for (Eigen::Index j = 0; j < t; ++j) {
            const auto [da, db] = interval_shift(k, j, et[j]);
            // The matrices start at zero, so a skipped entry is already right; for category 1 no
            // threshold moves either end.
            if (da == 0.0 && db == 0.0) continue;
            // Threshold derivatives of P, p1 and p2, by the chain rule through da and db.
            const double dp = fb * db - fa * da;
            const double dp1 = f1a * da - f1b * db;
            const double dp2 = f2b * db - f2a * da;
            // For a = −1, b = 0 and only b moving by 1, dp = 0.25 and P = 0.2311, so the entry is
            // −2.16 at weight 1.
            out.d_theta(i, j) = w * (-2.0 * dp / pt);
            out.d1_theta(i, j) = w * (-2.0 * (dp1 - p1 * dp / pt) / pt);
            // Quotient rule on d″ = −2(p2/P − p1²/P²), with p1, p2 and P all depending on the
            // threshold.
            out.d2_theta(i, j) =
                w * (-2.0 * (dp2 - p2 * dp / pt - 2.0 * p1 * dp1 / pt + 2.0 * p1 * p1 * dp / (pt * pt)) / pt);
        }
    }
    return out;
}

}  // namespace zolvi
