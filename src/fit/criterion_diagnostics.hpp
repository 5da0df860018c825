// The shape-path criterion of a family, with its additive pieces, at a point the caller gives: one
// inner fit on a design of one cubic regression term per covariate column, nothing optimised.
// Every piece comes from the criterion the fit path optimises, so a parity check against a
// reference computation checks that criterion itself.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace zolvi {

struct CriterionInputs {
    const Eigen::MatrixXd& x;                    // n × d; term t reads column t
    const Eigen::VectorXd& y;                    // n, unweighted
    const Eigen::VectorXd& theta;                // [ρ_1 … ρ_M, the family's shape values]
    const std::vector<std::uint64_t>& k_per_term;
};

struct CriterionComponents {
    double score = 0.0;
    Eigen::VectorXd beta;
    Eigen::VectorXd eta;
    Eigen::VectorXd mu;
    double deviance = 0.0;
    double bsb_total = 0.0;        // Σ_j λ_j q_j
    Eigen::VectorXd bsb_per_term;  // q_j = β'S_jβ
    double dp = 0.0;               // bsb_total + deviance
    double log_det_h = 0.0;
    double log_det_lambda_s = 0.0;
    double ls = 0.0;
    std::uint64_t mp = 0;
    std::uint64_t iters = 0;
    bool converged = false;
};

struct ScatCriterion {
    CriterionComponents components;
    double nu = 0.0;
    double sigma2 = 0.0;
    // Over [ρ, ln σ², ln(ν − 3)], or the error that stopped it; it never fails the evaluation.
    Result<Eigen::VectorXd> gradient;
};

struct NegBinCriterion {
    CriterionComponents components;
    double theta = 0.0;
};

struct TweedieCriterion {
    CriterionComponents components;
    double phi = 0.0;
    double p = 0.0;
};

struct OcatCriterion {
    CriterionComponents components;
    Eigen::VectorXd grad_rho;  // ∂V/∂ρ through the fitted optimum, thresholds fixed
};

// theta = [ρ, a, b]: σ² = e^a, ν = 3 + e^b.
Result<ScatCriterion> scat_criterion_at(const CriterionInputs& in);
// theta = [ρ, a]: θ = e^a.
Result<NegBinCriterion> negbin_criterion_at(const CriterionInputs& in);
// theta = [ρ, a, b]: φ = max(e^a, 1e-6), p = 1 + 1/(1 + e^(−b)) within [1.05, 1.95].
Result<TweedieCriterion> tweedie_criterion_at(const CriterionInputs& in);
// theta = [ρ, thresholds]; exactly M entries stand for R − 2 zero thresholds.
Result<OcatCriterion> ocat_criterion_at(const CriterionInputs& in, std::uint64_t n_cats);

}  // namespace zolvi
