/*
 * Carries a family chosen at run time to the matching typed fit_family call. run_fit words a
 * description of the problem's size and hands it to allocating together with a lambda that starts
 * the dispatch. The dispatch visits the family variant, builds a family object where the settings
 * need one, and passes design, response and weights on. The design is moved down the whole path,
 * so one call consumes it.
 */
#include "python/run_fit.hpp"

#include <string>
#include <type_traits>

#include "common/allocation.hpp"
#include "common/format.hpp"
#include "fit/entries/fit_family.hpp"

namespace zolvi::py {

namespace {

Result<FittedGam> fit_with_entry(const FamilyChoice& family, ModelDesign design, std::uint64_t n,
                                 const Eigen::VectorXd& y, const std::optional<Eigen::VectorXd>& prior_weights) {
    return std::visit(
        [&](const auto& f) -> Result<FittedGam> {
            using F = std::remove_cvref_t<decltype(f)>;
            // Families that satisfy ShapeFreeFamily go to the fit as they are; the branches below
            // mostly build the family object from stored settings first.
            if constexpr (ShapeFreeFamily<F>) {
                return fit_family(f, std::move(design), n, y, prior_weights);
            } else if constexpr (std::is_same_v<F, ElfSettings>) {
                return fit_family(elf_identity(f.tau, f.sigma, f.lambda), std::move(design), n, y, prior_weights);
            } else if constexpr (std::is_same_v<F, TDistSettings>) {
                return fit_family(tdist_identity(f.init_nu, f.init_sigma2), std::move(design), n, y, prior_weights);
            } else if constexpr (std::is_same_v<F, TweedieSettings>) {
                // A given phi is used as it stands; without one the start value is computed from
                // the response, the weights and p.
                const double phi = f.phi ? *f.phi : tweedie_start_phi(y, prior_weights, f.p);
                return fit_family(tweedie_log(f.p, phi, f.profile_p), std::move(design), n, y, prior_weights);
            } else if constexpr (std::is_same_v<F, NegBinSettings>) {
                return fit_family(negbin_log(f.theta), std::move(design), n, y, prior_weights);
            } else {
                // Adding a family to the variant without a branch here stops the build.
                static_assert(std::is_same_v<F, Ocat>, "every family of the table has its entry");
                return fit_family(f, std::move(design), n, y, prior_weights);
            }
        },
        family.family);
}

}  // namespace

Result<FittedGam> run_fit(const FamilyChoice& family, ModelDesign design, std::uint64_t n, const Eigen::VectorXd& y,
                          const std::optional<Eigen::VectorXd>& prior_weights) {
    // Worded before the lambda below moves the design away, because it reads the design's column
    // and penalty counts.
    const std::string what = format("the working arrays of a fit of {} rows, {} coefficients and {} penalties", n,
                                    design.x.cols(), design.penalties.size());
    return allocating(what, [&] { return fit_with_entry(family, std::move(design), n, y, prior_weights); });
}

}  // namespace zolvi::py
