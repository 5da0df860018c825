/*
 * Prepares the matrices that the solves work on: penalty blocks scaled by exp(ρ), a Cholesky
 * factor obtained by shifting the diagonal when needed, and a change of basis that makes each
 * penalty diagonal. The predictors keep the fixed order mu, tau, eps, phi, and joint coefficient
 * vectors are cut into consecutive segments in that order. ρ is shorter, with entries for the
 * penalised blocks alone. Coefficients enter the eigenbasis through turned and must leave through
 * original before they are used with the untransformed designs.
 */
#include "gamlss/shash/problem.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/format.hpp"
#include "linalg/lapack.hpp"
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

// This count is the length ρ must have.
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
    // j advances on penalised blocks only, so it lags k once a block has no penalty. With
    // penalties on mu and eps alone, rho(0) scales block 0 and rho(1) scales block 2.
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
    // Starting at 1 keeps the first shift at 1e-8 or more even when the diagonal is tiny or zero;
    // above that it scales with the largest diagonal entry.
    double largest = 1.0;
    for (Eigen::Index i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(m(i, i)));
    const double base = 1e-8 * largest;
    double shift = 0.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Each attempt starts again from m, so shifts replace one another rather than add up, and
        // the shift returned is exactly the one in the factor.
        Eigen::MatrixXd trial = m;
        if (shift > 0.0) trial.diagonal().array() += shift;
        Result<Eigen::MatrixXd> factor = cholesky(std::move(trial));
        if (factor) return StabilisedFactor{std::move(factor).value(), shift};
        // A largest diagonal entry of 50 gives the sequence 0, 5e-7, 5e-6 and so on.
        shift = shift == 0.0 ? base : 10.0 * shift;
    }
    return ZolviError::singular_system(
        "shash REML: \u2212Hess (Hp) could not be stabilised to SPD even with a large diagonal perturbation");
}

namespace {

// β_k ↦ R_kᵀ β_k (or R_k β_k) block by block.
Eigen::VectorXd rotate_blocks(const std::array<Eigen::MatrixXd, 4>& rotation,
                              const Eigen::Ref<const Eigen::VectorXd>& beta, bool transpose) {
    // The block sizes must add up to beta.size(), since the segments are laid end to end and out
    // starts uninitialised.
    Eigen::VectorXd out(beta.size());
    Eigen::Index offset = 0;
    for (const Eigen::MatrixXd& r : rotation) {
        const Eigen::Index p = r.rows();
        if (transpose) {
            out.segment(offset, p).noalias() = r.transpose() * beta.segment(offset, p);
        } else {
            out.segment(offset, p).noalias() = r * beta.segment(offset, p);
        }
        offset += p;
    }
    return out;
}

}  // namespace

Eigen::VectorXd ShashEigenbasis::turned(const Eigen::Ref<const Eigen::VectorXd>& beta) const {
    return rotate_blocks(rotation, beta, true);
}

Eigen::VectorXd ShashEigenbasis::original(const Eigen::Ref<const Eigen::VectorXd>& beta) const {
    return rotate_blocks(rotation, beta, false);
}

Result<ShashEigenbasis> shash_penalty_eigenbasis(ShashProblem problem) {
    ShashEigenbasis out{std::move(problem), {}};
    // These pointers refer to the copy held in out, so they are taken after the move; the loop
    // then rewrites designs and penalties in place.
    std::array<Eigen::MatrixXd*, 4> x = {&out.problem.x_mu, &out.problem.x_tau, &out.problem.x_eps,
                                         &out.problem.x_phi};
    std::array<std::optional<ShashPenalty>*, 4> penalty = {&out.problem.penalty_mu, &out.problem.penalty_tau,
                                                           &out.problem.penalty_eps, &out.problem.penalty_phi};
    for (std::size_t k = 0; k < 4; ++k) {
        const Eigen::Index p = x[k]->cols();
        if (!penalty[k]->has_value()) {
            // The identity lets turned and original treat all four blocks alike, leaving
            // unpenalised coefficients as they are.
            out.rotation[k] = Eigen::MatrixXd::Identity(p, p);
            continue;
        }
        ShashPenalty& pen = **penalty[k];
        lapack::SymEigen eig;
        int info = 0;
        if (!symmetric_eigen(pen.matrix, eig, info)) {
            return ZolviError::linalg(format("eigen-decomposition of the {} penalty failed (info {})",
                                             kShashPredictorNames[k], info));
        }
        // Ascending: the last r values span the penalty's range, the rest its null space.
        const auto r = static_cast<Eigen::Index>(std::min<std::uint64_t>(pen.rank, static_cast<std::uint64_t>(p)));
        // Eigenvalues outside the top r are set to exact zeros instead of being kept as rounding
        // noise. With p = 5 and rank 3, entries 0 and 1 are zero and entries 2 to 4 hold the
        // eigenvalues.
        Eigen::VectorXd d = Eigen::VectorXd::Zero(p);
        d.tail(r) = eig.values.tail(r);
        pen.matrix = d.asDiagonal();
        *x[k] = *x[k] * eig.vectors;
        // The vectors are given away only after the design has been multiplied by them. As they
        // are orthogonal, (XU)(Uᵀβ) = Xβ and the linear predictor is unchanged.
        out.rotation[k] = std::move(eig.vectors);
    }
    return out;
}

Eigen::MatrixXd shash_block_diagonal(const std::array<Eigen::MatrixXd, 4>& blocks) {
    Eigen::Index total = 0;
    for (const auto& b : blocks) total += b.rows();
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(total, total);
    Eigen::Index offset = 0;
    for (const auto& b : blocks) {
        // One offset serves rows and columns, so each block must be square.
        out.block(offset, offset, b.rows(), b.cols()) = b;
        offset += b.rows();
    }
    return out;
}

}  // namespace zolvi
