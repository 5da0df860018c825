// How an error of the core reaches Python: the exception type and its message. Kept free of
// Python headers so that the table can be checked without an interpreter.
#pragma once

#include <string>

#include "common/error.hpp"

namespace zolvi::py {

enum class PyExcKind { ValueError, RuntimeError };

struct MappedError {
    PyExcKind kind;
    std::string message;
};

// Invalid input is the caller's fault and reads as the core wrote it; every other kind is a
// numerical failure and carries its display text.
inline MappedError pyerr_from_zolvi_error(ZolviError err) {
    if (err.kind() == ZolviError::Kind::InvalidParameter) {
        return {PyExcKind::ValueError, err.message()};
    }
    return {PyExcKind::RuntimeError, err.fmt_display()};
}

}  // namespace zolvi::py
