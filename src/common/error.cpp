/*
 * Turns a ZolviError into text by switching on its kind: the message kinds print their message,
 * while NotConverged prints its two numbers. Result::value() puts the debug form into the
 * exception it throws on an error.
 */
#include "common/error.hpp"

#include "common/format.hpp"

namespace zolvi {

std::string ZolviError::fmt_display() const {
    switch (kind_) {
        case Kind::InvalidParameter: return "invalid parameter: " + message_;
        case Kind::SingularSystem: return "singular system: " + message_;
        case Kind::NotConverged:
            return format("solver did not converge after {} iterations (last grad norm = {:.3e})", iters_,
                          grad_norm_);
        case Kind::Linalg: return "linalg failure: " + message_;
    }
    return {};
}

std::string ZolviError::fmt_debug() const {
    switch (kind_) {
        case Kind::InvalidParameter: return "InvalidParameter(" + format_quoted(message_) + ")";
        case Kind::SingularSystem: return "SingularSystem(" + format_quoted(message_) + ")";
        case Kind::NotConverged:
            // Doubled braces come out single: 5 and 0.5 give `NotConverged { iters: 5, grad_norm:
            // 0.5 }`.
            return format("NotConverged {{ iters: {}, grad_norm: {} }}", iters_, grad_norm_);
        case Kind::Linalg: return "Linalg(" + format_quoted(message_) + ")";
    }
    return {};
}

}  // namespace zolvi
