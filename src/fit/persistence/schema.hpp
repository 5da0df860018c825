// The persisted records, each described once: its fields in persisted order, under the names the
// text form uses as keys. The binary and the JSON form both walk these lists, so a field added,
// dropped or moved here changes both; what a field becomes in bytes or text (an array as a framed
// run of f64 or as {"v","dim","data"}, an enum as its u32 index or as its name) is the archive's
// choice.
//
// An archive is called as `ar(name, field)` or `ar(name, field, Presence::may_be_absent)` and
// returns false to stop the walk, which a reader does at its first error.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"
#include "design/records.hpp"

namespace zolvi {

// A field that a text may leave out, having been written before the field existed; reading
// such a text keeps the field's default. The binary form always carries every field.
enum class Presence { required, may_be_absent };

template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <typename Ar, RecordOf<FittedGam> G>
bool visit_fields(Ar& ar, G& g) {
    return ar("beta", g.beta) && ar("rho", g.rho) && ar("lambda", g.lambda) && ar("scale", g.scale) &&
           ar("edf_total", g.edf_total) && ar("edf_per_term", g.edf_per_term) && ar("n", g.n) &&
           ar("n_iters", g.n_iters) && ar("converged", g.converged) && ar("reml_value", g.reml_value) &&
           ar("predictor", g.predictor) && ar("vcov", g.vcov) && ar("link_kind", g.link_kind) &&
           ar("shape_params", g.shape_params, Presence::may_be_absent) &&
           ar("stats", g.stats, Presence::may_be_absent);
}

template <typename Ar, RecordOf<FitStatsSnapshot> S>
bool visit_fields(Ar& ar, S& s) {
    return ar("outer_iterations", s.outer_iterations) && ar("line_search_trials", s.line_search_trials) &&
           ar("no_refresh_attempts", s.no_refresh_attempts) && ar("no_refresh_hits", s.no_refresh_hits) &&
           ar("inner_pirls_calls", s.inner_pirls_calls) &&
           ar("inner_pirls_iterations_total", s.inner_pirls_iterations_total);
}

template <typename Ar, RecordOf<CrPredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("knots", r.knots) && ar("centring", r.centring);
}

template <typename Ar, RecordOf<RePredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("levels", r.levels);
}

template <typename Ar, RecordOf<CrStablePredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("knots", r.knots) && ar("centring", r.centring) && ar("reparam_v", r.reparam_v);
}

template <typename Ar, RecordOf<AdditivePredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("term_predictors", r.term_predictors) && ar("cols_used", r.cols_used) &&
           ar("term_col_ranges", r.term_col_ranges);
}

template <typename Ar, RecordOf<TensorPredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("col_a", r.col_a) && ar("col_b", r.col_b) && ar("bs_a", r.bs_a) && ar("bs_b", r.bs_b) &&
           ar("knots_a", r.knots_a) && ar("knots_b", r.knots_b) && ar("xp_a", r.xp_a) && ar("xp_b", r.xp_b) &&
           ar("centring", r.centring);
}

template <typename Ar, RecordOf<TensorMultiPredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("cols", r.cols) && ar("knots", r.knots) && ar("margin_centrings", r.margin_centrings) &&
           ar("centring", r.centring);
}

template <typename Ar, RecordOf<TpsPredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("cols", r.cols) && ar("knots", r.knots) && ar("v_rot", r.v_rot);
}

template <typename Ar, RecordOf<ParametricPredictor> R>
bool visit_fields(Ar& ar, R& r) {
    return ar("col", r.col);
}

// The record's name in the text form's messages ("expected struct CrPredictor").
template <typename R>
inline constexpr std::string_view kRecordName{};
template <> inline constexpr std::string_view kRecordName<FittedGam> = "FittedGam";
template <> inline constexpr std::string_view kRecordName<FitStatsSnapshot> = "FitStatsSnapshot";
template <> inline constexpr std::string_view kRecordName<CrPredictor> = "CrPredictor";
template <> inline constexpr std::string_view kRecordName<RePredictor> = "RePredictor";
template <> inline constexpr std::string_view kRecordName<CrStablePredictor> = "CrStablePredictor";
template <> inline constexpr std::string_view kRecordName<AdditivePredictor> = "AdditivePredictor";
template <> inline constexpr std::string_view kRecordName<TensorPredictor> = "TensorPredictor";
template <> inline constexpr std::string_view kRecordName<TensorMultiPredictor> = "TensorMultiPredictor";
template <> inline constexpr std::string_view kRecordName<TpsPredictor> = "TpsPredictor";
template <> inline constexpr std::string_view kRecordName<ParametricPredictor> = "ParametricPredictor";

template <typename R>
concept Record = !kRecordName<std::remove_const_t<R>>.empty();

// Variant names, in the order of their persisted indices.
inline constexpr std::array<std::string_view, 8> kPredictorVariants = {
    "Cr", "Re", "CrStable", "Additive", "Tensor", "TensorMulti", "Tps", "Parametric"};
inline constexpr std::array<std::string_view, 4> kLinkKindVariants = {"Identity", "Log", "Logit", "Inverse"};
inline constexpr std::array<std::string_view, 1> kBasisKindVariants = {"cr"};
static_assert(kPredictorVariants.size() == std::variant_size_v<Predictor::Variant>);

constexpr std::span<const std::string_view> variant_names(LinkKind) { return kLinkKindVariants; }
constexpr std::span<const std::string_view> variant_names(BasisKind) { return kBasisKindVariants; }

// An enum persisted as the index of a variant that carries no data.
template <typename E>
concept UnitEnum = std::is_enum_v<E> && requires(E e) { variant_names(e); };

// Makes `p` hold a default record of the variant numbered `tag`, which the caller has checked,
// and hands that record to `read`.
template <typename Read>
bool emplace_predictor(Predictor& p, std::size_t tag, Read read) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = false;
        const bool found = ((tag == I && (ok = read(p.value.template emplace<I>()), true)) || ...);
        if (!found) throw ProgrammingError("emplace_predictor: tag beyond the variant list");
        return ok;
    }(std::make_index_sequence<std::variant_size_v<Predictor::Variant>>{});
}

}  // namespace zolvi
