#include "family/tweedie.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/numeric.hpp"
#include "common/special_functions.hpp"
#include "family/poisson.hpp"

namespace zolvi {

namespace {

// A walk stops after the first term below 2^−104 of the centre term.
constexpr double kSeriesCut = 72.0873067782343;
// Upward walk of the series: at most this many steps past the centre (terms, unless strided).
constexpr std::int64_t kSeriesUpTerms = 1001;
// The gradient's walks stop once the term just added has j at or above this.
constexpr std::int64_t kGradientJCap = 10000000;
// The y-free table of the gradient is a cache: it holds at most this many entries, and terms
// past it are computed by the same expressions directly. Walks about a centre beyond a few
// thousand are strided and read the table not at all.
constexpr std::int64_t kGradientTableCap = 65536;

// A series whose terms spread over more than this many j (one standard deviation of the bump
// around the centre) is summed every stride-th term, the stride an eighth of that width. The terms
// are samples of a smooth bump (L is analytic in j), whose strided sum times the stride differs
// from the full sum by about exp(−2π²·64) of it: nothing in double precision. A small φ centres
// the series at millions and spreads it over thousands of terms per side, which a walk term by
// term would take seconds over; strided, a row costs a few hundred terms whatever φ is.
constexpr double kStridedWidth = 32.0;

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Quantities of one (p, φ̃) shared by the series and the gradient.
struct SeriesParams {
    double p;
    double phi;    // floored at 1e-12
    double alpha;  // (2 − p)/(1 − p), negative
    double u;      // α ln(p − 1) + ln φ̃/(1 − p) − ln(2 − p)

    SeriesParams(double p_, double phi_) : p(p_), phi(std::fmax(phi_, 1e-12)) {
        alpha = (2.0 - p) / (1.0 - p);
        u = alpha * std::log(p - 1.0) + std::log(phi) / (1.0 - p) - std::log(2.0 - p);
    }
    // y-free part of L(j): j u − ln Γ(j + 1) − ln Γ(−j α).
    double l_free(std::int64_t j) const {
        const double jd = static_cast<double>(j);
        return jd * u - ln_gamma(jd + 1.0) - ln_gamma(-jd * alpha);
    }
    // L(j) = l_free(j) − j α ln y.
    double l(double l_free_j, std::int64_t j, double log_y) const {
        return l_free_j - static_cast<double>(j) * alpha * log_y;
    }
    // Centre of the series: ⌊y^(2−p)/((2−p)φ̃)⌋, saturating.
    std::int64_t j_max(double t) const { return floor_to_i64(t / ((2.0 - p) * phi)); }
    // The stride of the walks about centre c (≥ 2 here): 1, or an eighth of the bump's width
    // (−1/L″ from second differences) where that width is above kStridedWidth.
    std::int64_t stride(std::int64_t c, double log_y) const {
        // A saturated centre (a response beyond any series) is walked term by term, and briefly.
        if (c < 2 || c >= std::numeric_limits<std::int64_t>::max() - 1) return 1;
        const double d2 = l(l_free(c + 1), c + 1, log_y) - 2.0 * l(l_free(c), c, log_y) + l(l_free(c - 1), c - 1, log_y);
        if (!(d2 < 0.0)) return 1;
        const double width = std::sqrt(-1.0 / d2);
        if (!(width > kStridedWidth)) return 1;
        return static_cast<std::int64_t>(width / 8.0);
    }
};

}  // namespace

double Tweedie::deviance(const FamVec& y, const FamVec& mu, const FamVec& w) const {
    return weighted_deviance_sum(y, mu, w, [this](double yi, double mi) { return unit_deviance(yi, mi); });
}

Eigen::VectorXd Tweedie::start_mean(const FamVec& y) { return poisson_detail::scale_free_start_mean(y); }

double Tweedie::log_density_series(double p, double phi, double y) {
    if (y <= 0.0) return 0.0;
    const SeriesParams sp(p, phi);
    const double t = std::pow(y, 2.0 - p);
    const double m = t / ((1.0 - p) * (2.0 - p) * sp.phi);
    const double log_y = std::log(y);
    if (p <= 1.0 || p >= 2.0) return m - log_y;

    const std::int64_t j_max = sp.j_max(t);
    const std::int64_t c = std::max<std::int64_t>(j_max, 1);
    const double lc = sp.l(sp.l_free(c), c, log_y);
    const double cut = lc - kSeriesCut;
    const std::int64_t h = sp.stride(c, log_y);
    const double weight = static_cast<double>(h);

    double sum = 0.0;
    // Counted in steps: a bound on the work that a wide series, strided, never meets (a thousand
    // terms would cut off the upper half of a series spread over thousands and understate it).
    std::int64_t steps = 0;
    for (std::int64_t j = c;; j = sat_add(j, h), ++steps) {
        const double lj = sp.l(sp.l_free(j), j, log_y);
        sum += weight * std::exp(lj - lc);
        if (lj < cut || steps >= kSeriesUpTerms) break;
    }
    if (j_max >= 2) {
        // A NaN sum stays NaN; stopping there keeps a non-finite response from walking
        // down from a saturated centre.
        for (std::int64_t j = c - h; j >= 1 && !std::isnan(sum); j -= h) {
            const double lj = sp.l(sp.l_free(j), j, log_y);
            sum += weight * std::exp(lj - lc);
            if (lj < cut) break;
        }
    }
    return m - log_y + lc + std::log(sum);
}

double Tweedie::saturated_loglik(const FamVec& y, const Eigen::VectorXd* prior_weights) const {
    if (prior_weights != nullptr) {
        require_length(*prior_weights, y.size(), "Tweedie::saturated_loglik: prior weights shorter than y");
    }
    double sum = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        const double a = log_density_series(p, phi, y[i]);
        sum += prior_weights != nullptr ? (*prior_weights)[i] * a : a;
    }
    return sum;
}

