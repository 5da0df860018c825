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
