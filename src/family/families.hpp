// All thirteen family types.
#pragma once

#include "family/binomial.hpp"
#include "family/elf.hpp"
#include "family/family.hpp"
#include "family/gamma.hpp"
#include "family/gaussian.hpp"
#include "family/negbin.hpp"
#include "family/ocat.hpp"
#include "family/poisson.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"

// The families fitted over ρ alone by PIRLS. Each has its criterion and outer driver compiled once
// (src/score/instances, src/outer/instances); the declarations of those and of the fit entry are
// made over this list, where a new such family is added.
#define ZOLVI_RHO_PIRLS_FAMILIES(X) \
    X(Poisson)                      \
    X(QuasiPoisson)                 \
    X(Bernoulli)                    \
    X(QuasiBinomial)                \
    X(GammaInverse)                 \
    X(GammaLog)                     \
    X(InverseGaussian)