Tweedie Tweedie::set_shape_params(const FamVec& s) const {
    if (s.size() < static_cast<Eigen::Index>(n_shape_params())) {
        throw ProgrammingError("Tweedie::set_shape_params: shape vector shorter than n_shape_params");
    }
    Tweedie f = *this;
    f.phi = std::fmax(std::exp(s[0]), 1e-6);
    if (profile_p) {
        double q = 1.0 + 1.0 / (1.0 + std::exp(-s[1]));
        if (q < 1.05) q = 1.05;
        if (q > 1.95) q = 1.95;
        f.p = q;
    }
    return f;
}

namespace {

// The y-free parts of L(j) and L′(j), computed on first use for j = 1 … limit and directly past it.
class TermTable {
public:
    TermTable(const SeriesParams& sp, double dudp, std::int64_t limit) : sp_(sp), dudp_(dudp), limit_(limit) {
        omp2_ = (1.0 - sp.p) * (1.0 - sp.p);
    }
    struct Entry {
        double l_free;
        double dl_free;
    };
    // Computed, not cached: for the strided walks of a wide series, whose centre can be millions.
    Entry direct(std::int64_t j) const { return compute(j); }
    Entry at(std::int64_t j) {
        if (j > limit_) return compute(j);
        const auto need = static_cast<std::size_t>(j);
        while (entries_.size() < need) entries_.push_back(compute(static_cast<std::int64_t>(entries_.size()) + 1));
        return entries_[need - 1];
    }
    double omp2() const { return omp2_; }

private:
    Entry compute(std::int64_t j) const {
        const double jd = static_cast<double>(j);
        return {sp_.l_free(j), jd * dudp_ + jd * digamma(-jd * sp_.alpha) / omp2_};
    }
    const SeriesParams& sp_;
    double dudp_;
    double omp2_;
    std::int64_t limit_;
    std::vector<Entry> entries_;
};

struct WalkSums {
    double w = 0.0;
    double wj = 0.0;
    double wl = 0.0;
};

}  // namespace

