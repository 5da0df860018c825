// Complete fits through the outer driver: Gaussian and Poisson, four cubic regression smooths with
// k = 10 each (p = 37, M = 4), at n = 10 000 and 100 000. Reports wall time per fit and, as
// counters, the outer iterations (Newton steps and passes) and the inner iterations of the fit.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <map>
#include <numbers>
#include <random>

#include "design/additive.hpp"
#include "outer/optimize_outer.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// One column of cov per covariate, and in f the noise-free signal of each row, to which each
// benchmark adds its own randomness.
struct Data {
    MatrixXd cov;
    VectorXd f;
};

// Builds the data for each n once and hands out a reference into the static map. Inserting another
// size does not move existing map entries, so a reference stays valid while other sizes are added.
const Data& data(Eigen::Index n) {
    static std::map<Eigen::Index, Data> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d{MatrixXd(n, 4), VectorXd(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) d.cov(i, j) = u(rng);
        // The terms keep f between about -1.5 and 2.2, so the Poisson mean exp(1 + 0.7 f) stays
        // between about 0.95 and 12.5.
        d.f(i) = std::sin(2.0 * std::numbers::pi * d.cov(i, 0)) + 1.5 * (d.cov(i, 1) - 0.5) * (d.cov(i, 1) - 0.5) +
                 0.5 * std::cos(3.0 * d.cov(i, 2)) + 0.3 * d.cov(i, 3);
    }
    return cache.emplace(n, std::move(d)).first->second;
}

zolvi::ModelDesign design(const Data& d) {
    using zolvi::TermSpec;
    return zolvi::build_additive_design({TermSpec::Cr{0, 10, std::nullopt}, TermSpec::Cr{1, 10, std::nullopt},
                                         TermSpec::Cr{2, 10, std::nullopt}, TermSpec::Cr{3, 10, std::nullopt}},
                                        d.cov)
        .value();
}

// The counters describe the one fit passed in, not an average over iterations.
void report(benchmark::State& state, const zolvi::FittedGam& g) {
    state.counters["n_iters"] = static_cast<double>(g.n_iters);
    state.counters["outer_iterations"] = static_cast<double>(g.stats.outer_iterations);
    state.counters["line_search_trials"] = static_cast<double>(g.stats.line_search_trials);
    state.counters["inner_calls"] = static_cast<double>(g.stats.inner_pirls_calls);
    state.counters["inner_iterations"] = static_cast<double>(g.stats.inner_pirls_iterations_total);
    state.counters["converged"] = g.converged ? 1.0 : 0.0;
}

void BM_FitGaussian(benchmark::State& state) {
    const Data& d = data(state.range(0));
    std::mt19937 rng(7);
    VectorXd y(d.f.size());
    // A new distribution object for each row carries no stored value over from one draw to the
    // next.
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) = d.f(i) + std::normal_distribution<double>(0.0, 0.3)(rng);
    zolvi::FittedGam last;
    for (auto _ : state) {
        // The design is moved into the configuration, so each iteration needs a new one. Pausing
        // the timer leaves its construction out of the reported time.
        state.PauseTiming();
        zolvi::ModelDesign des = design(d);
        state.ResumeTiming();
        auto r = zolvi::optimize_outer(zolvi::Gaussian{},
                                       zolvi::FitConfig{std::move(des), static_cast<std::uint64_t>(y.size()), y, std::nullopt});
        if (!r.ok()) {
            // SkipWithError does not end the loop by itself. The return does, and it also keeps
            // report from reading a result that no fit has filled.
            state.SkipWithError(r.error().fmt_display().c_str());
            return;
        }
        last = std::move(r).value();
    }
    report(state, last);
}

void BM_FitPoisson(benchmark::State& state) {
    const Data& d = data(state.range(0));
    std::mt19937 rng(9);
    // The response is drawn once, before the loop, so all iterations solve the same problem and
    // the last fit can stand for the rest.
    VectorXd y(d.f.size());
    for (Eigen::Index i = 0; i < y.size(); ++i)
        y(i) = static_cast<double>(std::poisson_distribution<int>(std::exp(1.0 + 0.7 * d.f(i)))(rng));
    zolvi::FittedGam last;
    for (auto _ : state) {
        state.PauseTiming();
        zolvi::ModelDesign des = design(d);
        state.ResumeTiming();
        auto r = zolvi::optimize_outer(zolvi::Poisson{},
                                       zolvi::FitConfig{std::move(des), static_cast<std::uint64_t>(y.size()), y, std::nullopt});
        if (!r.ok()) {
            state.SkipWithError(r.error().fmt_display().c_str());
            return;
        }
        last = std::move(r).value();
    }
    report(state, last);
}

// Wall time rather than the CPU time of the main thread, so that work done on other threads is
// counted as well.
BENCHMARK(BM_FitGaussian)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FitPoisson)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
