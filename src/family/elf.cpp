#include "family/elf.hpp"

#include "common/format.hpp"

namespace zolvi {

Status ELF::check_settings() const {
    if (!(tau > 0.0 && tau < 1.0)) return ZolviError::invalid_parameter(format("ELF τ must be in (0, 1); got {}", tau));
    if (sigma <= 0.0 || lambda <= 0.0) {
        return ZolviError::invalid_parameter(format("ELF σ and λ must be > 0; got σ={} λ={}", sigma, lambda));
    }
    return ok_status();
}

}  // namespace zolvi
