// The frame of every outer path. The opening: an outcome that needs no search, or the
// Fellner-Schall road where the thread asks for it (its refusal on a path without one), or the
// damped Newton search under the thread's tuning or the default. The closing: ρ and the shape
// block apart, the final fit at the optimum, its edf and scales, and the fitted record, converged
// only where it holds a fit. What a path brings is only what is its own.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "family/family.hpp"
#include "inner/inner_fit.hpp"
#include "outer/newton.hpp"
#include "outer/post_fit.hpp"
#include "outer/settings.hpp"

namespace zolvi {

// What H⁻¹ is multiplied by for the covariance, and the scale the record reports. The two differ
// where the weights already carry the scale or a shape parameter.
struct PathScales {
    double covariance = 1.0;
    double reported = 1.0;
};

// What every path holds: its context (the penalties the record keeps and the fit's counters), n
// and the predictor that moves into the record.
template <typename F, typename Context>
struct OuterPathBase {
    using Family = F;
    Context ctx;
    std::uint64_t n = 0;
    Predictor predictor;

    Eigen::Index penalty_count() const { return static_cast<Eigen::Index>(ctx.penalties.size()); }
};

// A path P is an OuterPathBase that offers:
//   search(tuning)        the damped Newton search → Result<OuterOutcome>, whose `rho` is [ρ, shape block];
//   final_fit(ρ, shape)   the fit at the optimum → Result<InnerFit>;
//   design()              the design matrix, whose columns the record counts and from which the edf
//                         is formed at the final fit's factor weights;
//   scales(fit, ρ, edf, shape)  → PathScales;
// and optionally:
//   without_search()      an outcome found without a search (std::optional<Result<OuterOutcome>>);
//   fellner_schall()      its Fellner-Schall road; without one the path refuses it, naming P::label;
//   before_search()       checks made after that refusal and before the search (Status);
//   edf_total(fit)        the edf where the path forms it its own way.
template <typename P>
Result<FittedGam> run_outer_path(P& path) {
    std::optional<Result<OuterOutcome>> found;
    if constexpr (requires { path.without_search(); }) found = path.without_search();
    if (!found) {
        if (outer_algorithm_override() == OuterAlgorithm::FellnerSchall) {
            if constexpr (requires { path.fellner_schall(); }) {
                found = path.fellner_schall();
            } else {
                return ZolviError::invalid_parameter(fellner_schall_refusal(P::label));
            }
        } else {
            if constexpr (requires { path.before_search(); }) ZOLVI_CHECK(path.before_search());
            found = path.search(outer_tuning_override().value_or(kDefaultOuterTuning));
        }
    }
    ZOLVI_TRY(OuterOutcome out, std::move(*found));

    // The outcome carries the whole vector; the record keeps ρ̂ and the shape block apart.
    const Eigen::Index m = path.penalty_count();
    Eigen::VectorXd shape = out.rho.tail(out.rho.size() - m);
    out.rho = Eigen::VectorXd(out.rho.head(m));

    // Final fit: cold, not counted.
    ZOLVI_TRY(InnerFit fit, path.final_fit(out.rho, shape));
    double edf_total = 0.0;
    if constexpr (requires { path.edf_total(fit); }) {
        edf_total = path.edf_total(fit);
    } else {
        edf_total = fit_edf_total(path.design(), fit);
    }
    edf_total = bounded_edf(edf_total, static_cast<double>(path.design().cols()));
    const PathScales scales = path.scales(fit, out.rho, edf_total, shape);
    // A search can stop where the criterion is finite and flat while what it stopped at is no fit:
    // means the family has no likelihood for (its floored deviance is finite at any mean), or a
    // scale, V or covariance that is not finite. Such a record is not converged, whatever the
    // search said. η and μ are read before the record takes the fit over; it keeps neither.
    const bool in_domain = fit.beta.allFinite() && fit_in_domain<typename P::Family>(fit.eta, fit.mu);
    FittedGam g = assemble_fitted_gam(out, std::move(fit), path.ctx.penalties, path.design().cols(), edf_total,
                                      scales.covariance, path.n, std::move(path.predictor), P::Family::link_kind,
                                      path.ctx.stats);
    g.scale = scales.reported;
    g.shape_params = std::move(shape);
    g.converged = g.converged && in_domain && std::isfinite(scales.covariance) && std::isfinite(g.scale) &&
                  std::isfinite(g.reml_value) && g.vcov.allFinite();
    return g;
}

}  // namespace zolvi