Eigen::VectorXd Tweedie::analytic_shape_score_gradient(const FamVec& y, const FamVec& mu, double dp, double c,
                                                       const Eigen::VectorXd* prior_weights) const {
    const Eigen::Index n = y.size();
    require_length(mu, n, "Tweedie::analytic_shape_score_gradient: mu shorter than y");
    if (prior_weights != nullptr) {
        require_length(*prior_weights, n, "Tweedie::analytic_shape_score_gradient: prior weights shorter than y");
    }
    const SeriesParams sp(p, phi);
    const double phit = sp.phi;
    const double omp = 1.0 - p;
    const double tmp = 2.0 - p;
    const double dudp = 1.0 / tmp + (std::log(p - 1.0) + std::log(phit)) / (omp * omp) - sp.alpha / omp;

    // K = max(1, largest centre) + 64, capped; the table only caches, so the cap changes nothing.
    std::int64_t largest = 1;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (y[i] > 0.0) largest = std::max(largest, sp.j_max(std::pow(y[i], tmp)));
    }
    const std::int64_t k = std::min(sat_add(largest, 64), kGradientTableCap);
    TermTable table(sp, dudp, k);
    const double omp2 = table.omp2();

    double sum_a = 0.0, sum_b = 0.0, sum_m = 0.0, sum_dm = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double yi = y[i];
        if (!(yi > 0.0)) continue;
        const double log_y = std::log(yi);
        const double t = std::pow(yi, tmp);
        const std::int64_t centre = std::max<std::int64_t>(sp.j_max(t), 1);
        const std::int64_t h = centre < kGradientJCap ? sp.stride(centre, log_y) : 1;
        // A strided walk reads a few terms of a wide range: computed, not filled into the table.
        const auto entry = [&](std::int64_t j) { return h > 1 ? table.direct(j) : table.at(j); };
        const TermTable::Entry ec = entry(centre);
        const double lc = sp.l(ec.l_free, centre, log_y);
        const double cut = lc - kSeriesCut;

        WalkSums s;
        // Adds term j; true when the walk stops after it. The strided walk's weight h cancels in the
        // ratios below.
        auto visit = [&](std::int64_t j) {
            const TermTable::Entry e = j == centre ? ec : entry(j);
            const double lj = sp.l(e.l_free, j, log_y);
            const double jd = static_cast<double>(j);
            const double dl = e.dl_free - jd * log_y / omp2;
            const double w = std::exp(lj - lc);
            s.w += w;
            s.wj += w * jd;
            s.wl += w * dl;
            // Once the sums are NaN they stay NaN; stopping changes no result.
            return lj < cut || j >= kGradientJCap || std::isnan(s.w);
        };
        for (std::int64_t j = centre;; j += h) {
            if (visit(j)) break;
        }
        for (std::int64_t j = centre - h; j >= 1; j -= h) {
            if (visit(j)) break;
        }
        const double wi = prior_weights != nullptr ? (*prior_weights)[i] : 1.0;
        sum_a += wi * ((s.wj / s.w) / omp);
        sum_b += wi * (s.wl / s.w);
        sum_m += wi * (t / (omp * tmp * phit));
        sum_dm += wi * ((t / phit) * (1.0 / omp2 - log_y / (omp * tmp) - 1.0 / (tmp * tmp)));
    }

    double d_dev = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double yi = y[i];
        const double mt = std::fmax(mu[i], kMeanFloor);
        const double log_mu = std::log(mt);
        const double m1 = std::pow(mt, omp);
        const double m2 = std::pow(mt, tmp);
        const double ty = yi > 0.0 ? std::pow(yi, tmp) : 0.0;
        const double ty_log = yi > 0.0 ? ty * std::log(yi) : 0.0;
        const double wi = prior_weights != nullptr ? (*prior_weights)[i] : 1.0;
        d_dev += wi * 2.0 * ((ty - yi * m1) / omp2 + (ty_log - log_mu * m2) / tmp + (log_mu * yi * m1 - ty_log) / omp -
                        (ty - m2) / (tmp * tmp));
    }

    const double nd = static_cast<double>(n);
    const double g0 = -(nd - c) / 2.0 - dp / (2.0 * phit) + sum_m - sum_a;
    if (!profile_p) return Eigen::VectorXd::Constant(1, g0);
    const double g1 = (p - 1.0) * (2.0 - p) * (d_dev / (2.0 * phit) - sum_dm - sum_b);
    return (Eigen::VectorXd(2) << g0, g1).finished();
}

}  // namespace zolvi
