#include "score/saturated.hpp"

#include <cmath>
#include <numbers>

#include "common/special_functions.hpp"
#include "family/link.hpp"

namespace zolvi {

double poisson_saturated_loglik(const ScoreVec& y) {
    double ls = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (y[i] > 0.0) ls += y[i] * std::log(y[i]) - y[i];
    }
    return ls;
}

double bernoulli_saturated_loglik(const ScoreVec& y) {
    double ls = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (y[i] > 0.0 && y[i] < 1.0) {
            const double t = std::fmin(std::fmax(y[i], kProbLow), kProbHigh);
            ls += t * std::log(t) + (1.0 - t) * std::log(1.0 - t);
        }
    }
    return ls;
}

namespace {

double elf_row_constant(double tau, double sigma, double lambda) {
    const double s = std::fmax(sigma, 1e-12);
    const double l = std::fmax(lambda, 1e-12);
    const double a = l * (1.0 - tau) / s;
    const double b = l * tau / s;
    const double first = (l * tau * std::log(tau)) / s;
    const double second = (l * (1.0 - tau) * std::log(1.0 - tau)) / s;
    return ((first + second) - std::log(l)) - ((ln_gamma(a) + ln_gamma(b)) - ln_gamma(b + a));
}

}  // namespace

double elf_saturated_loglik(Eigen::Index n_y, double tau, double sigma, double lambda) {
    double ls = -0.0;
    if (n_y == 0) return ls;
    const double c = elf_row_constant(tau, sigma, lambda);
    for (Eigen::Index i = 0; i < n_y; ++i) ls += c;
    return ls;
}

double elf_saturated_loglik(const ScoreVec& prior_weights, double tau, double sigma, double lambda) {
    double ls = -0.0;
    if (prior_weights.size() == 0) return ls;
    const double c = elf_row_constant(tau, sigma, lambda);
    // A row of weight zero is not in the likelihood.
    for (Eigen::Index i = 0; i < prior_weights.size(); ++i)
        if (prior_weights[i] != 0.0) ls += prior_weights[i] * c;
    return ls;
}

double profiled_saturated_loglik(Eigen::Index n_y, double phi) {
    const double half_log = 0.5 * std::log(2.0 * std::numbers::pi * phi);
    double ls = -0.0;
    for (Eigen::Index i = 0; i < n_y; ++i) ls -= half_log;
    return ls;
}

double gamma_saturated_loglik(const ScoreVec& y, double phi) {
    double ls = -0.0;
    if (y.size() == 0) return ls;
    const double c = (-ln_gamma(1.0 / phi) - std::log(phi) / phi) - 1.0 / phi;
    for (Eigen::Index i = 0; i < y.size(); ++i) ls += c - std::log(std::fmax(y[i], kMeanFloor));
    return ls;
}

double inverse_gaussian_saturated_loglik(const ScoreVec& y, double phi) {
    const double half_log = 0.5 * std::log(2.0 * std::numbers::pi * phi);
    double ls = -0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) ls += -half_log - 1.5 * std::log(std::fmax(y[i], kMeanFloor));
    return ls;
}

}  // namespace zolvi
