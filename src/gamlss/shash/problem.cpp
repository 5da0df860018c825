#include "gamlss/shash/problem.hpp"

#include <cmath>
#include <utility>

#include "common/format.hpp"
#include "linalg/linalg.hpp"

namespace zolvi {

const std::optional<ShashPenalty>& ShashProblem::penalty(std::size_t k) const {
    switch (k) {
        case 0: return penalty_mu;
        case 1: return penalty_tau;
        case 2: return penalty_eps;
        case 3: return penalty_phi;
    }
    throw ProgrammingError("ShashProblem::penalty: predictor index out of range");
}

ShashSizes ShashProblem::sizes() const {
    const ShashDesignRefs d = designs();
    ShashSizes s{};
    for (std::size_t k = 0; k < 4; ++k) s[k] = static_cast<std::uint64_t>(d[k]->cols());
    return s;
}

std::uint64_t count_penalised_blocks(const ShashProblem& problem) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < 4; ++k) m += problem.penalty(k).has_value() ? 1 : 0;
    return m;
}

std::array<Eigen::MatrixXd, 4> shash_penalty_matrix(const ShashProblem& problem,
                                                    const Eigen::Ref<const Eigen::VectorXd>& rho) {
    const std::uint64_t m = count_penalised_blocks(problem);
    if (static_cast<std::uint64_t>(rho.size()) != m) {
        throw ProgrammingError(format("rho length {} must equal the number of penalised blocks {}", rho.size(), m));
    }
    const ShashDesignRefs designs = problem.designs();
    std::array<Eigen::MatrixXd, 4> blocks;
    Eigen::Index j = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        if (const auto& pen = problem.penalty(k)) {
            blocks[k] = std::exp(rho(j)) * pen->matrix;
            ++j;
        } else {
            const Eigen::Index p = designs[k]->cols();
            blocks[k] = Eigen::MatrixXd::Zero(p, p);
        }
    }
    return blocks;
}

Result<StabilisedFactor> stabilise_spd(Eigen::MatrixXd m, Eigen::Index n) {
    double largest = 1.0;
    for (Eigen::Index i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(m(i, i)));
    const double base = 1e-8 * largest;
    double shift = 0.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        Eigen::MatrixXd trial = m;
        if (shift > 0.0) trial.diagonal().array() += shift;
        Result<Eigen::MatrixXd> factor = cholesky(std::move(trial));
        if (factor) return StabilisedFactor{std::move(factor).value(), shift};
        shift = shift == 0.0 ? base : 10.0 * shift;
    }
    return ZolviError::singular_system(
        "shash REML: \u2212Hess (Hp) could not be stabilised to SPD even with a large diagonal perturbation");
}

Eigen::MatrixXd shash_block_diagonal(const std::array<Eigen::MatrixXd, 4>& blocks) {
    Eigen::Index total = 0;
    for (const auto& b : blocks) total += b.rows();
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(total, total);
    Eigen::Index offset = 0;
    for (const auto& b : blocks) {
        out.block(offset, offset, b.rows(), b.cols()) = b;
        offset += b.rows();
    }
    return out;
}

}  // namespace zolvi
