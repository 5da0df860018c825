// Design construction on large data: a te term alone, and a mixed additive design.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/tensor.hpp"

namespace {

Eigen::MatrixXd covariates(Eigen::Index n) {
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd x(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        x(i, 0) = u(gen);
        x(i, 1) = 5.0 * u(gen);
        x(i, 2) = static_cast<double>(i % 20);
        x(i, 3) = u(gen) - 0.5;
    }
    return x;
}

void BM_TensorTerm(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    for (auto _ : state) {
        auto term = zolvi::build_tensor_term(x, 0, 1, k, k);
        benchmark::DoNotOptimize(term);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TensorTerm)->Args({100000, 5})->Args({100000, 10})->Unit(benchmark::kMillisecond);

void BM_AdditiveDesign(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    const std::vector<zolvi::TermSpec> terms = {
        zolvi::TermSpec::Cr{0, 10, std::nullopt},
        zolvi::TermSpec::Tensor{0, 1, 5, 5},
        zolvi::TermSpec::Re{2},
        zolvi::TermSpec::Parametric{3},
    };
    for (auto _ : state) {
        auto design = zolvi::build_additive_design(terms, x);
        benchmark::DoNotOptimize(design);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdditiveDesign)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
