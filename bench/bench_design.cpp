// Design construction on large data: a te term alone, a mixed additive design, and the check of
// its unpenalised parts for overlap (a share of the design's time).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "design/additive.hpp"
#include "design/tensor.hpp"
#include "design/unpenalised_overlap.hpp"

namespace {

// The seed is fixed and rows are filled one after another, so each call with the same n returns
// the same matrix, and a smaller n gives the leading rows of a larger one. Benchmarks run at equal
// n therefore work on equal data.
Eigen::MatrixXd covariates(Eigen::Index n) {
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd x(n, 5);
    for (Eigen::Index i = 0; i < n; ++i) {
        x(i, 0) = u(gen);
        x(i, 1) = 5.0 * u(gen);
        // Takes no random draw: the value cycles through 0 to 19, so row 25 holds 5.
        x(i, 2) = static_cast<double>(i % 20);
        x(i, 3) = u(gen) - 0.5;
        x(i, 4) = u(gen);
    }
    return x;
}

// A cr smooth, a tensor product on other columns, a linear term: seven unpenalised columns with
// the intercept, all stored dense.
const std::vector<zolvi::TermSpec> kDenseTerms = {
    zolvi::TermSpec::Cr{0, 10, std::nullopt},
    zolvi::TermSpec::Tensor{1, 4, 5, 5},
    zolvi::TermSpec::Parametric{3},
};

// The first argument is the row count, the second goes in for both k values of the term. The
// covariates are drawn before the loop and stay out of the time.
void BM_TensorTerm(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    for (auto _ : state) {
        auto term = zolvi::build_tensor_term(x, 0, 1, k, k);
        benchmark::DoNotOptimize(term);
    }
    // Counts rows, so the reported rate is rows per second: 10 iterations on 100000 rows are
    // 1000000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TensorTerm)->Args({100000, 5})->Args({100000, 10})->Unit(benchmark::kMillisecond);

void BM_AdditiveDesign(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    // The terms of kDenseTerms plus Re on column 2, so at 100000 rows the gap to BM_DenseDesign is
    // what that one term changes.
    const std::vector<zolvi::TermSpec> terms = {
        zolvi::TermSpec::Cr{0, 10, std::nullopt},
        zolvi::TermSpec::Tensor{1, 4, 5, 5},
        zolvi::TermSpec::Re{2},
        zolvi::TermSpec::Parametric{3},
    };
    for (auto _ : state) {
        auto design = zolvi::build_additive_design(terms, x);
        if (!design.ok()) state.SkipWithError(design.error().message().c_str());
        benchmark::DoNotOptimize(design);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdditiveDesign)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole design of kDenseTerms, its check included, against the check alone.
void BM_DenseDesign(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    for (auto _ : state) {
        auto design = zolvi::build_additive_design(kDenseTerms, x);
        if (!design.ok()) state.SkipWithError(design.error().message().c_str());
        benchmark::DoNotOptimize(design);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DenseDesign)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_UnpenalisedOverlapCheck(benchmark::State& state) {
    const Eigen::MatrixXd x = covariates(state.range(0));
    const zolvi::ModelDesign design = zolvi::build_additive_design(kDenseTerms, x).value();
    const Eigen::MatrixXd& dense = design.x.dense();
    // Penalties in design order: one for cr, two for te, none for the linear term.
    const auto& ranges = design.predictor.get<zolvi::AdditivePredictor>().term_col_ranges;
    // Indexed by term, so it must keep one entry for each term of kDenseTerms, in the same order.
    const std::size_t per_term[] = {1, 2, 0};
    std::vector<zolvi::UnpenalisedPart> parts;
    // Runs on across the terms without a reset: cr takes penalty 0, te takes 1 and 2.
    std::size_t k = 0;
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        const auto first = static_cast<Eigen::Index>(ranges[t].first);
        const auto width = static_cast<Eigen::Index>(ranges[t].second) - first;
        std::vector<Eigen::MatrixXd> own;
        std::uint64_t rank = 0;
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(width, width);
        for (std::size_t i = 0; i < per_term[t]; ++i, ++k) {
            // Penalties are indexed by the columns of the whole design, so the term's own square
            // is cut out at (first, first).
            own.push_back(design.penalties[k].block(first, first, width, width));
            sum += own.back();
        }
        // A direction is unpenalised when every penalty of the term gives it zero, so the rank is
        // taken of their sum, with pivots below 1e-10 of the largest counted as rounding. A term
        // without penalties keeps rank 0.
        if (!own.empty()) rank = static_cast<std::uint64_t>(Eigen::FullPivLU<Eigen::MatrixXd>(sum).setThreshold(1e-10).rank());
        parts.push_back({t, first, zolvi::unpenalised_basis(own, width, rank).value()});
    }
    for (auto _ : state) {
        auto status = zolvi::refuse_overlapping_unpenalised_parts(kDenseTerms, dense, parts);
        if (!status.ok()) state.SkipWithError(status.error().message().c_str());
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnpenalisedOverlapCheck)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
