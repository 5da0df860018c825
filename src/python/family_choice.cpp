/*
 * Turns a family name and the optional shape arguments into a typed family with its settings.
 * choose_family passes everything to settle, which compares the name with each spelling in turn,
 * fills in defaults for unset arguments and checks values where a rule applies. Refused input
 * comes back as an error in the Result, while an ocat size that cannot be allocated is thrown as
 * AllocationFailure. Shape arguments that the chosen family does not use are ignored.
 */
#include "python/family_choice.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common/allocation.hpp"
#include "common/checks.hpp"
#include "common/format.hpp"
#include "fit/entries/fit_family.hpp"

namespace zolvi::py {

double default_tdist_sigma2(const Eigen::VectorXd& y) { return tdist_start_sigma2(y); }

namespace {

ZolviError unknown_family(std::string_view name) {
    return ZolviError::invalid_parameter(
        format("unknown family {:?}; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
               "Gamma, inverse_gaussian, negbin, tdist, tweedie, ocat, elf",
               name));
}

Result<FamilyVariant> settle(std::string_view name, const ShapeArgs& shape, const Eigen::VectorXd& y) {
    if (name == "gaussian") return FamilyVariant{Gaussian{}};
    if (name == "bernoulli" || name == "binomial") return FamilyVariant{Bernoulli{}};
    if (name == "poisson") return FamilyVariant{Poisson{}};
    if (name == "quasipoisson") return FamilyVariant{QuasiPoisson{}};
    if (name == "quasibinomial") return FamilyVariant{QuasiBinomial{}};
    // Case decides here: "Gamma" selects GammaInverse and "gamma" selects GammaLog.
    if (name == "Gamma") return FamilyVariant{GammaInverse{}};
    if (name == "gamma") return FamilyVariant{GammaLog{}};
    if (name == "inverse_gaussian" || name == "inverse.gaussian") return FamilyVariant{InverseGaussian{}};
    if (name == "negbin" || name == "nb") {
        const double theta = shape.theta.value_or(2.0);
        // NaN and +inf are left to the fit entry, whose rule is stricter.
        ZOLVI_CHECK(require_value(theta, above_or_nan(0.0), "negbin theta must be > 0", "theta="));
        return FamilyVariant{NegBinSettings{theta}};
    }
    if (name == "tdist" || name == "scat") {
        // The response is read only when sigma2 is unset; a given value is passed on as it is.
        const double sigma2 = shape.sigma2 ? *shape.sigma2 : default_tdist_sigma2(y);
        return FamilyVariant{TDistSettings{shape.nu.value_or(5.0), sigma2}};
    }
    if (name == "tweedie" || name == "tw") {
        const std::optional<double> phi = shape.tweedie_phi;
        // Leaving tweedie_p out asks for estimation starting at 1.5; giving 1.5 explicitly holds p
        // there instead.
        const bool profile_p = !shape.tweedie_p;
        const double p = shape.tweedie_p.value_or(1.5);
        if (!profile_p) {
            ZOLVI_CHECK(require_value(p, open_interval(1.0, 2.0), "tweedie fixed p must be in (1, 2)", "tweedie_p="));
        }
        // Here, not in the fit entry, so that the message names the caller's argument.
        if (phi) {
            ZOLVI_CHECK(
                require_value(*phi, is_positive_finite, "tweedie phi must be positive and finite", "tweedie_phi="));
        }
        return FamilyVariant{TweedieSettings{p, phi, profile_p}};
    }
    if (name == "ocat") {
        if (!shape.r) {
            return ZolviError::invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)");
        }
        const std::uint64_t r = *shape.r;
        // Must come before the subtractions below: r is unsigned, so r - 2 would wrap round for r
        // = 0 or 1.
        if (r < 3) return ZolviError::invalid_parameter(format("ocat requires r >= 3, got r={}", r));
        // r has no upper bound here; a count that cannot be allocated is a memory error.
        const std::string what = format("the {} start thresholds of r={} ordered categories", r - 2, r);
        // Keeps the byte count within the range of Eigen::Index, so the cast to that signed type
        // below cannot turn negative. An ordinary r = 5 asks for 3 thresholds, or 24 bytes.
        if (r - 2 > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max() / sizeof(double))) {
            throw AllocationFailure("out of memory while allocating " + what);
        }
        ZOLVI_TRY(Ocat ocat, allocating(what, [&] {
                      return Ocat::create(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(r - 2)), r);
                  }));
        return FamilyVariant{std::move(ocat)};
    }
    if (name == "elf" || name == "quantile") {
        const double tau = shape.tau.value_or(0.5);
        ZOLVI_CHECK(require_value(tau, open_interval(0.0, 1.0), "elf/quantile tau must be in (0, 1)", "tau="));
        // Only tau is checked here; sigma and lambda go on as given, or as 0.0 when unset.
        return FamilyVariant{ElfSettings{tau, shape.elf_sigma.value_or(0.0), shape.elf_lambda.value_or(0.0)}};
    }
    return unknown_family(name);
}

}  // namespace

Result<FamilyChoice> choose_family(std::string_view name, const ShapeArgs& shape, const Eigen::VectorXd& y) {
    ZOLVI_TRY(FamilyVariant family, settle(name, shape, y));
    // The alias is kept next to the resolved type: "nb" stays "nb" although its family is
    // NegBinSettings.
    return FamilyChoice{std::string(name), std::move(family)};
}

}  // namespace zolvi::py
