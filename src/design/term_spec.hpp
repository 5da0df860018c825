// One term of an additive model as the caller described it, before anything is checked against
// the data. The Python layer fills these from its term tuples; the design builders read them.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "design/records.hpp"

namespace zolvi {

struct TermSpec {
    // "cr": absent constraint point means sum-to-zero over the data, present means pinned to 0 there.
    struct Cr {
        std::uint64_t col = 0;
        std::uint64_t k = 0;
        std::optional<double> constraint_point;
    };
    // "cr_stable"
    struct CrStable {
        std::uint64_t col = 0;
        std::uint64_t k = 0;
        std::optional<double> constraint_point;
    };
    // "re"
    struct Re {
        std::uint64_t col = 0;
    };
    // "te"
    struct Tensor {
        std::uint64_t col_a = 0;
        std::uint64_t col_b = 0;
        std::uint64_t k_a = 0;
        std::uint64_t k_b = 0;
    };
    // "te_multi"; only the length of `bs` matters to the builder.
    struct TensorMulti {
        std::vector<std::uint64_t> cols;
        std::vector<std::uint64_t> k;
        std::vector<BasisKind> bs;
    };
    // "ti": as te_multi, with every margin centred before the product.
    struct Ti {
        std::vector<std::uint64_t> cols;
        std::vector<std::uint64_t> k;
        std::vector<BasisKind> bs;
    };
    // "tp"
    struct Tps {
        std::vector<std::uint64_t> cols;
        std::uint64_t k = 0;
    };
    // "parametric" / "linear"
    struct Parametric {
        std::uint64_t col = 0;
    };

    // Alternatives in tag order: index() is the tag.
    using Variant = std::variant<Cr, CrStable, Re, Tensor, TensorMulti, Ti, Tps, Parametric>;

    Variant value;

    TermSpec() = default;
    template <typename S>
        requires std::is_constructible_v<Variant, S&&> && (!std::is_same_v<std::remove_cvref_t<S>, TermSpec>)
    TermSpec(S&& spec) : value(std::forward<S>(spec)) {}
};

static_assert(std::variant_size_v<TermSpec::Variant> == 8);

}  // namespace zolvi
