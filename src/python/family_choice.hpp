// The family table of the fit functions: the only place where a family exists as a string. A
// spelling becomes a typed family with its settings, checked before any design is built.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "family/families.hpp"

namespace zolvi::py {

// Start value of the profiled theta.
struct NegBinSettings {
    double theta;
};
struct TDistSettings {
    double init_nu;
    double init_sigma2;
};
// p held at `p` unless `profile_p`, when it is estimated from `p`.
struct TweedieSettings {
    double p;
    std::optional<double> phi;  // the start φ; from the data when absent
    bool profile_p;
};
struct ElfSettings {
    double tau;
    double sigma;
    double lambda;
};

using FamilyVariant = std::variant<Gaussian, Bernoulli, Poisson, QuasiPoisson, QuasiBinomial, GammaInverse, GammaLog,
                                   InverseGaussian, NegBinSettings, TDistSettings, TweedieSettings, Ocat, ElfSettings>;

struct FamilyChoice {
    std::string name;  // the spelling the caller gave
    FamilyVariant family;
};

// The shape arguments of `fit` and `fit_additive`; unset when omitted or None.
struct ShapeArgs {
    std::optional<double> theta;
    std::optional<double> nu;
    std::optional<double> sigma2;
    std::optional<double> tweedie_p;
    std::optional<double> tweedie_phi;
    std::optional<std::uint64_t> r;
    std::optional<double> tau;
    std::optional<double> elf_sigma;
    std::optional<double> elf_lambda;
};

// Looks the name up (byte for byte), then settles and checks the family's settings. `y` is the
// caller's response, read only for the scaled-t default of sigma2.
Result<FamilyChoice> choose_family(std::string_view name, const ShapeArgs& shape, const Eigen::VectorXd& y);

// The data-based default of the scaled-t sigma2: the sample variance where it is a positive
// number, else 1.
double default_tdist_sigma2(const Eigen::VectorXd& y);

}  // namespace zolvi::py
