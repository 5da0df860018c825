// One Poisson PIRLS solve at n = 100 000, p = 40, against the X'WX product that bounds it from
// below: the solver's time per inner iteration should sit close to BM_XtWX_Scaled.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <random>

#include "inner/pirls/pirls.hpp"
#include "inner/weighted_gram.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr Eigen::Index kN = 100000;
constexpr Eigen::Index kP = 40;

struct Data {
    std::shared_ptr<const MatrixXd> x;
    VectorXd y;
    VectorXd w;
};

const Data& data() {
    static const Data d = [] {
        std::mt19937 rng(1);
        std::normal_distribution<double> normal(0.0, 1.0);
        MatrixXd x(kN, kP);
        for (Eigen::Index j = 0; j < kP; ++j)
            for (Eigen::Index i = 0; i < kN; ++i) x(i, j) = j == 0 ? 1.0 : normal(rng);
        VectorXd beta = VectorXd::Constant(kP, 0.05);
        beta(0) = 1.0;
        const VectorXd eta = x * beta;
        VectorXd y(kN), w(kN);
        for (Eigen::Index i = 0; i < kN; ++i) {
            y(i) = static_cast<double>(std::poisson_distribution<int>(std::exp(eta(i)))(rng));
            w(i) = std::exp(eta(i));
        }
        return Data{std::make_shared<const MatrixXd>(std::move(x)), std::move(y), std::move(w)};
    }();
    return d;
}

void BM_PirlsPoisson(benchmark::State& state) {
    const Data& d = data();
    zolvi::InnerProblem<zolvi::Poisson> prob;
    prob.x = d.x;
    prob.y = d.y;
    prob.max_iter = 50;
    prob.tol = 1e-9;
    MatrixXd s = MatrixXd::Identity(kP, kP);
    s(0, 0) = 0.0;
    std::uint64_t inner = 0;
    for (auto _ : state) {
        auto fit = zolvi::pirls_fit(prob, s);
        if (!fit.ok()) state.SkipWithError("PIRLS failed");
        inner += fit->iterations;
        benchmark::DoNotOptimize(fit->beta.data());
    }
    state.counters["inner_iters_per_solve"] =
        static_cast<double>(inner) / static_cast<double>(state.iterations());
    // Seconds per inner iteration.
    state.counters["time_per_inner_iter"] =
        benchmark::Counter(static_cast<double>(inner), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PirlsPoisson)->Unit(benchmark::kMillisecond)->UseRealTime();

// The BLAS product X'(WX) alone, W X already formed.
void BM_XtWX_Product(benchmark::State& state) {
    const Data& d = data();
    const MatrixXd& x = *d.x;
    const MatrixXd wx = d.w.asDiagonal() * x;
    MatrixXd out(kP, kP);
    for (auto _ : state) {
        out.noalias() = x.transpose() * wx;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_XtWX_Product)->Unit(benchmark::kMillisecond)->UseRealTime();

// X'WX as the solver forms it: row panels scaled into a reused scratch, each added by a rank-k update.
void BM_XtWX_Scaled(benchmark::State& state) {
    const Data& d = data();
    zolvi::WeightedGram gram(*d.x);
    for (auto _ : state) {
        const MatrixXd& a = gram.form(d.w);
        benchmark::DoNotOptimize(a.data());
    }
}
BENCHMARK(BM_XtWX_Scaled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
