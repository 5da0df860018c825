#include "family/elf.hpp"

#include "common/checks.hpp"
#include "common/format.hpp"

namespace zolvi {

Status ELF::check_settings() const {
    ZOLVI_CHECK(require_value(tau, open_interval(0.0, 1.0), "ELF τ must be in (0, 1)"));
    // A NaN σ or λ passes here and surfaces as a failed factorisation of the solve.
    const AboveOrNaN positive = above_or_nan(0.0);
    if (!positive(sigma) || !positive(lambda)) {
        return ZolviError::invalid_parameter(format("ELF σ and λ must be > 0; got σ={} λ={}", sigma, lambda));
    }
    return ok_status();
}

}  // namespace zolvi
