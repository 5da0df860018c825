// Third and fourth derivatives of the sinh-arcsinh log-density in the four linear predictors: the
// outer gradient needs the third for the change of the Hessian along ρ, the outer Hessian the
// fourth for its second change. They come from truncated Taylor arithmetic (value and every
// derivative up to fourth order in η) carried through the same chain of elementary functions as
// the density, so the links are differentiated along the way and no hand-expanded formula can
// drift from the density it belongs to.
#pragma once

#include <array>

namespace zolvi {

// Index of the triple (a, b, c) in the packed set of a ≤ b ≤ c (20 entries); any order.
int shash_triple_index(int a, int b, int c);
// Index of the quadruple (a, b, c, d) in the packed set of a ≤ b ≤ c ≤ d (35 entries); any order.
int shash_quad_index(int a, int b, int c, int d);

struct ShashObsJet {
    double loglik = 0.0;             // without the ridge
    std::array<double, 4> grad{};    // ∂ℓ/∂η
    std::array<double, 10> hess{};   // packed by shash_pair_index
    std::array<double, 20> third{};  // packed by shash_triple_index
    std::array<double, 35> fourth{}; // packed by shash_quad_index
};

// Derivatives up to fourth order of the log-density (no ridge) of one observation.
ShashObsJet shash_obs_jet(double y, const std::array<double, 4>& eta, double b);

}  // namespace zolvi
